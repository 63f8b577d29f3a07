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

#include <vector>

// The fixed-effects design of a fit: column c (0..p-1) holds term c at every observation,
// columns[c][k - 1] at observation k (the layout's numbering), and response[k - 1] the
// response there.
struct Design {
    std::vector<std::vector<double>> columns;
    std::vector<double> response;
};

// The GLS fit of a design under fixed variance components.
struct GlsFit {
    std::vector<double> coefficients;             // beta = (X^T V^-1 X)^-1 X^T V^-1 y
    std::vector<std::vector<double>> covariance;  // (X^T V^-1 X)^-1, p by p
    std::vector<double> standardErrors;           // square roots of its diagonal
    std::vector<double> residuals;                // y - X beta, residuals[k - 1]
    double logDet = 0.0;                          // sum over subjects of ln det V_i
    double quadratic = 0.0;                       // sum of r_i^T V_i^-1 r_i
    double logDetGram = 0.0;                      // ln det X^T V^-1 X
    int records = 0;

    // -1/2 (N ln 2 pi + logDet + quadratic): the Gaussian log-likelihood at beta.
    double ml_log_likelihood() const;
    // -1/2 ((N - p) ln 2 pi + logDet + logDetGram + quadratic): the restricted one.
    double reml_log_likelihood() const;
};

// Fits design by GLS under sigmas[0..3] (sigma0, const1..const3; excluded components are not
// read). times[k] is the time of observation k (row n_covs of dataMat). The Gram matrix is
// equilibrated by powers of two before its Cholesky factorisation, so terms in very different
// units are fitted as well as in like ones. A covariance block that is not positive definite
// stops with "Inverse nearly singular matrix: gls_fit", terms that are linearly dependent
// under the covariance with "Singular Gram matrix: gls_fit" (both on standard output, exit
// status -1).
GlsFit gls_fit(const Design& design, const double* times, const double* sigmas);

// The predicted random effects (BLUPs) of every subject: D Z_i^T V_i^-1 r_i, one entry per
// included component in the order const1, const2, const3; effects[i - 1] is subject i's.
// residuals[k - 1] is the residual at observation k.
std::vector<std::vector<double>> predicted_random_effects(const std::vector<double>& residuals,
                                                          const double* times,
                                                          const double* sigmas);

// The number of included covariance components (0..3).
int included_components();

// The objective of the variance search under --reml, in the form of the minimiser's objectives
// (variance/powell.h): minus twice the restricted log-likelihood without its constant term,
// logDet + logDetGram + quadratic of gls_fit, at the trial parameters.
//   x        in    x[1] = sqrt(sigma0), then one variable per included component, in order
//   sigmas   out   the trial parameters: squares of the variables, 0 for excluded components
//   columns  in    the number p of the design's columns (passed as the objective's maxTime)
//   dataMat  in    row n_covs holds the times
//   rows     in    rows[0] the response, rows[1..p] the design's columns, each one-based over
//                  the observations
double reml_criterion(const double* x,
                      double* sigmas,
                      int columns,
                      const double* const* dataMat,
                      const double* const* rows);

#endif  // VARIANCE_MIXED_MODEL_H_
