// variance/variance_components.h: maximum-likelihood estimation of the variance parameters
// from the retained model's residuals, and the shared arrays oriR, tmp_V1, tmp_V2.
#ifndef VARIANCE_VARIANCE_COMPONENTS_H_
#define VARIANCE_VARIANCE_COMPONENTS_H_

// SubjectVectors allocated by the driver: the raw responses until backward deletion, the
// residuals of the retained model (raw scale) afterwards.
extern double** oriR;
// SubjectBlocks allocated by the driver: scratch of the likelihood and of the residual
// decomposition. Nothing reads them between uses.
extern double*** tmp_V1;
extern double*** tmp_V2;

// Replaces sigmas with the estimates: minimises sum_i (ln det V_i + r_i^T V_i^-1 r_i) over
// sqrt(sigma0) and the square roots of the included components (excluded ones come back 0),
// starting from sigmas. Prints the "estimating the sigmas", "begins with" and "ends with"
// lines. maxTime sizes the work storage; dataMat row n_covs holds the times.
void estimate_sigmas(double* sigmas, int maxTime, const double* const* dataMat);

// The objective: x[1..n] the free variables (square roots); writes the trial parameters into
// sigmas and returns sum_i (ln det V_i + r_i^T V_i^-1 r_i) over oriR. A singular value that
// is not positive fails "w[i] > 0."; a block whose U V^T is off the identity by more than
// 1e-7 prints "Inverse nearly singular matrix: neg_likelihood_for_sigma", "delta: " and exits -1.
double neg_likelihood_for_sigma(const double* x,
                                double* sigmas,
                                int maxTime,
                                const double* const* dataMat);

#endif  // VARIANCE_VARIANCE_COMPONENTS_H_
