// driver/final_fit.h: the final model made consistent with its covariance. After the last
// variance estimate the retained terms of the last iteration (the same selection, knots and
// cubic factors) are refitted by GLS under the reported components; the refit gives the final
// model's coefficients, their covariance matrix and standard errors, the log-likelihood with
// AIC and BIC, and every subject's predicted random parts (variance/mixed_model.h). Relies on
// the observation layout and the subjects' identifiers (data/input.h), var_inclusion and the
// term evaluation of the fit (forward/term_store.h).
#ifndef DRIVER_FINAL_FIT_H_
#define DRIVER_FINAL_FIT_H_

#include <string>
#include <vector>

#include "covariance/covariance.h"
#include "data/input.h"
#include "driver/model_file.h"
#include "variance/mixed_model.h"

// The retained terms of an iteration, in the reports' order: the forward step's terms, or
// their cubic counterparts after the cubic refit.
std::vector<Term> retained_terms(const IterationRecord& it);

// The design of terms on the data: each term evaluated at every observation as the fit
// evaluates it (previous_basis, cubic factors included), and the response (row n_covs + 1 of
// dataMat).
Design model_design(const ObservationLayout& layout,
                    const std::vector<Term>& terms,
                    const double* const* dataMat,
                    int nObs);

// The terms subject by subject for gls_fit: each term evaluated at every record of layout as
// the fit evaluates it (term_value, cubic factors included), and the response (row n_covs + 1
// of dataMat). The rows read terms and dataMat when they are called: both must outlive them.
DesignRows term_rows(const ObservationLayout& layout,
                     const std::vector<Term>& terms,
                     const double* const* dataMat);

// The residuals of a mean that fits the responses to rounding: their squared length is at most
// 2^-80 of the responses' (a relative 2^-40, some 4000 times the rounding of a double), far
// below any residual left by data read in single precision (a relative 2^-24 in one record of
// 10^8 is still 2^-37 of the whole). The residual variance is then 0, and no likelihood at
// the search's small sigma0 means anything.
constexpr double kRoundingFloor = 0x1p-80;

// The refit of the last iteration's retained terms under sigmas (the reported components),
// with runSettings.reml naming the likelihood reported. A refit whose residuals are at the
// rounding floor (kRoundingFloor) reports its likelihood as unbounded (unbounded says so, the
// log-likelihoods are +infinity); the closing line says so.
FinalFitRecord final_fit(const ObservationLayout& layout,
                         const CovarianceModel& cov,
                         const IterationRecord& last,
                         const double* const* dataMat,
                         const double* sigmas);

// The closing summary of the fit, one line for the error stream:
// "log-likelihood (ML) L, AIC a, BIC b; parameters: p coefficients + q variance components =
// k; N records", with "restricted log-likelihood (REML)" and the ML value at the estimates
// under --reml; "log-likelihood (ML) not available: " and why, when it is unbounded.
std::string likelihood_summary(const FinalFitRecord& fit, int records);

#endif  // DRIVER_FINAL_FIT_H_
