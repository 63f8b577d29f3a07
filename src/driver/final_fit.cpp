// driver/final_fit.cpp: the GLS refit of the final model (final_fit.h).
#include "driver/final_fit.h"

#include <cmath>
#include <limits>
#include <sstream>
#include <string>

#include "data/input.h"
#include "forward/term_store.h"
#include "numeric/arrays.h"
#include "numeric/check.h"
#include "numeric/fit_context.h"
#include "numeric/run_settings.h"

// Turns the last iteration's retained terms into a GLS refit under the reported variance
// components and condenses the outcome into one record and one line of text. The term list is
// picked first, then wrapped in a callback that gives gls_fit one subject at a time, and final_fit
// sorts the result into not refitted, unbounded or ordinary. The closing line is built from that
// record, so it needs one whose refit succeeded. Records, subjects and covariates are numbered
// from 1 throughout, while the vectors of terms and columns count from 0.
std::vector<Term> retained_terms(const IterationRecord& it) {
    std::vector<Term> terms;
    for (std::size_t p = 0; p < it.retained.terms.size(); p++) {
        const int number = it.retained.terms[p];
        // Retained numbers count from 1 in forwardTerms, whereas the cubic list runs parallel to
        // the retained list. With retained numbers 1 and 4, the forward branch reads elements 0
        // and 3, the cubic branch elements 0 and 1.
        terms.push_back(it.retained.cubic.empty()
                            ? it.forwardTerms[static_cast<std::size_t>(number - 1)]
                            : it.retained.cubic[p]);
    }
    return terms;
}

Design model_design(const ObservationLayout& layout,
                    const std::vector<Term>& terms,
                    const double* const* dataMat,
                    int nObs) {
    Design design;
    // One scratch matrix, with ntime[i] entries for subject i, serves all the terms; each column
    // must be copied out before the next term overwrites it.
    double** value = myMatrix2(layout.n_sub, layout.ntime);
    for (const Term& term : terms) {
        previous_basis(layout, term, dataMat, value);
        std::vector<double> column(static_cast<std::size_t>(nObs));
        for (int i = 1; i <= layout.n_sub; i++) {
            for (int j = 1; j <= layout.ntime[i]; j++) {
                // maps gives the record number, so the column ends up in record order, matching
                // the response below; record 1 goes to element 0.
                column[static_cast<std::size_t>(layout.maps[i][j] - 1)] = value[i][j];
            }
        }
        design.columns.push_back(std::move(column));
    }
    deleteMatrix(value, layout.n_sub);
    // The + 1 skips the unused element 0 of the response row.
    design.response.assign(dataMat[layout.n_covs + 1] + 1, dataMat[layout.n_covs + 1] + 1 + nObs);
    return design;
}

DesignRows term_rows(const ObservationLayout& layout,
                     const std::vector<Term>& terms,
                     const double* const* dataMat) {
    DesignRows rows;
    rows.columns = static_cast<int>(terms.size());
    // layout is captured by reference too, so it must also outlive the returned rows.
    rows.subject = [&layout, &terms, dataMat](int i, double* values, double* y) {
        std::vector<double> x(static_cast<std::size_t>(layout.n_covs) + 1, 0.0);
        const int n = layout.ntime[i];
        for (int j = 1; j <= n; j++) {
            const int k = layout.maps[i][j];
            for (int c = 1; c <= layout.n_covs; c++) {
                x[static_cast<std::size_t>(c)] = dataMat[c][k];
            }
            y[j] = dataMat[layout.n_covs + 1][k];
            for (std::size_t t = 0; t < terms.size(); t++) {
                // Each term owns a block of n + 1 slots whose slot 0 stays unwritten. With n = 4,
                // record 2 of the second term (t = 1) goes to 1 * 5 + 2 = 7.
                values[t * static_cast<std::size_t>(n + 1) + static_cast<std::size_t>(j)] =
                    term_value(terms[t], x.data(), layout.n_covs);
            }
        }
    };
    return rows;
}

FinalFitRecord final_fit(const ObservationLayout& layout,
                         const CovarianceModel& cov,
                         const IterationRecord& last,
                         const double* const* dataMat,
                         const double* sigmas) {
    // The terms evaluated subject by subject as the fit evaluates them, so that nothing of
    // the data's size is made for the refit.
    const std::vector<Term> terms = retained_terms(last);
    // Equality is refused as well: 6 terms on 6 records leave 6 - 6 = 0 degrees of freedom.
    if (layout.nObs <= static_cast<int>(terms.size())) {
        // sigma0 is then 0 up to rounding (or, for REML, has no likelihood at all): standard
        // errors and a likelihood computed under it would be rounding noise.
        FinalFitRecord r;
        r.notRefitted = "the final model has " + std::to_string(terms.size()) +
                        (terms.size() == 1 ? " term" : " terms") + " for " +
                        std::to_string(layout.nObs) + (layout.nObs == 1 ? " record" : " records") +
                        ", which leaves no residual degree of freedom";
        warn(r.notRefitted +
             ", so it is not refitted: the model file gives the last iteration's coefficients, "
             "no standard errors and no likelihood");
        return r;
    }
    const DesignRows rows = term_rows(layout, terms, dataMat);
    // The row passed here is the last covariate row, n_covs; the response reaches the fit through
    // rows.
    const GlsFit fit = gls_fit(layout, cov, rows, dataMat[layout.n_covs], sigmas);
    FinalFitRecord r;
    // A non-empty failure text marks a failed fit, so it is tested before any estimate is copied.
    if (!fit.failure.empty()) {
        // The run has its model; the refit would only add rounding noise.
        r.notRefitted =
            "the final model's terms are dependent to rounding under the reported "
            "covariance (" +
            fit.failure + ")";
        warn(r.notRefitted +
             ", so it is not refitted: the model file gives the last iteration's coefficients "
             "and standard errors, and no likelihood");
        return r;
    }
    r.fitted = true;
    r.coefficients = fit.coefficients;
    r.standardErrors = fit.standardErrors;
    r.covariance = fit.covariance;
    r.reml = run_settings().reml;
    r.mlLogLikelihood = fit.ml_log_likelihood();
    r.logLikelihood = r.reml ? fit.reml_log_likelihood() : r.mlLogLikelihood;
    // The negated comparison also catches a NaN and responses that are all zero, where 0 > 0 is
    // false. With squared responses of 1e6 the limit is about 8.3e-19.
    if (!(fit.residualSquares > kRoundingFloor * fit.responseSquares)) {
        // The likelihood at the search's sigma0 (about 1e-21 of the responses' square) is as
        // large as the search happened to leave it: its supremum is +infinity.
        std::ostringstream why;
        why << "the final model fits the responses to rounding (residual sum of squares "
            << fit.residualSquares << " against " << fit.responseSquares
            << " for the squared responses), where the likelihood grows without bound as sigma0 "
               "goes to 0";
        r.unbounded = why.str();
        // Only the likelihoods are replaced; the coefficients, standard errors and covariance
        // copied above stay in the record.
        r.mlLogLikelihood = std::numeric_limits<double>::infinity();
        r.logLikelihood = r.mlLogLikelihood;
    }
    // The added 1 is the residual variance sigma0, counted even when no other component is
    // included.
    r.components = 1 + included_components(cov);
    if (included_components(cov) > 0) {
        for (int i = 1; i <= layout.n_sub; i++) {
            // Identifiers are appended in subject order, so subject i is at element i - 1.
            r.subjectIds.push_back(layout.subject_identifier(i));
        }
        r.effects = fit.effects;
    }
    return r;
}

std::string likelihood_summary(const FinalFitRecord& fit, int records) {
    const int k = fit.parameters();
    std::ostringstream line;
    // This case must leave first: an infinite likelihood would print AIC and BIC as minus
    // infinity.
    if (!fit.unbounded.empty()) {
        line << (fit.reml ? "restricted log-likelihood (REML)" : "log-likelihood (ML)")
             << " not available: unbounded, the residual variance is 0";
        return line.str();
    }
    // With L = -100, k = 5 and 50 records, AIC is 200 + 10 = 210 and BIC is 200 + 5 ln 50, about
    // 219.6. Under REML both use the restricted likelihood.
    line << (fit.reml ? "restricted log-likelihood (REML) " : "log-likelihood (ML) ")
         << fit.logLikelihood << ", AIC " << -2.0 * fit.logLikelihood + 2.0 * k << ", BIC "
         << -2.0 * fit.logLikelihood + std::log(static_cast<double>(records)) * k;
    if (fit.reml) {
        line << ", ML log-likelihood " << fit.mlLogLikelihood;
    }
    line << "; parameters: " << fit.coefficients.size()
         << (fit.coefficients.size() == 1 ? " coefficient + " : " coefficients + ")
         << fit.components
         << (fit.components == 1 ? " variance component = " : " variance components = ") << k
         << "; " << records << (records == 1 ? " record" : " records");
    return line.str();
}
