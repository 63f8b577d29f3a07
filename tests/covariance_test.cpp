// tests/covariance_test.cpp: the within-subject covariance blocks, their inverse and inverse
// square root, and the SVD-based inverse and square root with their failure messages.
#include "covariance/covariance.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "covariance/low_rank.h"
#include "data/input.h"
#include "numeric/arrays.h"
#include "numeric/products.h"
#include "numeric/run_settings.h"
#include "numeric/svd.h"
#include "test_support.h"

namespace {

constexpr double kEps = std::numeric_limits<double>::epsilon();

using Mat = std::vector<std::vector<double>>;  // dense, zero-based

double** to_matrix(const Mat& A) {
    const int n = static_cast<int>(A.size());
    double** M = myMatrix(n, n);
    for (int i = 1; i <= n; i++) {
        for (int j = 1; j <= n; j++) {
            M[i][j] = A[i - 1][j - 1];
        }
    }
    return M;
}

Mat from_matrix(const double* const* M, int n) {
    Mat A(n, std::vector<double>(n));
    for (int i = 1; i <= n; i++) {
        for (int j = 1; j <= n; j++) {
            A[i - 1][j - 1] = M[i][j];
        }
    }
    return A;
}

Mat product(const Mat& A, const Mat& B) {
    const size_t n = A.size();
    Mat C(n, std::vector<double>(n, 0.0));
    for (size_t i = 0; i < n; i++) {
        for (size_t j = 0; j < n; j++) {
            for (size_t k = 0; k < n; k++) {
                C[i][j] += A[i][k] * B[k][j];
            }
        }
    }
    return C;
}

double max_abs(const Mat& A) {
    double m = 0.0;
    for (const auto& row : A) {
        for (double x : row) {
            m = std::max(m, std::fabs(x));
        }
    }
    return m;
}

double distance_from_identity(const Mat& A) {
    double worst = 0.0;
    for (size_t i = 0; i < A.size(); i++) {
        for (size_t j = 0; j < A.size(); j++) {
            worst = std::max(worst, std::fabs(A[i][j] - (i == j ? 1.0 : 0.0)));
        }
    }
    return worst;
}

double frobenius(const Mat& A) {
    double s = 0.0;
    for (const auto& row : A) {
        for (double x : row) {
            s += x * x;
        }
    }
    return std::sqrt(s);
}

// B B^T + shift I, with shift the lower bound of its eigenvalues.
Mat random_spd(Random& rng, int n, double shift) {
    Mat B(n, std::vector<double>(n));
    for (auto& row : B) {
        for (double& x : row) {
            x = rng.uniform(-1.5, 1.5);
        }
    }
    Mat A(n, std::vector<double>(n, 0.0));
    for (int i = 0; i < n; i++) {
        for (int j = 0; j < n; j++) {
            for (int k = 0; k < n; k++) {
                A[i][j] += B[i][k] * B[j][k];
            }
        }
        A[i][i] += shift;
    }
    return A;
}

bool same_bits(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The covariance entry written with the flags as numeric factors, the plain formula: used
// where every term is finite, where leaving out an excluded term must change nothing.
double formula(const double* s, const int* inc, double tj, double tk, bool diagonal) {
    if (diagonal) {
        return s[0] + inc[0] * s[1] + inc[1] * s[2] * tj + inc[2] * s[3] * tj * tj;
    }
    return inc[0] * s[1] + inc[1] * s[2] * std::sqrt(tj * tk) + inc[2] * s[3] * tj * tk;
}

// Three subjects with 2, 3 and 1 observations (unequal sizes expose a loop bounded by the
// wrong count), times per observation number, and the driver's block arrays.
class Blocks : public testing::Test {
   protected:
    Blocks() : layout_({2, 3, 1}, 2) {
        data_ = myMatrix(test_layout().n_covs + 1, layout_.nObs);
        set_times({0.5, 1.75, 0.25, 2.385, 4.0, 3.125});
        sqrtInvV_ = myMatrix3(test_layout().n_sub, test_layout().ntime);
        invV_ = myMatrix3(test_layout().n_sub, test_layout().ntime);
    }
    ~Blocks() override {
        deleteMatrix3(invV_, test_layout().n_sub, test_layout().ntime);
        deleteMatrix3(sqrtInvV_, test_layout().n_sub, test_layout().ntime);
        deleteMatrix(data_, test_layout().n_covs + 1);
    }
    void set_times(const std::vector<double>& t) {
        for (int k = 1; k <= layout_.nObs; k++) {
            data_[test_layout().n_covs][k] = t[k - 1];
        }
    }
    void include(int c1, int c2, int c3) {
        test_covariance().var_inclusion[0] = c1;
        test_covariance().var_inclusion[1] = c2;
        test_covariance().var_inclusion[2] = c3;
    }
    double time(int i, int j) const {
        return data_[test_layout().n_covs][test_layout().maps[i][j]];
    }
    Layout layout_;
    double** data_;
    double*** sqrtInvV_;
    double*** invV_;
    InclusionGuard inclusion_;
};

// Runs f with std::cout writing to the error stream and std::cerr silenced, so that a death
// test's pattern sees exactly what went to standard output.
template <typename F>
void with_stdout_on_stderr(F f) {
    std::streambuf* err = std::cerr.rdbuf();
    std::cout.rdbuf(err);
    std::cerr.rdbuf(nullptr);
    f();
}

}  // namespace

TEST_F(Blocks, CovarianceMatchesTheFormulaWithFlagsAsFactors) {
    // Every combination of flags with finite terms: leaving an excluded term out gives
    // exactly the value of the flag-as-factor formula, to the last bit.
    const double sigmas[4] = {0.8125, 0.45, 0.3, 0.0625};
    for (int flags = 0; flags < 8; flags++) {
        const int inc[3] = {flags & 1, (flags >> 1) & 1, (flags >> 2) & 1};
        include(inc[0], inc[1], inc[2]);
        covmat(test_layout(), test_covariance(), data_[test_layout().n_covs], sqrtInvV_, sigmas);
        for (int i = 1; i <= test_layout().n_sub; i++) {
            for (int j = 1; j <= test_layout().ntime[i]; j++) {
                for (int k = 1; k <= test_layout().ntime[i]; k++) {
                    SCOPED_TRACE(testing::Message() << "flags " << flags << ", subject " << i
                                                    << " (" << j << ", " << k << ")");
                    const double want = formula(sigmas, inc, time(i, j), time(i, k), j == k);
                    EXPECT_TRUE(same_bits(sqrtInvV_[i][j][k], want))
                        << sqrtInvV_[i][j][k] << " vs " << want;
                }
            }
        }
    }
}

TEST_F(Blocks, CovarianceExamples) {
    // Compound symmetry: only const1, whatever the times.
    const double cs[4] = {0.8125, 0.45, 7.0, 9.0};
    include(1, 0, 0);
    covmat(test_layout(), test_covariance(), data_[test_layout().n_covs], sqrtInvV_, cs);
    for (int i = 1; i <= test_layout().n_sub; i++) {
        for (int j = 1; j <= test_layout().ntime[i]; j++) {
            for (int k = 1; k <= test_layout().ntime[i]; k++) {
                EXPECT_EQ(sqrtInvV_[i][j][k], j == k ? 0.8125 + 0.45 : 0.45);
            }
        }
    }
    // Only const2 at times 1 and 4: diagonal 1 + t, off-diagonal sqrt(4) = 2.
    set_times({1.0, 4.0, 1.0, 1.0, 1.0, 1.0});
    const double lin[4] = {1.0, 0.0, 1.0, 0.0};
    include(0, 1, 0);
    covmat(test_layout(), test_covariance(), data_[test_layout().n_covs], sqrtInvV_, lin);
    EXPECT_EQ(sqrtInvV_[1][1][1], 2.0);
    EXPECT_EQ(sqrtInvV_[1][1][2], 2.0);
    EXPECT_EQ(sqrtInvV_[1][2][1], 2.0);
    EXPECT_EQ(sqrtInvV_[1][2][2], 5.0);
}

TEST_F(Blocks, ExcludedTimeComponentsIgnoreTimesOfBothSigns) {
    // sqrt(s t) is NaN for s t < 0, and a zero flag times NaN is still NaN: the const2 term
    // must not be evaluated when const2 is excluded.
    set_times({-1.5, 2.25, -0.75, 0.5, 3.0, -2.0});
    const double sigmas[4] = {0.8125, 0.45, 0.3, 0.0625};
    include(1, 0, 1);
    covmat(test_layout(), test_covariance(), data_[test_layout().n_covs], sqrtInvV_, sigmas);
    for (int i = 1; i <= test_layout().n_sub; i++) {
        for (int j = 1; j <= test_layout().ntime[i]; j++) {
            for (int k = 1; k <= test_layout().ntime[i]; k++) {
                const double tj = time(i, j);
                const double tk = time(i, k);
                const double want =
                    j == k ? 0.8125 + 0.45 + 0.0625 * tj * tj : 0.45 + 0.0625 * tj * tk;
                EXPECT_EQ(sqrtInvV_[i][j][k], want) << i << " " << j << " " << k;
            }
        }
    }
    get_sqrt_mat(test_layout(), test_covariance(), data_, sqrtInvV_, invV_, sigmas);
    for (int i = 1; i <= test_layout().n_sub; i++) {
        for (int j = 1; j <= test_layout().ntime[i]; j++) {
            for (int k = 1; k <= test_layout().ntime[i]; k++) {
                EXPECT_TRUE(std::isfinite(sqrtInvV_[i][j][k]));
                EXPECT_TRUE(std::isfinite(invV_[i][j][k]));
            }
        }
    }
}

TEST_F(Blocks, UnitSigmaGivesExactIdentities) {
    // The first fitting iteration: V_i = I, and so exactly are its inverse and root.
    const double sigmas[4] = {1.0, 0.0, 0.0, 0.0};
    include(1, 1, 1);
    get_sqrt_mat(test_layout(), test_covariance(), data_, sqrtInvV_, invV_, sigmas);
    for (int i = 1; i <= test_layout().n_sub; i++) {
        for (int j = 1; j <= test_layout().ntime[i]; j++) {
            for (int k = 1; k <= test_layout().ntime[i]; k++) {
                EXPECT_EQ(invV_[i][j][k], j == k ? 1.0 : 0.0);
                EXPECT_EQ(sqrtInvV_[i][j][k], j == k ? 1.0 : 0.0);
            }
        }
    }
}

TEST_F(Blocks, WhiteningInvertsAndRootsEveryBlock) {
    const struct {
        int c1, c2, c3;
        double sigmas[4];
    } cases[] = {
        {0, 0, 0, {2.385, 0.7, 1.3, 0.4}},  // V = sigma0 I whatever sigma1..3 hold
        {1, 0, 0, {0.8125, 0.45, 0.0, 0.0}},
        {0, 1, 0, {0.5, 0.0, 0.3, 0.0}},
        {1, 1, 1, {0.8125, 0.45, 0.3, 0.0625}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.c1 << c.c2 << c.c3);
        include(c.c1, c.c2, c.c3);
        get_sqrt_mat(test_layout(), test_covariance(), data_, sqrtInvV_, invV_, c.sigmas);
        double*** V = myMatrix3(test_layout().n_sub, test_layout().ntime);
        covmat(test_layout(), test_covariance(), data_[test_layout().n_covs], V, c.sigmas);
        for (int i = 1; i <= test_layout().n_sub; i++) {
            const int n = test_layout().ntime[i];
            const Mat v = from_matrix(V[i], n);
            const Mat inv = from_matrix(invV_[i], n);
            const Mat root = from_matrix(sqrtInvV_[i], n);
            // Well-conditioned blocks: a few hundred eps covers both decompositions.
            EXPECT_LE(distance_from_identity(product(inv, v)), 1e-13);
            const Mat rr = product(root, root);
            for (int j = 0; j < n; j++) {
                for (int k = 0; k < n; k++) {
                    EXPECT_NEAR(rr[j][k], inv[j][k], 1e-13 * max_abs(inv));
                    EXPECT_NEAR(root[j][k], root[k][j], 1e-13 * max_abs(root));
                }
            }
            if (c.c1 == 0 && c.c2 == 0 && c.c3 == 0) {
                for (int j = 0; j < n; j++) {
                    EXPECT_NEAR(inv[j][j], 1.0 / 2.385, 4 * kEps);
                    EXPECT_NEAR(root[j][j], 1.0 / std::sqrt(2.385), 4 * kEps);
                }
            }
        }
        // Subject 3 has one observation: computed directly, bit for bit.
        const double v = V[3][1][1];
        EXPECT_EQ(invV_[3][1][1], 1.0 / v);
        EXPECT_EQ(sqrtInvV_[3][1][1], std::sqrt(1.0 / v));
        deleteMatrix3(V, test_layout().n_sub, test_layout().ntime);
    }
}

TEST(InvMat, InvertsRandomPositiveDefiniteBlocks) {
    Random rng(41);
    for (int n = 1; n <= 10; n++) {
        for (int trial = 0; trial < 4; trial++) {
            SCOPED_TRACE(testing::Message() << "n = " << n << ", trial " << trial);
            const double shift = 0.25 * n;
            const Mat A = random_spd(rng, n, shift);
            double** a = to_matrix(A);
            double** b = myMatrix(n, n);
            invMat(a, b, n, 1);
            EXPECT_EQ(from_matrix(a, n), A);  // the input is untouched
            // The error of an inverse grows with the condition number, at most
            // ||A||_F / shift here; 8 n eps per unit of it is ample for a backward-stable
            // decomposition.
            const double kappa = frobenius(A) / shift;
            EXPECT_LE(distance_from_identity(product(from_matrix(b, n), A)), 8 * n * kEps * kappa);
            deleteMatrix(a, n);
            deleteMatrix(b, n);
        }
    }
}

TEST(SqrtMat, SquaresBackToRandomPositiveDefiniteBlocks) {
    Random rng(43);
    for (int n = 1; n <= 10; n++) {
        for (int trial = 0; trial < 4; trial++) {
            SCOPED_TRACE(testing::Message() << "n = " << n << ", trial " << trial);
            const Mat A = random_spd(rng, n, 0.25 * n);
            double** a = to_matrix(A);
            double** b = myMatrix(n, n);
            sqrtMat(a, b, n);
            EXPECT_EQ(from_matrix(a, n), A);
            const Mat root = from_matrix(b, n);
            const Mat square = product(root, root);
            const double tol = 8 * n * kEps * max_abs(A);
            for (int i = 0; i < n; i++) {
                for (int j = 0; j < n; j++) {
                    EXPECT_NEAR(square[i][j], A[i][j], tol);
                    EXPECT_NEAR(root[i][j], root[j][i], tol);
                }
            }
            deleteMatrix(a, n);
            deleteMatrix(b, n);
        }
    }
}

TEST(SqrtMat, DiagonalGivesRootsOfItsEntries) {
    const Mat A = {{2.385, 0.0, 0.0}, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.5625}};  // semidefinite
    double** a = to_matrix(A);
    double** b = myMatrix(3, 3);
    sqrtMat(a, b, 3);
    for (int i = 1; i <= 3; i++) {
        for (int j = 1; j <= 3; j++) {
            EXPECT_NEAR(b[i][j], i == j ? std::sqrt(A[i - 1][i - 1]) : 0.0, 4 * kEps);
        }
    }
    deleteMatrix(a, 3);
    deleteMatrix(b, 3);
}

// The one decomposition that the inverse, the likelihood and the residual decomposition use:
// its checks, with the fault handed back unprinted (kReturn), and its results on a block that
// passes them against a direct computation.
TEST(DecomposeAndInvert, ReturnsTheFirstFaultOrTheInverseAndTheLogarithms) {
    const double nan = std::nan("");
    const struct {
        const char* name;
        Mat A;
        BlockFault::Kind kind;
        const char* detail;  // regular expression
    } cases[] = {
        {"positive definite",
         {{4.0, 1.0, 0.5}, {1.0, 3.0, 0.25}, {0.5, 0.25, 2.0}},
         BlockFault::kNone,
         ""},
        {"positive scalar", {{2.385}}, BlockFault::kNone, ""},
        {"zero", {{0.0, 0.0}, {0.0, 0.0}}, BlockFault::kSingular, "singular value: -?0"},
        {"rank one",
         {{2.385, 2.385}, {2.385, 2.385}},
         BlockFault::kSingular,
         "singular value: -?0"},
        {"not a number", {{1.0, nan}, {nan, 1.0}}, BlockFault::kSingular, "singular value: -?nan"},
        {"zero scalar", {{0.0}}, BlockFault::kSingular, "singular value: -?0"},
        // Eigenvalues 3 and -1: U V^T = [[0, 1], [1, 0]], entry (1, 1) off by 1.
        {"negative eigenvalue", {{1.0, 2.0}, {2.0, 1.0}}, BlockFault::kOffIdentity, "delta: 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int n = static_cast<int>(c.A.size());
        double** a = to_matrix(c.A);
        double** v = myMatrix(n, n);
        std::vector<double> logs(n + 1, 0.0);
        BlockWork work(n);
        testing::internal::CaptureStdout();
        const BlockFault fault =
            decompose_and_invert(a, v, a, n, work, "test", OnBlockFault::kReturn, logs.data());
        // Nothing of the report (svdcmp may still note its own iterations).
        EXPECT_EQ(testing::internal::GetCapturedStdout().find("Inverse"), std::string::npos);
        EXPECT_EQ(fault.kind, c.kind);
        if (c.kind != BlockFault::kNone) {
            EXPECT_TRUE(testing::internal::RE::FullMatch(fault.detail(), c.detail))
                << fault.detail();
        } else {
            // In place: a holds the inverse now.
            EXPECT_LE(distance_from_identity(product(from_matrix(a, n), c.A)), 8 * kEps);
            double logDet = 0.0;
            for (int i = 1; i <= n; i++) {
                logDet += logs[i];
            }
            // det by cofactors.
            const Mat& m = c.A;
            const double det = n == 1 ? m[0][0]
                                      : m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                                            m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                                            m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
            EXPECT_NEAR(logDet, std::log(det), 8 * kEps);
        }
        deleteMatrix(a, n);
        deleteMatrix(v, n);
    }
}

// A positive scalar skips svdcmp: the same bits as svdcmp's own decomposition.
TEST(DecomposeAndInvert, PositiveScalarGivesTheBitsOfTheDecomposition) {
    for (const double x : {2.385, 1e-300, 7.0e250, 0.1, 3.0}) {
        double** a = to_matrix({{x}});
        double** v = myMatrix(1, 1);
        BlockWork work(1);
        double logs[2] = {0.0, 0.0};
        decompose_and_invert(a, v, a, 1, work, "test", OnBlockFault::kStop, logs);
        double** u = to_matrix({{x}});
        double** v2 = myMatrix(1, 1);
        double w[2];
        svdcmp(u, w, v2, 1, 1);
        EXPECT_EQ(logs[1], std::log(w[1])) << x;
        EXPECT_EQ(a[1][1], u[1][1] * (1.0 / w[1]) * v2[1][1]) << x;
        deleteMatrix(a, 1);
        deleteMatrix(v, 1);
        deleteMatrix(u, 1);
        deleteMatrix(v2, 1);
    }
}

TEST(InvMat, NegativeEigenvalueIsReportedAtEveryOffendingEntry) {
    // [[1, 2], [2, 1]] has eigenvalues 3 and -1: U V^T = [[0, 1], [1, 0]], so all four
    // entries are off the identity by 1. Without stopping, the result is still the inverse.
    const Mat A = {{1.0, 2.0}, {2.0, 1.0}};
    double** a = to_matrix(A);
    double** b = myMatrix(2, 2);
    testing::internal::CaptureStdout();
    invMat(a, b, 2, 0);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string report = "Inverse nearly singular matrix: invMat\ndelta: 1\n";
    EXPECT_EQ(out, report + report + report + report);
    EXPECT_LE(distance_from_identity(product(from_matrix(b, 2), A)), 1e-14);
    deleteMatrix(a, 2);
    deleteMatrix(b, 2);
}

TEST(InvMatDeathTest, StopsAtTheFirstOffendingEntry) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(with_stdout_on_stderr([] {
                    double** a = to_matrix({{1.0, 2.0}, {2.0, 1.0}});
                    double** b = myMatrix(2, 2);
                    invMat(a, b, 2, 1);
                }),
                testing::ExitedWithCode(255),
                "^Inverse nearly singular matrix: invMat\ndelta: 1\n$");
}

TEST(InvMatDeathTest, OneByOneZeroIsSingular) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(with_stdout_on_stderr([] {
                    double** a = to_matrix({{0.0}});
                    double** b = myMatrix(1, 1);
                    invMat(a, b, 1, 1);
                }),
                testing::ExitedWithCode(255),
                "^Singular Covariance Matric: invMat\n$");
}

TEST(InvMatDeathTest, ZeroOrNotANumberSingularValueIsANumericalFailure) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* name;
        Mat A;
    } cases[] = {
        {"zero", {{0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}}},
        {"rank one", {{2.385, 2.385}, {2.385, 2.385}}},
        {"not a number", {{1.0, std::nan("")}, {std::nan(""), 1.0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int n = static_cast<int>(c.A.size());
        double** a = to_matrix(c.A);
        double** b = myMatrix(n, n);
        EXPECT_EXIT(with_stdout_on_stderr([&] { invMat(a, b, n, 1); }),
                    testing::ExitedWithCode(255),
                    "Inverse nearly singular matrix: invMat\nsingular value: (-?0|-?nan)\n");
        deleteMatrix(a, n);
        deleteMatrix(b, n);
    }
}

TEST(SqrtMatDeathTest, NotANumberFailsTheCheck) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    double** a = to_matrix({{1.0, std::nan("")}, {std::nan(""), 1.0}});
    double** b = myMatrix(2, 2);
    EXPECT_DEATH(sqrtMat(a, b, 2), "entire111101:[0-9]+: failed assertion `w\\[i\\] >= 0\\.'");
    deleteMatrix(a, 2);
    deleteMatrix(b, 2);
}

using BlocksDeathTest = Blocks;

TEST_F(BlocksDeathTest, LinearTimeComponentWithTimesOfOppositeSignStops) {
    // With const2 included the model assumes non-negative times: sqrt of a negative product
    // is NaN, and the first singular-value test stops the program. (The driver refuses such
    // times before any fitting when const2 is chosen.)
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    set_times({-1.5, 2.25, 0.25, 0.5, 3.0, 1.0});
    const double sigmas[4] = {0.8125, 0.0, 0.3, 0.0};
    include(0, 1, 0);
    EXPECT_EXIT(with_stdout_on_stderr([&] {
                    get_sqrt_mat(test_layout(), test_covariance(), data_, sqrtInvV_, invV_, sigmas);
                }),
                testing::ExitedWithCode(255),
                "Inverse nearly singular matrix: invMat\nsingular value: -?nan\n");
}

// A mixed study (tests/test_support.h) with its times in a data matrix, and the settings
// the tests change put back afterwards.
class SharedBlocks : public testing::Test {
   protected:
    SharedBlocks() : study_(mixed_study(400, 17)), layout_(study_.sizes, 2) {
        data_ = myMatrix(test_layout().n_covs + 1, layout_.nObs);
        for (int k = 1; k <= layout_.nObs; k++) {
            data_[test_layout().n_covs][k] = study_.times[k - 1];
        }
    }
    ~SharedBlocks() override {
        release_block_classes();
        runSettings.threads = savedThreads_;
        deleteMatrix(data_, test_layout().n_covs + 1);
    }
    // Whether every entry of every block of a and b has the same bits.
    static bool same_blocks(double*** a, double*** b) {
        for (int i = 1; i <= test_layout().n_sub; i++) {
            for (int j = 1; j <= test_layout().ntime[i]; j++) {
                for (int k = 1; k <= test_layout().ntime[i]; k++) {
                    if (!same_bits(a[i][j][k], b[i][j][k])) {
                        return false;
                    }
                }
            }
        }
        return true;
    }
    MixedStudy study_;
    Layout layout_;
    double** data_;
    InclusionGuard inclusion_;
    int savedThreads_ = runSettings.threads;
};

TEST_F(SharedBlocks, ClassesAreTheFirstSubjectWithTheSameSizeAndTimesToTheBit) {
    // Times that == calls equal but whose bits differ (0 and -0), and equal NaNs, beside the
    // study's schedules: the classes follow the bits.
    const double nan = std::nan("");
    data_[test_layout().n_covs][test_layout().maps[1][1]] = 0.0;
    for (int i = 2; i <= test_layout().n_sub; i++) {
        if (test_layout().ntime[i] == test_layout().ntime[1]) {
            for (int j = 1; j <= test_layout().ntime[i]; j++) {
                data_[test_layout().n_covs][test_layout().maps[i][j]] =
                    data_[test_layout().n_covs][test_layout().maps[1][j]];
            }
            data_[test_layout().n_covs][test_layout().maps[i][1]] =
                i % 3 == 0 ? -0.0 : (i % 3 == 1 ? nan : 0.0);
        }
    }
    const int choices[][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 1}, {1, 1, 1}};
    for (const auto& inc : choices) {
        SCOPED_TRACE(::testing::Message() << inc[0] << inc[1] << inc[2]);
        test_covariance().var_inclusion[0] = inc[0];
        test_covariance().var_inclusion[1] = inc[1];
        test_covariance().var_inclusion[2] = inc[2];
        find_block_classes(test_layout(), data_[test_layout().n_covs], test_covariance());
        const bool byTime = inc[1] != 0 || inc[2] != 0;
        int classes = 0;
        for (int i = 1; i <= test_layout().n_sub; i++) {
            int first = i;
            for (int c = 1; c < i && first == i; c++) {
                bool same = test_layout().ntime[c] == test_layout().ntime[i];
                for (int j = 1; same && byTime && j <= test_layout().ntime[i]; j++) {
                    same = same_bits(data_[test_layout().n_covs][test_layout().maps[c][j]],
                                     data_[test_layout().n_covs][test_layout().maps[i][j]]);
                }
                if (same) {
                    first = c;
                }
            }
            EXPECT_EQ(test_covariance().blockClass[i], first) << "subject " << i;
            classes += first == i ? 1 : 0;
        }
        // Without a time component only the sizes (1 to 7) tell blocks apart.
        if (!byTime) {
            EXPECT_EQ(classes, 7);
        } else {
            EXPECT_LT(classes, test_layout().n_sub / 2);
        }
    }
}

TEST_F(SharedBlocks, WhiteningIsTheSameBitsSharedOrNotOnEveryNumberOfThreads) {
    const struct {
        int inc[3];
        double sigmas[4];
    } cases[] = {
        {{1, 0, 0}, {0.8125, 0.45, 0.0, 0.0}},
        {{1, 0, 1}, {0.8125, 0.45, 0.0, 0.0625}},
        {{1, 1, 1}, {0.8125, 0.45, 0.3, 0.0625}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.inc[0] << c.inc[1] << c.inc[2]);
        test_covariance().var_inclusion[0] = c.inc[0];
        test_covariance().var_inclusion[1] = c.inc[1];
        test_covariance().var_inclusion[2] = c.inc[2];
        // Each subject decomposed on its own, on one thread.
        release_block_classes();
        runSettings.threads = 1;
        double*** wantRoot = myMatrix3(test_layout().n_sub, test_layout().ntime);
        double*** wantInv = myMatrix3(test_layout().n_sub, test_layout().ntime);
        get_sqrt_mat(test_layout(), test_covariance(), data_, wantRoot, wantInv, c.sigmas);
        find_block_classes(test_layout(), data_[test_layout().n_covs], test_covariance());
        for (int threads : {1, 2, 3, 8}) {
            SCOPED_TRACE(::testing::Message() << threads << " threads");
            runSettings.threads = threads;
            double*** root = myMatrix3(test_layout().n_sub, test_layout().ntime);
            double*** inv = myMatrix3(test_layout().n_sub, test_layout().ntime);
            get_sqrt_mat(test_layout(), test_covariance(), data_, root, inv, c.sigmas);
            EXPECT_TRUE(same_blocks(root, wantRoot));
            EXPECT_TRUE(same_blocks(inv, wantInv));
            deleteMatrix3(inv, test_layout().n_sub, test_layout().ntime);
            deleteMatrix3(root, test_layout().n_sub, test_layout().ntime);
        }
        deleteMatrix3(wantInv, test_layout().n_sub, test_layout().ntime);
        deleteMatrix3(wantRoot, test_layout().n_sub, test_layout().ntime);
    }
}

using SharedBlocksDeathTest = SharedBlocks;

TEST_F(SharedBlocksDeathTest, TheFirstFailingSubjectInOrderStopsTheRunOnEveryNumberOfThreads) {
    // sigma3 < 0 makes a block with large times indefinite ("delta: " from the identity test)
    // while small times keep it positive definite; a negative time makes sqrt(s t) NaN
    // ("singular value: nan"). Subject 150 is the first to fail, with NaN; every later
    // subject with two or more observations fails with a delta.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int k = 1; k <= layout_.nObs; k++) {
        data_[test_layout().n_covs][k] = 0.01 * study_.times[k - 1];
    }
    int first = 150;
    while (test_layout().ntime[first] < 2) {
        first++;
    }
    data_[test_layout().n_covs][test_layout().maps[first][1]] = -0.5;
    for (int i = first + 1; i <= test_layout().n_sub; i++) {
        for (int j = 1; j <= test_layout().ntime[i]; j++) {
            data_[test_layout().n_covs][test_layout().maps[i][j]] =
                study_.times[test_layout().maps[i][j] - 1] + 1.0;
        }
    }
    test_covariance().var_inclusion[0] = 0;
    test_covariance().var_inclusion[1] = 1;
    test_covariance().var_inclusion[2] = 1;
    find_block_classes(test_layout(), data_[test_layout().n_covs], test_covariance());
    const double sigmas[4] = {1.0, 0.0, 1.0, -1.0};
    for (int threads : {1, 2, 3, 8}) {
        SCOPED_TRACE(::testing::Message() << threads << " threads");
        EXPECT_EXIT(with_stdout_on_stderr([&] {
                        runSettings.threads = threads;
                        double*** root = myMatrix3(test_layout().n_sub, test_layout().ntime);
                        double*** inv = myMatrix3(test_layout().n_sub, test_layout().ntime);
                        get_sqrt_mat(test_layout(), test_covariance(), data_, root, inv, sigmas);
                    }),
                    testing::ExitedWithCode(255),
                    "^(Warning: reached 30 iterations in svdcmp\n)*"
                    "Inverse nearly singular matrix: invMat\nsingular value: -?nan\n$");
    }
}

// Subjects of 1 to 12 observations at times with no simple relations, one with all its
// times equal (its columns 1, sqrt(t), t are parallel) and one starting at time 0 (sqrt(t)
// and t vanish there).
class LowRank : public testing::Test {
   protected:
    LowRank() : layout_({1, 2, 3, 5, 8, 12, 4, 6}, 2) {
        data_ = myMatrix(test_layout().n_covs + 1, layout_.nObs);
        Random rng(29);
        for (int i = 1; i <= test_layout().n_sub; i++) {
            double t = rng.uniform(0.2, 1.3);
            for (int j = 1; j <= test_layout().ntime[i]; j++) {
                data_[test_layout().n_covs][test_layout().maps[i][j]] =
                    i == 7 ? 2.385 : (i == 8 && j == 1 ? 0.0 : t);
                t += rng.uniform(0.3, 1.9);
            }
        }
    }
    ~LowRank() override {
        test_covariance().lowRankBlocks = nullptr;
        deleteMatrix(data_, test_layout().n_covs + 1);
    }
    Layout layout_;
    double** data_;
    InclusionGuard inclusion_;
};

TEST_F(LowRank, ProductsLogDetAndFormsAgreeWithTheDecomposedBlocks) {
    // The decompositions of the blocks are accurate to a few n eps times the condition of V
    // (at most a few hundred here); the low-rank form to the same order. 1e-11 of the largest
    // entry leaves room for both and still catches a wrong sign, factor or column.
    const int choices[][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 1}, {1, 1, 1}};
    const double sigmas[4] = {0.8125, 0.45, 0.3, 0.0625};
    Random rng(31);
    for (const auto& inc : choices) {
        SCOPED_TRACE(::testing::Message() << inc[0] << inc[1] << inc[2]);
        test_covariance().var_inclusion[0] = inc[0];
        test_covariance().var_inclusion[1] = inc[1];
        test_covariance().var_inclusion[2] = inc[2];
        double*** root = myMatrix3(test_layout().n_sub, test_layout().ntime);
        double*** inv = myMatrix3(test_layout().n_sub, test_layout().ntime);
        get_sqrt_mat(test_layout(), test_covariance(), data_, root, inv, sigmas);
        LowRankBlocks factors;
        test_covariance().lowRankBlocks = &factors;
        get_sqrt_mat(test_layout(), test_covariance(), data_, nullptr, nullptr, sigmas);
        for (int i = 1; i <= test_layout().n_sub; i++) {
            SCOPED_TRACE(::testing::Message() << "subject " << i);
            const int n = test_layout().ntime[i];
            double** V = myMatrix(n, n);
            double** rootOfV = myMatrix(n, n);
            subject_covariance(
                test_layout(), test_covariance(), data_[test_layout().n_covs], V, sigmas, i);
            invMat(root[i], rootOfV, n, 1);
            std::vector<double> x(n + 1);
            std::vector<double> got(n + 1);
            std::vector<double> want(n + 1);
            for (int j = 1; j <= n; j++) {
                x[j] = rng.uniform(-2.0, 2.0);
            }
            const struct {
                BlockPower power;
                double** dense;
            } powers[] = {{BlockPower::kInverse, inv[i]},
                          {BlockPower::kInverseRoot, root[i]},
                          {BlockPower::kRoot, rootOfV}};
            for (const auto& p : powers) {
                factors.apply(i, p.power, x.data(), got.data());
                A_mult_v(p.dense, x.data(), want.data(), n, n);
                double scale = 0.0;
                for (int j = 1; j <= n; j++) {
                    scale = std::max(scale, std::fabs(want[j]));
                }
                for (int j = 1; j <= n; j++) {
                    EXPECT_NEAR(got[j], want[j], 1e-11 * scale) << static_cast<int>(p.power);
                }
            }
            whiten_subject(test_layout(), test_covariance(), nullptr, i, x.data(), got.data());
            A_mult_v(root[i], x.data(), want.data(), n, n);
            for (int j = 1; j <= n; j++) {
                EXPECT_NEAR(got[j], want[j], 1e-11 * (std::fabs(want[j]) + 1.0));
            }
            // ln det from the singular values of V, and x^T V^-1 x from the inverse.
            double* w = myVector(n);
            double** Vt = myMatrix(n, n);
            svdcmp(V, w, Vt, n, n);
            double logDet = 0.0;
            for (int j = 1; j <= n; j++) {
                logDet += std::log(w[j]);
            }
            EXPECT_NEAR(factors[i].log_det(), logDet, 1e-12 * (std::fabs(logDet) + n));
            A_mult_v(inv[i], x.data(), want.data(), n, n);
            const double form = a_dot_b(want.data(), x.data(), n);
            EXPECT_NEAR(factors[i].inverse_form(x.data()), form, 1e-11 * form);
            EXPECT_LE(factors[i].rank, std::min(n, inc[0] + inc[1] + inc[2]));
            deleteMatrix(Vt, n);
            deleteVector(w);
            deleteMatrix(rootOfV, n);
            deleteMatrix(V, n);
        }
        deleteMatrix3(inv, test_layout().n_sub, test_layout().ntime);
        deleteMatrix3(root, test_layout().n_sub, test_layout().ntime);
    }
}

using LowRankDeathTest = LowRank;

TEST_F(LowRankDeathTest, ABlockThatIsNotPositiveDefiniteStopsAsASingularValueDoes) {
    // sigma0 = 0 leaves a block of more observations than components singular.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test_covariance().var_inclusion[0] = 1;
    test_covariance().var_inclusion[1] = 0;
    test_covariance().var_inclusion[2] = 1;
    const double sigmas[4] = {0.0, 0.45, 0.0, 0.0625};
    EXPECT_EXIT(with_stdout_on_stderr([&] {
                    LowRankBlocks factors;
                    test_covariance().lowRankBlocks = &factors;
                    get_sqrt_mat(test_layout(), test_covariance(), data_, nullptr, nullptr, sigmas);
                }),
                testing::ExitedWithCode(255),
                "^Inverse nearly singular matrix: invMat\nsingular value: 0\n$");
}

namespace {

// decompose_and_invert as the row-pointer routines compose it: svdcmp, the checks, the
// logarithms, A_mult_Bt for U V^T and U_diag_Vt for the inverse. The reference that the
// blocks of orders 2..12, decomposed in one piece, must match to the bit.
BlockFault reference_decompose(double** U, double** V, double** out, int n, double* logs) {
    BlockWork work(n);
    svdcmp(U, work.w, V, n, n);
    BlockFault fault;
    for (int i = 1; i <= n; i++) {
        if (!(work.w[i] > 0.)) {
            fault.kind = BlockFault::kSingular;
            fault.value = work.w[i];
            return fault;
        }
        logs[i] = std::log(work.w[i]);
    }
    A_mult_Bt(U, V, work.M, n, n, n);
    for (int i = 1; i <= n; i++) {
        for (int j = 1; j <= n; j++) {
            const double delta = i == j ? 1.0 - work.M[i][j] : work.M[i][j];
            if (delta > 1e-7 || delta < -1e-7) {
                fault.kind = BlockFault::kOffIdentity;
                fault.value = delta;
                return fault;
            }
        }
    }
    for (int i = 1; i <= n; i++) {
        work.w[i] = 1.0 / work.w[i];
    }
    U_diag_Vt(U, work.w, V, work.M, out, n);
    return fault;
}

bool same_bits(const double* const* a, const double* const* b, int n) {
    for (int i = 1; i <= n; i++) {
        if (std::memcmp(a[i] + 1, b[i] + 1, sizeof(double) * n) != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Covariance blocks of every kind the likelihood search meets (well conditioned, sigma0 at
// rounding level against the components, a constant at rounding level on the identity that
// takes svdcmp to its iteration limit, indefinite, singular, not a number), for the orders
// 2..13: U, V, the logarithms, the inverse, the fault and the warnings are those of svdcmp
// and the row-pointer products to the bit.
TEST(DecomposeAndInvert, BlocksInOnePieceGiveTheBitsOfTheRowPointerForm) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Random rng(91);
    int faults = 0;
    int limits = 0;
    for (int n = 2; n <= 13; n++) {
        for (int kind = 0; kind < 8; kind++) {
            for (int rep = 0; rep < 40; rep++) {
                SCOPED_TRACE(testing::Message()
                             << "order " << n << ", kind " << kind << ", " << rep);
                const double s0 =
                    kind == 1 ? std::ldexp(1.0, -rng.integer(40, 60)) : rng.uniform(0.05, 3.0);
                const double c1 =
                    kind == 2 ? std::ldexp(1.0, -rng.integer(50, 54)) : rng.uniform(0.0, 2.0);
                const double c3 = kind == 2 ? 0.0 : rng.uniform(0.0, 0.5);
                Mat A(n, std::vector<double>(n));
                std::vector<double> t(n);
                for (int i = 0; i < n; i++) {
                    t[i] = (kind == 6 ? 1.0 : i + 1 + rng.uniform(0.0, 0.5));
                }
                for (int i = 0; i < n; i++) {
                    for (int j = 0; j < n; j++) {
                        A[i][j] = (i == j ? s0 : 0.0) + c1 + c3 * t[i] * t[j];
                    }
                }
                if (kind == 3 || kind == 4) {  // symmetric, often indefinite
                    for (int i = 0; i < n; i++) {
                        for (int j = 0; j <= i; j++) {
                            A[i][j] = A[j][i] =
                                rng.uniform(-1.0, 1.0) + (kind == 4 && i == j ? n : 0.0);
                        }
                    }
                }
                if (kind == 5) {  // singular: one record repeated
                    A[n - 1] = A[0];
                    for (int i = 0; i < n; i++) {
                        A[i][n - 1] = A[i][0];
                    }
                }
                if (kind == 7 && rep % 4 == 0) {
                    A[0][n - 1] = A[n - 1][0] = nan;
                }
                double** a = to_matrix(A);
                double** v = myMatrix(n, n);
                double** b = to_matrix(A);
                double** v2 = myMatrix(n, n);
                std::vector<double> logs(n + 1, 0.0);
                std::vector<double> logs2(n + 1, 0.0);
                BlockWork work(n);
                testing::internal::CaptureStdout();
                const BlockFault fault = decompose_and_invert(
                    a, v, a, n, work, "test", OnBlockFault::kReturn, logs.data());
                const std::string said = testing::internal::GetCapturedStdout();
                testing::internal::CaptureStdout();
                const BlockFault expected = reference_decompose(b, v2, b, n, logs2.data());
                const std::string expectedSaid = testing::internal::GetCapturedStdout();
                EXPECT_EQ(said, expectedSaid);
                EXPECT_EQ(fault.kind, expected.kind);
                EXPECT_EQ(std::memcmp(&fault.value, &expected.value, sizeof(double)), 0);
                EXPECT_TRUE(same_bits(a, b, n));
                EXPECT_TRUE(same_bits(v, v2, n));
                EXPECT_EQ(std::memcmp(logs.data(), logs2.data(), sizeof(double) * (n + 1)), 0);
                faults += fault.found() ? 1 : 0;
                limits += said.empty() ? 0 : 1;
                deleteMatrix(a, n);
                deleteMatrix(v, n);
                deleteMatrix(b, n);
                deleteMatrix(v2, n);
            }
        }
    }
    // The cases reach the faults and the iteration limit, not only clean blocks.
    EXPECT_GT(faults, 100);
    EXPECT_GT(limits, 0);
}

// The likelihood's terms of a subject's block in one piece (square_block_likelihood) against
// the row-pointer form: subject_covariance, svdcmp and the row-pointer products, then
// A_mult_v and a_dot_b. Subjects of 1 to 14 records, times with ties, negative ones (sqrt of a
// negative product under const2 gives NaN entries), infinite ones, and parameters that make the
// blocks well conditioned, near singular, at the iteration limit, indefinite or singular: the
// blocks taken are exactly the finite ones of orders 2..12, and their faults, logarithms,
// quadratic forms, kept inverses and warnings are the row-pointer form's to the bit.
TEST(SquareBlockLikelihood, GivesTheBitsOfTheRowPointerForm) {
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<int> sizes;
    for (int rep = 0; rep < 12; rep++) {
        for (int n = 1; n <= 14; n++) {
            sizes.push_back(n);
        }
    }
    const Layout layout(sizes, 1);
    const ObservationLayout& lay = *layout;
    Random rng(17);
    int handled = 0;
    int faults = 0;
    int limits = 0;
    for (int kind = 0; kind < 8; kind++) {
        CovarianceModel cov;
        cov.var_inclusion[0] = 1;
        cov.var_inclusion[1] = kind % 2;
        cov.var_inclusion[2] = kind == 2 ? 0 : 1;
        std::vector<double> times(static_cast<std::size_t>(lay.nObs) + 1);
        std::vector<double> resid(static_cast<std::size_t>(lay.maxTime) + 1);
        for (int s = 1; s <= lay.n_sub; s++) {
            double sigmas[4] = {rng.uniform(0.05, 3.0),
                                rng.uniform(0.0, 2.0),
                                rng.uniform(0.0, 0.5),
                                rng.uniform(0.0, 0.5)};
            if (kind == 1) {  // sigma0 at rounding level against the components
                sigmas[0] = std::ldexp(1.0, -rng.integer(40, 60));
            }
            if (kind == 2) {  // a constant at rounding level on the identity
                sigmas[1] = std::ldexp(1.0, -rng.integer(50, 54));
                // Blocks that take svdcmp to its iteration limit (found by search).
                const int n = lay.ntime[s];
                if (s <= 14 && (n == 3 || n == 5 || n == 8)) {
                    sigmas[0] = n == 3 ? 0.42625546257033875
                                       : (n == 5 ? 0.056802923315854063 : 1.3480005233305292);
                    sigmas[1] = std::ldexp(1.0, -50);
                }
            }
            if (kind == 4) {  // indefinite
                sigmas[0] = -rng.uniform(0.01, 1.0);
            }
            if (kind == 6) {  // singular with repeated times
                sigmas[0] = s % 2 == 0 ? 0.0 : sigmas[0];
            }
            for (int j = 1; j <= lay.ntime[s]; j++) {
                double t = j + rng.uniform(0.0, 0.5);
                if (kind == 6) {
                    t = 1.0;
                }
                if (kind == 3 && j == 2) {
                    t = -t;
                }
                if (kind == 5 && j == lay.ntime[s] && s % 3 == 0) {
                    t = s % 2 == 0 ? inf : std::numeric_limits<double>::quiet_NaN();
                }
                times[lay.maps[s][j]] = t;
                resid[j] = rng.normal();
            }
            SCOPED_TRACE(testing::Message() << "kind " << kind << ", subject " << s);
            const int n = lay.ntime[s];
            std::vector<double> logs(static_cast<std::size_t>(n) + 1, 0.0);
            std::vector<double> logs2(static_cast<std::size_t>(n) + 1, 0.0);
            double** keep = myMatrix(n, n);
            testing::internal::CaptureStdout();
            const BlockLikelihood got = square_block_likelihood(
                lay, cov, times.data(), sigmas, s, resid.data(), logs.data(), keep);
            const std::string said = testing::internal::GetCapturedStdout();

            double** a = myMatrix(n, n);
            double** v = myMatrix(n, n);
            subject_covariance(lay, cov, times.data(), a, sigmas, s);
            bool finite = true;
            for (int i = 1; i <= n; i++) {
                for (int j = 1; j <= n; j++) {
                    finite = finite && std::isfinite(a[i][j]);
                }
            }
            const bool takes = finite && n >= 2 && n <= 12;
            EXPECT_EQ(got.handled, takes);
            if (!got.handled) {
                EXPECT_EQ(said, "");
            } else {
                handled++;
                testing::internal::CaptureStdout();
                const BlockFault expected = reference_decompose(a, v, a, n, logs2.data());
                const std::string expectedSaid = testing::internal::GetCapturedStdout();
                EXPECT_EQ(said, expectedSaid);
                limits += said.empty() ? 0 : 1;
                EXPECT_EQ(got.fault.kind, expected.kind);
                EXPECT_EQ(std::memcmp(&got.fault.value, &expected.value, sizeof(double)), 0);
                if (!expected.found()) {
                    EXPECT_EQ(std::memcmp(logs.data(), logs2.data(), sizeof(double) * (n + 1)), 0);
                    std::vector<double> w(static_cast<std::size_t>(n) + 1);
                    A_mult_v(a, resid.data(), w.data(), n, n);
                    const double quadratic = a_dot_b(w.data(), resid.data(), n);
                    EXPECT_EQ(std::memcmp(&got.quadratic, &quadratic, sizeof(double)), 0);
                    EXPECT_TRUE(same_bits(keep, a, n));
                } else {
                    faults++;
                }
            }
            deleteMatrix(v, n);
            deleteMatrix(a, n);
            deleteMatrix(keep, n);
        }
    }
    // The cases reach the faults, the iteration limit and the blocks left to the caller.
    EXPECT_GT(handled, 300);
    EXPECT_GT(faults, 50);
    EXPECT_GT(limits, 0);
}
