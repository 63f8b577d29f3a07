// driver/library.h: the program's fit as a library call, for embedders and for fits side by
// side in one process. A fit made through knotwise::fit reads its data file and answers every
// question from its arguments (the command line of the program without the program's name),
// and instead of writing anything it returns the texts the program would write: the
// transcript, the error stream's lines, the model file and the report files. Two calls on two
// threads run at the same time without touching each other's state (numeric/fit_context.h):
// each has its own settings and its own worker threads, shows no progress line, and a stop
// inside it (bad input, a numerical failure, a failed check) throws FitStopped with the
// message on its error stream in place of ending the program. Each call gives the bytes the
// program gives for the same command line, whatever the thread counts. The run's own folds of a
// cross-validation are fitted the same way (fit_fold), from the data it has read, and so can a
// caller's from data of its own (FitData).
#ifndef DRIVER_LIBRARY_H_
#define DRIVER_LIBRARY_H_

#include <array>
#include <map>
#include <string>
#include <vector>

#include "driver/cross_validation.h"
#include "numeric/fit_context.h"

// What a run of the program has read and been answered: its data, their layout, the covariance
// model and the limits of the model (driver/driver.cpp).
struct RunInput;

namespace knotwise {

struct FitResult {
    std::string transcript;  // the program's standard output, byte for byte
    std::string errors;      // its error stream (notes, warnings, the closing summary)
    std::string model;       // the model file, BASE.json
    std::string output;      // the block the program appends to the output file
    std::string residuals;   // BASE.res
    std::string uve;         // BASE.uve
    std::string s;           // BASE.s
    std::map<std::string, std::string> files;  // every report by the name it would be written to
};

// Fits the model that `knotwise arguments...` fits. A question the arguments do not answer,
// and every other stop, throws FitStopped.
FitResult fit(const std::vector<std::string>& arguments);

// What the fit of a fold of a cross-validation gives: the held-out errors of its models, and
// what it said on its error stream (its notes and warnings, each naming the fold).
struct FoldFit {
    FoldErrors errors;
    std::string messages;
};

// The fit of fold k of a cross-validation (--select cv) of a run, from what the run has read
// and been answered (run) and the settings it has parsed (a copy, settings.threads the fold's
// share of the run's worker threads), with the folds of its subjects (entry i - 1 for subject
// i; settings.cvFolds of them): iterations fitting iterations on the subjects of the other
// folds, as the run makes them but writing nothing, and the held-out error of every model of
// the last backward deletion on the subjects of fold k. It runs on the calling thread in a fit
// context of its own, as a fit through fit(arguments) does, so that the folds of one run are
// fitted side by side on threads of their own; a stop inside it throws FitStopped, its
// message naming the fold. The errors are the same bits whatever the threads.
FoldFit fit_fold(const RunInput& run,
                 const std::vector<int>& folds,
                 int k,
                 int iterations,
                 const RunSettings& settings);

// A caller's own data and answers for a fit, as a run would have read them: the subjects'
// records one subject after another (subject i has sizes[i - 1] of them, in the order of
// their times), columns[c - 1][r] covariate c = 1..covariates of record r (from 0; the last
// covariate is the time) and columns[covariates][r] its response. The values are taken as
// given (the program's reader rounds its data to single precision; values that are floats
// give its fits to the bit).
struct FitData {
    std::vector<int> sizes;
    int covariates = 0;
    std::vector<std::vector<double>> columns;
    int maxTerms = 0;        // the answer to "the maximally allowed number of terms"
    int maxInteraction = 0;  // to "the maximally allowed number of interactions"
    // const1, const2, const3: 1 to include the component, 0 not (all 0 when every subject has
    // one record, as the program makes them).
    std::array<int, 3> covariance = {{0, 0, 0}};
    std::vector<int> forced;  // the covariates forced into the model, in order
};

// The fit of fold k of a cross-validation from a caller's data: what fit_fold above gives for
// a run that had read data and been given its answers, with the same folds, iterations and
// settings (settings.cvFolds the number of folds; the blocks taken in low-rank form for a
// subject of many records, as the run takes them). Data or answers the program would refuse
// (a count, a value that is not finite, times out of order, a fold out of range or left with
// too few subjects) throw FitStopped with the reason.
FoldFit fit_fold(const FitData& data,
                 const std::vector<int>& folds,
                 int k,
                 int iterations,
                 const RunSettings& settings);

}  // namespace knotwise

#endif  // DRIVER_LIBRARY_H_
