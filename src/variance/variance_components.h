// variance/variance_components.h: maximum-likelihood estimation of the variance parameters
// from the retained model's residuals. Relies on the observation layout, the covariance
// model and covmat, svdcmp and the direction-set minimiser.
#ifndef VARIANCE_VARIANCE_COMPONENTS_H_
#define VARIANCE_VARIANCE_COMPONENTS_H_

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "covariance/covariance.h"
#include "data/input.h"
#include "numeric/thread_pool.h"
#include "variance/mixed_model.h"

// Per-subject work blocks of the likelihood and of the residual decomposition: each subject's
// covariance V_i, decomposed in place (its left singular vectors, then V_i^-1), and the right
// singular vectors of its decomposition. Made for the layout by the constructor
// (nothing with the low-rank form, whose blocks are never formed: both stay null), released
// by the destructor. Nothing reads them between uses.
struct DecompositionBlocks {
    explicit DecompositionBlocks(const ObservationLayout& layout);
    ~DecompositionBlocks();
    DecompositionBlocks(const DecompositionBlocks&) = delete;
    DecompositionBlocks& operator=(const DecompositionBlocks&) = delete;
    double*** factored = nullptr;  // SubjectBlocks: V_i, then U, then V_i^-1
    double*** right = nullptr;     // SubjectBlocks: right singular vectors

   private:
    const ObservationLayout& layout_;
};

// The likelihood's sum over the subjects in subject order, formed while the evaluation's loop
// still runs: the subjects in runs of kRun, a run added to the sum as soon as the terms of all
// its subjects are in and every run before it is added, by the worker that finishes it (when no
// other is adding), and the runs left by the caller after the loop. So the sum is one running
// sum over the subjects in their order, whichever worker adds which run.
class SubjectRuns {
   public:
    static constexpr int kRun = 1024;
    explicit SubjectRuns(int subjects);
    // Before a loop: no run is in, the sum is 0.
    void reset();
    // Subject s's terms are in; add(first, last, sum) adds those of subjects first..last to sum.
    template <class Add>
    void finished(int s, const Add& add) {
        const int run = (s - 1) / kRun;
        if (left_[run].fetch_sub(1, std::memory_order_acq_rel) != 1) {
            return;
        }
        ready_[run].store(1, std::memory_order_release);
        if (adding_.try_lock()) {
            add_ready(add);
            adding_.unlock();
        }
    }
    // After the loop, every subject's terms in: adds the runs left and returns the sum.
    template <class Add>
    double total(const Add& add) {
        const std::lock_guard<std::mutex> hold(adding_);
        add_ready(add);
        return sum_;
    }

   private:
    template <class Add>
    void add_ready(const Add& add) {
        while (next_ < runs_ && ready_[next_].load(std::memory_order_acquire) != 0) {
            const int first = next_ * kRun + 1;
            add(first, std::min(first + kRun - 1, subjects_), sum_);
            next_++;
        }
    }
    int subjects_;
    int runs_;
    std::unique_ptr<std::atomic<int>[]> left_;    // subjects of each run whose terms are not in
    std::unique_ptr<std::atomic<char>[]> ready_;  // 1: every term of the run is in
    std::mutex adding_;                           // held while runs are added
    int next_ = 0;                                // the first run not added
    double sum_ = 0.0;
};

// The work storage of the likelihood's evaluations (neg_likelihood_for_sigma), made once for a
// search of the layout's subjects under the covariance model's block classes as they are then,
// and reused by every evaluation: the per-subject blocks, the slots of every subject's terms
// (the logarithms of its block's singular values by observation, its quadratic form, whether
// its block's low-rank form stood in), the classes' shape, and the workers' workspaces of
// order maxTime.
struct LikelihoodWork {
    LikelihoodWork(const ObservationLayout& layout, const CovarianceModel& cov, int maxTime);
    DecompositionBlocks blocks;
    std::vector<double> logs;       // logs[k], k = 1..nObs: one per observation
    std::vector<double> quadratic;  // quadratic[s], s = 1..n_sub: r_s^T V_s^-1 r_s
    std::vector<char> standIn;      // standIn[s] = 1: the low-rank form holds s's block
    // shared[s] = 1: s is the first subject of a class with other members, whose inverse
    // they use; members: the subjects that are not the first of their class, in order.
    std::vector<char> shared;
    std::vector<int> members;
    PerWorker<BlockWork> work;
    PerWorker<std::vector<double>> rows;  // 3 maxTime doubles for a low-rank block
    // The terms of a subject decomposed beside the one before it (square_block_likelihood_pair),
    // held on the worker that did it for that subject's own item, which follows on the same
    // worker when both fall in one chunk of the loop; evaluation tells which evaluation made
    // them (evaluations counts the evaluations made with this storage).
    struct Pending {
        int subject = 0;
        long long evaluation = -1;
        int limits = 0;
        BlockLikelihood terms;
        double logs[13] = {};  // logs[1..n]: the logarithms of its singular values
    };
    PerWorker<Pending> pending;
    long long evaluations = 0;
    SubjectRuns runs;  // the sum in subject order, formed during the loop
};

// Replaces sigmas with the maximum-likelihood estimates for the residuals: minimises
// sum_i (ln det V_i + r_i^T V_i^-1 r_i) over sqrt(sigma0) and the square roots of the
// included components, in the order const1, const2, const3, from the identity directions.
// Residuals whose mean square lies outside 2^-20..2^20, and times whose largest magnitude
// lies outside 2^-8..2^9, are searched on as copies scaled by powers of two (so that the
// search's unit steps fit them) and the estimates scaled back exactly; residuals is only read.
//   sigmas   in/out  sigmas[0..3]: the start (its excluded entries are ignored), then the
//                    estimates; excluded components come back exactly 0
//   maxTime  in      largest ntime[i], sizes the objective's work storage
//   dataMat  in      row n_covs holds the times
//   residuals  in    SubjectVectors: the retained model's residuals, in the response's units
//   design   in      null for the maximum-likelihood estimates above; with --reml the
//                    retained model's design (variance/mixed_model.h), and the estimates are
//                    those of restricted maximum likelihood (reml_criterion), the residuals
//                    then only setting the scale of the search
// Prints "...........estimating the sigmas ...........", then "    begins with " and
// "    ends with " lines listing sigma0 and the included components, each followed by one
// space. Fails as neg_likelihood_for_sigma and powell do; with iteration > 0 (the fitting
// iteration whose residuals these are) the message of such a stop on the error stream names
// it: "knotwise: the variance-component search of iteration 2: stopped: ...".
void estimate_sigmas(const ObservationLayout& layout,
                     const CovarianceModel& cov,
                     double* sigmas,
                     int maxTime,
                     const double* const* dataMat,
                     const double* const* residuals,
                     const Design* design = nullptr,
                     int iteration = 0);

// Below this share of the largest eigenvalue of a subject's covariance block, sigma0 is taken
// for 0: the estimate has run to the edge where the components account for the residuals
// within the subjects and the likelihood grows without bound. The blocks keep only the last
// few digits of sigma0 there (2^-52 of the largest eigenvalue is lost altogether).
constexpr double kVanishingSigma0 = 1e-12;

// Stops the run after estimate_sigmas when sigmas[0] is below kVanishingSigma0 of the largest
// eigenvalue of some subject's block, whichever form the blocks take: prints "Inverse nearly
// singular matrix: neg_likelihood_for_sigma" and a line naming the iteration, sigma0, the
// share, the subject and what to try, and exits -1. Otherwise does nothing.
//   dataMat    in  row n_covs holds the times
//   sigmas     in  sigmas[0..3], the estimates
//   iteration  in  the fitting iteration whose estimates these are
void refuse_vanishing_sigma0(const ObservationLayout& layout,
                             const CovarianceModel& cov,
                             const double* const* dataMat,
                             const double* sigmas,
                             int iteration);

// The objective of estimate_sigmas, minus twice the Gaussian log-likelihood of the residuals
// resid without its constant term; ln det V_i is the sum of the logarithms of V_i's singular
// values.
//   x, sigmas      as sigmas_from_variables (variance/mixed_model.h): the variables in, the
//                  trial parameters out
//   maxTime  in    largest ntime[i]
//   dataMat  in    row n_covs holds the times (estimate_sigmas may pass rows with scaled times)
//   resid    in    SubjectVectors, the residuals (estimate_sigmas passes them or their copy)
//   work     work  the evaluations' storage, overwritten; the second form makes its own
// Each block is decomposed and checked by decompose_and_invert (covariance/covariance.h); a
// block that fails the checks is held by its low-rank form (stand_in_block, covariance/
// low_rank.h) when that form holds it, so that a trial far from the estimate, too
// ill-conditioned for the decomposition, still has its likelihood. Otherwise a singular value
// that is not positive (singular, or not a number) prints "Inverse nearly singular matrix:
// neg_likelihood_for_sigma" and "singular value: " with the value; a block whose U V^T is off
// the identity by more than 1e-7 (not positive definite) prints the same first line and
// "delta: " with the offending value; both then exit -1.
double neg_likelihood_for_sigma(const ObservationLayout& layout,
                                const CovarianceModel& cov,
                                const double* x,
                                double* sigmas,
                                int maxTime,
                                const double* const* dataMat,
                                const double* const* resid,
                                LikelihoodWork& work);
double neg_likelihood_for_sigma(const ObservationLayout& layout,
                                const CovarianceModel& cov,
                                const double* x,
                                double* sigmas,
                                int maxTime,
                                const double* const* dataMat,
                                const double* const* resid);

#endif  // VARIANCE_VARIANCE_COMPONENTS_H_
