// covariance/covariance.cpp: covariance model, inverse and square root (covariance.h).
//
// Reads the observation layout (data/input.h) and var_inclusion. invMat and sqrtMat work in a
// BlockWork (one vector, three n by n matrices: U, V and the product U D), their own or the
// caller's; every other array belongs to the caller.
#include "covariance/covariance.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <sstream>
#include <type_traits>
#include <utility>
#include <vector>

#include "covariance/low_rank.h"
#include "data/input.h"
#include "numeric/arrays.h"
#include "numeric/check.h"
#include "numeric/products.h"
#include "numeric/svd.h"
#include "numeric/thread_pool.h"

CovarianceModel::~CovarianceModel() {
    deleteVector(blockClass);
}

namespace {

// subject_covariance into V, written once for the row-pointer blocks and for the blocks of a
// fixed order held in one piece: the same operations in the same order.
template <class Matrix>
void fill_covariance(const ObservationLayout& layout,
                     const CovarianceModel& cov,
                     const double* times,
                     Matrix V,
                     const double* sigmas,
                     int i) {
    // A component enters only when it is included. Multiplying an excluded term by a zero
    // flag instead would still evaluate it, and sqrt(s t) of times of opposite sign is NaN,
    // which a zero factor does not remove. An included term adds exactly what the product
    // with a flag of 1.0 would.
    const bool inc1 = cov.var_inclusion[0] != 0;
    const bool inc2 = cov.var_inclusion[1] != 0;
    const bool inc3 = cov.var_inclusion[2] != 0;
    const int n = layout.ntime[i];
    const int* map = layout.maps[i];
    for (int j = 1; j <= n; j++) {
        const double t = times[map[j]];
        // t itself, not sqrt(t t) = |t|: the variance at time t is sigma0 + const1 +
        // const2 t + const3 t^2.
        double value = sigmas[0];
        if (inc1) {
            value += sigmas[1];
        }
        if (inc2) {
            value += sigmas[2] * t;
        }
        if (inc3) {
            value += sigmas[3] * t * t;
        }
        V[j][j] = value;
    }
    for (int j = 1; j <= n; j++) {
        const double tj = times[map[j]];
        for (int k = j + 1; k <= n; k++) {
            const double tk = times[map[k]];
            double value = 0.0;
            if (inc1) {
                value += sigmas[1];
            }
            if (inc2) {
                value += sigmas[2] * std::sqrt(tj * tk);
            }
            if (inc3) {
                value += sigmas[3] * tj * tk;
            }
            // One value for both entries: every block is exactly symmetric, which the
            // decompositions rely on for U = V.
            V[j][k] = value;
            V[k][j] = value;
        }
    }
}

}  // namespace

void subject_covariance(const ObservationLayout& layout,
                        const CovarianceModel& cov,
                        const double* times,
                        double** V,
                        const double* sigmas,
                        int i) {
    fill_covariance(layout, cov, times, V, sigmas, i);
}

void covmat(const ObservationLayout& layout,
            const CovarianceModel& cov,
            const double* times,
            double*** blocks,
            const double* sigmas) {
    // Each entry is a function of the parameters and two times only, so the blocks are the
    // same whichever order they are filled in.
    for (int i = 1; i <= layout.n_sub; i++) {
        subject_covariance(layout, cov, times, blocks[i], sigmas, i);
    }
}

BlockWork::BlockWork(int n)
    : order(n), w(myVector(n)), U(myMatrix(n, n)), V(myMatrix(n, n)), M(myMatrix(n, n)) {}

BlockWork::~BlockWork() {
    deleteMatrix(M, order);
    deleteMatrix(V, order);
    deleteMatrix(U, order);
    deleteVector(w);
}

int largest_block(const ObservationLayout& layout) {
    int n = 1;
    for (int i = 1; i <= layout.n_sub; i++) {
        if (layout.ntime[i] > n) {
            n = layout.ntime[i];
        }
    }
    return n;
}

void get_sqrt_mat(const ObservationLayout& layout,
                  const CovarianceModel& cov,
                  const double* const* dataMat,
                  double*** sqrtInvV,
                  double*** invV,
                  const double* sigmas) {
    const double* times = dataMat[layout.n_covs];
    if (sqrtInvV == nullptr) {
        // Low-rank blocks: their factors, checked in subject order as invMat would check the
        // blocks (a single observation is not checked, as above).
        cov.lowRankBlocks->factor(layout, cov, times, sigmas);
        for (int i = 1; i <= layout.n_sub; i++) {
            const double smallest = (*cov.lowRankBlocks)[i].smallest();
            if (layout.ntime[i] >= 2 && !(smallest > 0.)) {
                std::ostringstream line;
                line << "singular value: " << smallest;
                fail_on_output_stream("Inverse nearly singular matrix: invMat", line.str());
                return;
            }
        }
        return;
    }
    const int maxN = largest_block(layout);
    PerWorker<BlockWork> work([maxN] { return new BlockWork(maxN); });
    PerWorker<std::vector<double>> rows(
        [maxN] { return new std::vector<double>(3 * static_cast<std::size_t>(maxN)); });
    // The first subject of every class: V into sqrtInvV, its inverse, then the square root of
    // the inverse in place of V.
    const std::vector<ItemOutcome> outcomes = run_items(1, layout.n_sub, [&](int i, int worker) {
        if (cov.block_class(i) != i) {
            return;
        }
        subject_covariance(layout, cov, times, sqrtInvV[i], sigmas, i);
        const int n = layout.ntime[i];
        if (n >= 2) {
            BlockWork& ws = work[worker];
            copy_A_to_B(sqrtInvV[i], ws.U, n, n);
            const BlockFault fault =
                decompose_and_invert(ws.U, ws.V, invV[i], n, ws, "invMat", OnBlockFault::kReturn);
            if (!fault.found()) {
                // The square root of V^-1 is V^-1/2; it replaces V in sqrtInvV.
                sqrtMat(invV[i], sqrtInvV[i], n, ws);
                return;
            }
            // A block too ill-conditioned for the decomposition (sigma0 small against the
            // components) is held exactly by its low-rank form: both blocks from it.
            LowRankBlock block;
            block.u = rows[worker].data();
            if (!stand_in_block(layout, cov, times, sigmas, i, block)) {
                fail_on_output_stream("Inverse nearly singular matrix: invMat", fault.detail());
                return;
            }
            block.dense(BlockPower::kInverse, invV[i]);
            block.dense(BlockPower::kInverseRoot, sqrtInvV[i]);
        } else {
            // One observation: two scalar operations. A zero variance is not guarded and
            // gives an infinite entry.
            const double v = sqrtInvV[i][1][1];
            invV[i][1][1] = 1.0 / v;
            sqrtInvV[i][1][1] = std::sqrt(1.0 / v);
        }
    });
    deliver_per_subject(layout, outcomes, [&cov](int i) { return cov.block_class(i); });
    // Every other subject's blocks are those of the first of its class, bit for bit: the same
    // arithmetic on the same values.
    if (cov.blockClass != nullptr) {
        parallel_for(1, layout.n_sub, [&](int i, int) {
            const int c = cov.blockClass[i];
            if (c != i) {
                copy_A_to_B(sqrtInvV[c], sqrtInvV[i], layout.ntime[i], layout.ntime[i]);
                copy_A_to_B(invV[c], invV[i], layout.ntime[i], layout.ntime[i]);
            }
        });
    }
}

// invMat of a 1 by 1 matrix: no decomposition, only the zero test.
static bool invert_scalar(const double* const* A, double** B) {
    if (A[1][1] == 0.0) {
        return fail_on_output_stream("Singular Covariance Matric: invMat");
    }
    B[1][1] = 1.0 / A[1][1];
    return true;
}

bool invMat(const double* const* A, double** B, int n, int stopOnFail) {
    if (n == 1) {
        return invert_scalar(A, B);
    }
    BlockWork work(n);
    return invMat(A, B, n, stopOnFail, work);
}

std::string BlockFault::detail() const {
    std::ostringstream line;
    line << (kind == kOffIdentity ? "delta: " : "singular value: ") << value;
    return line.str();
}

// svdcmp of the 1 by 1 matrix [x] for a finite x > 0, operation for operation: the reflection
// scales the entry to x / x = 1, so g = -1, the reflected entry is 2 x and w = -x; the
// left-hand transformation makes U = 2 x * (1 / -x) + 1; the convergence step finds w < 0 and
// makes w = x and V = [-1]. For that input no branch of svdcmp depends on x, so these are
// svdcmp's own values to the bit (compared on 4e7 values over the whole exponent range). With
// one observation per subject the call and the allocation of svdcmp's work vector cost far
// more than this arithmetic, once per subject on every evaluation of the likelihood.
static void svd_of_positive_scalar(double** U, double* w, double** V) {
    const double x = U[1][1];
    U[1][1] = (2.0 * x) * (1.0 / -x) + 1.0;
    w[1] = x;
    V[1][1] = -1.0;
}

namespace {

// The report's first line for a fault of user's block.
std::string fault_headline(const char* user) {
    return std::string("Inverse nearly singular matrix: ") + user;
}

// C = A B^T on rows and columns 1..n, each entry one sum from 0 in increasing k, as
// A_mult_Bt forms it; C is neither A nor B.
template <class Matrix, class Size>
void mult_transposed(Matrix A, Matrix B, Matrix C, Size n) {
    for (int i = 1; i <= n; i++) {
        for (int j = 1; j <= n; j++) {
            double sum = 0.0;
            for (int k = 1; k <= n; k++) {
                sum += A[i][k] * B[j][k];
            }
            C[i][j] = sum;
        }
    }
}

// What decompose_and_invert does once U, w and V hold the decomposition: the checks, the
// logarithms and out = U diag(1/w) V^T, written once for the row-pointer matrices of any
// order and for the blocks of a fixed order held in one piece (decompose_square), with the
// operations of A_mult_Bt and U_diag_Vt (numeric/products.h) in their order, so the same
// bits. M is a work matrix of the order. inverted tells whether out was formed.
template <class Matrix, class Size>
BlockFault check_and_invert(Matrix U,
                            double* w,
                            Matrix V,
                            Matrix M,
                            Matrix out,
                            Size n,
                            const char* user,
                            OnBlockFault onFault,
                            double* logs,
                            bool& inverted) {
    inverted = false;
    BlockFault fault;
    for (int i = 1; i <= n; i++) {
        // A zero singular value (an exactly singular matrix, or terms so small against the
        // others that they vanish in its norm) or a NaN one has no inverse. Data can lead
        // here, so it is a numerical failure reported as such, not an internal check.
        if (!(w[i] > 0.)) {
            fault.kind = BlockFault::kSingular;
            fault.value = w[i];
            if (onFault != OnBlockFault::kReturn) {
                fail_on_output_stream(fault_headline(user), fault.detail());
            }
            return fault;
        }
        if (logs != nullptr) {
            logs[i] = std::log(w[i]);
        }
    }
    // For a symmetric positive definite block U = V and U V^T is the identity; an entry off
    // it means a negative eigenvalue (a column of U opposite to that of V) or a block too
    // ill-conditioned for U to match V, and then U D V^T is not the inverse. M = U V^T as
    // A_mult_Bt forms it.
    mult_transposed(U, V, M, n);
    for (int i = 1; i <= n; i++) {
        for (int j = 1; j <= n; j++) {
            const double delta = i == j ? 1.0 - M[i][j] : M[i][j];
            if (delta > 1e-7 || delta < -1e-7) {
                fault.kind = BlockFault::kOffIdentity;
                fault.value = delta;
                if (onFault == OnBlockFault::kReturn) {
                    return fault;
                }
                if (onFault == OnBlockFault::kStop) {
                    fail_on_output_stream(fault_headline(user), fault.detail());
                    return fault;
                }
                say_line(fault_headline(user));
                say_line(fault.detail());
            }
        }
    }
    for (int i = 1; i <= n; i++) {
        w[i] = 1.0 / w[i];
    }
    // U_diag_Vt's two products: M = U diag(w) with the zero terms left out of every finite
    // row, then out = M V^T.
    for (int i = 1; i <= n; i++) {
        bool finite = true;
        for (int k = 1; k <= n; k++) {
            finite = finite && std::isfinite(U[i][k]);
        }
        for (int j = 1; j <= n; j++) {
            if (finite) {
                M[i][j] = 0.0 + U[i][j] * w[j];
            } else {
                double sum = 0.0;
                for (int k = 1; k <= n; k++) {
                    sum += U[i][k] * (k == j ? w[j] : 0.0);
                }
                M[i][j] = sum;
            }
        }
    }
    mult_transposed(M, V, out, n);
    inverted = true;
    return fault;
}

// The largest order of a block decomposed in one piece (decompose_square).
constexpr int kLargestSquareOrder = 12;

// decompose_and_invert for a block of order N = 2..kLargestSquareOrder: the decomposition
// (svdcmp_square), the checks and the inverse on copies held in one piece, then U to A, V to
// V and the inverse to out, as the row-pointer form leaves them.
template <int N>
BlockFault decompose_square(double** A,
                            double** V,
                            double** out,
                            double* w,
                            const char* user,
                            OnBlockFault onFault,
                            double* logs) {
    SquareBlock<N> u;
    SquareBlock<N> v;
    SquareBlock<N> m;
    SquareBlock<N> inverse;
    for (int i = 1; i <= N; i++) {
        for (int j = 1; j <= N; j++) {
            u.at[i][j] = A[i][j];
        }
    }
    svdcmp_square(u, w, v);
    bool inverted = false;
    const BlockFault fault = check_and_invert(u.at,
                                              w,
                                              v.at,
                                              m.at,
                                              inverse.at,
                                              std::integral_constant<int, N>(),
                                              user,
                                              onFault,
                                              logs,
                                              inverted);
    for (int i = 1; i <= N; i++) {
        for (int j = 1; j <= N; j++) {
            A[i][j] = u.at[i][j];
            V[i][j] = v.at[i][j];
        }
    }
    if (inverted) {
        for (int i = 1; i <= N; i++) {
            for (int j = 1; j <= N; j++) {
                out[i][j] = inverse.at[i][j];
            }
        }
    }
    return fault;
}

using SquareDecomposition = BlockFault (*)(double** A,
                                           double** V,
                                           double** out,
                                           double* w,
                                           const char* user,
                                           OnBlockFault onFault,
                                           double* logs);

// A table of the instances of a function template for the block orders N = 2..kLargestSquareOrder,
// the one for N at index N - 2: instance(std::integral_constant<int, N>()) gives each.
template <typename Function, typename Instance, int... Index>
constexpr std::array<Function, sizeof...(Index)> by_order(Instance instance,
                                                          std::integer_sequence<int, Index...>) {
    return {{instance(std::integral_constant<int, Index + 2>())...}};
}

template <typename Function, typename Instance>
constexpr std::array<Function, kLargestSquareOrder - 1> by_order(Instance instance) {
    return by_order<Function>(instance, std::make_integer_sequence<int, kLargestSquareOrder - 1>());
}

constexpr std::array<SquareDecomposition, kLargestSquareOrder - 1> kSquareDecompositions =
    by_order<SquareDecomposition>([](auto n) { return &decompose_square<decltype(n)::value>; });

// Subject i's block under sigmas into u (subject_covariance), and whether every entry of it is
// finite: only then may the forms held in one piece take it.
template <int N>
bool fill_finite_block(const ObservationLayout& layout,
                       const CovarianceModel& cov,
                       const double* times,
                       const double* sigmas,
                       int i,
                       SquareBlock<N>& u) {
    fill_covariance(layout, cov, times, u.at, sigmas, i);
    bool finite = true;
    for (int j = 1; j <= N; j++) {
        for (int k = 1; k <= N; k++) {
            finite = finite && std::isfinite(u.at[j][k]);
        }
    }
    return finite;
}

// What square_block_likelihood does once u, w and v hold a block's decomposition: the checks,
// the logarithms and the inverse of decompose_and_invert, then the quadratic form of A_mult_v
// and a_dot_b, and the inverse to keep when given.
template <int N>
BlockLikelihood likelihood_of_decomposition(
    SquareBlock<N>& u, double* w, SquareBlock<N>& v, const double* r, double* logs, double** keep) {
    BlockLikelihood result;
    result.handled = true;
    SquareBlock<N> m;
    SquareBlock<N> inverse;
    bool inverted = false;
    result.fault = check_and_invert(u.at,
                                    w,
                                    v.at,
                                    m.at,
                                    inverse.at,
                                    std::integral_constant<int, N>(),
                                    "neg_likelihood_for_sigma",
                                    OnBlockFault::kReturn,
                                    logs,
                                    inverted);
    if (result.fault.found()) {
        return result;
    }
    // r^T (V^-1 r): each entry of V^-1 r a sum from 0 over the row, as A_mult_v forms it, and
    // the products with r added to one sum in increasing order, as a_dot_b adds them.
    double quadratic = 0.0;
    for (int j = 1; j <= N; j++) {
        double sum = 0.0;
        for (int k = 1; k <= N; k++) {
            sum += inverse.at[j][k] * r[k];
        }
        quadratic += sum * r[j];
    }
    result.quadratic = quadratic;
    if (keep != nullptr) {
        for (int j = 1; j <= N; j++) {
            for (int k = 1; k <= N; k++) {
                keep[j][k] = inverse.at[j][k];
            }
        }
    }
    return result;
}

// square_block_likelihood for a block of order N = 2..kLargestSquareOrder: subject_covariance,
// decompose_and_invert and the quadratic form of A_mult_v and a_dot_b, each on the block held
// in one piece, with the same operations in the same order as the row-pointer forms.
template <int N>
BlockLikelihood square_likelihood(const ObservationLayout& layout,
                                  const CovarianceModel& cov,
                                  const double* times,
                                  const double* sigmas,
                                  int i,
                                  const double* r,
                                  double* logs,
                                  double** keep) {
    SquareBlock<N> u;
    if (!fill_finite_block(layout, cov, times, sigmas, i, u)) {
        return BlockLikelihood();
    }
    SquareBlock<N> v;
    double w[N + 1];
    svdcmp_square(u, w, v);
    return likelihood_of_decomposition(u, w, v, r, logs, keep);
}

// square_likelihood for subjects i and i + 1, both of order N, their decompositions
// interleaved (svdcmp_square_pair); false, with nothing written, when either block has an
// entry that is not finite.
template <int N>
bool square_likelihood_pair(const ObservationLayout& layout,
                            const CovarianceModel& cov,
                            const double* times,
                            const double* sigmas,
                            int i,
                            const BlockTerms& first,
                            const BlockTerms& second,
                            PairedLikelihood& result) {
    SquareBlock<N> u0;
    SquareBlock<N> u1;
    const bool finite0 = fill_finite_block(layout, cov, times, sigmas, i, u0);
    const bool finite1 = fill_finite_block(layout, cov, times, sigmas, i + 1, u1);
    if (!finite0 || !finite1) {
        return false;
    }
    SquareBlock<N> v0;
    SquareBlock<N> v1;
    double w0[N + 1];
    double w1[N + 1];
    svdcmp_square_pair(u0, w0, v0, result.limits[0], u1, w1, v1, result.limits[1]);
    result.terms[0] = likelihood_of_decomposition(u0, w0, v0, first.r, first.logs, first.keep);
    result.terms[1] = likelihood_of_decomposition(u1, w1, v1, second.r, second.logs, second.keep);
    return true;
}

using SquarePair = decltype(&square_likelihood_pair<2>);

constexpr std::array<SquarePair, kLargestSquareOrder - 1> kSquarePairs =
    by_order<SquarePair>([](auto n) { return &square_likelihood_pair<decltype(n)::value>; });

using SquareLikelihood = decltype(&square_likelihood<2>);

constexpr std::array<SquareLikelihood, kLargestSquareOrder - 1> kSquareLikelihoods =
    by_order<SquareLikelihood>([](auto n) { return &square_likelihood<decltype(n)::value>; });

}  // namespace

BlockFault decompose_and_invert(double** A,
                                double** V,
                                double** out,
                                int n,
                                BlockWork& work,
                                const char* user,
                                OnBlockFault onFault,
                                double* logs) {
    double* w = work.w;
    // A block with an entry that is not finite takes the row-pointer form: a NaN's sign and
    // payload depend on the order of each product's operands, which the compiler may choose
    // differently for the two forms; every finite block gives the same bits in both.
    bool finite = true;
    for (int i = 1; i <= n; i++) {
        for (int j = 1; j <= n; j++) {
            finite = finite && std::isfinite(A[i][j]);
        }
    }
    if (finite && n >= 2 && n <= kLargestSquareOrder) {
        return kSquareDecompositions[static_cast<std::size_t>(n - 2)](
            A, V, out, w, user, onFault, logs);
    }
    double** U = A;
    // A NaN fails the first test and infinity the second: both go to svdcmp.
    if (n == 1 && U[1][1] > 0.0 && U[1][1] <= std::numeric_limits<double>::max()) {
        svd_of_positive_scalar(U, w, V);
    } else {
        svdcmp(U, w, V, n, n);
    }
    bool inverted = false;
    return check_and_invert(U, w, V, work.M, out, n, user, onFault, logs, inverted);
}

BlockLikelihood square_block_likelihood(const ObservationLayout& layout,
                                        const CovarianceModel& cov,
                                        const double* times,
                                        const double* sigmas,
                                        int i,
                                        const double* r,
                                        double* logs,
                                        double** keep) {
    const int n = layout.ntime[i];
    if (n < 2 || n > kLargestSquareOrder) {
        return BlockLikelihood();
    }
    return kSquareLikelihoods[static_cast<std::size_t>(n - 2)](
        layout, cov, times, sigmas, i, r, logs, keep);
}

bool square_block_likelihood_pair(const ObservationLayout& layout,
                                  const CovarianceModel& cov,
                                  const double* times,
                                  const double* sigmas,
                                  int i,
                                  const BlockTerms& first,
                                  const BlockTerms& second,
                                  PairedLikelihood& result) {
    const int n = layout.ntime[i];
    if (i + 1 > layout.n_sub || layout.ntime[i + 1] != n || n < 2 || n > kLargestSquareOrder) {
        return false;
    }
    return kSquarePairs[static_cast<std::size_t>(n - 2)](
        layout, cov, times, sigmas, i, first, second, result);
}

bool invMat(const double* const* A, double** B, int n, int stopOnFail, BlockWork& work) {
    if (n == 1) {
        return invert_scalar(A, B);
    }
    copy_A_to_B(A, work.U, n, n);
    const BlockFault fault =
        decompose_and_invert(work.U,
                             work.V,
                             B,
                             n,
                             work,
                             "invMat",
                             stopOnFail != 0 ? OnBlockFault::kStop : OnBlockFault::kWarn);
    return !fault.found() || (stopOnFail == 0 && fault.kind == BlockFault::kOffIdentity);
}

bool sqrtMat(const double* const* A, double** B, int n) {
    BlockWork work(n);
    return sqrtMat(A, B, n, work);
}

bool sqrtMat(const double* const* A, double** B, int n, BlockWork& work) {
    double* w = work.w;
    double** U = work.U;
    double** V = work.V;
    double** M = work.M;
    copy_A_to_B(A, U, n, n);
    svdcmp(U, w, V, n, n);
    for (int i = 1; i <= n; i++) {
        // svdcmp returns non-negative values: this fails only for NaN.
        if (!CHECK_OR_FAIL(w[i] >= 0.)) {
            return false;
        }
    }
    for (int i = 1; i <= n; i++) {
        w[i] = std::sqrt(w[i]);
    }
    U_diag_Vt(U, w, V, M, B, n);
    return true;
}

namespace {

// Whether subjects a and b always have equal blocks: the same number of observations and,
// when a component depends on the time, the same times to the bit. Bits rather than ==, so
// that 0 and -0 (which may differ in a product's sign) and two NaNs are told apart as the
// arithmetic would.
bool same_block(const ObservationLayout& layout, const double* times, int a, int b, bool byTime) {
    if (layout.ntime[a] != layout.ntime[b]) {
        return false;
    }
    if (!byTime) {
        return true;
    }
    for (int j = 1; j <= layout.ntime[a]; j++) {
        if (std::memcmp(&times[layout.maps[a][j]], &times[layout.maps[b][j]], sizeof(double)) !=
            0) {
            return false;
        }
    }
    return true;
}

std::uint64_t block_hash(const ObservationLayout& layout, const double* times, int i, bool byTime) {
    std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ static_cast<std::uint64_t>(layout.ntime[i]);
    if (byTime) {
        for (int j = 1; j <= layout.ntime[i]; j++) {
            std::uint64_t bits = 0;
            std::memcpy(&bits, &times[layout.maps[i][j]], sizeof(double));
            h = (h ^ bits) * 0x100000001b3ULL;
            h ^= h >> 29;
        }
    }
    return h;
}

}  // namespace

void find_block_classes(const ObservationLayout& layout,
                        const double* times,
                        CovarianceModel& cov) {
    deleteVector(cov.blockClass);
    cov.blockClass = nullptr;
    // The blocks depend on the times only through the const2 and const3 components; without
    // them every subject with the same number of observations has the same block.
    const bool byTime = cov.var_inclusion[1] != 0 || cov.var_inclusion[2] != 0;
    cov.blockClass = myIvector(layout.n_sub);
    // Open addressing over a table of at least twice as many slots as subjects, each holding
    // the first subject of a class (0 for an empty slot); equality is always decided by
    // same_block, so the hash only chooses where to look.
    std::size_t slots = 1;
    while (slots < 2 * static_cast<std::size_t>(layout.n_sub)) {
        slots *= 2;
    }
    std::vector<int> table(slots, 0);
    for (int i = 1; i <= layout.n_sub; i++) {
        std::size_t at =
            static_cast<std::size_t>(block_hash(layout, times, i, byTime)) & (slots - 1);
        for (;;) {
            const int first = table[at];
            if (first == 0) {
                table[at] = i;
                cov.blockClass[i] = i;
                break;
            }
            if (same_block(layout, times, first, i, byTime)) {
                cov.blockClass[i] = first;
                break;
            }
            at = (at + 1) & (slots - 1);
        }
    }
}

void deliver_per_subject(const ObservationLayout& layout,
                         const std::vector<ItemOutcome>& outcomes,
                         const std::function<int(int subject)>& itemOf) {
    if (outcomes.empty()) {
        return;
    }
    for (int i = 1; i <= layout.n_sub; i++) {
        const int item = itemOf(i);
        const auto found = std::lower_bound(
            outcomes.begin(), outcomes.end(), item, [](const ItemOutcome& o, int wanted) {
                return o.item < wanted;
            });
        if (found != outcomes.end() && found->item == item) {
            found->outcome.deliver();
        }
    }
}
