// forward/knot_search.cpp: exact knot search (knot_search.h), in its plain form.
//
// Reads the observation layout of data/input.h (n_sub, ntime, maps, rowANDcol). The four
// candidate arrays and pairs belong to the caller; each search makes ci and projSums and
// releases them before it returns.
#include "forward/knot_search.h"

#include "data/input.h"
#include "numeric/arrays.h"
#include "numeric/check.h"
#include "numeric/run_settings.h"

double bestKnot(double& h,
                const double* const* x,
                const double* const* p,
                const double* const* q,
                const double* const* const* invV,
                const int* sortIdx,
                int nDistinct,
                const int* tieCount,
                const double* const* termWork,
                const double* const* Wr,
                int m,
                double** Qnew,
                double** Qold,
                double** Pnew,
                double** Pold,
                double F,
                int* pairs,
                int maxTerms,
                int nObs) {
    double* ci = myVector(12);
    set_v_to_a(ci, 0.0, 11);
    double** projSums = myMatrix(2, maxTerms + 2);
    set_A_to_a(projSums, 0.0, 2, maxTerms + 2);
    set_A_to_a3(Pnew, 0.0, n_sub, ntime);
    set_A_to_a3(Qnew, 0.0, n_sub, ntime);
    set_A_to_a3(Pold, 0.0, n_sub, ntime);
    set_A_to_a3(Qold, 0.0, n_sub, ntime);

    const int* T = tieCount;
    const int D = nDistinct;
    const int top = sortIdx[T[D]];
    double upper = x[rowANDcol[2 * top - 1]][rowANDcol[2 * top]];
    double knotBest = upper;
    double gainBest = 0.0;
    // Records where the parent is not zero: in all, and in the active set.
    const int nonzeroTotal = nonzero_records(p);
    int nonzeroActive = 0;

    for (int k = D - 1; k >= 1; k--) {
        // The group holding v_{k+1} joins the active set: for t in [v_k, v_{k+1}] the
        // candidate is Q - t P with P, Q on x >= v_{k+1}.
        nonZeroIndex(sortIdx, tieCount, k, pairs, nObs);
        const int count = T[k + 1] - T[k];
        for (int g = 1; g <= count; g++) {
            const int i1 = pairs[2 * g - 1];
            const int j1 = pairs[2 * g];
            INTERNAL_CHECK(i1 >= 1 && i1 <= n_sub && j1 >= 1 && j1 <= ntime[i1]);
            Pnew[i1][j1] = p[i1][j1];
            Qnew[i1][j1] = q[i1][j1];
            nonzeroActive += p[i1][j1] != 0.0 ? 1 : 0;
        }
        new_ci(invV, Wr, termWork, Pnew, Pold, Qnew, Qold, pairs, count, ci, projSums, m);

        const int below = sortIdx[T[k]];
        const int i1 = rowANDcol[2 * below - 1];
        const int j1 = rowANDcol[2 * below];
        INTERNAL_CHECK(i1 >= 1 && i1 <= n_sub && j1 >= 1 && j1 <= ntime[i1]);
        const double lower = x[i1][j1];
        double knot = lower;
        const double gain = interval_gain(ci,
                                          lower,
                                          upper,
                                          knot,
                                          F,
                                          rule_count(T[D] - T[k], nonzeroActive),
                                          rule_count(T[k], nonzeroTotal - nonzeroActive));
        upper = lower;
        // Strictly greater: the walk runs from the largest values down, so on equal gains
        // the higher interval stays best.
        if (gain > gainBest) {
            gainBest = gain;
            knotBest = knot;
        }

        // The entering group becomes part of the active set, which keeps Pnew, Qnew zero
        // off the next group and Pold, Qold zero on it, as recurrence needs them.
        for (int g = 1; g <= count; g++) {
            const int s = pairs[2 * g - 1];
            const int o = pairs[2 * g];
            Pnew[s][o] = 0.0;
            Qnew[s][o] = 0.0;
            Pold[s][o] = p[s][o];
            Qold[s][o] = q[s][o];
        }
    }

    h = h + gainBest;
    deleteMatrix(projSums, 2);
    deleteVector(ci);
    return knotBest;
}

void nonZeroIndex(const int* sortIdx, const int* tieCount, int k, int* pairs, int nObs) {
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
        pairs[2 * g - 1] = rowANDcol[2 * obs - 1];
        pairs[2 * g] = rowANDcol[2 * obs];
    }
}

void new_ci(const double* const* const* invV,
            const double* const* Wr,
            const double* const* termWork,
            const double* const* Pnew,
            const double* const* Pold,
            const double* const* Qnew,
            const double* const* Qold,
            const int* pairs,
            int count,
            double* ci,
            double** projSums,
            int m) {
    ci[1] += recurrence_1to2(Wr, Qnew, pairs, count);
    ci[2] += recurrence_1to2(Wr, Pnew, pairs, count);
    ci[6] += recurrence(invV, Pnew, Pold, Pnew, Pold, pairs, count);
    ci[7] += recurrence(invV, Pnew, Pold, Qnew, Qold, pairs, count);
    ci[8] += recurrence(invV, Qnew, Qold, Qnew, Qold, pairs, count);

    // The projections <b_l, WQ>, <b_l, WP> accumulate over the walk; the orthogonal parts
    // are rebuilt from them at every group because they are quadratic in them.
    double inQ = 0.0;
    double inBoth = 0.0;
    double inP = 0.0;
    for (int l = 1; l <= m; l++) {
        projSums[1][l] += recurrence_3to5(termWork[l], Qnew, pairs, count);
        projSums[2][l] += recurrence_3to5(termWork[l], Pnew, pairs, count);
        inQ += projSums[1][l] * projSums[1][l];
        inBoth += projSums[1][l] * projSums[2][l];
        inP += projSums[2][l] * projSums[2][l];
    }
    orthogonal_parts(ci, inQ, inBoth, inP);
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

int nonzero_records(const double* const* p) {
    int n = 0;
    for (int i = 1; i <= n_sub; i++) {
        for (int j = 1; j <= ntime[i]; j++) {
            n += p[i][j] != 0.0 ? 1 : 0;
        }
    }
    return n;
}

int rule_count(int all, int nonzero) {
    return runSettings.spanWhereNonzero ? nonzero : all;
}

double interval_gain(
    const double* ci, double lower, double upper, double& knot, double F, int above, int below) {
    const double gain = candiateKnot(ci, lower, upper, knot, F);
    // Tested after the sums are updated (the caller has done so), which the lower intervals
    // still need, and after candiateKnot, so that its checks still run.
    if (above <= 4 || below <= 4) {
        return 0.0;
    }
    return gain;
}

double recurrence_1to2(const double* const* A,
                       const double* const* B,
                       const int* pairs,
                       int count) {
    double sum = 0.0;
    for (int g = 1; g <= count; g++) {
        const int s = pairs[2 * g - 1];
        const int j = pairs[2 * g];
        sum += A[s][j] * B[s][j];
    }
    return sum;
}

double recurrence_3to5(const double* row, const double* const* A, const int* pairs, int count) {
    double sum = 0.0;
    for (int g = 1; g <= count; g++) {
        const int i = pairs[2 * g - 1];
        const int j = pairs[2 * g];
        // clang-format off
        INTERNAL_CHECK(j <= ntime[i] && j>=1 && i <= n_sub && i>=1);
        // clang-format on
        sum += row[maps[i][j]] * A[i][j];
    }
    return sum;
}

double recurrence(const double* const* const* invV,
                  const double* const* U1,
                  const double* const* U0,
                  const double* const* V1,
                  const double* const* V0,
                  const int* pairs,
                  int count) {
    // U1 (V1) is nonzero only on the entering observations and U0 (V0) only on the active
    // ones, so column j of invV, for j entering, collects U1' A V0 + U0' A V1 + U1' A V1.
    double sum = 0.0;
    for (int g = 1; g <= count; g++) {
        const int i = pairs[2 * g - 1];
        const int j = pairs[2 * g];
        // clang-format off
        INTERNAL_CHECK(j <= ntime[i] && j>=1 && i <= n_sub && i>=1);
        // clang-format on
        const double* u1 = U1[i];
        const double* u0 = U0[i];
        const double* v1 = V1[i];
        const double* v0 = V0[i];
        const double* const* A = invV[i];
        for (int l = 1; l <= ntime[i]; l++) {
            sum += (u0[l] * v1[j] + v0[l] * u1[j] + u1[l] * v1[j]) * A[l][j];
        }
    }
    return sum;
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
