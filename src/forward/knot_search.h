// forward/knot_search.h: the exact knot search for one parent term and one covariate.
//
// Walks the covariate's distinct values from the largest down; each tie group enters the
// active set (x >= the group's value), a few running sums are updated, and the best knot
// inside each interval [v_k, v_{k+1}] is found in closed form. For a knot t in that interval
// the candidate parent * (x - t)+ is Q - t P exactly, P and Q being the parent and
// parent * x restricted to the active set. Running sums ci[1..8]:
//   c1 <WQ, r>   c2 <WP, r>   c3 |WQ_perp|^2   c4 <WQ_perp, WP_perp>   c5 |WP_perp|^2
//   c6 |WP|^2    c7 <WP, WQ>  c8 |WQ|^2
// with _perp the component orthogonal to b_1..b_m. Cost linear in nObs per search.
#ifndef FORWARD_KNOT_SEARCH_H_
#define FORWARD_KNOT_SEARCH_H_

// Returns the best knot and adds its gain to h. Intervals with fewer than five observations
// on either side score 0 (with runSettings.spanWhereNonzero, five observations where p is not
// zero); among equal gains the higher interval wins; with no positive gain (or one distinct
// value) the result is the largest value.
//   h         in/out  gain so far (the linear candidate's), the best truncated gain added
//   x, p, q   in      SubjectVectors: covariate, parent's raw values, p * x
//   invV      in      SubjectBlocks, V_i^-1
//   sortIdx, nDistinct, tieCount  in  the covariate's orderings (data/orderings.h)
//   termWork  in      rows 1..m: W b_l per observation
//   Wr        in      SubjectVectors, whitened residual (r orthogonal to b_1..b_m)
//   m                 basis vectors to measure against, at most maxTerms
//   Qnew, Qold, Pnew, Pold  scratch SubjectVectors: cleared here; on return Pold and Qold
//                     hold p and q where x > v_1, Pnew and Qnew are 0
//   F                 factors of the candidate term
//   pairs     scratch 2 nObs + 1 ints; on return the group of v_2 (when nDistinct >= 2) in
//                     its first entries, larger earlier groups' ends after them
// Makes ci (13 doubles) and projSums (2 by maxTerms + 2) for the search. Stops on the checks
// of nonZeroIndex, recurrence and "i1 >= 1 && i1 <= n_sub && j1 >= 1 && j1 <= ntime[i1]"
// when the orderings and rowANDcol disagree; none is reached with a consistent layout.
// This is the algorithm as it reads; the forward step runs the same search over packed
// copies of its inputs (forward/knot_walk.h), with the same results to the bit.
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
                int nObs);

// Lists the observations at sorted positions tieCount[k] + 1 .. tieCount[k + 1] in pairs, as
// subject (entry 2g - 1) and occasion (entry 2g). Check "ni[i] >= 1 && ni[i+1] <= nT".
void nonZeroIndex(const int* sortIdx, const int* tieCount, int k, int* pairs, int nObs);

// Updates ci and projSums for the count entering observations listed in pairs: c1, c2, c6,
// c7, c8 and projSums[1..2][1..m] grow by the group's share; c3, c4, c5 are rebuilt from them
// (a squared length that cancellation leaves at or below 0 is 0, and c4 with it).
//   Pnew, Qnew  in  p, q on the entering observations, 0 elsewhere
//   Pold, Qold  in  p, q on the observations already active, 0 on the entering ones
//   ci          in/out  ci[1..8]
//   projSums    in/out  row 1 <b_l, W Q>, row 2 <b_l, W P>, l = 1..m
// Stops on recurrence's check for an entering observation outside the layout.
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
            int m);

// c3, c4 and c5 from the running sums and the squared projections onto the basis:
// ci[3] = c8 - inQ, ci[4] = c7 - inBoth, ci[5] = c6 - inP, where inQ, inBoth and inP are the
// sums over l of projSums[1][l]^2, projSums[1][l] projSums[2][l] and projSums[2][l]^2. A
// squared length that cancellation leaves at or below 0 is 0, and c4 with it.
void orthogonal_parts(double* ci, double inQ, double inBoth, double inP);

// The number of observations where the parent's raw values p (SubjectVectors) are not zero:
// with runSettings.spanWhereNonzero the five-observation rule counts only those, so that a
// parent that is zero on most records cannot give a candidate resting on a handful of them,
// whose coefficient would be fitted to their noise alone.
int nonzero_records(const double* const* p);

// The count the five-observation rule uses on one side of an interval: all, the observations
// on that side, or, with runSettings.spanWhereNonzero, nonzero, those of them where the parent
// is not zero.
int rule_count(int all, int nonzero);

// The gain of one interval [lower, upper] as the walk scores it: candiateKnot's (knot
// receives its place), or 0 when fewer than five observations lie at or above the interval's
// upper value (above) or at or below its lower value (below); the caller counts them among
// every observation, or among those where the parent is not zero.
double interval_gain(
    const double* ci, double lower, double upper, double& knot, double F, int above, int below);

// Sum over the entering observations of A * B.
double recurrence_1to2(const double* const* A, const double* const* B, const int* pairs, int count);

// Sum over the entering observations (s, j) of row[maps[s][j]] * A[s][j]. Check
// "j <= ntime[i] && j>=1 && i <= n_sub && i>=1" per observation.
double recurrence_3to5(const double* row, const double* const* A, const int* pairs, int count);

// Growth of U^T invV V when the entering parts U1, V1 join the active parts U0, V0: the sum
// over entering (s, j) and l = 1..ntime[s] of (U0[s][l] V1[s][j] + V0[s][l] U1[s][j] +
// U1[s][l] V1[s][j]) invV[s][l][j]. Exact only when U1 and U0 (V1 and V0) are never both
// nonzero at one observation. Same check as recurrence_3to5.
double recurrence(const double* const* const* invV,
                  const double* const* U1,
                  const double* const* U0,
                  const double* const* V1,
                  const double* const* V0,
                  const int* pairs,
                  int count);

// Best gain inside [lower, upper]; knot receives its place (lower end, upper end or the
// interior stationary point tau, ties in that order). A tau that rounding puts on or past an
// end is the end itself and is not measured again.
double candiateKnot(const double* ci, double lower, double upper, double& knot, double F);

// Gain of the candidate Q - t P; 0 when it is collinear with the basis (the orthogonal
// squared length not above 0.015 F times the whole squared length) or empty.
double ht(const double* ci, double t, double F);

#endif  // FORWARD_KNOT_SEARCH_H_
