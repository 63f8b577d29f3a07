// forward/knot_scoring.cpp: what both forms of the knot search share (knot_scoring.h).
//
// Reads the observation layout it is handed (n_sub, ntime, rowANDcol).
#include "forward/knot_scoring.h"

#include <cmath>

#include "data/input.h"
#include "numeric/check.h"
#include "numeric/fit_context.h"
#include "numeric/run_settings.h"

void nonZeroIndex(const ObservationLayout& layout,
                  const int* sortIdx,
                  const int* tieCount,
                  int k,
                  int* pairs,
                  int nObs) {
    // Names as in the check's text: ni the group ends, i the group, nT the number of
    // observations.
    const int* ni = tieCount;
    const int i = k;
    const int nT = nObs;
    // clang-format off
    INTERNAL_CHECK(ni[i] >= 1 && ni[i+1] <= nT);
    // clang-format on
    const int count = ni[i + 1] - ni[i];
    for (int g = 1; g <= count; g++) {
        const int obs = sortIdx[ni[i] + g];
        pairs[2 * g - 1] = layout.rowANDcol[2 * obs - 1];
        pairs[2 * g] = layout.rowANDcol[2 * obs];
    }
}

int nonzero_records(const ObservationLayout& layout, const double* const* p) {
    int n = 0;
    for (int i = 1; i <= layout.n_sub; i++) {
        for (int j = 1; j <= layout.ntime[i]; j++) {
            n += p[i][j] != 0.0 ? 1 : 0;
        }
    }
    return n;
}

bool subject_level(const ObservationLayout& layout, const double* const* x) {
    for (int i = 1; i <= layout.n_sub; i++) {
        for (int j = 2; j <= layout.ntime[i]; j++) {
            if (x[i][j] != x[i][1]) {
                return false;
            }
        }
    }
    return true;
}

int span_occasions(const ObservationLayout& layout, const double* const* p, int* occasion) {
    int subjects = 0;
    for (int i = 1; i <= layout.n_sub; i++) {
        occasion[i] = 0;
        for (int j = 1; j <= layout.ntime[i]; j++) {
            if (p[i][j] != 0.0) {
                occasion[i] = j;
                subjects++;
                break;
            }
        }
    }
    return subjects;
}

int end_records(int records, int covariates) {
    // alpha: the chance, per covariate, of a run of that many records of one sign in noise.
    const double alpha = 0.05;
    const double p = covariates < 1 ? 1.0 : static_cast<double>(covariates);
    const double n = records < 1 ? 1.0 : static_cast<double>(records);
    const double endSpan = 3.0 - std::log2(alpha / p);
    const double minSpan = -std::log2(-std::log(1.0 - alpha) / (p * n)) / 2.5;
    const double need = std::ceil(endSpan > minSpan ? endSpan : minSpan);
    return need > 5.0 ? static_cast<int>(need) : 5;
}

int records_needed(const ObservationLayout& layout, int counted) {
    if (!run_settings().spanWhereNonzero) {
        return 5;
    }
    // A search counts the same records at every interval, so the value of the last call is
    // kept (per thread: searches run side by side).
    thread_local int lastCounted = -1;
    thread_local int lastCovariates = -1;
    thread_local int lastNeed = 5;
    if (counted != lastCounted || layout.n_covs != lastCovariates) {
        lastNeed = end_records(counted, layout.n_covs);
        lastCounted = counted;
        lastCovariates = layout.n_covs;
    }
    return lastNeed;
}

double interval_gain(const ObservationLayout& layout,
                     const double* ci,
                     double lower,
                     double upper,
                     double& knot,
                     double share,
                     double F,
                     int above,
                     int below) {
    const double gain = candiateKnot(ci, lower, upper, knot, share, F);
    // Tested after the sums are updated (the caller has done so), which the lower intervals
    // still need, and after candiateKnot, so that its checks still run. The two sides together
    // are every record the rule counts.
    const int need = records_needed(layout, above + below);
    if (above < need || below < need) {
        return 0.0;
    }
    return gain;
}
