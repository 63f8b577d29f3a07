// driver/cross_validation.h: the model size chosen by K-fold cross-validation over subjects
// (--select cv[=K]): the folds, the held-out error of a fitted mean on the subjects a fold
// left out, and the choice of the size (and of the hinge model or its cubic refit) from the
// errors of every fold. The fold fits themselves are run by the driver (driver.cpp). Relies on
// the terms of forward/term.h and the evaluation of forward/term_store.h.
#ifndef DRIVER_CROSS_VALIDATION_H_
#define DRIVER_CROSS_VALIDATION_H_

#include <cstdint>
#include <string>
#include <vector>

#include "forward/term.h"

// The fold of every subject: entry i - 1 (1..K) for subject i of subjects. The subjects are
// put in an order drawn from seed (a Fisher-Yates shuffle driven by a 64-bit generator of
// fixed arithmetic, so the folds are the same on every machine and for every number of
// threads) and dealt to the folds in turn: every fold has subjects / K subjects or one more,
// and a subject's records all stay in its fold. Needs 2 <= K <= subjects.
std::vector<int> cv_folds(int subjects, int K, std::uint64_t seed);

// A subject's residual r (n records at times t) measured against its covariance: r^T V^-1 r
// with V = sigma0 I + the included components' variances (sigmas[1..3] on 1, sqrt(s t) and
// s t; inclusion[c] 0 or 1 for const1..const3), through the low-rank form of V, in O(n). A
// component with a variance of 0 adds nothing. Needs sigma0 > 0.
double whitened_square(
    const double* r, const double* t, int n, const double* sigmas, const int* inclusion);

// The errors of one fold: for every model of the fold's deletion, from the largest, its size
// and the held-out error of its hinge model and of its cubic refit at every side-knot width
// tried (the sum over the left-out subjects of whitened_square of their residuals from the
// fitted mean; +infinity where the fit failed): cubic[w][m] for width w and model m.
struct FoldErrors {
    std::vector<int> sizes;
    std::vector<double> hinge;
    std::vector<std::vector<double>> cubic;
};

// The choice made from every fold's errors.
struct CvChoice {
    int size = 0;        // terms of the model chosen
    bool cubic = false;  // its cubic refit rather than the hinge model
    int width = 0;       // with cubic: the side-knot width chosen (an index into the widths)
    // For every size from the smallest of any fold to the largest: the mean held-out error
    // per record of the hinge model and of the cubic refit at every width, summed over the
    // folds (a fold whose deletion started below a size counts its largest model there).
    std::vector<int> sizes;
    std::vector<double> hingeError;
    std::vector<std::vector<double>> cubicError;  // cubicError[w][m]
};

// The size and the form with the smallest mean error over records; on equal errors the
// smaller model, the hinge model before its cubic refit, and the narrower side knots (the
// earlier width: the widths are tried narrowest first) before the wider. records: every
// record's count (each subject is left out once). Needs at least one fold with at least one
// model, every fold with the same widths.
CvChoice cv_choose(const std::vector<FoldErrors>& folds, long records);

// The worker threads of each fold fitted at once: as many folds side by side as the folds, the
// run's threads and the memory allow (each fold's fit takes foldBytes of work arrays of its own,
// of the budget bytes there are; at least one fold however small the budget), the threads
// shared among them as evenly as may be, the earlier shares the larger. One entry per fold
// run at once; their sum is threads (at least 1).
std::vector<int> cv_fold_threads(int folds, int threads, double budget, double foldBytes);

// The folds named on the progress line: "fold 3", "folds 1-5", "folds 1, 3-4" (numbers in
// increasing order, at least one).
std::string cv_fold_list(const std::vector<int>& numbers);

// The value of --select: "cv" (K = 5) or "cv=K" with 2 <= K <= 100; "" when accepted (K in
// folds), otherwise the reason.
std::string cv_select_problem(const std::string& value, int& folds);

#endif  // DRIVER_CROSS_VALIDATION_H_
