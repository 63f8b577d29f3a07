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
// cross-validation are fitted the same way (fit_fold), from the data it has read.
#ifndef DRIVER_LIBRARY_H_
#define DRIVER_LIBRARY_H_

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

}  // namespace knotwise

#endif  // DRIVER_LIBRARY_H_
