// covariance/covariance.h: each subject's covariance from the variance parameters, its
// inverse and symmetric inverse square root, and the SVD-based inverse and square root of
// symmetric matrices, and the covariance model of a fit (its answers and block classes).
//
// sigmas[0..3] = sigma0 (residual variance), then the parameters of const1, const2 and
// const3. The covariance of two observations of one subject at times s and t is
//   [s == t occasion] sigma0 + const1 + const2 sqrt(s t) + const3 s t,
// with the diagonal using t itself for sqrt(t t); an excluded component contributes nothing.
#ifndef COVARIANCE_COVARIANCE_H_
#define COVARIANCE_COVARIANCE_H_

#include <functional>
#include <string>
#include <vector>

#include "data/input.h"
#include "numeric/thread_pool.h"

class LowRankBlocks;

// The covariance of one fit besides its parameters, owned by the fit and made once after the
// covariance answers: the answers, which subjects share their blocks, and with the low-rank
// form the blocks' factors.
struct CovarianceModel {
    CovarianceModel() = default;
    ~CovarianceModel();
    CovarianceModel(const CovarianceModel&) = delete;
    CovarianceModel& operator=(const CovarianceModel&) = delete;

    // The user's three 0/1 answers: entry 0 const1, entry 1 const2, entry 2 const3 (entry 3
    // unused). All 0 when every subject has one observation.
    int var_inclusion[4] = {0, 0, 0, 0};
    // Subjects with equal covariance blocks. blockClass[i] (i = 1..n_sub) is the first subject
    // whose block is equal to subject i's under every choice of the parameters: the same
    // number of observations and, when const2 or const3 is included, the same times to the
    // bit. The decompositions of a block are then made once for its class and shared, which
    // gives every member the bits it would have computed itself. nullptr (no classes): every
    // subject stands alone. Made by find_block_classes, released with the model.
    int* blockClass = nullptr;
    // With the low-rank form (runSettings.lowRank): the factors of every subject's block, which
    // get_sqrt_mat makes for the current parameters (the fit's own, not owned here); no
    // SubjectBlocks are formed then. nullptr otherwise.
    LowRankBlocks* lowRankBlocks = nullptr;

    // The class of subject i: blockClass[i], or i itself without classes.
    int block_class(int i) const {
        return blockClass != nullptr ? blockClass[i] : i;
    }
};

// Work storage of invMat and sqrtMat for matrices up to order `order`: one vector and three
// matrices, made with the toolkit and released by the destructor. One per worker lets the
// per-subject decompositions run without an allocation each.
struct BlockWork {
    explicit BlockWork(int n);
    ~BlockWork();
    BlockWork(const BlockWork&) = delete;
    BlockWork& operator=(const BlockWork&) = delete;
    int order;
    double* w;
    double** U;
    double** V;
    double** M;
};

// The largest ntime[i] (at least 1): the order of the per-subject work storage.
int largest_block(const ObservationLayout& layout);

// Overwrites the ntime[i] square block V with subject i's covariance V_i.
//   times   in   times[k] = time of observation k (row n_covs of dataMat)
//   V       out  rows and columns 1..ntime[i]
//   sigmas  in   sigmas[0..3]
// The diagonal first, then each pair j < k, copied to (k, j): exactly symmetric. A component
// whose flag is 0 is not evaluated at all, so it cannot bring in a NaN (such as sqrt(s t) for
// times of opposite sign). Reads ntime, maps, var_inclusion.
void subject_covariance(const ObservationLayout& layout,
                        const CovarianceModel& cov,
                        const double* times,
                        double** V,
                        const double* sigmas,
                        int i);

// subject_covariance for every subject i = 1..n_sub into block i of blocks (SubjectBlocks).
void covmat(const ObservationLayout& layout,
            const CovarianceModel& cov,
            const double* times,
            double*** blocks,
            const double* sigmas);

// Builds V_i^(-1/2) into sqrtInvV[i] and V_i^(-1) into invV[i] for every subject, the
// subjects shared among the worker threads; the blocks of a subject whose class
// (blockClass) began with an earlier subject are copied from that subject's.
//   dataMat   in       row n_covs holds the times
//   sqrtInvV  out      SubjectBlocks; also the scratch for V_i
//   invV      out      SubjectBlocks
//   sigmas    in       sigmas[0..3]
// A single observation is inverted directly (1/v and sqrt(1/v)), without invMat's checks.
// A block whose decomposition fails invMat's checks while its low-rank form has a positive
// smallest eigenvalue (covariance/low_rank.h: sigma0 small against the components, beyond
// what the decomposition resolves) gets both blocks from that form, agreeing with exact
// arithmetic to rounding. Otherwise fails as invMat and sqrtMat do, at the first subject in
// order that fails, after the lines of the subjects before it.
void get_sqrt_mat(const ObservationLayout& layout,
                  const CovarianceModel& cov,
                  const double* const* dataMat,
                  double*** sqrtInvV,
                  double*** invV,
                  const double* sigmas);

// What decompose_and_invert found wrong with a block: nothing, a singular value that is not
// positive (zero or not a number), or an entry of U V^T off the identity by more than 1e-7
// (a negative eigenvalue, or a block too ill-conditioned for U to match V).
struct BlockFault {
    enum Kind { kNone, kSingular, kOffIdentity };
    Kind kind = kNone;
    double value = 0.0;  // the singular value, or the entry of U V^T minus the identity's

    bool found() const {
        return kind != kNone;
    }
    // The second line of the report: "singular value: " or "delta: " with the value.
    std::string detail() const;
};

// What decompose_and_invert does with a fault.
enum class OnBlockFault {
    kStop,    // prints "Inverse nearly singular matrix: " with the user's name and the detail,
              // and stops (deferred on a worker thread, numeric/check.h)
    kWarn,    // as kStop for a singular value; an entry off the identity is printed, each such
              // entry, and the inverse is formed all the same
    kReturn,  // prints nothing: the caller decides what to do
};

// Decomposes the symmetric n by n block held in A (overwritten by U) as U diag(w) V^T,
// checks it (every singular value positive, U V^T the identity within 1e-7) and forms
// out = U diag(1/w) V^T, the inverse; out may be A. V receives the right singular vectors,
// work (order >= n) gives w and the product matrix. When logs is given, logs[1..n] receive
// the logarithms of the singular values, whose sum is ln det. Returns the fault (none on
// success); after a fault out holds no inverse, except under kWarn for entries off the
// identity. user names the caller in the report.
BlockFault decompose_and_invert(double** A,
                                double** V,
                                double** out,
                                int n,
                                BlockWork& work,
                                const char* user,
                                OnBlockFault onFault,
                                double* logs = nullptr);

// What square_block_likelihood found of a block: whether it took the block at all, the fault of
// its decomposition, and r^T V^-1 r when there is none.
struct BlockLikelihood {
    bool handled = false;
    BlockFault fault;
    double quadratic = 0.0;
};

// The likelihood's terms of subject i's block under sigmas, the block, its decomposition and
// its inverse held in one piece on the stack: subject_covariance, then decompose_and_invert
// with OnBlockFault::kReturn (logs[1..n] the logarithms of the singular values, the fault),
// then quadratic = r^T V_i^-1 r as A_mult_v and a_dot_b form it, each to the bit. keep, when
// given, receives V_i^-1. Takes blocks of order 2..12 whose entries are all finite; for any
// other it returns handled false and writes nothing, and the caller takes the row-pointer
// form. r is r[1..n].
BlockLikelihood square_block_likelihood(const ObservationLayout& layout,
                                        const CovarianceModel& cov,
                                        const double* times,
                                        const double* sigmas,
                                        int i,
                                        const double* r,
                                        double* logs,
                                        double** keep);

// Where square_block_likelihood_pair takes and puts one subject's terms: its residuals
// r[1..n], its logarithms' slots logs[1..n], and the matrix to keep its inverse in (or null).
struct BlockTerms {
    const double* r = nullptr;
    double* logs = nullptr;
    double** keep = nullptr;
};

// What square_block_likelihood_pair found of its two subjects: their terms, and the number of
// times each block's decomposition reached svdcmp's iteration limit, whose warnings it leaves
// to the caller (say_iteration_limits, numeric/svd.h).
struct PairedLikelihood {
    BlockLikelihood terms[2];
    int limits[2] = {0, 0};
};

// square_block_likelihood for subjects i and i + 1 at once, with their decompositions
// interleaved in one instruction stream (svdcmp_square_pair): each subject's terms to the bit
// as square_block_likelihood gives them, with nothing said. Only for two blocks of the same
// order 2..12 whose entries are all finite; otherwise returns false and writes nothing.
bool square_block_likelihood_pair(const ObservationLayout& layout,
                                  const CovarianceModel& cov,
                                  const double* times,
                                  const double* sigmas,
                                  int i,
                                  const BlockTerms& first,
                                  const BlockTerms& second,
                                  PairedLikelihood& result);

// Inverse of the symmetric positive definite n by n matrix A into B (U diag(1/w) V^T from
// the SVD of a copy; A is unchanged, B must not be A). n = 1 is inverted directly, and
// A[1][1] == 0 prints "Singular Covariance Matric: invMat" and exits -1. For n >= 2, a
// singular value that is not positive (zero or not a number) prints "Inverse nearly singular
// matrix: invMat" and "singular value: " with the value, then exits -1; an entry of U V^T off
// the identity by more than 1e-7 prints the same first line and "delta: " with the value,
// then exits -1 when stopOnFail is nonzero (every caller passes 1) and otherwise goes on. On a
// worker thread the lines and the stop are deferred (numeric/check.h) and the result is false
// after a failure; otherwise it is always true. The second form works in work (order >= n).
bool invMat(const double* const* A, double** B, int n, int stopOnFail);
bool invMat(const double* const* A, double** B, int n, int stopOnFail, BlockWork& work);

// Symmetric square root of the symmetric positive semidefinite n by n matrix A into B
// (U diag(sqrt w) V^T); A is unchanged, B must not be A. A not-a-number singular value fails
// the internal check "w[i] >= 0." (deferred on a worker thread, with the result false, as in
// invMat).
bool sqrtMat(const double* const* A, double** B, int n);
bool sqrtMat(const double* const* A, double** B, int n, BlockWork& work);

// Makes cov.blockClass for layout, times (row n_covs of dataMat) and cov.var_inclusion,
// replacing any it held: once per fit, after the covariance answers.
void find_block_classes(const ObservationLayout& layout, const double* times, CovarianceModel& cov);

// For work done once per class (or once for some subject standing for others): walks the
// subjects i = 1..n_sub in order and delivers the outcome of item itemOf(i) for each, as a
// serial run would have printed and stopped subject by subject. itemOf returns the item that
// stands for subject i, or a value with no outcome (such as 0) when none does.
void deliver_per_subject(const ObservationLayout& layout,
                         const std::vector<ItemOutcome>& outcomes,
                         const std::function<int(int subject)>& itemOf);

#endif  // COVARIANCE_COVARIANCE_H_
