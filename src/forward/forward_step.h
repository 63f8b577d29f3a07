// forward/forward_step.h: the forward step (forced terms, then greedy steps over parents and
// covariates).
#ifndef FORWARD_FORWARD_STEP_H_
#define FORWARD_FORWARD_STEP_H_

#include "covariance/covariance.h"
#include "data/input.h"
#include "forward/knot_walk.h"
#include "forward/term_store.h"

// What the forward step reads of the fit, the same for the whole step.
struct ForwardInputs {
    const ObservationLayout* layout = nullptr;
    const CovarianceModel* cov = nullptr;
    const double* const* dataMat = nullptr;          // rows 1..n_covs over observations 1..nObs
    const double* const* const* sqrtInvV = nullptr;  // SubjectBlocks W_i (null: low-rank form)
    const double* const* const* invV = nullptr;      // SubjectBlocks W_i W_i (likewise)
    const int* const* sortIdx = nullptr;             // orderings of covariates 1..n_covs
    const int* nDistinct = nullptr;
    const int* const* tieCount = nullptr;
    const int* varNo = nullptr;  // forced covariates, varNo[0] their count; null: none
    int maxTerms = 0;
    int maxInteraction = 0;  // the most factors a term may have
    int nObs = 0;
};

struct CandidateLanes;

// The forward step's work storage, made once by the driver for every iteration.
struct ForwardWorkspace {
    // SubjectVectors, the first candidate lane's (every other lane has its own):
    double** covariateValues = nullptr;      // the candidate's covariate, record by record
    double** parentRaw = nullptr;            // the parent's raw values; the entering term's
    double** candidateRaw = nullptr;         // the parent times the covariate
    double** whitened = nullptr;             // W of the candidate, of the entering term or of
                                             // provisionalResidual
    double** provisionalResidual = nullptr;  // the residual left by a provisional linear term
    double** termWork = nullptr;             // (maxTerms + 4) by nObs; row l = W b_l
    double* termVec = nullptr;               // maxTerms + 3 doubles
    // The candidate search's lanes (candidate_lanes_make), kept by the caller from one forward
    // step to the next with their storage; null: the forward step makes its own.
    CandidateLanes* lanes = nullptr;
};

// Runs the whole forward step of one iteration, after the starting model: enters the forced
// terms varNo[1..varNo[0]] (varNo[0] their count; null, none), then adds terms one or two at a
// time until a step adds nothing or nTerms reaches maxTerms (a pair entered at maxTerms - 1
// leaves maxTerms + 1). Prints "..............forward step started .................." and
// one line per step.
//   in     in      the fit's layout, covariance, data, blocks, orderings, forced terms, limits
//   yMat   in/out  SubjectVectors: whitened residual of the intercept model in, of the
//                  selected model out
//   ws     scratch the work storage
//   model  in/out  the slots, the number of terms and the RSS
// The caller keeps varNo[0] <= maxTerms - 1 and maxInteraction >= 1 (the k-th forced term
// enters at nTerms = k and needs slots up to k + 2 and one factor).
void forward_step(const ForwardInputs& in,
                  double** yMat,
                  ForwardWorkspace& ws,
                  ForwardModel& model);

// Enters the linear term of covariate as term n + 1 (no gain test) in model (its slots and
// RSS), after refreshing termWork rows n and n - 1 of ws. A constant or repeated covariate stops
// the program with "cannot add linear term " (forward/projections.h).
void forcedTerms(const ForwardInputs& in,
                 int covariate,
                 double** yMat,
                 ForwardWorkspace& ws,
                 ForwardModel& model,
                 int n);

// The gain a linear factor must reach to enter a step that starts with n terms and whitened
// RSS rss0 over nObs records; a truncated factor must gain more than twice it. By default
// runSettings.forwardGain (0.005) times rss0; with runSettings.forwardNoise = T >= 0, T times
// the residual variance rss0 / (nObs - n), so that the threshold is in the units of the
// whitened noise and does not grow with the records (infinite when nObs <= n); 0 with
// runSettings.grow.
double entry_gain(double rss0, int n, int nObs);

// The entry gain of a candidate on parent: entry for a main effect (the intercept's), entry
// times runSettings.interactionGain for an interaction (1 classically, so the same to the bit).
double parent_entry_gain(double entry, const Term& parent);

// The largest RSS that rounding alone can leave in a model with the intercept over nObs
// records whose whitened responses have the sum of squares responseSquares:
// (nObs * epsilon)^2 * responseSquares, epsilon the double's unit roundoff (2^-52). The
// intercept's coefficient is a sum of nObs products, whose rounding error is bounded by nObs
// epsilon times the length of the whitened responses, and every residual carries its share;
// a constant response leaves about a hundredth of the bound. An RSS at or below it is zero:
// every gain measured against it is rounding, and no term enters (ForwardModel::zeroRss). A
// response that is not constant has, read in single precision, an RSS far above it (for
// fewer than some ten million records).
double rounding_rss(double responseSquares, int nObs);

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
int addNewPairs(const ForwardInputs& in,
                double** yMat,
                ForwardWorkspace& ws,
                ForwardModel& model,
                int n,
                int* pairs,
                KnotWorkspace& workspace,
                CandidateLanes* lanes = nullptr);

// What the number of lanes of a step is decided from, in lanes and bytes.
struct LaneBudget {
    long long wanted;     // the workers, processors and candidates allow this many
    long long have;       // lanes made at earlier steps of the forward step (0 before the first)
    long long held;       // of them, the lanes after the first that have made their storage
    long long laneBytes;  // the storage of one lane after the first (positive)
    long long oneThread;  // what a run on one thread holds now (the process less the lanes)
    long long left;       // what workspaces may still take (workspace_budget)
};

// The lanes for a step: wanted, but the lanes after the first no more than oneThread holds
// (so that a run on every thread holds at most about twice what a run on one does, at every
// step) and those still to make their storage no more than left holds; never fewer than have,
// and at least 1.
long long lanes_within_budget(const LaneBudget& budget);

// The lanes of addNewPairs' candidate search, kept for a whole forward step (the forward step
// makes and releases them, unless its caller lends them for every iteration; what a step's
// terms made there, the sorted termWork copies, goes at the end of each forward step, the
// lanes' storage stays). The candidates of a step are scored on the workers, each in one
// lane's storage exactly as the serial scan scores it, and compared afterwards in scan order,
// so the step is the same whatever the number of lanes. The first lane works in the arrays
// lent to the forward step; each other lane holds its own candidate arrays, basis vector,
// three termWork rows, pairs and knot-search storage: about (5 + 10 n_sub / nObs) * 8 + 36 +
// (19 + ntime[i]) * 8 bytes per observation (12 * 8 for the knot search with one observation
// per subject), made once. The lanes are counted again at every step
// (lanes_within_budget): as many as the workers, but no more than the processors the run may
// use (runnable_threads) and the step's candidates, and no more than the memory of a run on
// one thread holds again, which grows as terms enter; lanes once made stay.
CandidateLanes* candidate_lanes_make();
// The bytes of one lane with storage of its own (each lane after the first), as the step counts
// them when it decides how many lanes the memory holds: for layout (nObs records), maxTerms and
// the whitening blocks invV (null in the low-rank form; only whether they are held counts).
long long candidate_lane_bytes(const ObservationLayout& layout,
                               int nObs,
                               int maxTerms,
                               const double* const* const* invV);
void candidate_lanes_release(CandidateLanes* lanes);
// Releases what the forward step kept for its steps (the sorted termWork copies, the sorted
// subjects, the step's whitened residual) and keeps the lanes with their storage.
void candidate_lanes_end_step(CandidateLanes* lanes);

#endif  // FORWARD_FORWARD_STEP_H_
