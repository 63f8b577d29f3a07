// residuals/decompose.h: prediction of each subject's random parts from its residuals, the
// within-subject errors and their moment estimates.
#ifndef RESIDUALS_DECOMPOSE_H_
#define RESIDUALS_DECOMPOSE_H_

#include "covariance/covariance.h"
#include "data/input.h"

// What decomposite_residuals (below) writes.
struct RandomParts {
    double* ui = nullptr;       // ui[1..n_sub]
    double** vi = nullptr;      // rows 1 and 2, columns 1..n_sub
    double** errors = nullptr;  // SubjectVectors
    double* moments = nullptr;  // null, or moments[0..3] (below)
};

// For every subject with distinct first and last times: ui[i] = sigma1 1^T V_i^-1 r_i,
// vi[1][i] = sigma2 sqrt(t)^T V_i^-1 r_i, vi[2][i] = sigma3 t^T V_i^-1 r_i, each only for an
// included component (else 0). A subject with one time gets ui = its first residual and zero
// vi. errors receives the within-subject errors (residual minus the predicted parts); prints
// "moment estimates of the variances" and then the error variance (divisor nObs) followed by
// the sample variance over all subjects of each included part.
//   resid     in   SubjectVectors, residuals in the response's units
//   sigmas    in   sigmas[0..3]
//   dataMat   in   row n_covs holds the times
//   parts     out  ui, vi and errors as above; moments, when given: moments[0] the error variance,
//   moments[1..3] the variances
//                  of ui, vi[1] and vi[2] (the parts of const1, const2 and const3) for the
//                  included components; an excluded component's entry is left as it was
// An excluded component's term is never evaluated, so a negative time gives no NaN unless
// const2 is included. Makes its own per-subject work blocks (DecompositionBlocks) and
// releases them before returning. Each block is decomposed and checked by
// decompose_and_invert (covariance/covariance.h): a singular value that is not positive, or
// U V^T off the identity, prints "Inverse nearly singular matrix: decomposite_residuals" and
// the detail and stops (a low-rank block whose smallest eigenvalue is not positive reports it
// as its singular value). The sample variances need
// two subjects (the check "n1 > 1"), which the driver ensures before fitting whenever a
// component is included.
void decomposite_residuals(const ObservationLayout& layout,
                           const CovarianceModel& cov,
                           const double* const* resid,
                           const double* sigmas,
                           const double* const* dataMat,
                           const RandomParts& parts);

#endif  // RESIDUALS_DECOMPOSE_H_
