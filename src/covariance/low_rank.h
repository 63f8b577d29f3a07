// covariance/low_rank.h: the covariance blocks in low-rank form, for subjects with many
// occasions (the run setting lowRank). Relies on the observation layout (data/input.h),
// var_inclusion (covariance/covariance.h) and the worker threads (numeric/thread_pool.h).
//
// Subject i's block is V = sigma0 I + Y Y^T, Y = Z D^(1/2) the n_i by r matrix of the included
// components' columns (1 for const1, sqrt(t) for const2, t for const3, each times the square
// root of its parameter; r <= 3). With Y = Q R (Q orthonormal, by Gram-Schmidt twice over)
// and the r by r eigen-decomposition R R^T = E diag(lambda) E^T, U = Q E has orthonormal
// columns and
//   V = sigma0 I + U diag(lambda) U^T,
// so every function f of V is f(sigma0) I + U diag(f(sigma0 + lambda) - f(sigma0)) U^T: the
// inverse, the inverse square root (the whitening) and the square root cost O(n_i r) per
// product with a vector and ln det V = n_i ln sigma0 + sum ln(1 + lambda / sigma0). Nothing of
// order n_i by n_i is ever formed. The results agree with the decompositions of the blocks
// to rounding, not to the bit.
//
// A subject with one observation has rank 0 and its scalar v = V[1][1] (computed as the block
// would hold it) in place of sigma0, so that its inverse and whitening are 1 / v and
// sqrt(1 / v), exactly as for the block.
#ifndef COVARIANCE_LOW_RANK_H_
#define COVARIANCE_LOW_RANK_H_

#include <vector>

#include "covariance/covariance.h"
#include "data/input.h"

// A run whose largest subject has more records than this takes the low-rank form unless told
// otherwise (--full-blocks): from here on the low-rank form is the faster, also where every
// subject has the same visit times and the decompositions are shared (bench/crossover.sh;
// with times of their own it is faster from two records on). Runs of smaller subjects keep
// the decomposed blocks and their bits.
constexpr int kLowRankAbove = 12;

// Which function of the block a product applies.
enum class BlockPower { kInverse, kInverseRoot, kRoot };

// One subject's block in low-rank form, V = base I + U diag(lambda) U^T.
struct LowRankBlock {
    int n = 0;          // observations of the subject
    int rank = 0;       // columns of U, 0..3
    double base = 0.0;  // sigma0, or V[1][1] for a single observation
    double lambda[3] = {0.0, 0.0, 0.0};
    // Row j (1..n) of U at u + 3 (j - 1); the caller's storage of 3 n doubles.
    double* u = nullptr;

    // The smallest eigenvalue of V: base, or base + the smallest lambda when U is square.
    double smallest() const;
    // f(base) and f(base + lambda_k) - f(base), k < rank, for the function power of V.
    double scale(BlockPower power) const;
    double correction(BlockPower power, int k) const;
    // out[1..n] = f(V) x[1..n]; out must not be x.
    void apply(BlockPower power, const double* x, double* out) const;
    // x^T V^-1 x.
    double inverse_form(const double* x) const;
    // ln det V.
    double log_det() const;
    // out = f(V) as the dense n by n matrix (rows and columns 1..n), exactly symmetric: for a
    // block whose decomposition fails its checks (decompose_and_invert) while the low-rank
    // form holds it exactly.
    void dense(BlockPower power, double** out) const;
};

// Factors subject i's block for the parameters sigmas into block (n, rank, base, lambda and
// the 3 n values at block.u, which the caller provides). Reads the times through maps.
void factor_low_rank(const ObservationLayout& layout,
                     const CovarianceModel& cov,
                     const double* times,
                     const double* sigmas,
                     int i,
                     LowRankBlock& block);

// Subject i's block in low-rank form for sigmas, made to stand in for a block whose
// decomposition failed: factors it into block (block.u the caller's 3 n doubles) and returns
// whether the form holds the block (every parameter and column a finite number) and its
// smallest eigenvalue is positive, so that its inverse and roots exist.
bool stand_in_block(const ObservationLayout& layout,
                    const CovarianceModel& cov,
                    const double* times,
                    const double* sigmas,
                    int i,
                    LowRankBlock& block);

// How near to singular the subjects' blocks are for sigmas: sigma0 against the largest
// eigenvalue of any block, and the subject whose block has it (the first such in order).
// ratio is 1 when no block has a component.
struct BlockConditioning {
    double ratio = 1.0;    // sigma0 / largest eigenvalue
    double largest = 0.0;  // that eigenvalue
    int subject = 0;       // 0 when ratio is 1
};
BlockConditioning block_conditioning(const ObservationLayout& layout,
                                     const CovarianceModel& cov,
                                     const double* times,
                                     const double* sigmas);

// Every subject's block in low-rank form, for the whole run's whitening: made by
// get_sqrt_mat when the run asks for the low-rank form (the driver then passes no blocks), read
// by every product with a block. Storage: 3 doubles per observation of subjects with two or
// more observations, and one LowRankBlock per subject.
class LowRankBlocks {
   public:
    // Factors every subject's block for sigmas, the subjects on the workers.
    void factor(const ObservationLayout& layout,
                const CovarianceModel& cov,
                const double* times,
                const double* sigmas);
    const LowRankBlock& operator[](int i) const {
        return blocks_[i];
    }
    // out = f(V_i) x, both one-based over subject i's occasions.
    void apply(int i, BlockPower power, const double* x, double* out) const {
        blocks_[i].apply(power, x, out);
    }
    // Bytes of the storage for layout (for the memory estimate before a run).
    static long long bytes_for_layout(const ObservationLayout& layout);

   private:
    std::vector<double> u_;
    std::vector<LowRankBlock> blocks_;
};

// The whitening of one fit, W_i = V_i^(-1/2) for every subject: the blocks sqrtInvV when the
// fit has them, otherwise the low-rank factors of its covariance model; with the layout the
// blocks follow. What the projections and the starting model are handed.
struct Whitening {
    const ObservationLayout* layout = nullptr;
    const CovarianceModel* cov = nullptr;
    const double* const* const* sqrtInvV = nullptr;  // SubjectBlocks W_i, or null
};

// out = W_i x = V_i^(-1/2) x over subject i's occasions: the block W_i = sqrtInvV[i] when the
// fit has blocks (sqrtInvV not null), otherwise the low-rank form of cov.lowRankBlocks. Every
// whitening of a subject's vector goes through here.
void whiten_subject(const ObservationLayout& layout,
                    const CovarianceModel& cov,
                    const double* const* const* sqrtInvV,
                    int i,
                    const double* x,
                    double* out);

#endif  // COVARIANCE_LOW_RANK_H_
