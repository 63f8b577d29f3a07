// forward/forward_step.h: the forward step (forced terms, then greedy steps over parents and
// covariates).
#ifndef FORWARD_FORWARD_STEP_H_
#define FORWARD_FORWARD_STEP_H_

#include "covariance/covariance.h"
#include "data/input.h"
#include "forward/knot_walk.h"
#include "forward/term_store.h"

// Runs the whole forward step of one iteration, after the starting model: enters the forced
// terms varNo[1..varNo[0]] (varNo[0] their count; null, none), then adds terms one or two at a time
// until a step adds nothing or nTerms reaches maxTerms (a pair entered at maxTerms - 1
// leaves maxTerms + 1). Prints "..............forward step started .................." and
// one line per step.
//   yMat                in/out  SubjectVectors: whitened residual of the intercept model in,
//                               of the selected model out
//   sqrtInvV, invV      in      SubjectBlocks W_i and W_i W_i
//   sortIdx, nDistinct, tieCount  in  orderings of covariates 1..n_covs
//   nTerms, nAlloc, rss out     terms in the model, slots with storage, its RSS
//   scratch1..scratch8  scratch SubjectVectors
//   termWork            scratch (maxTerms + 4) by nObs; row l = W b_l
//   descs, basis        in/out  slot 1 (intercept) in; slots 1..nTerms out
//   termVec             scratch maxTerms + 3 doubles
// The caller keeps varNo[0] <= maxTerms - 1 and maxInteraction >= 1 (the k-th forced term
// enters at nTerms = k and needs slots up to k + 2 and one factor).
void forward_step(const ObservationLayout& layout,
                  const CovarianceModel& cov,
                  const double* const* dataMat,
                  double** yMat,
                  const double* const* const* sqrtInvV,
                  const double* const* const* invV,
                  const int* const* sortIdx,
                  const int* nDistinct,
                  const int* const* tieCount,
                  int& nTerms,
                  double** scratch1,
                  double** scratch2,
                  double** scratch3,
                  double** scratch4,
                  double** scratch5,
                  double** scratch6,
                  double** scratch7,
                  double** scratch8,
                  double** termWork,
                  const int* varNo,
                  int maxTerms,
                  int maxInteraction,
                  int* nAlloc,
                  double* rss,
                  Term* descs,
                  double** basis,
                  double* termVec,
                  int nObs);

// Enters the linear term of covariate as term n + 1 (no gain test), after refreshing
// termWork rows n and n - 1. A constant or repeated covariate stops the program with
// "cannot add linear term " (forward/projections.h).
void forcedTerms(const ObservationLayout& layout,
                 const CovarianceModel& cov,
                 int covariate,
                 double** basis,
                 int n,
                 Term* descs,
                 const double* const* dataMat,
                 double** yMat,
                 const double* const* const* sqrtInvV,
                 double** scratch2,
                 double** scratch4,
                 double** termWork,
                 double* rss,
                 double* termVec,
                 int nObs);

// The gain a linear factor must reach to enter a step that starts with n terms and whitened
// RSS rss0 over nObs records; a truncated factor must gain more than twice it. By default
// runSettings.forwardGain (0.005) times rss0; with runSettings.forwardNoise = T >= 0, T times
// the residual variance rss0 / (nObs - n), so that the threshold is in the units of the
// whitened noise and does not grow with the records (infinite when nObs <= n); 0 with
// runSettings.grow.
double entry_gain(double rss0, int n, int nObs);

// One greedy step over every parent 1..n and every covariate that may extend it: the linear
// candidate parent * x and the best truncated candidate parent * (x - knot)+; the pair with
// the largest total gain decides: its linear term enters when it gains at least the entry gain
// (above), its truncated term when that gains more than twice it. Prints "largest h " with its
// gain, parent, covariate and knot. Returns the addition code (0 nothing, 1 linear, 2 truncated, 3
// both) and has entered those terms in slots n + 1 (and n + 2). pairs: scratch, 2 nObs + 1 ints.
// workspace: the knot searches' packed copies (forward/knot_walk.h), kept by the caller
// from one step to the next; an empty one is made by the first search.
// lanes: the candidate search's lanes (below), kept by the forward step; nullptr makes them
// for this step alone.
struct CandidateLanes;
int addNewPairs(const ObservationLayout& layout,
                const CovarianceModel& cov,
                double** basis,
                int n,
                Term* descs,
                const double* const* dataMat,
                const int* const* sortIdx,
                const int* nDistinct,
                const int* const* tieCount,
                double** yMat,
                const double* const* const* sqrtInvV,
                const double* const* const* invV,
                double** scratch1,
                double** scratch2,
                double** scratch3,
                double** scratch4,
                double** scratch5,
                double** scratch6,
                double** scratch7,
                double** scratch8,
                double** termWork,
                int* pairs,
                int maxInteraction,
                double* rss,
                int maxTerms,
                double* termVec,
                KnotWorkspace& workspace,
                int nObs,
                CandidateLanes* lanes = nullptr);

// The lanes of addNewPairs' candidate search, kept for a whole forward step (the forward step
// makes and releases them). The candidates of a step are scored on the workers, each in one
// lane's storage exactly as the serial scan scores it, and compared afterwards in scan order,
// so the step is the same whatever the number of lanes. The first lane works in the arrays
// lent to the forward step; each other lane holds its own candidate arrays, basis vector,
// three termWork rows, pairs and knot-search storage: about (5 + 10 n_sub / nObs) * 8 + 36 +
// (19 + ntime[i]) * 8 bytes per observation (12 * 8 for the knot search with one observation
// per subject), made once per forward step. The lanes are as many as the workers, but no more
// than the processors the run may use (runnable_threads), unless the memory left
// (workspace_budget) holds fewer.
struct CandidateLanes;
CandidateLanes* candidate_lanes_make();
void candidate_lanes_release(CandidateLanes* lanes);

#endif  // FORWARD_FORWARD_STEP_H_
