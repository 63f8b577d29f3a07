// forward/term_store.cpp: term store and term-list file (term_store.h).
//
// Reads the observation layout of data/input.h (n_sub, n_covs, ntime). Descriptors and basis
// vectors made here are released by the driver at the end of each fitting iteration. The term
// list goes to the run's block of the output file (io/report_files.h).
#include "forward/term_store.h"

#include <ostream>

#include "data/input.h"
#include "io/report_files.h"
#include "numeric/arrays.h"
#include "numeric/check.h"

void allocate_mem_bases(
    int n, int maxInteraction, int* nAlloc, TermDescriptor* descs, double** basis, int nObs) {
    // A slot made in an earlier step and left unfilled (that step added one term only) is
    // reused, so at most two slots are ever made at once.
    if (*nAlloc == n) {
        descs[n + 1] = myVector(3 * maxInteraction);
        descs[n + 2] = myVector(3 * maxInteraction);
        basis[n + 1] = myVector(nObs);
        basis[n + 2] = myVector(nObs);
        *nAlloc += 2;
    } else if (*nAlloc == n + 1) {
        descs[n + 2] = myVector(3 * maxInteraction);
        basis[n + 2] = myVector(nObs);
        *nAlloc += 1;
    }
}

// Writes into slot the parent's factors followed by one factor in covariate; a linear factor
// leaves its knot element unwritten.
static void extend_descriptor(
    const double* parent, double* slot, int covariate, double knot, bool truncated) {
    const int G = 3 * static_cast<int>(parent[0]);
    slot[0] = parent[0] + 1.0;
    for (int e = 1; e <= G; e++) {
        slot[e] = parent[e];
    }
    slot[G + 1] = static_cast<double>(covariate);
    if (truncated) {
        slot[G + 2] = 1.0;
        slot[G + 3] = knot;
    } else {
        slot[G + 2] = 0.0;
    }
}

void update_varlist(
    TermDescriptor* descs, int n, int parent, int covariate, double knot, int code) {
    const double* P = descs[parent];
    switch (code) {
        case 0:
            break;
        case 1:
            extend_descriptor(P, descs[n + 1], covariate, knot, false);
            break;
        case 2:
            extend_descriptor(P, descs[n + 1], covariate, knot, true);
            break;
        case 3:
            extend_descriptor(P, descs[n + 1], covariate, knot, false);
            extend_descriptor(P, descs[n + 2], covariate, knot, true);
            break;
        default:
            stop_on_error_stream("no such iter");
    }
}

int checkPreviousTerms(int covariate, const double* parent, int maxInteraction) {
    if (!(parent[0] < static_cast<double>(maxInteraction))) {
        return 0;
    }
    const int F = static_cast<int>(parent[0]);
    for (int f = 1; f <= F; f++) {
        // Either kind counts: x_c and (x_c - t)+ in one term would use covariate c twice.
        if (static_cast<int>(parent[3 * f - 2]) == covariate) {
            return 0;
        }
    }
    return 1;
}

void previous_basis(const double* desc, const double* const* dataMat, double** out) {
    for (int i = 1; i <= n_sub; i++) {
        for (int l = 1; l <= ntime[i]; l++) {
            out[i][l] = 1.0;
        }
    }
    const int F = static_cast<int>(desc[0]);
    for (int f = 1; f <= F; f++) {
        const int varNo1 = static_cast<int>(desc[3 * f - 2]);
        INTERNAL_CHECK(varNo1 >= 1 && varNo1 <= n_covs);
        const double* x = dataMat[varNo1];
        // Only an exact 0.0 is linear; every other kind value is read as truncated.
        const bool linear = desc[3 * f - 1] == 0.0;
        int k = 1;
        for (int i = 1; i <= n_sub; i++) {
            for (int l = 1; l <= ntime[i]; l++) {
                if (linear) {
                    out[i][l] = out[i][l] * x[k];
                } else {
                    const double d = x[k] - desc[3 * f];
                    // At the knot itself d is 0 and so is the factor.
                    if (d > 0) {
                        out[i][l] = out[i][l] * d;
                    } else {
                        out[i][l] = 0.0;
                    }
                }
                k++;
            }
        }
    }
}

double term_value(const double* desc, const double* x, int covariates) {
    double value = 1.0;
    const int F = static_cast<int>(desc[0]);
    for (int f = 1; f <= F; f++) {
        const int c = static_cast<int>(desc[3 * f - 2]);
        INTERNAL_CHECK(c >= 1 && c <= covariates);
        if (desc[3 * f - 1] == 0.0) {
            value = value * x[c];
        } else {
            const double d = x[c] - desc[3 * f];
            value = d > 0 ? value * d : 0.0;
        }
    }
    return value;
}

void extends(const double* row, double** out) {
    int k = 1;
    for (int i = 1; i <= n_sub; i++) {
        for (int l = 1; l <= ntime[i]; l++) {
            out[i][l] = row[k];
            k++;
        }
    }
}

void output(int n, const std::string& outFile, const TermDescriptor* descs) {
    std::ostream& out = append_to_report(outFile);
    for (int i = 1; i <= n; i++) {
        const double* d = descs[i];
        out << i << ": ";
        const int F = static_cast<int>(d[0]);
        for (int f = 1; f <= F; f++) {
            out << d[3 * f - 2] << " ";
            if (d[3 * f - 1] > 0.0) {
                out << d[3 * f] << "; ";
            }
        }
        out << '\n';
    }
}
