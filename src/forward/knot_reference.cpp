// forward/knot_reference.cpp: the knot search in its plain form (knot_reference.h).
//
// Reads the observation layout it is handed (n_sub, ntime, maps, rowANDcol). The four
// candidate arrays and pairs belong to the caller; each search makes ci and projSums and
// releases them before it returns.
#include "forward/knot_reference.h"

#include <vector>

#include "data/input.h"
#include "numeric/arrays.h"
#include "numeric/check.h"

double bestKnot(const ObservationLayout& layout,
                double& h,
                const KnotCandidate& candidate,
                const KnotBasis& basis,
                const KnotScratch& scratch) {
    const double* const* x = candidate.x;
    const double* const* p = candidate.p;
    const double* const* q = candidate.q;
    const int* sortIdx = candidate.order.sortIdx;
    const int* tieCount = candidate.order.tieCount;
    const int nObs = candidate.order.nObs;
    double** Pnew = scratch.Pnew;
    double** Qnew = scratch.Qnew;
    double** Pold = scratch.Pold;
    double** Qold = scratch.Qold;
    int* pairs = scratch.pairs;
    double* ci = myVector(12);
    set_v_to_a(ci, 0.0, 11);
    double** projSums = myMatrix(2, basis.maxTerms + 2);
    set_A_to_a(projSums, 0.0, 2, basis.maxTerms + 2);
    set_A_to_a3(Pnew, 0.0, layout.n_sub, layout.ntime);
    set_A_to_a3(Qnew, 0.0, layout.n_sub, layout.ntime);
    set_A_to_a3(Pold, 0.0, layout.n_sub, layout.ntime);
    set_A_to_a3(Qold, 0.0, layout.n_sub, layout.ntime);

    const int* T = tieCount;
    const int D = candidate.order.nDistinct;
    const int top = sortIdx[T[D]];
    double upper = x[layout.rowANDcol[2 * top - 1]][layout.rowANDcol[2 * top]];
    double knotBest = upper;
    double gainBest = 0.0;
    // What the span rule counts where the parent is not zero, in all and in the active set:
    // records, or the subjects of span_occasions for a subject-level covariate.
    const bool bySubject = subject_level(layout, x);
    std::vector<int> occasion(static_cast<std::size_t>(layout.n_sub) + 1, 0);
    const int countedTotal =
        bySubject ? span_occasions(layout, p, occasion.data()) : nonzero_records(layout, p);
    int countedActive = 0;

    for (int k = D - 1; k >= 1; k--) {
        // The group holding v_{k+1} joins the active set: for t in [v_k, v_{k+1}] the
        // candidate is Q - t P with P, Q on x >= v_{k+1}.
        nonZeroIndex(layout, sortIdx, tieCount, k, pairs, nObs);
        const int count = T[k + 1] - T[k];
        for (int g = 1; g <= count; g++) {
            const int i1 = pairs[2 * g - 1];
            const int j1 = pairs[2 * g];
            {
                // The check reads as it always has, in the layout's own names.
                const int n_sub = layout.n_sub;
                const int* const ntime = layout.ntime;
                INTERNAL_CHECK(i1 >= 1 && i1 <= n_sub && j1 >= 1 && j1 <= ntime[i1]);
            }
            Pnew[i1][j1] = p[i1][j1];
            Qnew[i1][j1] = q[i1][j1];
            if (bySubject) {
                countedActive += j1 == occasion[i1] ? 1 : 0;
            } else {
                countedActive += p[i1][j1] != 0.0 ? 1 : 0;
            }
        }
        new_ci(layout, basis, scratch, count, ci, projSums);

        const int below = sortIdx[T[k]];
        const int i1 = layout.rowANDcol[2 * below - 1];
        const int j1 = layout.rowANDcol[2 * below];
        {
            // The check reads as it always has, in the layout's own names.
            const int n_sub = layout.n_sub;
            const int* const ntime = layout.ntime;
            INTERNAL_CHECK(i1 >= 1 && i1 <= n_sub && j1 >= 1 && j1 <= ntime[i1]);
        }
        const double lower = x[i1][j1];
        double knot = lower;
        const double gain = interval_gain(layout,
                                          ci,
                                          lower,
                                          upper,
                                          knot,
                                          candidate.share,
                                          candidate.F,
                                          rule_count(T[D] - T[k], countedActive),
                                          rule_count(T[k], countedTotal - countedActive));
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

void new_ci(const ObservationLayout& layout,
            const KnotBasis& basis,
            const KnotScratch& scratch,
            int count,
            double* ci,
            double** projSums) {
    const double* const* const* invV = basis.invV;
    const double* const* Wr = basis.Wr;
    const double* const* Pnew = scratch.Pnew;
    const double* const* Qnew = scratch.Qnew;
    const double* const* Pold = scratch.Pold;
    const double* const* Qold = scratch.Qold;
    const int* pairs = scratch.pairs;
    ci[1] += recurrence_1to2(Wr, Qnew, pairs, count);
    ci[2] += recurrence_1to2(Wr, Pnew, pairs, count);
    ci[6] += recurrence(layout, invV, Pnew, Pold, Pnew, Pold, pairs, count);
    ci[7] += recurrence(layout, invV, Pnew, Pold, Qnew, Qold, pairs, count);
    ci[8] += recurrence(layout, invV, Qnew, Qold, Qnew, Qold, pairs, count);

    // The projections <b_l, WQ>, <b_l, WP> accumulate over the walk; the orthogonal parts
    // are rebuilt from them at every group because they are quadratic in them.
    double inQ = 0.0;
    double inBoth = 0.0;
    double inP = 0.0;
    for (int l = 1; l <= basis.m; l++) {
        projSums[1][l] += recurrence_3to5(layout, basis.termWork[l], Qnew, pairs, count);
        projSums[2][l] += recurrence_3to5(layout, basis.termWork[l], Pnew, pairs, count);
        inQ += projSums[1][l] * projSums[1][l];
        inBoth += projSums[1][l] * projSums[2][l];
        inP += projSums[2][l] * projSums[2][l];
    }
    orthogonal_parts(ci, inQ, inBoth, inP);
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

double recurrence_3to5(const ObservationLayout& layout,
                       const double* row,
                       const double* const* A,
                       const int* pairs,
                       int count) {
    double sum = 0.0;
    for (int g = 1; g <= count; g++) {
        const int i = pairs[2 * g - 1];
        const int j = pairs[2 * g];
        // clang-format off
        {
            // The check reads as it always has, in the layout's own names.
            const int n_sub = layout.n_sub;
            const int* const ntime = layout.ntime;
            INTERNAL_CHECK(j <= ntime[i] && j>=1 && i <= n_sub && i>=1);
        }
        // clang-format on
        sum += row[layout.maps[i][j]] * A[i][j];
    }
    return sum;
}

double recurrence(const ObservationLayout& layout,
                  const double* const* const* invV,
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
        {
            // The check reads as it always has, in the layout's own names.
            const int n_sub = layout.n_sub;
            const int* const ntime = layout.ntime;
            INTERNAL_CHECK(j <= ntime[i] && j>=1 && i <= n_sub && i>=1);
        }
        // clang-format on
        const double* u1 = U1[i];
        const double* u0 = U0[i];
        const double* v1 = V1[i];
        const double* v0 = V0[i];
        const double* const* A = invV[i];
        for (int l = 1; l <= layout.ntime[i]; l++) {
            sum += (u0[l] * v1[j] + v0[l] * u1[j] + u1[l] * v1[j]) * A[l][j];
        }
    }
    return sum;
}
