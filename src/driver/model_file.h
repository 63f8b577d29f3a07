// driver/model_file.h: the model file BASE.json, written beside the other report files at
// the end of a fit, and read back by knotwise predict. It holds what the fit was given (the
// data file, the answers, every run setting) and, per iteration, the selected terms, the
// retained model with its coefficients and standard errors, its RSS and GCV and the variance
// components; then the final model. Every real number is written with 17 significant
// digits, so that reading it gives back the program's double exactly; a value that is not
// finite (an undefined standard error, an infinite GCV) is written as null. The schema is
// documented in the README. Relies on nlohmann-json for the tree, its strings and the
// parsing, on backward/backward.h for the retained model's numbers and on io/report_files.h
// for the writing.
#ifndef DRIVER_MODEL_FILE_H_
#define DRIVER_MODEL_FILE_H_

#include <array>
#include <string>
#include <vector>

#include "backward/backward.h"
#include "forward/term.h"

// What one fitting iteration found.
struct IterationRecord {
    std::array<double, 4> sigmasStart{{0.0, 0.0, 0.0, 0.0}};  // sigma0, const1..const3
    std::vector<Term> forwardTerms;                           // terms 1..nTerms of the forward step
    BackwardSummary retained;
    std::array<double, 4> sigmas{{0.0, 0.0, 0.0, 0.0}};   // the estimates after the fit
    std::array<double, 4> moments{{0.0, 0.0, 0.0, 0.0}};  // entries of included parts only
};

// The final model refitted by GLS under the reported variance components, with its
// likelihood and the subjects' predicted random effects (driver/final_fit.h).
struct FinalFitRecord {
    bool fitted = false;
    std::string notRefitted;  // when not fitted after an iteration, why (the model file says)
    std::vector<double> coefficients;             // in the order of the final model's terms
    std::vector<double> standardErrors;           // square roots of the covariance's diagonal
    std::vector<std::vector<double>> covariance;  // (X^T V^-1 X)^-1
    bool reml = false;                            // the components are REML estimates
    double logLikelihood = 0.0;    // of the method: ML, or the restricted one under REML
    double mlLogLikelihood = 0.0;  // ML at the final coefficients and components
    // Not empty when the mean fits the responses to rounding: the residual variance is 0 and
    // the likelihood grows without bound as sigma0 goes to 0, so that both log-likelihoods
    // are +infinity (not available) and this says why.
    std::string unbounded;
    int components = 0;           // variance parameters: sigma0 and the included components
    std::vector<int> subjectIds;  // the data file's identifier of each subject, in order
    std::vector<std::vector<double>> effects;  // each subject's predicted random parts

    int parameters() const {
        return static_cast<int>(coefficients.size()) + components;
    }
};

// What a fit was given and what it found.
// With --select cv: the folds and what they chose (driver/cross_validation.h).
struct CvRecord {
    bool done = false;
    int folds = 0;
    unsigned long long seed = 0;
    std::vector<int> fold;  // each subject's fold, subject 1 first
    std::vector<int> sizes;
    std::vector<double> hinge;               // mean held-out error per record at sizes[m]
    std::vector<std::vector<double>> cubic;  // cubic[w][m] with side knots widths[w]
    std::vector<double> widths;
    int size = 0;
    bool chosenCubic = false;
    double width = 0.0;  // with chosenCubic: the side knots' width
};

struct ModelRecord {
    std::string dataFile;
    std::string outFile;
    int records = 0;
    int subjects = 0;
    int covariates = 0;
    int maxTerms = 0;
    int maxInteraction = 0;
    std::array<int, 3> covariance{{0, 0, 0}};  // the included components
    std::vector<int> forced;                   // forced covariates, in order
    std::vector<IterationRecord> iterations;
    bool converged = false;  // with --converge: whether the variance components settled
    FinalFitRecord finalFit;
    CvRecord crossValidation;
};

// The text of the model file (UTF-8; a file name that is not valid UTF-8 has its invalid
// bytes replaced by U+FFFD).
std::string model_file_text(const ModelRecord& record);

// A real number with 17 significant digits (with a "." or an exponent, so that it reads as
// a real number), as the model file writes every real.
std::string full_precision(double v);

// Stages text as BASE.json (BASE the report base name of outFile) with the run's other
// report files (io/report_files.h): it reaches the disk with them when the run commits them,
// all or nothing.
void write_model_file(const std::string& outFile, const std::string& text);

// The model of a model file, as predict needs it.
struct FittedModel {
    int covariates = 0;  // data.covariates
    int columns = 0;     // data.columns
    std::vector<Term> terms;
    std::vector<double> coefficients;
    // model.random_effects, when the file has it: the included components (1 const1, 2
    // const2, 3 const3) in order, and each subject's identifier and predicted random parts.
    std::vector<int> components;
    std::vector<int> subjectIds;
    std::vector<std::vector<double>> effects;
    // model.not_refitted, when the file has it: why the final model was not refitted (and has
    // no random effects).
    std::string notRefitted;
};

// Parses the text of the model file fileName (named in messages). Text that is not JSON, a
// format other than "knotwise-model" version 1, or a missing or wrong field stops the
// program with a message naming the field (as "model.terms[2].coefficient"), exit status -1.
FittedModel read_model_file(const std::string& text, const std::string& fileName);

#endif  // DRIVER_MODEL_FILE_H_
