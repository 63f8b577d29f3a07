// backward/cubic.cpp: cubic counterparts of truncated factors (cubic.h). Reads the observation
// layout of data/input.h (n_sub, n_covs, ntime); allocates nothing of the caller's.
#include "backward/cubic.h"

#include <algorithm>
#include <map>

#include "data/input.h"
#include "numeric/check.h"

namespace {

double factor_value(const CubicFactor& f, double x) {
    return f.cubic ? cubic_factor(x, f.lower, f.knot, f.upper) : x;
}

}  // namespace

double cubic_factor(double x, double lower, double knot, double upper) {
    if (!(upper > lower)) {
        return x - knot > 0.0 ? x - knot : 0.0;
    }
    if (x <= lower) {
        return 0.0;
    }
    if (x >= upper) {
        return x - knot;
    }
    const double w = upper - lower;
    const double p = (2.0 * upper + lower - 3.0 * knot) / (w * w);
    const double r = (2.0 * knot - upper - lower) / (w * w * w);
    const double d = x - lower;
    return p * d * d + r * d * d * d;
}

std::vector<CubicTerm> cubic_terms(const TermDescriptor* descs,
                                   const int* terms,
                                   int size,
                                   const double* const* dataMat,
                                   int nObs) {
    // The knots of the retained truncated factors, per covariate, sorted and distinct.
    std::map<int, std::vector<double>> knots;
    for (int p = 1; p <= size; p++) {
        const double* d = descs[terms[p]];
        const int F = static_cast<int>(d[0]);
        for (int f = 1; f <= F; f++) {
            if (d[3 * f - 1] != 0.0) {
                knots[static_cast<int>(d[3 * f - 2])].push_back(d[3 * f]);
            }
        }
    }
    for (auto& entry : knots) {
        std::vector<double>& k = entry.second;
        std::sort(k.begin(), k.end());
        k.erase(std::unique(k.begin(), k.end()), k.end());
    }

    std::vector<CubicTerm> model(size);
    for (int p = 1; p <= size; p++) {
        const double* d = descs[terms[p]];
        const int F = static_cast<int>(d[0]);
        for (int f = 1; f <= F; f++) {
            CubicFactor c;
            c.covariate = static_cast<int>(d[3 * f - 2]);
            INTERNAL_CHECK(c.covariate >= 1 && c.covariate <= n_covs);
            c.cubic = d[3 * f - 1] != 0.0;
            if (c.cubic) {
                c.knot = d[3 * f];
                const std::vector<double>& k = knots[c.covariate];
                const auto at = std::lower_bound(k.begin(), k.end(), c.knot);
                const double* row = dataMat[c.covariate];
                double below = *at;
                double above = *at;
                if (at == k.begin()) {
                    below = *std::min_element(row + 1, row + nObs + 1);
                } else {
                    below = *(at - 1);
                }
                if (at + 1 == k.end()) {
                    above = *std::max_element(row + 1, row + nObs + 1);
                } else {
                    above = *(at + 1);
                }
                c.lower = 0.5 * (below + c.knot);
                c.upper = 0.5 * (c.knot + above);
            }
            model[p - 1].push_back(c);
        }
    }
    return model;
}

double cubic_term_value(const CubicTerm& term, const double* x) {
    double value = 1.0;
    for (const CubicFactor& f : term) {
        value *= factor_value(f, x[f.covariate]);
    }
    return value;
}

void cubic_basis(const CubicTerm& term, const double* const* dataMat, double** out) {
    for (int i = 1; i <= n_sub; i++) {
        for (int l = 1; l <= ntime[i]; l++) {
            out[i][l] = 1.0;
        }
    }
    for (const CubicFactor& f : term) {
        const double* row = dataMat[f.covariate];
        int k = 1;
        for (int i = 1; i <= n_sub; i++) {
            for (int l = 1; l <= ntime[i]; l++) {
                out[i][l] *= factor_value(f, row[k]);
                k++;
            }
        }
    }
}
