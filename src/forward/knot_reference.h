// forward/knot_reference.h: the exact knot search for one parent term and one covariate in
// its plain form (the sums of forward/knot_scoring.h, grown group by group through the
// subject-shaped arrays). The program runs the walk of forward/knot_walk.h, which gives this
// form's results to the bit; this one is the reference the tests hold the walk to.
#ifndef FORWARD_KNOT_REFERENCE_H_
#define FORWARD_KNOT_REFERENCE_H_

#include "covariance/covariance.h"
#include "data/input.h"
#include "forward/knot_scoring.h"

// Returns the best knot and adds its gain to h. Intervals with too few observations on either
// side score 0 (the span rule of interval_gain, knot_scoring.h); among equal gains the higher
// interval wins; with no positive gain (or one distinct value) the result is the largest value.
//   h          in/out  gain so far (the linear candidate's), the best truncated gain added
//   candidate  in      the covariate, the parent, p * x, the factors and the orderings
//   basis      in      invV (not null), termWork rows 1..m, the whitened residual
//   scratch            cleared here; left as knot_scoring.h says
// Makes ci (13 doubles) and projSums (2 by maxTerms + 2) for the search. Stops on the checks
// of nonZeroIndex, recurrence and "i1 >= 1 && i1 <= n_sub && j1 >= 1 && j1 <= ntime[i1]"
// when the orderings and rowANDcol disagree; none is reached with a consistent layout.
double bestKnot(const ObservationLayout& layout,
                double& h,
                const KnotCandidate& candidate,
                const KnotBasis& basis,
                const KnotScratch& scratch);

// Updates ci and projSums for the count entering observations listed in pairs: c1, c2, c6,
// c7, c8 and projSums[1..2][1..m] grow by the group's share; c3, c4, c5 are rebuilt from them
// (a squared length that cancellation leaves at or below 0 is 0, and c4 with it).
//   scratch     Pnew, Qnew: p, q on the entering observations, 0 elsewhere; Pold, Qold: p, q
//               on the observations already active, 0 on the entering ones; pairs: the
//               entering observations
//   ci          in/out  ci[1..8]
//   projSums    in/out  row 1 <b_l, W Q>, row 2 <b_l, W P>, l = 1..m
// Stops on recurrence's check for an entering observation outside the layout.
void new_ci(const ObservationLayout& layout,
            const KnotBasis& basis,
            const KnotScratch& scratch,
            int count,
            double* ci,
            double** projSums);

// Sum over the entering observations of A * B.
double recurrence_1to2(const double* const* A, const double* const* B, const int* pairs, int count);

// Sum over the entering observations (s, j) of row[maps[s][j]] * A[s][j]. Check
// "j <= ntime[i] && j>=1 && i <= n_sub && i>=1" per observation.
double recurrence_3to5(const ObservationLayout& layout,
                       const double* row,
                       const double* const* A,
                       const int* pairs,
                       int count);

// Growth of U^T invV V when the entering parts U1, V1 join the active parts U0, V0: the sum
// over entering (s, j) and l = 1..ntime[s] of (U0[s][l] V1[s][j] + V0[s][l] U1[s][j] +
// U1[s][l] V1[s][j]) invV[s][l][j]. Exact only when U1 and U0 (V1 and V0) are never both
// nonzero at one observation. Same check as recurrence_3to5.
double recurrence(const ObservationLayout& layout,
                  const double* const* const* invV,
                  const double* const* U1,
                  const double* const* U0,
                  const double* const* V1,
                  const double* const* V0,
                  const int* pairs,
                  int count);

#endif  // FORWARD_KNOT_REFERENCE_H_
