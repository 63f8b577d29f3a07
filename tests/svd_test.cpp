// tests/svd_test.cpp: the singular value decomposition: the exact signs and order of small
// cases, reconstruction and orthogonality on random matrices, rank-deficient matrices, the
// iteration limit and not-a-number input.
//
// Every decomposition of the finite, full-rank matrices below is also made by a copy of the
// routine as it stood before its cancellation step was mended, and the two must agree to the
// last bit: the mend may change only the results that the old step got wrong.
#include "numeric/svd.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "numeric/arrays.h"
#include "numeric/check.h"
#include "test_support.h"

namespace {

using Mat = std::vector<std::vector<double>>;  // dense, zero-based

constexpr double kEps = std::numeric_limits<double>::epsilon();

// ---- The unmended routine, kept verbatim apart from its name ---------------------------
// Its cancellation step skipped every i whose f = s * e[i] was negligible, went on to the
// next, and never reduced e[i]; with a negligible diagonal entry in the bidiagonal form the
// result no longer reproduced A.

double old_pythag(double a, double b) {
    const double p = std::fabs(a);
    const double q = std::fabs(b);
    if (p > q) {
        const double r = q / p;
        return p * std::sqrt(1.0 + r * r);
    }
    if (q == 0.0) {
        return 0.0;
    }
    const double r = p / q;
    return q * std::sqrt(1.0 + r * r);
}

double old_sign(double a, double b) {
    return b > 0.0 ? std::fabs(a) : -std::fabs(a);
}

bool old_negligible(double x, double anorm) {
    return std::fabs(x) + anorm == anorm;
}

void svdcmp_unmended(double** a, double* w, double** v, int m, int n) {
    INTERNAL_CHECK(m >= n);
    double* e = myVector(n);
    double g = 0.0;
    double scale = 0.0;
    double anorm = 0.0;
    int l = 1;
    for (int i = 1; i <= n; i++) {
        l = i + 1;
        e[i] = scale * g;
        g = 0.0;
        double s = 0.0;
        scale = 0.0;
        for (int k = i; k <= m; k++) {
            scale += std::fabs(a[k][i]);
        }
        if (scale != 0.0) {
            for (int k = i; k <= m; k++) {
                a[k][i] /= scale;
                s += a[k][i] * a[k][i];
            }
            double f = a[i][i];
            g = -old_sign(std::sqrt(s), f);
            const double h = f * g - s;
            a[i][i] = f - g;
            for (int j = l; j <= n; j++) {
                s = 0.0;
                for (int k = i; k <= m; k++) {
                    s += a[k][i] * a[k][j];
                }
                f = s / h;
                for (int k = i; k <= m; k++) {
                    a[k][j] += f * a[k][i];
                }
            }
            for (int k = i; k <= m; k++) {
                a[k][i] *= scale;
            }
        }
        w[i] = scale * g;
        g = 0.0;
        s = 0.0;
        scale = 0.0;
        if (i != n) {
            for (int k = l; k <= n; k++) {
                scale += std::fabs(a[i][k]);
            }
            if (scale != 0.0) {
                for (int k = l; k <= n; k++) {
                    a[i][k] /= scale;
                    s += a[i][k] * a[i][k];
                }
                const double f = a[i][l];
                g = -old_sign(std::sqrt(s), f);
                const double h = f * g - s;
                a[i][l] = f - g;
                for (int k = l; k <= n; k++) {
                    e[k] = a[i][k] / h;
                }
                for (int j = l; j <= m; j++) {
                    s = 0.0;
                    for (int k = l; k <= n; k++) {
                        s += a[j][k] * a[i][k];
                    }
                    for (int k = l; k <= n; k++) {
                        a[j][k] += s * e[k];
                    }
                }
                for (int k = l; k <= n; k++) {
                    a[i][k] *= scale;
                }
            }
        }
        const double size = std::fabs(w[i]) + std::fabs(e[i]);
        if (size > anorm || std::isnan(size)) {
            anorm = size;
        }
    }
    for (int i = n; i >= 1; i--) {
        if (i < n) {
            if (g != 0.0) {
                for (int j = l; j <= n; j++) {
                    v[j][i] = (a[i][j] / a[i][l]) / g;
                }
                for (int j = l; j <= n; j++) {
                    double s = 0.0;
                    for (int k = l; k <= n; k++) {
                        s += a[i][k] * v[k][j];
                    }
                    for (int k = l; k <= n; k++) {
                        v[k][j] += s * v[k][i];
                    }
                }
            }
            for (int j = l; j <= n; j++) {
                v[i][j] = 0.0;
                v[j][i] = 0.0;
            }
        }
        v[i][i] = 1.0;
        g = e[i];
        l = i;
    }
    for (int i = n; i >= 1; i--) {
        l = i + 1;
        g = w[i];
        for (int j = l; j <= n; j++) {
            a[i][j] = 0.0;
        }
        if (g != 0.0) {
            g = 1.0 / g;
            for (int j = l; j <= n; j++) {
                double s = 0.0;
                for (int k = l; k <= m; k++) {
                    s += a[k][i] * a[k][j];
                }
                const double f = (s / a[i][i]) * g;
                for (int k = i; k <= m; k++) {
                    a[k][j] += f * a[k][i];
                }
            }
            for (int j = i; j <= m; j++) {
                a[j][i] *= g;
            }
        } else {
            for (int j = i; j <= m; j++) {
                a[j][i] = 0.0;
            }
        }
        a[i][i] += 1.0;
    }
    for (int k = n; k >= 1; k--) {
        for (int its = 1; its <= 30; its++) {
            bool cancel = true;
            for (l = k; l >= 1; l--) {
                if (l == 1 || old_negligible(e[l], anorm)) {
                    cancel = false;
                    break;
                }
                if (old_negligible(w[l - 1], anorm)) {
                    break;
                }
            }
            if (cancel) {
                const int nm = l - 1;
                double c = 0.0;
                double s = 1.0;
                for (int i = l; i <= k; i++) {
                    const double f = s * e[i];
                    if (old_negligible(f, anorm)) {
                        continue;  // the fault: skipped, and e[i] is left as it was
                    }
                    g = w[i];
                    double h = old_pythag(f, g);
                    w[i] = h;
                    h = 1.0 / h;
                    c = g * h;
                    s = -f * h;
                    for (int j = 1; j <= m; j++) {
                        const double y = a[j][nm];
                        const double z = a[j][i];
                        a[j][nm] = y * c + z * s;
                        a[j][i] = z * c - y * s;
                    }
                }
            }
            const double zk = w[k];
            if (l == k) {
                if (zk < 0.0) {
                    w[k] = -zk;
                    for (int j = 1; j <= n; j++) {
                        v[j][k] = -v[j][k];
                    }
                }
                break;
            }
            if (its == 30) {
                std::cout << "Warning: reached 30 iterations in svdcmp" << std::endl;
                Warning = 1;
            }
            double x = w[l];
            const int nm = k - 1;
            double y = w[nm];
            g = e[nm];
            double h = e[k];
            double f = ((y - zk) * (y + zk) + (g - h) * (g + h)) / (2.0 * h * y);
            g = old_pythag(f, 1.0);
            f = ((x - zk) * (x + zk) + h * ((y / (f + old_sign(g, f))) - h)) / x;
            double c = 1.0;
            double s = 1.0;
            for (int j = l; j <= nm; j++) {
                const int i = j + 1;
                g = e[i];
                y = w[i];
                h = s * g;
                g = c * g;
                double z = old_pythag(f, h);
                e[j] = z;
                if (z != 0.0) {
                    c = f / z;
                    s = h / z;
                }
                f = x * c + g * s;
                g = g * c - x * s;
                h = y * s;
                y *= c;
                for (int jj = 1; jj <= n; jj++) {
                    const double vx = v[jj][j];
                    const double vz = v[jj][i];
                    v[jj][j] = vx * c + vz * s;
                    v[jj][i] = vz * c - vx * s;
                }
                z = old_pythag(f, h);
                w[j] = z;
                if (z != 0.0) {
                    z = 1.0 / z;
                    c = f * z;
                    s = h * z;
                }
                f = c * g + s * y;
                x = c * y - s * g;
                for (int jj = 1; jj <= m; jj++) {
                    const double ay = a[jj][j];
                    const double az = a[jj][i];
                    a[jj][j] = ay * c + az * s;
                    a[jj][i] = az * c - ay * s;
                }
            }
            e[l] = 0.0;
            e[k] = f;
            w[k] = x;
        }
    }
    deleteVector(e);
}

// ---- Helpers ----------------------------------------------------------------------------

struct Svd {
    Mat u;  // m by n
    std::vector<double> w;
    Mat v;  // n by n
};

Svd run(void (*routine)(double**, double*, double**, int, int), const Mat& A) {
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
    routine(a, w, v, m, n);
    Svd d{Mat(m, std::vector<double>(n)), std::vector<double>(n), Mat(n, std::vector<double>(n))};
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

bool same_bits(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

bool same_bits(const Mat& a, const Mat& b) {
    for (size_t i = 0; i < a.size(); i++) {
        for (size_t j = 0; j < a[i].size(); j++) {
            if (!same_bits(a[i][j], b[i][j])) {
                return false;
            }
        }
    }
    return true;
}

// Decomposes A with svdcmp and checks that the unmended copy gives the same bits: for
// these matrices the cancellation step is either not reached or was already right.
Svd decompose(const Mat& A) {
    const Svd d = run(svdcmp, A);
    const Svd old = run(svdcmp_unmended, A);
    bool same = same_bits(d.u, old.u) && same_bits(d.v, old.v);
    for (size_t j = 0; j < d.w.size(); j++) {
        same = same && same_bits(d.w[j], old.w[j]);
    }
    EXPECT_TRUE(same) << "the mended decomposition differs from the unmended one";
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
    return run(svdcmp, random_matrix(rng, n, n)).u;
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

TEST(Svdcmp, RankDeficientMatricesReconstruct) {
    // Sums of r < n outer products, some with exact zero columns: the bidiagonal form then
    // has negligible diagonal entries and the cancellation step runs. The unmended step
    // failed on about 2 % of these.
    Random rng(101);
    int cases = 0;
    int unmendedFailures = 0;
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
                const Svd d = run(svdcmp, A);
                expect_valid(A, d);
                const Svd old = run(svdcmp_unmended, A);
                if (reconstruction_error(A, old) > 1e-8 * largest(old.w)) {
                    unmendedFailures++;
                }
                cases++;
            }
        }
    }
    // The set must hold cases that the unmended step got wrong, or it tests nothing.
    EXPECT_GT(unmendedFailures, 0) << "of " << cases;
}

TEST(Svdcmp, NegligibleDiagonalIsCancelledUpToTheFirstNegligibleRotation) {
    // A zero first column makes the first diagonal entry of the bidiagonal form 0, so the
    // superdiagonal next to it must be chased out. The unmended step skipped a negligible
    // rotation, went on rotating with stale values and left this A reconstructed with an
    // error above 1.
    const Mat A = {{0.0, 0.0, -3.0}, {0.0, 1.0, -1.0}, {0.0, 1.0, 0.0}};
    const Svd d = run(svdcmp, A);
    expect_valid(A, d);
    EXPECT_EQ(*std::min_element(d.w.begin(), d.w.end()), 0.0);
    EXPECT_GT(reconstruction_error(A, run(svdcmp_unmended, A)), 1.0);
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
    Warning = 0;
    testing::internal::CaptureStdout();
    svdcmp(a, w, v, n, n);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(Warning, 1);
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
    // A positive definite whitening block with a double eigenvalue 1 (met on simulated data):
    // the last superdiagonal entry sticks at 2^-53 against a norm of 1.21, where the exact
    // negligibility test never succeeds, and the value it leaves after 30 sweeps is -1. It
    // must come back as +1 with its column of V negated, so that U V^T stays the identity.
    const Mat A = {
        {0.83315184497137207, -0.16500378843494876, -0.16436455478530285, -0.16298069451282615},
        {-0.16500378843494884, 0.81809729294135169, -0.18775965407987244, -0.20043920607961879},
        {-0.16436455478530304, -0.18775965407987294, 0.80413190654741884, -0.21342184257997837},
        {-0.16298069451282593, -0.2004392060796184, -0.21342184257997879, 0.75847238593129707}};
    Warning = 0;
    testing::internal::CaptureStdout();
    const Svd d = run(svdcmp, A);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(Warning, 1);
    EXPECT_NE(out.find("Warning: reached 30 iterations in svdcmp\n"), std::string::npos);
    expect_valid(A, d);
    const Mat uvt = product(d.u, transpose(d.v));
    for (int i = 0; i < 4; i++) {
        for (int j = 0; j < 4; j++) {
            EXPECT_NEAR(uvt[i][j], i == j ? 1.0 : 0.0, 1e-7);
        }
    }
}
