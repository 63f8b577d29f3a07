// forward/knot_search.cpp: exact knot search (knot_search.h).
//
// Reads the observation layout of data/input.h (n_sub, ntime, maps, rowANDcol). The four
// candidate arrays and pairs belong to the caller; each search makes ci, projSums and the
// packed copies described before bestKnot, and releases them before it returns.
#include "forward/knot_search.h"

#include <new>

#include "data/input.h"
#include "numeric/arrays.h"
#include "numeric/check.h"

// The walk visits the observations in the order of the covariate, which has nothing to do
// with the order of the subjects, so once nObs outgrows the caches every array it reads per
// entering observation is a cache miss, and the search was many times slower per observation
// on large studies than on small ones. bestKnot therefore works on packed copies:
//  - one record per subject holding, for each occasion, p, q, Wr and the subject's entries of
//    the four candidate arrays, followed by its invV block stored by columns, so that one
//    entering observation touches one or two cache lines instead of some twenty;
//  - the observation number, q and p of every entering observation in sorted order, so that
//    the projections onto the basis run one termWork row at a time over the whole walk (one
//    row stays in the cache where all m rows at once do not), their squares being kept per
//    group.
// Every sum is formed from the same values in the same order as new_ci, recurrence_1to2,
// recurrence and recurrence_3to5 form it, so the gains and knots are the same to the bit, and
// the checks are made in the walk's order before any sum, so a failure reports the same check.
namespace {

// The fields of a record, for each occasion l of the subject. The candidate fields hold what
// Pnew, Qnew, Pold and Qold hold at that observation: 0 or an exact copy of p or q.
constexpr int kFields = 7;
constexpr int kP = 0;
constexpr int kQ = 1;
constexpr int kWr = 2;
constexpr int kPnew = 3;
constexpr int kQnew = 4;
constexpr int kPold = 5;
constexpr int kQold = 6;
// Blocks up to this order are copied into the record; a larger block would double the
// memory of invV for little gain and is read where it is.
constexpr int kCopiedOrder = 16;

// The sums of recurrence(invV, Pnew, Pold, Pnew, Pold), (.., Pnew, Pold, Qnew, Qold) and
// (.., Qnew, Qold, Qnew, Qold) for one entering occasion j of one subject, each added in
// increasing l; A(l) is invV[s][l][j].
template <typename Column>
inline void add_quadratic_growth(
    const double* rec, int n, int j, const Column& A, double& s6, double& s7, double& s8) {
    const double* rj = rec + kFields * (j - 1);
    const double pNewJ = rj[kPnew];
    const double qNewJ = rj[kQnew];
    for (int l = 1; l <= n; l++) {
        const double* rl = rec + kFields * (l - 1);
        const double a = A(l);
        s6 += (rl[kPold] * pNewJ + rl[kPold] * pNewJ + rl[kPnew] * pNewJ) * a;
        s7 += (rl[kPold] * qNewJ + rl[kQold] * pNewJ + rl[kPnew] * qNewJ) * a;
        s8 += (rl[kQold] * qNewJ + rl[kQold] * qNewJ + rl[kQnew] * qNewJ) * a;
    }
}

}  // namespace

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

    const int* T = tieCount;
    const int D = nDistinct;
    const int top = sortIdx[T[D]];
    double upper = x[rowANDcol[2 * top - 1]][rowANDcol[2 * top]];
    double knotBest = upper;
    double gainBest = 0.0;

    if (D < 2) {
        // No interval: the candidate arrays are only cleared.
        set_A_to_a3(Pnew, 0.0, n_sub, ntime);
        set_A_to_a3(Qnew, 0.0, n_sub, ntime);
        set_A_to_a3(Pold, 0.0, n_sub, ntime);
        set_A_to_a3(Qold, 0.0, n_sub, ntime);
        deleteMatrix(projSums, 2);
        deleteVector(ci);
        return knotBest;
    }

    // The subject records, with the candidate fields cleared (as the arrays would be).
    long long* start = new (std::nothrow) long long[n_sub + 2];
    // clang-format off
    INTERNAL_CHECK(start != 0);
    // clang-format on
    long long size = 0;
    for (int s = 1; s <= n_sub; s++) {
        start[s] = size;
        const long long n = ntime[s];
        size += kFields * n + (n <= kCopiedOrder ? n * n : 0);
    }
    double* record = new (std::nothrow) double[size + 1];
    // clang-format off
    INTERNAL_CHECK(record != 0);
    // clang-format on
    for (int s = 1; s <= n_sub; s++) {
        const int n = ntime[s];
        double* rec = record + start[s];
        for (int l = 1; l <= n; l++) {
            double* rl = rec + kFields * (l - 1);
            rl[kP] = p[s][l];
            rl[kQ] = q[s][l];
            rl[kWr] = Wr[s][l];
            rl[kPnew] = 0.0;
            rl[kQnew] = 0.0;
            rl[kPold] = 0.0;
            rl[kQold] = 0.0;
        }
        if (n <= kCopiedOrder) {
            double* block = rec + kFields * n;
            for (int l = 1; l <= n; l++) {
                for (int j = 1; j <= n; j++) {
                    block[(j - 1) * n + (l - 1)] = invV[s][l][j];
                }
            }
        }
    }

    // The walk's checks, in its order, and the sorted copies: for group k (sorted positions
    // T[k] + 1 .. T[k + 1]) the subject and occasion of each entering observation go to pairs
    // at its sorted position, its observation number, q and p to obsAt, qAt and pAt.
    int* obsAt = myIvector(nObs);
    double* qAt = myVector(nObs);
    double* pAt = myVector(nObs);
    double* lowerAt = myVector(D);
    for (int k = D - 1; k >= 1; k--) {
        {
            // Names as in nonZeroIndex's check.
            const int* ni = tieCount;
            const int i = k;
            const int nT = nObs;
            // clang-format off
            INTERNAL_CHECK(ni[i] >= 1 && ni[i+1] <= nT);
            // clang-format on
        }
        const int count = T[k + 1] - T[k];
        for (int g = 1; g <= count; g++) {
            const int pos = T[k] + g;
            const int obs = sortIdx[pos];
            const int i1 = rowANDcol[2 * obs - 1];
            const int j1 = rowANDcol[2 * obs];
            INTERNAL_CHECK(i1 >= 1 && i1 <= n_sub && j1 >= 1 && j1 <= ntime[i1]);
            pairs[2 * pos - 1] = i1;
            pairs[2 * pos] = j1;
            obsAt[pos] = maps[i1][j1];
            const double* rj = record + start[i1] + kFields * (j1 - 1);
            qAt[pos] = rj[kQ];
            pAt[pos] = rj[kP];
        }
        const int obs = sortIdx[T[k]];
        const int i1 = rowANDcol[2 * obs - 1];
        const int j1 = rowANDcol[2 * obs];
        INTERNAL_CHECK(i1 >= 1 && i1 <= n_sub && j1 >= 1 && j1 <= ntime[i1]);
        lowerAt[k] = x[i1][j1];
    }

    // c3, c4, c5 before the subtraction, per group: for l = 1..m in turn, projSums[1][l] and
    // projSums[2][l] grow group by group exactly as in new_ci, and their products are added
    // into the group's sums, which therefore receive them in increasing l as new_ci adds them.
    double* acc3 = myVector(D);
    double* acc4 = myVector(D);
    double* acc5 = myVector(D);
    set_v_to_a(acc3, 0.0, D - 1);
    set_v_to_a(acc4, 0.0, D - 1);
    set_v_to_a(acc5, 0.0, D - 1);
    for (int l = 1; l <= m; l++) {
        const double* row = termWork[l];
        double& sumQ = projSums[1][l];
        double& sumP = projSums[2][l];
        for (int k = D - 1; k >= 1; k--) {
            double a = 0.0;
            double b = 0.0;
            for (int pos = T[k] + 1; pos <= T[k + 1]; pos++) {
                a += row[obsAt[pos]] * qAt[pos];
            }
            for (int pos = T[k] + 1; pos <= T[k + 1]; pos++) {
                b += row[obsAt[pos]] * pAt[pos];
            }
            sumQ += a;
            sumP += b;
            acc3[k] += sumQ * sumQ;
            acc4[k] += sumQ * sumP;
            acc5[k] += sumP * sumP;
        }
    }

    for (int k = D - 1; k >= 1; k--) {
        // The group holding v_{k+1} joins the active set: for t in [v_k, v_{k+1}] the
        // candidate is Q - t P with P, Q on x >= v_{k+1}.
        const int first = T[k] + 1;
        const int last = T[k + 1];
        for (int pos = first; pos <= last; pos++) {
            double* rj = record + start[pairs[2 * pos - 1]] + kFields * (pairs[2 * pos] - 1);
            rj[kPnew] = rj[kP];
            rj[kQnew] = rj[kQ];
        }
        double s1 = 0.0;
        double s2 = 0.0;
        for (int pos = first; pos <= last; pos++) {
            const double* rj = record + start[pairs[2 * pos - 1]] + kFields * (pairs[2 * pos] - 1);
            s1 += rj[kWr] * rj[kQnew];
        }
        for (int pos = first; pos <= last; pos++) {
            const double* rj = record + start[pairs[2 * pos - 1]] + kFields * (pairs[2 * pos] - 1);
            s2 += rj[kWr] * rj[kPnew];
        }
        double s6 = 0.0;
        double s7 = 0.0;
        double s8 = 0.0;
        for (int pos = first; pos <= last; pos++) {
            const int s = pairs[2 * pos - 1];
            const int j = pairs[2 * pos];
            const int n = ntime[s];
            const double* rec = record + start[s];
            if (n <= kCopiedOrder) {
                const double* column = rec + kFields * n + (j - 1) * n;
                add_quadratic_growth(
                    rec, n, j, [column](int l) { return column[l - 1]; }, s6, s7, s8);
            } else {
                const double* const* A = invV[s];
                add_quadratic_growth(
                    rec, n, j, [A, j](int l) { return A[l][j]; }, s6, s7, s8);
            }
        }
        ci[1] += s1;
        ci[2] += s2;
        ci[6] += s6;
        ci[7] += s7;
        ci[8] += s8;
        ci[3] = ci[8] - acc3[k];
        ci[4] = ci[7] - acc4[k];
        ci[5] = ci[6] - acc5[k];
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

        const double lower = lowerAt[k];
        double knot = lower;
        double gain = candiateKnot(ci, lower, upper, knot, F);
        // Fewer than five observations at or above v_{k+1}, or at or below v_k: the
        // interval is not admissible. Tested after the sums are updated, which the lower
        // intervals still need.
        if (T[D] - T[k] <= 4 || T[k] <= 4) {
            gain = 0.0;
        }
        upper = lower;
        // Strictly greater: the walk runs from the largest values down, so on equal gains
        // the higher interval stays best.
        if (gain > gainBest) {
            gainBest = gain;
            knotBest = knot;
        }

        // The entering group becomes part of the active set, which keeps Pnew, Qnew zero
        // off the next group and Pold, Qold zero on it.
        for (int pos = first; pos <= last; pos++) {
            double* rj = record + start[pairs[2 * pos - 1]] + kFields * (pairs[2 * pos] - 1);
            rj[kPnew] = 0.0;
            rj[kQnew] = 0.0;
            rj[kPold] = rj[kP];
            rj[kQold] = rj[kQ];
        }
    }

    // The candidate arrays are left as the walk over them would leave them, and pairs holds
    // the last group entered, as nonZeroIndex leaves it.
    for (int s = 1; s <= n_sub; s++) {
        const double* rec = record + start[s];
        for (int l = 1; l <= ntime[s]; l++) {
            const double* rl = rec + kFields * (l - 1);
            Pnew[s][l] = rl[kPnew];
            Qnew[s][l] = rl[kQnew];
            Pold[s][l] = rl[kPold];
            Qold[s][l] = rl[kQold];
        }
    }
    nonZeroIndex(sortIdx, tieCount, 1, pairs, nObs);

    h = h + gainBest;
    deleteVector(acc5);
    deleteVector(acc4);
    deleteVector(acc3);
    deleteVector(lowerAt);
    deleteVector(pAt);
    deleteVector(qAt);
    deleteVector(obsAt);
    delete[] record;
    delete[] start;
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
    ci[3] = 0.0;
    ci[4] = 0.0;
    ci[5] = 0.0;
    for (int l = 1; l <= m; l++) {
        projSums[1][l] += recurrence_3to5(termWork[l], Qnew, pairs, count);
        projSums[2][l] += recurrence_3to5(termWork[l], Pnew, pairs, count);
        ci[3] += projSums[1][l] * projSums[1][l];
        ci[4] += projSums[1][l] * projSums[2][l];
        ci[5] += projSums[2][l] * projSums[2][l];
    }
    ci[3] = ci[8] - ci[3];
    ci[4] = ci[7] - ci[4];
    ci[5] = ci[6] - ci[5];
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
