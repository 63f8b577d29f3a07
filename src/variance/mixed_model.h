// variance/mixed_model.h: the fitted mean and covariance read as a linear mixed model, for the
// inference a mixed-model user expects of the final model: the GLS fit of given terms under
// given variance components, its coefficient covariance, the maximised and the restricted
// log-likelihood, the predicted random effects of each subject, and the restricted
// likelihood's criterion for the variance search under --reml.
//
// Subject i's records y_i = X_i beta + Z_i b_i + e_i, with e_i ~ N(0, sigma0 I) and the random
// coefficients b_i uncorrelated with variances const1, const2, const3 on the columns 1,
// sqrt(t) and t of Z_i (only the included components), so that Cov(y_i) = V_i is the
// covariance of covariance/covariance.h. Every product with V_i^-1 and ln det V_i comes from
// the block's low-rank form (covariance/low_rank.h), which is exact for every block size and
// never forms an n_i by n_i matrix. Relies on the observation layout (data/input.h) and
// var_inclusion.
#ifndef VARIANCE_MIXED_MODEL_H_
#define VARIANCE_MIXED_MODEL_H_

#include <functional>
#include <string>
#include <vector>

#include "covariance/covariance.h"
#include "data/input.h"

// The fixed-effects design of a fit: column c (0..p-1) holds term c at every observation,
// columns[c][k - 1] at observation k (the layout's numbering), and response[k - 1] the
// response there.
struct Design {
    std::vector<std::vector<double>> columns;
    std::vector<double> response;
};

// A design given subject by subject, for fits too large to hold it whole: subject(i, x, y)
// fills x[c * (n + 1) + j] with term c (0..columns - 1) at subject i's occasion j (1..n, n =
// ntime[i]) and y[j] with the response there. A fit calls it twice per subject.
struct DesignRows {
    int columns = 0;
    std::function<void(int i, double* x, double* y)> subject;
};

// The rows of a stored design, its response scaled by 2^responseExponent (exactly); the design
// must outlive them.
DesignRows design_rows(const ObservationLayout& layout,
                       const Design& design,
                       int responseExponent = 0);

// The GLS fit of a design under fixed variance components.
struct GlsFit {
    std::vector<double> coefficients;             // beta = (X^T V^-1 X)^-1 X^T V^-1 y
    std::vector<std::vector<double>> covariance;  // (X^T V^-1 X)^-1, p by p
    std::vector<double> standardErrors;           // square roots of its diagonal
    // The predicted random effects (BLUPs) D Z_i^T V_i^-1 r_i of every subject at beta, one
    // entry per included component in the order const1, const2, const3: effects[i - 1] is
    // subject i's (none without components).
    std::vector<std::vector<double>> effects;
    double logDet = 0.0;      // sum over subjects of ln det V_i
    double quadratic = 0.0;   // sum of r_i^T V_i^-1 r_i, r_i = y_i - X_i beta
    double logDetGram = 0.0;  // ln det X^T V^-1 X
    // The sums over every record of r^2 and y^2, unweighted, in subject order: how close the
    // mean comes to the responses against their own size.
    double residualSquares = 0.0;
    double responseSquares = 0.0;
    int records = 0;
    std::string failure;  // why there is no fit (dependent terms); empty for a fit

    // -1/2 (N ln 2 pi + logDet + quadratic): the Gaussian log-likelihood at beta.
    double ml_log_likelihood() const;
    // -1/2 ((N - p) ln 2 pi + logDet + logDetGram + quadratic): the restricted one.
    double reml_log_likelihood() const;
};

// Fits design by GLS under sigmas[0..3] (sigma0, const1..const3; excluded components are not
// read). times[k] is the time of observation k (row n_covs of dataMat). Works subject by
// subject in two passes (the Gram matrix, then the residuals and the random effects), in
// storage of the largest subject's size: nothing of the data's size is made. The Gram matrix
// is equilibrated by powers of two before its Cholesky factorisation, so terms in very
// different units are fitted as well as in like ones. A covariance block that is not positive
// definite stops with "Inverse nearly singular matrix: " and routine (on standard output, exit
// status -1). Terms that are linearly dependent under the covariance (a Cholesky pivot at or
// below 1e-13 of the equilibrated diagonal) give a fit with only failure set, naming the term.
// Without withEffects no random effects are predicted.
GlsFit gls_fit(const ObservationLayout& layout,
               const CovarianceModel& cov,
               const DesignRows& design,
               const double* times,
               const double* sigmas,
               const char* routine = "gls_fit",
               bool withEffects = true);

// The number of included covariance components (0..3).
int included_components(const CovarianceModel& cov);

// The parameters at a point of the variance search, whose variables are square roots so that
// every parameter is a square and the covariance stays positive semidefinite without a
// constrained search.
//   x       in   x[1] = sqrt(sigma0), then one variable per included component, in order
//   sigmas  out  sigmas[0..3]: squares of the variables, 0 for excluded components
void sigmas_from_variables(const CovarianceModel& cov, const double* x, double* sigmas);

// The objective of the variance search under --reml: minus twice the restricted log-likelihood
// without its constant term, logDet + logDetGram + quadratic of gls_fit, at the trial
// parameters.
//   x, sigmas    as sigmas_from_variables: the variables in, the trial parameters out
//   design  in   the retained model's design
//   times   in   times[k] the time of observation k
// Dependent terms stop with "Singular Gram matrix: reml_criterion" and the term.
double reml_criterion(const ObservationLayout& layout,
                      const CovarianceModel& cov,
                      const double* x,
                      double* sigmas,
                      const DesignRows& design,
                      const double* times);

#endif  // VARIANCE_MIXED_MODEL_H_
