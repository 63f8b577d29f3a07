// tests/svd_test.cpp: the singular value decomposition: the exact signs and order of small
// cases, reconstruction and orthogonality on random matrices, rank-deficient matrices, blocks
// with a cluster of equal values, the iteration limit and not-a-number input.
#include "numeric/svd.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "numeric/arrays.h"
#include "numeric/check.h"
#include "test_support.h"

namespace {

using Mat = std::vector<std::vector<double>>;  // dense, zero-based

constexpr double kEps = std::numeric_limits<double>::epsilon();

// ---- Helpers ----------------------------------------------------------------------------

struct Svd {
    Mat u;  // m by n
    std::vector<double> w;
    Mat v;                  // n by n
    bool converged = true;  // svdcmp's result: no value reached the iteration limit
};

Svd decompose(const Mat& A) {
    const int m = static_cast<int>(A.size());
    const int n = static_cast<int>(A[0].size());
    double** a = myMatrix(m, n);
    double** v = myMatrix(n, n);
    double* w = myVector(n);
    for (int i = 1; i <= m; i++) {
        for (int j = 1; j <= n; j++) {
            a[i][j] = A[i - 1][j - 1];
        }
    }
    const bool converged = svdcmp(a, w, v, m, n);
    Svd d{Mat(m, std::vector<double>(n)), std::vector<double>(n), Mat(n, std::vector<double>(n))};
    d.converged = converged;
    for (int j = 1; j <= n; j++) {
        d.w[j - 1] = w[j];
        for (int i = 1; i <= m; i++) {
            d.u[i - 1][j - 1] = a[i][j];
        }
        for (int i = 1; i <= n; i++) {
            d.v[i - 1][j - 1] = v[i][j];
        }
    }
    deleteMatrix(a, m);
    deleteMatrix(v, n);
    deleteVector(w);
    return d;
}

// Largest |A - U diag(w) V^T|, summed in a different order from the routine's own.
double reconstruction_error(const Mat& A, const Svd& d) {
    double worst = 0.0;
    for (size_t i = 0; i < A.size(); i++) {
        for (size_t j = 0; j < A[i].size(); j++) {
            double s = 0.0;
            for (size_t k = 0; k < d.w.size(); k++) {
                s += d.u[i][k] * d.w[k] * d.v[j][k];
            }
            worst = std::max(worst, std::fabs(A[i][j] - s));
        }
    }
    return worst;
}

// Largest |Q^T Q - I| over the columns of Q.
double orthogonality_error(const Mat& Q) {
    const size_t n = Q[0].size();
    double worst = 0.0;
    for (size_t a = 0; a < n; a++) {
        for (size_t b = 0; b < n; b++) {
            double s = 0.0;
            for (size_t k = 0; k < Q.size(); k++) {
                s += Q[k][a] * Q[k][b];
            }
            worst = std::max(worst, std::fabs(s - (a == b ? 1.0 : 0.0)));
        }
    }
    return worst;
}

double largest(const std::vector<double>& w) {
    return *std::max_element(w.begin(), w.end());
}

// The backward error of Householder reduction and Givens sweeps is a small multiple of
// eps * ||A||_2 per transformation, and there are O(n) of them, so a reconstruction error
// up to 8 n eps ||A||_2 (||A||_2 = the largest w) is a correct factorisation; a wrong one is
// off by a fraction of ||A||_2 itself. Orthogonality is scale-free: 8 n eps.
void expect_valid(const Mat& A, const Svd& d) {
    const int m = static_cast<int>(A.size());
    const int n = static_cast<int>(A[0].size());
    const double norm = largest(d.w);
    EXPECT_LE(reconstruction_error(A, d), 8.0 * std::max(m, n) * kEps * norm);
    EXPECT_LE(orthogonality_error(d.u), 8.0 * m * kEps);
    EXPECT_LE(orthogonality_error(d.v), 8.0 * n * kEps);
    for (double wj : d.w) {
        EXPECT_GE(wj, 0.0);
    }
}

Mat random_matrix(Random& rng, int m, int n) {
    Mat A(m, std::vector<double>(n));
    for (auto& row : A) {
        for (double& x : row) {
            x = rng.uniform(-2.0, 2.0);
        }
    }
    return A;
}

Mat transpose(const Mat& A) {
    Mat T(A[0].size(), std::vector<double>(A.size()));
    for (size_t i = 0; i < A.size(); i++) {
        for (size_t j = 0; j < A[i].size(); j++) {
            T[j][i] = A[i][j];
        }
    }
    return T;
}

Mat product(const Mat& A, const Mat& B) {
    Mat C(A.size(), std::vector<double>(B[0].size(), 0.0));
    for (size_t i = 0; i < A.size(); i++) {
        for (size_t j = 0; j < B[0].size(); j++) {
            for (size_t k = 0; k < B.size(); k++) {
                C[i][j] += A[i][k] * B[k][j];
            }
        }
    }
    return C;
}

// B B^T + n/4 I: symmetric, positive definite and comfortably conditioned.
Mat random_spd(Random& rng, int n) {
    const Mat B = random_matrix(rng, n, n);
    Mat A = product(B, transpose(B));
    for (int i = 0; i < n; i++) {
        A[i][i] += 0.25 * n;
    }
    return A;
}

// An orthogonal n by n matrix: the U of a random matrix.
Mat random_orthogonal(Random& rng, int n) {
    return decompose(random_matrix(rng, n, n)).u;
}

}  // namespace

TEST(Svdcmp, OneByOneSignsFollowTheReflectionRule) {
    // A positive value gets g = -sqrt(s) and is flipped at convergence, through V; zero
    // counts as negative, so 0 keeps U = V = 1.
    const struct {
        double x;
        double w, u, v;
    } cases[] = {
        {2.385, 2.385, -1.0, -1.0},
        {-2.385, 2.385, -1.0, 1.0},
        {0.0, 0.0, 1.0, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.x);
        const Svd d = decompose({{c.x}});
        EXPECT_EQ(d.w[0], c.w);
        EXPECT_EQ(d.u[0][0], c.u);
        EXPECT_EQ(d.v[0][0], c.v);
    }
}

TEST(Svdcmp, ZeroMatrixGivesZeroValuesAndIdentities) {
    for (int n = 1; n <= 5; n++) {
        SCOPED_TRACE(n);
        const Svd d = decompose(Mat(n, std::vector<double>(n, 0.0)));
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(d.w[i], 0.0);
            for (int j = 0; j < n; j++) {
                EXPECT_EQ(d.u[i][j], i == j ? 1.0 : 0.0);
                EXPECT_EQ(d.v[i][j], i == j ? 1.0 : 0.0);
            }
        }
    }
}

TEST(Svdcmp, DiagonalMatrixKeepsItsOrderUnsorted) {
    const std::vector<double> diag = {2.385, -0.5, 7.25, 1.125, -3.0};
    const int n = static_cast<int>(diag.size());
    Mat A(n, std::vector<double>(n, 0.0));
    for (int i = 0; i < n; i++) {
        A[i][i] = diag[i];
    }
    const Svd d = decompose(A);
    for (int i = 0; i < n; i++) {
        EXPECT_EQ(d.w[i], std::fabs(diag[i]));
    }
    expect_valid(A, d);
}

TEST(Svdcmp, RandomSymmetricPositiveDefiniteGivesUEqualToV) {
    // invMat relies on U V^T being within 1e-7 of the identity for such matrices.
    Random rng(11);
    for (int n = 1; n <= 10; n++) {
        for (int trial = 0; trial < 5; trial++) {
            SCOPED_TRACE(testing::Message() << "n = " << n << ", trial " << trial);
            const Mat A = random_spd(rng, n);
            const Svd d = decompose(A);
            expect_valid(A, d);
            const Mat uvt = product(d.u, transpose(d.v));
            for (int i = 0; i < n; i++) {
                for (int j = 0; j < n; j++) {
                    EXPECT_NEAR(uvt[i][j], i == j ? 1.0 : 0.0, 1e-7);
                }
            }
        }
    }
}

TEST(Svdcmp, RandomRectangularAndSquareMatricesReconstruct) {
    Random rng(23);
    const struct {
        int m, n;
    } shapes[] = {
        {1, 1}, {2, 1}, {6, 1}, {3, 2}, {4, 4}, {5, 3}, {7, 4}, {8, 8}, {12, 5}, {10, 10}};
    for (const auto& shape : shapes) {
        for (int trial = 0; trial < 5; trial++) {
            SCOPED_TRACE(testing::Message() << shape.m << " by " << shape.n << ", trial " << trial);
            const Mat A = random_matrix(rng, shape.m, shape.n);
            expect_valid(A, decompose(A));
        }
    }
}

TEST(Svdcmp, NegativeEigenvalueGivesOppositeColumnsOfUAndV) {
    // A = Q diag(lambda) Q^T with one negative lambda: its singular value |lambda| belongs
    // to columns of U and V of opposite sign, the others to equal columns.
    Random rng(31);
    const std::vector<double> lambda = {3.5, -1.25, 2.2, 0.6};
    const int n = static_cast<int>(lambda.size());
    const Mat Q = random_orthogonal(rng, n);
    Mat L(n, std::vector<double>(n, 0.0));
    for (int i = 0; i < n; i++) {
        L[i][i] = lambda[i];
    }
    const Mat A = product(product(Q, L), transpose(Q));
    const Svd d = decompose(A);
    expect_valid(A, d);
    for (int j = 0; j < n; j++) {
        double dot = 0.0;
        for (int i = 0; i < n; i++) {
            dot += d.u[i][j] * d.v[i][j];
        }
        const bool negative = std::fabs(d.w[j] - 1.25) < 1e-9;
        SCOPED_TRACE(d.w[j]);
        EXPECT_NEAR(dot, negative ? -1.0 : 1.0, 1e-9);
    }
}

TEST(Svdcmp, RankDeficientMatricesReconstructAndShowTheirRank) {
    // Sums of r < n outer products, some with exact zero columns: the bidiagonal form then
    // has negligible diagonal entries and the cancellation step runs (a step that skipped a
    // negligible rotation and went on with stale values used to break about 2 % of these).
    // A is formed in rounding, so its n - r smallest singular values are rounding noise,
    // within the reconstruction's bound of zero, and the r others are well above it.
    Random rng(101);
    for (int n = 2; n <= 8; n++) {
        for (int rank = 1; rank < n; rank++) {
            for (int trial = 0; trial < 30; trial++) {
                Mat A(n, std::vector<double>(n, 0.0));
                for (int r = 0; r < rank; r++) {
                    std::vector<double> x(n), y(n);
                    for (int i = 0; i < n; i++) {
                        x[i] = rng.uniform(-2.0, 2.0);
                        y[i] = rng.uniform(-2.0, 2.0);
                    }
                    for (int i = 0; i < n; i++) {
                        for (int j = 0; j < n; j++) {
                            A[i][j] += x[i] * y[j];
                        }
                    }
                }
                if (trial % 3 == 0) {
                    const int zero = rng.integer(0, n - 1);
                    for (int i = 0; i < n; i++) {
                        A[i][zero] = 0.0;
                    }
                }
                SCOPED_TRACE(testing::Message()
                             << n << " by " << n << ", rank " << rank << ", trial " << trial);
                const Svd d = decompose(A);
                expect_valid(A, d);
                std::vector<double> sorted = d.w;
                std::sort(sorted.begin(), sorted.end());
                const double noise = 8.0 * n * kEps * sorted.back();
                const int zeros = n - rank;
                EXPECT_LE(sorted[zeros - 1], noise);
                EXPECT_GT(sorted[zeros], noise);
            }
        }
    }
}

TEST(Svdcmp, NegligibleDiagonalIsCancelledUpToTheFirstNegligibleRotation) {
    // A zero first column makes the first diagonal entry of the bidiagonal form 0, so the
    // superdiagonal next to it must be chased out. A step that skipped a negligible rotation
    // and went on rotating with stale values left this A reconstructed with an error above 1.
    const Mat A = {{0.0, 0.0, -3.0}, {0.0, 1.0, -1.0}, {0.0, 1.0, 0.0}};
    const Svd d = decompose(A);
    expect_valid(A, d);
    EXPECT_EQ(*std::min_element(d.w.begin(), d.w.end()), 0.0);
}

TEST(Svdcmp, IdentityPlusARoundingLevelConstantConvergesAndReconstructs) {
    // sigma0 I + eps J (J all ones): the block of a covariance whose constant component the
    // variance search has driven to rounding level. Its values are sigma0, n - 1 times, and
    // sigma0 + n eps. Rotations formed as products with a reciprocal, c = f * (1 / r), are
    // off by an extra rounding, and on these blocks the sweeps went on rotating the cluster
    // of equal values until the iteration limit: on 18 of the 39,633 blocks of this grid.
    // The quotients c = f / r, s = h / r converge on every one. sigma0 is a power of two
    // here; with other values either form can still stick one superdiagonal entry at half an
    // ulp of the norm (a few blocks in 10^4 of a random sample), which the last sweep at the
    // iteration limit settles, so those are checked for the decomposition alone.
    const double powersOfTwo[] = {1.0, 0.125, 32.0};
    const double others[] = {2.385, 0.7071};
    const int steps = 1200;  // values of eps per size, evenly spaced in log10 from -18 to -12
    // svdcmp's result tells which block reached the limit.
    for (int n = 2; n <= 12; n++) {
        for (int k = 0; k <= steps; k++) {
            const double eps = std::pow(10.0, -18.0 + 6.0 * k / steps);
            for (const double sigma0 : powersOfTwo) {
                Mat A(n, std::vector<double>(n, eps));
                for (int i = 0; i < n; i++) {
                    A[i][i] = sigma0 + eps;
                }
                SCOPED_TRACE(testing::Message()
                             << "n = " << n << ", eps = " << eps << ", sigma0 = " << sigma0);
                const Svd d = decompose(A);
                EXPECT_TRUE(d.converged) << "the iteration limit was reached";
                expect_valid(A, d);
            }
            if (k % 4 == 0) {
                for (const double sigma0 : others) {
                    Mat A(n, std::vector<double>(n, eps));
                    for (int i = 0; i < n; i++) {
                        A[i][i] = sigma0 + eps;
                    }
                    SCOPED_TRACE(testing::Message()
                                 << "n = " << n << ", eps = " << eps << ", sigma0 = " << sigma0);
                    expect_valid(A, decompose(A));
                }
            }
        }
    }
}

TEST(Svdcmp, MoreRowsThanColumnsIsRequired) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            double** a = myMatrix(2, 3);
            double** v = myMatrix(3, 3);
            double* w = myVector(3);
            set_A_to_a(a, 1.0, 2, 3);
            svdcmp(a, w, v, 2, 3);
        },
        "entire111101:[0-9]+: failed assertion `m >= n'");
}

TEST(Svdcmp, NotANumberEndsWithTheWarningAndNeverReadsIndexZero) {
    // w is placed so that w[0] lies outside its allocation: a read of it is reported by
    // AddressSanitizer. The search for a split must stop at l = 1 although a NaN norm makes
    // every negligibility test fail, and each value then runs into the iteration limit.
    const int n = 3;
    double** a = myMatrix(n, n);
    double** v = myMatrix(n, n);
    double* storage = new double[n];
    double* w = storage - 1;
    const double values[3][3] = {{2.385, 0.5, -1.0}, {0.5, 1.75, 0.25}, {-1.0, 0.25, 3.0}};
    for (int i = 1; i <= n; i++) {
        for (int j = 1; j <= n; j++) {
            a[i][j] = values[i - 1][j - 1];
        }
    }
    a[2][3] = std::numeric_limits<double>::quiet_NaN();
    testing::internal::CaptureStdout();
    const bool converged = svdcmp(a, w, v, n, n);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(converged);
    EXPECT_NE(out.find("Warning: reached 30 iterations in svdcmp\n"), std::string::npos);
    bool anyNan = false;
    for (int j = 1; j <= n; j++) {
        anyNan = anyNan || std::isnan(w[j]);
    }
    EXPECT_TRUE(anyNan);
    delete[] storage;
    deleteMatrix(a, n);
    deleteMatrix(v, n);
}

TEST(Svdcmp, StalledValueAtTheIterationLimitIsStillNonNegative) {
    // A covariance block sigma0 I + const3 t t^T of three occasions, whose two smallest values
    // are nearly equal: the last superdiagonal entry sticks where the exact negligibility test
    // never succeeds, and the value it leaves after 30 sweeps is negative. It must come back
    // positive with its column of V negated, so that U V^T stays the identity.
    const Mat A = {{0.70967230291273797, 0.0022000037860794501, 0.0031577334391578536},
                   {0.0022000037860794501, 0.71178070395549176, 0.0050146737624364819},
                   {0.0031577334391578536, 0.0050146737624364819, 0.71548467969825302}};
    testing::internal::CaptureStdout();
    const Svd d = decompose(A);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(d.converged);
    EXPECT_NE(out.find("Warning: reached 30 iterations in svdcmp\n"), std::string::npos);
    expect_valid(A, d);
    const Mat uvt = product(d.u, transpose(d.v));
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 3; j++) {
            EXPECT_NEAR(uvt[i][j], i == j ? 1.0 : 0.0, 1e-7);
        }
    }
}

namespace {

// A block of order N of one of the kinds below, filled from rng.
template <int N>
SquareBlock<N> block_of_kind(int kind, Random& rng) {
    SquareBlock<N> b;
    std::vector<double> t(N + 1);
    for (int i = 1; i <= N; i++) {
        t[i] = i + rng.uniform(0.0, 0.5);
    }
    const double s0 = kind == 1 ? std::ldexp(1.0, -rng.integer(40, 60)) : rng.uniform(0.05, 3.0);
    const double c1 = kind == 2 ? std::ldexp(1.0, -rng.integer(50, 52)) : rng.uniform(0.0, 2.0);
    const double c3 = kind == 2 ? 0.0 : rng.uniform(0.0, 0.5);
    for (int i = 1; i <= N; i++) {
        for (int j = 1; j <= N; j++) {
            b.at[i][j] = (i == j ? s0 : 0.0) + c1 + c3 * t[i] * t[j];
            if (kind == 3) {  // general, not symmetric
                b.at[i][j] = rng.uniform(-1.0, 1.0);
            }
            if (kind == 4 && j >= i) {  // symmetric, often indefinite
                b.at[i][j] = b.at[j][i] = rng.uniform(-1.0, 1.0);
            }
        }
    }
    if (kind == 5) {  // rank deficient: zero rows and columns, and a repeated one
        const int zero = rng.integer(1, N);
        for (int i = 1; i <= N; i++) {
            b.at[zero][i] = b.at[i][zero] = 0.0;
            b.at[N][i] = b.at[1][i];
        }
    }
    if (kind == 6) {  // mostly zero: the diagonal's negligible entries are cancelled
        for (int i = 1; i <= N; i++) {
            for (int j = 1; j <= N; j++) {
                b.at[i][j] = rng.integer(0, 3) == 0 ? rng.uniform(-1.0, 1.0) : 0.0;
            }
        }
    }
    return b;
}

bool same_block(const double* a, const double* b, std::size_t count) {
    return std::memcmp(a, b, sizeof(double) * count) == 0;
}

// Pairs of blocks of order N: svdcmp_square_pair against svdcmp_square on each; counts the
// blocks that reached the iteration limit.
template <int N>
int check_pairs_of_order(Random& rng, const std::vector<double>& limitStarts) {
    int limits = 0;
    for (int rep = 0; rep < 120; rep++) {
        const int kind0 = rep % 7;
        const int kind1 = (rep / 7) % 7;
        SquareBlock<N> a0 = block_of_kind<N>(kind0, rng);
        SquareBlock<N> a1 = block_of_kind<N>(kind1, rng);
        if (rep < static_cast<int>(limitStarts.size())) {
            // sigma0 I + 2^-50 J, which takes svdcmp to its iteration limit.
            for (int i = 1; i <= N; i++) {
                for (int j = 1; j <= N; j++) {
                    a0.at[i][j] = (i == j ? limitStarts[rep] : 0.0) + std::ldexp(1.0, -50);
                }
            }
        }
        SCOPED_TRACE(testing::Message()
                     << "order " << N << ", kinds " << kind0 << " and " << kind1 << ", " << rep);
        SquareBlock<N> b0 = a0;
        SquareBlock<N> b1 = a1;
        SquareBlock<N> v0;
        SquareBlock<N> v1;
        SquareBlock<N> u0;
        SquareBlock<N> u1;
        double w0[N + 1] = {};
        double w1[N + 1] = {};
        double x0[N + 1] = {};
        double x1[N + 1] = {};
        std::memset(&v0, 0, sizeof v0);
        std::memset(&v1, 0, sizeof v1);
        std::memset(&u0, 0, sizeof u0);
        std::memset(&u1, 0, sizeof u1);
        int limits0 = -1;
        int limits1 = -1;
        svdcmp_square_pair(a0, w0, v0, limits0, a1, w1, v1, limits1);
        testing::internal::CaptureStdout();
        const bool converged0 = svdcmp_square(b0, x0, u0);
        const std::string said0 = testing::internal::GetCapturedStdout();
        testing::internal::CaptureStdout();
        svdcmp_square(b1, x1, u1);
        const std::string said1 = testing::internal::GetCapturedStdout();
        const std::string line = "Warning: reached 30 iterations in svdcmp\n";
        std::string expected0;
        std::string expected1;
        for (int k = 0; k < limits0; k++) {
            expected0 += line;
        }
        for (int k = 0; k < limits1; k++) {
            expected1 += line;
        }
        EXPECT_EQ(said0, expected0);
        EXPECT_EQ(said1, expected1);
        EXPECT_EQ(converged0, limits0 == 0);
        EXPECT_TRUE(same_block(&a0.at[0][0], &b0.at[0][0], (N + 1) * (N + 1)));
        EXPECT_TRUE(same_block(&a1.at[0][0], &b1.at[0][0], (N + 1) * (N + 1)));
        EXPECT_TRUE(same_block(&v0.at[1][0], &u0.at[1][0], N * (N + 1)));
        EXPECT_TRUE(same_block(&v1.at[1][0], &u1.at[1][0], N * (N + 1)));
        EXPECT_TRUE(same_block(w0 + 1, x0 + 1, N));
        EXPECT_TRUE(same_block(w1 + 1, x1 + 1, N));
        limits += (limits0 > 0 ? 1 : 0) + (limits1 > 0 ? 1 : 0);
    }
    return limits;
}

template <int... Order>
int check_pairs(Random& rng, std::integer_sequence<int, Order...>) {
    // Starts of sigma0 I + 2^-50 J that reach the limit at orders 3, 5 and 8 (found by search).
    const std::vector<double> limitStarts = {
        0.42625546257033875, 0.056802923315854063, 1.3480005233305292};
    int limits = 0;
    for (int l : {check_pairs_of_order<Order + 2>(rng, limitStarts)...}) {
        limits += l;
    }
    return limits;
}

}  // namespace

// Two blocks decomposed with their sweeps interleaved are each decomposed as alone, to the bit:
// U, w, V and the warnings of the iteration limit, on orders 2..12 and pairs of blocks of
// every kind (covariance blocks well conditioned and near singular, blocks at the iteration
// limit, general and indefinite ones, rank-deficient and mostly zero ones, whose negligible
// diagonal entries are cancelled), so that the two blocks of a pair take different paths.
TEST(SvdcmpSquarePair, EachBlockGetsTheBitsOfSvdcmpSquare) {
    Random rng(29);
    const int limits = check_pairs(rng, std::make_integer_sequence<int, 11>());
    EXPECT_GT(limits, 0);
}
