// tests/arrays_test.cpp: the one-based array toolkit, products, heap sort and statistics.
#include "numeric/arrays.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "numeric/products.h"
#include "numeric/sort_stats.h"
#include "test_support.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with the macro __SANITIZE_ADDRESS__, while Clang answers through
// __has_feature. The feature test sits in a nested #if because a preprocessor without
// __has_feature could not parse the call, even behind a defined() check on the same line.
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// Fills a one-based n by m matrix from rows given as plain vectors.
double** make_matrix(const std::vector<std::vector<double>>& rows) {
    // The width comes from the first row alone, so every later row must have at least that many
    // values; the copy below does no bounds check. An empty list gives m = 0 without touching
    // rows[0]. The caller owns the result and releases it with deleteMatrix and the same row
    // count.
    const int n = static_cast<int>(rows.size());
    const int m = n > 0 ? static_cast<int>(rows[0].size()) : 0;
    double** A = myMatrix(n, m);
    for (int i = 1; i <= n; i++) {
        for (int j = 1; j <= m; j++) {
            A[i][j] = rows[i - 1][j - 1];
        }
    }
    return A;
}

}  // namespace

TEST(Sort2, MatchesTheHeapSortTieOrder) {
    // The companions are compared as well as the values because the sort is not stable: {5, 5}
    // with companions {1, 2} must end as {2, 1}. A different sort could order the values correctly
    // and still fail here.
    const struct {
        std::vector<double> values;
        std::vector<int> companions;
        std::vector<double> sorted;
        std::vector<int> moved;
    } cases[] = {
        {{3, 1, 2}, {1, 2, 3}, {1, 2, 3}, {2, 3, 1}},
        {{5, 5}, {1, 2}, {5, 5}, {2, 1}},
        // Three equal values end as the second, third and first.
        {{7, 7, 7}, {1, 2, 3}, {7, 7, 7}, {2, 3, 1}},
        {{2.385, -1.5, 9.25, 0.0, -1.5},
         {1, 2, 3, 4, 5},
         {-1.5, -1.5, 0.0, 2.385, 9.25},
         {2, 5, 4, 1, 3}},  // traced by hand
    };
    for (const auto& c : cases) {
        const int n = static_cast<int>(c.values.size());
        // Slot 0 is padding: the toolkit counts from 1, so n values need n + 1 elements and data()
        // is passed without an offset.
        std::vector<double> ra(n + 1);
        std::vector<int> rb(n + 1);
        for (int i = 1; i <= n; i++) {
            ra[i] = c.values[i - 1];
            rb[i] = c.companions[i - 1];
        }
        sort2(n, ra.data(), rb.data());
        for (int i = 1; i <= n; i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(ra[i], c.sorted[i - 1]);
            EXPECT_EQ(rb[i], c.moved[i - 1]);
        }
    }
}

TEST(Sort2, RandomValuesEndSortedWithTheirCompanions) {
    Random rng(7);
    for (int n = 2; n <= 40; n++) {
        std::vector<double> ra(n + 1);
        std::vector<int> rb(n + 1);
        std::vector<double> original(n + 1);
        for (int i = 1; i <= n; i++) {
            // There are few distinct values for up to 40 elements, so the longer arrays must
            // contain ties. The untouched copy in original is what the sorted pairs are looked up
            // in afterwards.
            ra[i] = original[i] = static_cast<double>(rng.integer(0, 9));  // many ties
            // Each companion starts as its value's own position. After the sort, original[rb[i]]
            // must therefore equal ra[i], which fails if a value moves without its companion.
            rb[i] = i;
        }
        sort2(n, ra.data(), rb.data());
        for (int i = 1; i <= n; i++) {
            EXPECT_EQ(ra[i], original[rb[i]]);
            if (i > 1) {
                EXPECT_LE(ra[i - 1], ra[i]);
            }
        }
    }
}

TEST(Statistics, MeanAndOnePassVariance) {
    // The leading 0.0 fills the unused slot 0 and is not part of the sample. The values 1, 2, 3
    // have mean 2 and variance (1 + 0 + 1) / 2 = 1; counting slot 0 in place of the last value
    // would give a mean of 1.
    const double x[] = {0.0, 1.0, 2.0, 3.0};
    EXPECT_DOUBLE_EQ(mean(x, 3), 2.0);
    EXPECT_DOUBLE_EQ(variance(x, 3), 1.0);
    const double y[] = {0.0, 2.385, -0.75, 4.125, 1.5};
    // The reference takes two passes, first the mean 7.26 / 4 = 1.815 and then the squared
    // deviations, 12.33945 / 3 = 4.11315. It rounds differently from a one-pass computation, hence
    // the tolerance instead of exact equality.
    const double m = (2.385 - 0.75 + 4.125 + 1.5) / 4.0;
    double ss = 0.0;
    for (int i = 1; i <= 4; i++) {
        ss += (y[i] - m) * (y[i] - m);
    }
    EXPECT_NEAR(variance(y, 4), ss / 3.0, 1e-12);
}

TEST(StatisticsDeathTest, VarianceOfOneValueFailsTheCheck) {
    const double x[] = {0.0, 2.385};
    // One value would make the divisor n - 1 zero. The statement runs in a child process, so the
    // abort does not end the test program, and the pattern accepts any line number in the message.
    EXPECT_DEATH(variance(x, 1), "entire111101:[0-9]+: failed assertion `n1 > 1'");
}

TEST(Products, MatrixProductsAgainstExplicitSums) {
    double** A = make_matrix({{1.5, -2.0, 0.25}, {3.0, 0.5, -1.0}});
    double** B = make_matrix({{2.0, 1.0}, {-0.5, 4.0}, {1.25, -3.0}});
    // Bt is B transposed by hand, so A_mult_Bt(A, Bt) and A_mult_B(A, B) must give the same 2 by 2
    // result and share one expected value. All entries are short binary fractions, so the sums are
    // exact; for example C[1][1] = 3 + 1 + 0.3125 = 4.3125.
    double** Bt = make_matrix({{2.0, -0.5, 1.25}, {1.0, 4.0, -3.0}});
    double** C = myMatrix(2, 2);
    double** D = myMatrix(2, 2);
    A_mult_B(A, B, C, 2, 3, 2);
    A_mult_Bt(A, Bt, D, 2, 3, 2);
    for (int i = 1; i <= 2; i++) {
        for (int j = 1; j <= 2; j++) {
            double want = 0.0;
            for (int k = 1; k <= 3; k++) {
                want += A[i][k] * B[k][j];
            }
            EXPECT_EQ(C[i][j], want);
            EXPECT_EQ(D[i][j], want);
        }
    }
    // With slot 0 skipped, the products are 3 + 2 + 1 = 6 and 6 - 0.5 - 4 = 1.5, and v with itself
    // gives 4 + 1 + 16 = 21.
    const double v[] = {0.0, 2.0, -1.0, 4.0};
    double out[3];
    A_mult_v(A, v, out, 2, 3);
    EXPECT_DOUBLE_EQ(out[1], 1.5 * 2.0 + 2.0 + 1.0);
    EXPECT_DOUBLE_EQ(out[2], 6.0 - 0.5 - 4.0);
    EXPECT_DOUBLE_EQ(a_dot_b(v, v, 3), 21.0);
    deleteMatrix(A, 2);
    deleteMatrix(B, 3);
    deleteMatrix(Bt, 2);
    deleteMatrix(C, 2);
    deleteMatrix(D, 2);
}

TEST(Products, SubjectShapedProductsFollowTheObservationOrder) {
    // Unequal subject sizes: a loop bounded by n_sub where ntime[i] belongs shows here.
    Layout layout({2, 3, 1});
    double** S = myMatrix2(test_layout().n_sub, test_layout().ntime);
    double* v = myVector(layout.nObs);
    double** A = myMatrix(2, layout.nObs);
    // k numbers the observations straight through the subjects: 1 and 2 are subject 1, 3 to 5
    // subject 2, and 6 subject 3. S is indexed by subject and time, while v and the rows of A use
    // k, so a product that steps the two out of line gives a wrong sum.
    int k = 1;
    for (int i = 1; i <= test_layout().n_sub; i++) {
        for (int j = 1; j <= test_layout().ntime[i]; j++) {
            S[i][j] = 0.5 * k - 1.0;
            v[k] = 1.0 + 0.25 * k;
            A[1][k] = k;
            A[2][k] = -2.0 * k;
            k++;
        }
    }
    // The same sums are formed without the subject structure. Here flat is 10.625, so the norm
    // must be 112.890625, and row1 is 24.5, so the second row of A must give -49.
    double flat = 0.0;
    double row1 = 0.0;
    for (int kk = 1; kk <= layout.nObs; kk++) {
        flat += (0.5 * kk - 1.0) * v[kk];
        row1 += kk * (0.5 * kk - 1.0);
    }
    EXPECT_DOUBLE_EQ(matVecNorm(S, v, test_layout().n_sub, test_layout().ntime), flat * flat);
    double out[3];
    mat_mult_mat3(A, 2, S, out, test_layout().n_sub, test_layout().ntime);
    EXPECT_DOUBLE_EQ(out[1], row1);
    EXPECT_DOUBLE_EQ(out[2], -2.0 * row1);

    // The product may overwrite its first input: entries are independent.
    A_dot_B3(S, S, S, test_layout().n_sub, test_layout().ntime);
    // k stood at 7 after the fill and has to restart. This check comes last because S now holds
    // its own squares, 0.25, 0, 0.25, 1, 2.25 and 4, and no longer suits the products above.
    k = 1;
    for (int i = 1; i <= test_layout().n_sub; i++) {
        for (int j = 1; j <= test_layout().ntime[i]; j++) {
            EXPECT_DOUBLE_EQ(S[i][j], (0.5 * k - 1.0) * (0.5 * k - 1.0));
            k++;
        }
    }
    deleteMatrix(S, test_layout().n_sub);
    deleteMatrix(A, 2);
    deleteVector(v);
}

TEST(Products, EachRowOfTheSubjectShapedProductIsItsOwnSumInObservationOrder) {
    // Rows taken four to a pass over B and the ones left over alike: every out[i] is the
    // plain sum of A[i][k] B[s][j] in k order, to the bit, for 1 to 9 rows.
    Layout layout({2, 1, 3, 1, 4});
    const int n = test_layout().n_sub;
    const int nObs = layout.nObs;
    Random rng(5);
    double** B = myMatrix2(n, test_layout().ntime);
    double** A = myMatrix(9, nObs);
    for (int l = 1; l <= 9; l++) {
        for (int k = 1; k <= nObs; k++) {
            // Magnitudes spread over many powers of ten make rounding depend on the order of
            // addition, so a sum taken in another order is likely to differ in its last bits and
            // fail the exact comparison.
            A[l][k] = rng.uniform(-1.0, 1.0) * std::pow(10.0, rng.integer(-8, 8));
        }
    }
    // A one-based copy of B in observation order lets the reference sum run over a single index.
    std::vector<double> flat(nObs + 1);
    int k = 1;
    for (int i = 1; i <= n; i++) {
        for (int j = 1; j <= test_layout().ntime[i]; j++) {
            B[i][j] = rng.uniform(-1.0, 1.0) * std::pow(10.0, rng.integer(-8, 8));
            flat[k++] = B[i][j];
        }
    }
    // One to nine rows cover zero, one and two full groups of four with each possible remainder; 7
    // rows, for instance, are one group and three left over.
    for (int m = 1; m <= 9; m++) {
        SCOPED_TRACE(testing::Message() << m << " rows");
        // The -1.0 fill exposes a row that is never written, or one where the product adds to the
        // old content instead of replacing it.
        std::vector<double> out(m + 1, -1.0);
        mat_mult_mat3(A, m, B, out.data(), n, test_layout().ntime);
        for (int l = 1; l <= m; l++) {
            double sum = 0.0;
            for (int kk = 1; kk <= nObs; kk++) {
                sum += A[l][kk] * flat[kk];
            }
            EXPECT_EQ(out[l], sum) << "row " << l;
        }
    }
    deleteMatrix(A, 9);
    deleteMatrix(B, n);
}

TEST(Products, UDiagVtIsTheProductWithTheDiagonalMatrixToTheBit) {
    // Against the two full products with D = diag(d) written out, zeros off the diagonal:
    // the same bits for finite U (the zero terms leave each sum unchanged, signed zeros
    // included), for a U with an infinite or NaN entry (whose zero terms are NaN), for zero
    // and negative d, and with the result written over U.
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Random rng(29);
    for (int trial = 0; trial < 40; trial++) {
        const int n = 1 + trial % 7;
        SCOPED_TRACE(testing::Message() << "trial " << trial << ", n = " << n);
        double** U = myMatrix(n, n);
        double** V = myMatrix(n, n);
        double** D = myMatrix(n, n);
        double* d = myVector(n);
        for (int i = 1; i <= n; i++) {
            // The trial number selects the special cases: every fifth trial has d[1] = 0, and
            // trials 1, 7, 13 and so on put -0.0 on the diagonal of U. Their different periods
            // make the cases meet various sizes n from 1 to 7.
            d[i] = trial % 5 == 0 && i == 1 ? 0.0 : rng.uniform(-2.0, 3.0);
            for (int j = 1; j <= n; j++) {
                U[i][j] = trial % 6 == 1 && i == j ? -0.0 : rng.uniform(-1.5, 1.5);
                V[i][j] = rng.uniform(-1.5, 1.5);
                D[i][j] = i == j ? d[i] : 0.0;
            }
        }
        if (trial % 4 == 3) {
            // In trial 3, n is 4 and U[4][1] is infinite. The full product then has inf * 0 = NaN
            // in M[4][2], although U[4][2] * d[2] alone is finite, so merely scaling the columns
            // would not match.
            U[n][1] = trial % 8 == 3 ? inf : nan;
        }
        double** M = myMatrix(n, n);
        double** want = myMatrix(n, n);
        // The reference must be finished before U_diag_Vt runs, because the second call below
        // destroys U. The call into the separate C comes first for the same reason.
        A_mult_B(U, D, M, n, n, n);
        A_mult_Bt(M, V, want, n, n, n);
        double** C = myMatrix(n, n);
        U_diag_Vt(U, d, V, M, C, n);
        U_diag_Vt(U, d, V, M, U, n);  // over its own U
        for (int i = 1; i <= n; i++) {
            for (int j = 1; j <= n; j++) {
                // The bytes are compared because == would treat a NaN as different from itself and
                // 0.0 as equal to -0.0.
                EXPECT_EQ(std::memcmp(&C[i][j], &want[i][j], sizeof(double)), 0)
                    << C[i][j] << " vs " << want[i][j];
                EXPECT_EQ(std::memcmp(&U[i][j], &want[i][j], sizeof(double)), 0);
            }
        }
        for (double** a : {U, V, D, M, want, C}) {
            deleteMatrix(a, n);
        }
        deleteVector(d);
    }
}

TEST(Products, SingleObservationNormIsTheSquaredProduct) {
    Layout layout({1});
    double** A = myMatrix2(1, test_layout().ntime);
    double* v = myVector(1);
    A[1][1] = 2.0;
    v[1] = 3.0;
    EXPECT_EQ(matVecNorm(A, v, 1, test_layout().ntime), 36.0);
    deleteMatrix(A, 1);
    deleteVector(v);
}

TEST(Arrays, FillsCopiesAndReleaseOfEveryShape) {
    Layout layout({2, 3, 1});
    double** S = myMatrix2(test_layout().n_sub, test_layout().ntime);
    double** T = myMatrix2(test_layout().n_sub, test_layout().ntime);
    set_A_to_a3(S, 2.385, test_layout().n_sub, test_layout().ntime);
    copy_A_to_B3(S, T, test_layout().n_sub, test_layout().ntime);
    for (int i = 1; i <= test_layout().n_sub; i++) {
        for (int j = 1; j <= test_layout().ntime[i]; j++) {
            EXPECT_EQ(T[i][j], 2.385);
        }
    }
    double*** blocks = myMatrix3(test_layout().n_sub, test_layout().ntime);
    for (int i = 1; i <= test_layout().n_sub; i++) {
        // Each block is itself a square one-based matrix of order ntime[i], so the plain matrix
        // fill works on it. Its last corner is checked, which a fill that stops short would miss.
        set_A_to_a(blocks[i], -1.5, test_layout().ntime[i], test_layout().ntime[i]);
        EXPECT_EQ(blocks[i][test_layout().ntime[i]][test_layout().ntime[i]], -1.5);
    }
    double** M = myMatrix(3, 4);
    set_A_to_a(M, 0.5, 3, 4);
    double** N = myMatrix(3, 4);
    copy_A_to_B(M, N, 3, 4);
    EXPECT_EQ(N[3][4], 0.5);
    double* v = myVector(4);
    set_v_to_a(v, 9.0, 4);
    double* w = myVector(4);
    copy_va_to_vb(v, w, 4);
    EXPECT_EQ(w[4], 9.0);
    // A matrix of no rows is just its pointer array.
    double** empty = myMatrix(0, 5);
    deleteMatrix(empty, 0);
    deleteMatrix(M, 3);
    deleteMatrix(N, 3);
    // A null matrix is no matrix.
    deleteMatrix(static_cast<double**>(nullptr), 3);
    int** I = myImatrix2(test_layout().n_sub, test_layout().ntime);
    int** J = myImatrix(2, 2);
    deleteMatrix(I, test_layout().n_sub);
    deleteMatrix(J, 2);
    deleteMatrix3(blocks, test_layout().n_sub, test_layout().ntime);
    deleteMatrix(S, test_layout().n_sub);
    deleteMatrix(T, test_layout().n_sub);
    deleteVector(v);
    deleteVector(w);
}

TEST(Arrays, EveryElementOfEveryRowIsItsOwn) {
    // Rows of 1 to 6 elements of ints and doubles, and blocks of orders 1 to 5, all in one
    // allocation each: every element from 0 to the row's last holds its own value, so no row
    // overlaps another, a table or a block.
    const std::vector<int> sizes = {0, 3, 1, 5, 2, 4, 1, 2};
    const int n = static_cast<int>(sizes.size()) - 1;
    double** D = myMatrix2(n, sizes.data());
    int** I = myImatrix2(n, sizes.data());
    double** M = myMatrix(n, 3);
    int** J = myImatrix(n, 2);
    double*** B = myMatrix3(n, sizes.data());
    // Everything is written before anything is read back, so an overlap shows up as an overwritten
    // value. The numbers encode their position: D[3][5] is 305, I[3][5] is 3005 and B[3][5][2] is
    // 30502, while M and J use negative numbers.
    for (int i = 1; i <= n; i++) {
        for (int j = 0; j <= sizes[i]; j++) {
            D[i][j] = 100.0 * i + j;
            I[i][j] = 1000 * i + j;
            for (int k = 0; k <= sizes[i]; k++) {
                // Blocks have no row 0: B[i][0] is a null pointer, as checked below, and must not
                // be written through. Element 0 of rows 1 and up does exist.
                if (j >= 1) {
                    B[i][j][k] = 10000.0 * i + 100.0 * j + k;
                }
            }
        }
        for (int j = 0; j <= 3; j++) {
            M[i][j] = -100.0 * i - j;
        }
        for (int j = 0; j <= 2; j++) {
            J[i][j] = -1000 * i - j;
        }
    }
    for (double** table : {D, M}) {
        EXPECT_EQ(table[0], nullptr);
    }
    EXPECT_EQ(B[0], nullptr);
    for (int i = 1; i <= n; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(B[i][0], nullptr);
        for (int j = 0; j <= sizes[i]; j++) {
            EXPECT_EQ(D[i][j], 100.0 * i + j);
            EXPECT_EQ(I[i][j], 1000 * i + j);
            for (int k = 0; k <= sizes[i] && j >= 1; k++) {
                EXPECT_EQ(B[i][j][k], 10000.0 * i + 100.0 * j + k);
            }
        }
        for (int j = 0; j <= 3; j++) {
            EXPECT_EQ(M[i][j], -100.0 * i - j);
        }
        for (int j = 0; j <= 2; j++) {
            EXPECT_EQ(J[i][j], -1000 * i - j);
        }
    }
    deleteMatrix3(B, n, sizes.data());
    deleteMatrix(J, n);
    deleteMatrix(M, n);
    deleteMatrix(I, n);
    deleteMatrix(D, n);
}

TEST(ArraysDeathTest, AReadPastTheEndOfARowIsCaughtByAddressSanitizer) {
    // Without the sanitizer a stray read usually just returns some value, so the death
    // expectations below would fail.
    if (!kAddressSanitizer) {
        GTEST_SKIP() << "the rows' red zones exist in builds with AddressSanitizer";
    }
    // One past the last element of a row, and one before element 0 of the first row, of every
    // shape: rows of an odd number of ints end inside a sanitizer granule.
    const std::vector<int> sizes = {0, 2, 1, 4};
    const int n = 3;
    const char* const report = "AddressSanitizer";
    // Each array is made inside the child process, which dies at the read, so nothing is left to
    // release here. Printing the element keeps the compiler from dropping the read. Row 1 holds
    // elements 0 to 2, so index 3 is the first one outside.
    EXPECT_DEATH(
        {
            double** A = myMatrix2(n, sizes.data());
            std::printf("%g\n", A[1][sizes[1] + 1]);
        },
        report);
    EXPECT_DEATH(
        {
            double** A = myMatrix2(n, sizes.data());
            std::printf("%g\n", A[2][sizes[2] + 1]);
        },
        report);
    EXPECT_DEATH(
        {
            double** A = myMatrix2(n, sizes.data());
            std::printf("%g\n", A[1][-1]);
        },
        report);
    EXPECT_DEATH(
        {
            double** A = myMatrix(n, 4);
            std::printf("%g\n", A[2][5]);
        },
        report);
    // Elements 0 to 2 are three 4-byte ints, 12 bytes, so the row fills only half of its second
    // 8-byte granule. Index 3 is in the other half, which is caught only if the row's exact end is
    // marked.
    EXPECT_DEATH(
        {
            int** A = myImatrix2(n, sizes.data());
            std::printf("%d\n", A[1][sizes[1] + 1]);
        },
        report);
    EXPECT_DEATH(
        {
            int** A = myImatrix(n, 2);
            std::printf("%d\n", A[3][3]);
        },
        report);
    // The two block cases differ in place: A[3][2][5] runs off a row inside a block of order 4,
    // while A[1][2][3] runs off the last row of block 1, where the next block could otherwise
    // follow directly.
    EXPECT_DEATH(
        {
            double*** A = myMatrix3(n, sizes.data());
            std::printf("%g\n", A[3][2][sizes[3] + 1]);
        },
        report);
    EXPECT_DEATH(
        {
            double*** A = myMatrix3(n, sizes.data());
            std::printf("%g\n", A[1][sizes[1]][sizes[1] + 1]);
        },
        report);
}
