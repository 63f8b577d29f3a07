// covariance/covariance.h: each subject's covariance from the variance parameters, its
// inverse and symmetric inverse square root, and the SVD-based inverse and square root of
// symmetric matrices. Holds the covariance answers var_inclusion.
//
// sigmas[0..3] = sigma0 (residual variance), then the parameters of const1, const2 and
// const3. The covariance of two observations of one subject at times s and t is
//   [s == t occasion] sigma0 + const1 + const2 sqrt(s t) + const3 s t,
// with the diagonal using t itself for sqrt(t t); an excluded component contributes nothing.
#ifndef COVARIANCE_COVARIANCE_H_
#define COVARIANCE_COVARIANCE_H_

// The user's three 0/1 answers: entry 0 const1, entry 1 const2, entry 2 const3 (entry 3
// unused). All 0 when every subject has one observation.
extern int var_inclusion[4];

// For every subject i = 1..n_sub, overwrites block i (ntime[i] square) with V_i.
//   times   in   times[k] = time of observation k (row n_covs of dataMat)
//   blocks  out  SubjectBlocks
//   sigmas  in   sigmas[0..3]
// Diagonals of all subjects first, then each pair j < k, copied to (k, j): exactly symmetric.
// A component whose flag is 0 is not evaluated at all, so it cannot bring in a NaN (such as
// sqrt(s t) for times of opposite sign). Reads n_sub, ntime, maps, var_inclusion.
void covmat(const double* times, double*** blocks, const double* sigmas);

// Builds V_i^(-1/2) into sqrtInvV[i] and V_i^(-1) into invV[i] for every subject.
//   dataMat   in       row n_covs holds the times
//   sqrtInvV  out      SubjectBlocks; also the scratch for V_i
//   invV      out      SubjectBlocks
//   sigmas    in       sigmas[0..3]
// A single observation is inverted directly (1/v and sqrt(1/v)), without invMat's checks.
void get_sqrt_mat(const double* const* dataMat,
                  double*** sqrtInvV,
                  double*** invV,
                  const double* sigmas);

// Inverse of the symmetric positive definite n by n matrix A into B (U diag(1/w) V^T from
// the SVD of a copy; A is unchanged, B must not be A). n = 1 is inverted directly, and
// A[1][1] == 0 prints "Singular Covariance Matric: invMat" and exits -1. For n >= 2, a
// singular value that is not positive (zero or not a number) prints "Inverse nearly singular
// matrix: invMat" and "singular value: " with the value, then exits -1; an entry of U V^T off
// the identity by more than 1e-7 prints the same first line and "delta: " with the value,
// then exits -1 when stopOnFail is nonzero (every caller passes 1) and otherwise goes on.
void invMat(const double* const* A, double** B, int n, int stopOnFail);

// Symmetric square root of the symmetric positive semidefinite n by n matrix A into B
// (U diag(sqrt w) V^T); A is unchanged, B must not be A. A not-a-number singular value fails
// the internal check "w[i] >= 0." (its callers pass blocks that invMat has just formed).
void sqrtMat(const double* const* A, double** B, int n);

#endif  // COVARIANCE_COVARIANCE_H_
