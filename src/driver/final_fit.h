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

// The refit of the last iteration's retained terms under sigmas (the reported components),
// with runSettings.reml naming the likelihood reported.
FinalFitRecord final_fit(const ObservationLayout& layout,
                         const CovarianceModel& cov,
                         const IterationRecord& last,
                         const double* const* dataMat,
                         const double* sigmas);

// The closing summary of the fit, one line for the error stream:
// "log-likelihood (ML) L, AIC a, BIC b; parameters: p coefficients + q variance components =
// k; N records", with "restricted log-likelihood (REML)" and the ML value at the estimates
// under --reml.
std::string likelihood_summary(const FinalFitRecord& fit, int records);

#endif  // DRIVER_FINAL_FIT_H_
