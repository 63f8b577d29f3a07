// forward/knot_scoring.cpp: what both forms of the knot search share (knot_scoring.h).
//
// Reads the observation layout it is handed (n_sub, ntime, rowANDcol).
#include "forward/knot_scoring.h"

#include <cmath>

#include "data/input.h"
#include "numeric/check.h"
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

void orthogonal_parts(double* ci, double inQ, double inBoth, double inP) {
    ci[3] = ci[8] - inQ;
    ci[4] = ci[7] - inBoth;
    ci[5] = ci[6] - inP;
    // Cancellation can leave a tiny negative squared length when the active part lies in
    // the span of the basis; such a part has no orthogonal component at all.
    if (!(ci[3] > 0.0)) {
        ci[4] = 0.0;
        ci[3] = 0.0;
    }
    if (!(ci[5] > 0.0)) {
        ci[4] = 0.0;
        ci[5] = 0.0;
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

int rule_count(int all, int nonzero) {
    return runSettings.spanWhereNonzero ? nonzero : all;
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

namespace {

// The records a knot needs on each side: end_records of the records the rule counts, or the
// classical five. A search counts the same records at every interval, so the value of the last
// call is kept (per thread: searches run side by side).
int records_needed(const ObservationLayout& layout, int counted) {
    if (!runSettings.spanWhereNonzero) {
        return 5;
    }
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

}  // namespace

double interval_gain(const ObservationLayout& layout,
                     const double* ci,
                     double lower,
                     double upper,
                     double& knot,
                     double F,
                     int above,
                     int below) {
    const double gain = candiateKnot(ci, lower, upper, knot, F);
    // Tested after the sums are updated (the caller has done so), which the lower intervals
    // still need, and after candiateKnot, so that its checks still run. The two sides together
    // are every record the rule counts.
    const int need = records_needed(layout, above + below);
    if (above < need || below < need) {
        return 0.0;
    }
    return gain;
}

double candiateKnot(const double* ci, double lower, double upper, double& knot, double F) {
    const double c1 = ci[1];
    const double c2 = ci[2];
    const double c3 = ci[3];
    const double c4 = ci[4];
    const double c5 = ci[5];

    // Ties: the lower end, then the upper end, then the interior point.
    double gain = ht(ci, lower, F);
    knot = lower;
    const double g = ht(ci, upper, F);
    if (g > gain) {
        gain = g;
        knot = upper;
    }

    // Inside the interval the gain is (c1 - c2 t)^2 / (c3 - 2 c4 t + c5 t^2); besides the
    // zero of its numerator its only stationary point is tau = num / den.
    const double den = c2 * c4 - c1 * c5;
    const double num = c2 * c3 - c1 * c4;
    const bool inside = (den > 0.0 && lower * den < num && num < upper * den) ||
                        (den < 0.0 && upper * den < num && num < lower * den);
    if (!inside) {
        return gain;
    }
    const double tau = num / den;
    // The test above is made on the products; when the stationary point lies within
    // rounding of an end, as it does when the data fit a hinge at a data value exactly, the
    // quotient can round onto that end or just past it. That candidate is the end itself,
    // already measured, so the interior point is dropped rather than stopping the program.
    if (!(tau > lower && tau < upper)) {
        return gain;
    }
    const double gTau = ht(ci, tau, F);
    if (gTau > gain) {
        gain = gTau;
        knot = tau;
    }
    return gain;
}

double ht(const double* ci, double t, double F) {
    const double nOrth = ci[3] - (ci[4] + ci[4]) * t + ci[5] * t * t;
    const double nTot = ci[8] - (ci[7] + ci[7]) * t + ci[6] * t * t;
    // The same collinearity rule as for a linear candidate: no more than 1.5 % per factor of
    // the whitened candidate new to the basis is not a new direction.
    if (nTot <= 0.0 || nOrth <= 0.0 || nOrth <= nTot * 0.015 * F) {
        return 0.0;
    }
    const double a = ci[1] - ci[2] * t;
    return a * a / nOrth;
}
