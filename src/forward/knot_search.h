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
// zero); among equal gains the higher interval wins; with no positive gain the result is the
// largest value.
//   h         in/out  gain so far (the linear candidate's), the best truncated gain added
//   x, p, q   in      SubjectVectors: covariate, parent's raw values, p * x
//   invV      in      SubjectBlocks, V_i^-1
//   sortIdx, nDistinct, tieCount  in  the covariate's orderings
//   termWork  in      rows 1..m: W b_l per observation
//   Wr        in      SubjectVectors, whitened residual (r orthogonal to b_1..b_m)
//   m                 basis vectors to measure against
//   Qnew, Qold, Pnew, Pold  scratch SubjectVectors (zeroed here, left changed)
//   F                 factors of the candidate term
//   pairs     scratch 2 nObs + 1 ints
// Works on packed copies, about 19 + ntime[i] doubles per observation, so that its reads stay
// in the cache on large studies: those kept by knot_search_keep when they are large enough
// for the current layout, otherwise copies made for this search and released before it
// returns.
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

// Makes the storage of bestKnot's packed copies for the current observation layout and nObs
// observations, and keeps it for every search until knot_search_release (a kept storage is
// released first). Fresh storage in every search would cost a page fault per page touched,
// which on large studies is a good part of the search.
void knot_search_keep(int nObs);
// Releases the kept storage; nothing when there is none.
void knot_search_release();

// Lists the observations at sorted positions tieCount[k] + 1 .. tieCount[k + 1] in pairs, as
// subject (entry 2g - 1) and occasion (entry 2g). Check "ni[i] >= 1 && ni[i+1] <= nT".
void nonZeroIndex(const int* sortIdx, const int* tieCount, int k, int* pairs, int nObs);

// Updates ci and projSums for the count entering observations listed in pairs.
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

// Sum over the entering observations of A * B.
double recurrence_1to2(const double* const* A, const double* const* B, const int* pairs, int count);

// Sum over the entering observations (s, j) of row[maps[s][j]] * A[s][j].
double recurrence_3to5(const double* row, const double* const* A, const int* pairs, int count);

// Growth of U^T invV V when the entering parts U1, V1 join the active parts U0, V0.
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
