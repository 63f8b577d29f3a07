// forward/term_store.cpp: term store and term-list file (term_store.h).
//
// Reads the observation layout it is handed (n_sub, n_covs, ntime). Basis vectors made
// here are released by the driver at the end of each fitting iteration. The term
// list goes to the run's block of the output file (io/report_files.h).
#include "forward/term_store.h"

#include <ostream>

#include "data/input.h"
#include "io/report_files.h"
#include "numeric/arrays.h"
#include "numeric/check.h"
#include "numeric/thread_pool.h"

void allocate_mem_bases(int n, int* nAlloc, double** basis, int nObs) {
    // A slot made in an earlier step and left unfilled (that step added one term only) is
    // reused, so at most two slots are ever made at once.
    if (*nAlloc == n) {
        basis[n + 1] = myVector(nObs);
        basis[n + 2] = myVector(nObs);
        *nAlloc += 2;
    } else if (*nAlloc == n + 1) {
        basis[n + 2] = myVector(nObs);
        *nAlloc += 1;
    }
}

void update_varlist(Term* descs, int n, int parent, int covariate, double knot, int code) {
    const Term& P = descs[parent];
    switch (code) {
        case 0:
            break;
        case 1:
            descs[n + 1] = P.times(Factor::linear(covariate));
            break;
        case 2:
            descs[n + 1] = P.times(Factor::hinge(covariate, knot));
            break;
        case 3:
            descs[n + 1] = P.times(Factor::linear(covariate));
            descs[n + 2] = P.times(Factor::hinge(covariate, knot));
            break;
        default:
            stop_on_error_stream("no such iter");
    }
}

int checkPreviousTerms(int covariate, const Term& parent, int maxInteraction) {
    // Either kind counts: x_c and (x_c - t)+ in one term would use covariate c twice.
    return parent.size() < maxInteraction && !parent.uses(covariate) ? 1 : 0;
}

// value times the factor f at x. A hinge is 0 where x - knot <= 0, the knot itself included,
// whatever value is (not value * 0, which would keep a sign or a not-a-number).
static double times_factor(const Factor& f, double value, double x) {
    if (!f.truncated) {
        return value * x;
    }
    if (f.cubic) {
        return value * cubic_factor(x, f.lower, f.knot, f.upper);
    }
    const double d = x - f.knot;
    return d > 0 ? value * d : 0.0;
}

void previous_basis(const ObservationLayout& layout,
                    const Term& term,
                    const double* const* dataMat,
                    double** out) {
    for (const Factor& f : term.factors) {
        const int varNo1 = f.covariate;
        // The check reads as it always has, in the layout's own names.
        const int n_covs = layout.n_covs;
        INTERNAL_CHECK(varNo1 >= 1 && varNo1 <= n_covs);
    }
    // Every record's value is its own product, factor by factor from 1: shared out by ranges
    // of subjects.
    share_ranges(
        1,
        layout.n_sub,
        [&](int first, int last) {
            int start = layout.nObs + 1;
            for (int i = first; i <= last; i++) {
                if (layout.ntime[i] > 0) {
                    start = layout.maps[i][1];
                    break;
                }
            }
            for (int i = first; i <= last; i++) {
                for (int l = 1; l <= layout.ntime[i]; l++) {
                    out[i][l] = 1.0;
                }
            }
            for (const Factor& f : term.factors) {
                const double* x = dataMat[f.covariate];
                int k = start;
                for (int i = first; i <= last; i++) {
                    for (int l = 1; l <= layout.ntime[i]; l++) {
                        out[i][l] = times_factor(f, out[i][l], x[k]);
                        k++;
                    }
                }
            }
        },
        16384);
}

double term_value(const Term& term, const double* x, int covariates) {
    double value = 1.0;
    for (const Factor& f : term.factors) {
        const int c = f.covariate;
        INTERNAL_CHECK(c >= 1 && c <= covariates);
        value = times_factor(f, value, x[c]);
    }
    return value;
}

void extends(const ObservationLayout& layout, const double* row, double** out) {
    int k = 1;
    for (int i = 1; i <= layout.n_sub; i++) {
        for (int l = 1; l <= layout.ntime[i]; l++) {
            out[i][l] = row[k];
            k++;
        }
    }
}

void output(int n, const std::string& outFile, const Term* descs) {
    std::ostream& out = append_to_report(outFile);
    for (int i = 1; i <= n; i++) {
        out << i << ": ";
        for (const Factor& f : descs[i].factors) {
            // The covariate number in the format of a real number, as the list has always
            // shown it (1e+06 from a million on).
            out << static_cast<double>(f.covariate) << " ";
            if (f.truncated) {
                out << f.knot << "; ";
            }
        }
        out << '\n';
    }
}
