// backward/cubic.cpp: cubic counterparts of truncated factors (cubic.h). Reads the observation
// layout of data/input.h (n_covs); allocates nothing of the caller's.
#include "backward/cubic.h"

#include <algorithm>
#include <map>

#include "data/input.h"
#include "numeric/check.h"
#include "numeric/fit_context.h"
#include "numeric/run_settings.h"

std::vector<Term> cubic_terms(const ObservationLayout& layout,
                              const Term* descs,
                              const int* terms,
                              int size,
                              const double* const* dataMat,
                              int nObs,
                              double width) {
    // The knots of the retained truncated factors, per covariate, sorted and distinct.
    std::map<int, std::vector<double>> knots;
    for (int p = 1; p <= size; p++) {
        for (const Factor& f : descs[terms[p]].factors) {
            if (f.truncated) {
                knots[f.covariate].push_back(f.knot);
            }
        }
    }
    for (auto& entry : knots) {
        std::vector<double>& k = entry.second;
        std::sort(k.begin(), k.end());
        k.erase(std::unique(k.begin(), k.end()), k.end());
    }

    std::vector<Term> model(size);
    for (int p = 1; p <= size; p++) {
        for (const Factor& f : descs[terms[p]].factors) {
            {
                // The check reads as it always has, in the layout's own names.
                const int n_covs = layout.n_covs;
                INTERNAL_CHECK(f.covariate >= 1 && f.covariate <= n_covs);
            }
            if (!f.truncated) {
                model[p - 1].factors.push_back(Factor::linear(f.covariate));
                continue;
            }
            const std::vector<double>& k = knots[f.covariate];
            const auto at = std::lower_bound(k.begin(), k.end(), f.knot);
            const double* row = dataMat[f.covariate];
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
            // Midway is the classical placement, computed as it always was.
            const double lower =
                width == 0.5 ? 0.5 * (below + f.knot) : f.knot - width * (f.knot - below);
            const double upper =
                width == 0.5 ? 0.5 * (f.knot + above) : f.knot + width * (above - f.knot);
            model[p - 1].factors.push_back(Factor::smooth_hinge(f.covariate, lower, f.knot, upper));
        }
    }
    return model;
}

std::vector<double> side_knot_widths() {
    if (run_settings().sideKnots > 0.0) {
        return {run_settings().sideKnots};
    }
    return {0.125, 0.25, 0.5};
}
