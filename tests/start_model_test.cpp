// tests/start_model_test.cpp: whitening of the responses and the intercept-only start.
#include "forward/start_model.h"

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "numeric/arrays.h"
#include "test_support.h"

namespace {

// Rounding tolerances below are multiples of this, scaled by the number of observations and the
// size of the data, because rounding grows with both.
constexpr double kEps = std::numeric_limits<double>::epsilon();

// SubjectBlocks of identity matrices, or of random symmetric, diagonally dominant ones (a
// stand-in for V_i^(-1/2): the start only needs W_i symmetric and nonsingular).
double*** make_blocks(bool identity, Random& rng) {
    // Subjects and times count from 1, and block i is ntime[i] by ntime[i]. The caller owns the
    // result and releases it with deleteMatrix3.
    double*** W = myMatrix3(test_layout().n_sub, test_layout().ntime);
    for (int i = 1; i <= test_layout().n_sub; i++) {
        for (int j = 1; j <= test_layout().ntime[i]; j++) {
            // Starting k at j draws each pair once and stores it on both sides of the diagonal.
            // Separate draws would break the symmetry that the least squares check relies on.
            for (int k = j; k <= test_layout().ntime[i]; k++) {
                double v = j == k ? 1.0 : 0.0;
                if (!identity) {
                    // These ranges keep a block diagonally dominant up to 4 observations: the
                    // other entries of a row sum to at most 3 * 0.35 = 1.05, below the smallest
                    // diagonal of 1.2. With 5 observations the sum could reach 1.4, so a larger
                    // layout needs narrower ranges to stay surely nonsingular.
                    v = j == k ? rng.uniform(1.2, 2.4) : rng.uniform(-0.35, 0.35);
                }
                W[i][j][k] = v;
                W[i][k][j] = v;
            }
        }
    }
    return W;
}

double** make_responses(Random& rng) {
    double** y = myMatrix2(test_layout().n_sub, test_layout().ntime);
    for (int i = 1; i <= test_layout().n_sub; i++) {
        for (int j = 1; j <= test_layout().ntime[i]; j++) {
            // The range is centred on 1, not 0, so the responses normally have a mean for the
            // intercept to remove.
            y[i][j] = rng.uniform(-3.0, 5.0);
        }
    }
    return y;
}

// Everything one run of setup_1st_term creates and the arrays it reads.
struct StartFixture {
    // Valid slots run from 0 to maxTerms + 1, and the tests read the intercept from slot 1. Basis
    // pointers start as null, so the destructor can pass the whole array to deleteVector without
    // meeting an indeterminate pointer.
    explicit StartFixture(int maxTerms) : descs(maxTerms + 2), basis(maxTerms + 2, nullptr) {}
    ~StartFixture() {
        for (size_t s = 0; s < basis.size(); s++) {
            deleteVector(basis[s]);
        }
    }
    std::vector<Term> descs;
    std::vector<double*> basis;
    // A sum of squares cannot be negative, so a start that never stored its result would fail the
    // EXPECT_NEAR checks.
    double rss = -1.0;
};

}  // namespace

TEST(SetupFirstTerm, IdentityWhiteningCentresTheResponses) {
    Layout layout({2, 3, 1, 4});
    const int nObs = layout.nObs;
    Random rng(5);
    double*** W = make_blocks(true, rng);
    double** y = make_responses(rng);
    double** raw = myMatrix2(test_layout().n_sub, test_layout().ntime);
    // The start overwrites y with the whitened residual, so the expected values must come from a
    // copy taken beforehand.
    copy_A_to_B3(y, raw, test_layout().n_sub, test_layout().ntime);
    StartFixture f(4);

    testing::internal::CaptureStdout();
    setup_1st_term(Whitening{&test_layout(), &test_covariance(), W},
                   y,
                   &f.rss,
                   f.descs.data(),
                   f.basis.data(),
                   4,
                   nObs);
    const std::string printed = testing::internal::GetCapturedStdout();

    // The intercept is the term without factors, hence size 0.
    EXPECT_EQ(f.descs[1].size(), 0);
    for (int k = 1; k <= nObs; k++) {
        // W 1 = 1 exactly, so the squared length is nObs exactly and so is the division.
        EXPECT_EQ(f.basis[1][k], 1.0 / std::sqrt(static_cast<double>(nObs)));
    }
    double sum = 0.0;
    double scale = 0.0;
    for (int i = 1; i <= test_layout().n_sub; i++) {
        for (int j = 1; j <= test_layout().ntime[i]; j++) {
            sum += raw[i][j];
            scale = std::fmax(scale, std::fabs(raw[i][j]));
        }
    }
    const double mean = sum / nObs;
    double tss = 0.0;
    for (int i = 1; i <= test_layout().n_sub; i++) {
        for (int j = 1; j <= test_layout().ntime[i]; j++) {
            // With identity blocks, projecting out the constant vector is the same as subtracting
            // the overall mean, taken over all subjects together and not per subject.
            EXPECT_NEAR(y[i][j], raw[i][j] - mean, 8 * nObs * kEps * scale);
            tss += (raw[i][j] - mean) * (raw[i][j] - mean);
        }
    }
    EXPECT_NEAR(f.rss, tss, 16 * nObs * kEps * tss);
    // A default stream writes six significant digits, so the comparison fixes the number format of
    // the printed line as well as its wording.
    std::ostringstream want;
    want << "initial RSS " << f.rss << "\n";
    EXPECT_EQ(printed, want.str());

    deleteMatrix(raw, test_layout().n_sub);
    deleteMatrix(y, test_layout().n_sub);
    deleteMatrix3(W, test_layout().n_sub, test_layout().ntime);
}

TEST(SetupFirstTerm, EqualResponsesLeaveNoResidual) {
    Layout layout({3, 1, 2});
    Random rng(8);
    for (const bool identity : {true, false}) {
        SCOPED_TRACE(identity ? "identity" : "random whitening");
        double*** W = make_blocks(identity, rng);
        double** y = myMatrix2(test_layout().n_sub, test_layout().ntime);
        set_A_to_a3(y, 2.385, test_layout().n_sub, test_layout().ntime);
        StartFixture f(3);
        testing::internal::CaptureStdout();
        setup_1st_term(Whitening{&test_layout(), &test_covariance(), W},
                       y,
                       &f.rss,
                       f.descs.data(),
                       f.basis.data(),
                       3,
                       layout.nObs);
        const std::string printed = testing::internal::GetCapturedStdout();
        // W y is a multiple of W 1, so only rounding is left (entries of W up to 2.4).
        const double tol = layout.nObs * std::pow(16 * layout.nObs * kEps * 2.385 * 2.4, 2);
        // The tolerance squares a bound on the rounding error of one entry and multiplies it by
        // the number of observations, as the RSS is a sum of that many squares.
        EXPECT_LE(f.rss, tol);
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test. The number after it is rounding noise and is left unchecked.
        EXPECT_EQ(printed.rfind("initial RSS ", 0), 0u);
        deleteMatrix(y, test_layout().n_sub);
        deleteMatrix3(W, test_layout().n_sub, test_layout().ntime);
    }
}

TEST(SetupFirstTerm, MatchesTheGeneralisedLeastSquaresIntercept) {
    // A subject with one observation contributes its 1 by 1 block as e_1.
    Layout layout({2, 3, 1, 4});
    const int nObs = layout.nObs;
    Random rng(21);
    double*** W = make_blocks(false, rng);
    double** y = make_responses(rng);
    double** raw = myMatrix2(test_layout().n_sub, test_layout().ntime);
    copy_A_to_B3(y, raw, test_layout().n_sub, test_layout().ntime);
    StartFixture f(2);
    testing::internal::CaptureStdout();
    setup_1st_term(Whitening{&test_layout(), &test_covariance(), W},
                   y,
                   &f.rss,
                   f.descs.data(),
                   f.basis.data(),
                   2,
                   nObs);
    testing::internal::GetCapturedStdout();

    // Independently: the GLS intercept beta = (1' W^2 1)^-1 1' W^2 y (W symmetric, so
    // 1' W^2 y = (W 1)'(W y)); the whitened residual is W (y - beta 1).
    std::vector<std::vector<double>> w1(test_layout().n_sub + 1), wy(test_layout().n_sub + 1);
    double num = 0.0;
    double den = 0.0;
    for (int i = 1; i <= test_layout().n_sub; i++) {
        w1[i].assign(test_layout().ntime[i] + 1, 0.0);
        wy[i].assign(test_layout().ntime[i] + 1, 0.0);
        for (int j = 1; j <= test_layout().ntime[i]; j++) {
            for (int k = 1; k <= test_layout().ntime[i]; k++) {
                // Adding up row j of the block gives entry j of W 1, the whitened intercept
                // column.
                w1[i][j] += W[i][j][k];
                wy[i][j] += W[i][j][k] * raw[i][k];
            }
            // After the loops num is (W 1)'(W y) and den is the squared length of W 1, both summed
            // over all subjects, so a single intercept is shared by them.
            num += w1[i][j] * wy[i][j];
            den += w1[i][j] * w1[i][j];
        }
    }
    const double beta = num / den;
    double rss = 0.0;
    double scale = 0.0;
    for (int i = 1; i <= test_layout().n_sub; i++) {
        for (int j = 1; j <= test_layout().ntime[i]; j++) {
            const double r = wy[i][j] - beta * w1[i][j];
            scale = std::fmax(scale, std::fabs(wy[i][j]));
            // The scale is the largest whitened response so far, already including the current
            // one, so the tolerance is never based on a smaller value than the entry being
            // checked.
            EXPECT_NEAR(y[i][j], r, 32 * nObs * kEps * scale);
            // The basis is one flat vector over all observations, and maps[i][j] gives the
            // position of subject i's observation j in it. Dividing by the root of den scales W 1
            // to unit length.
            EXPECT_NEAR(f.basis[1][test_layout().maps[i][j]], w1[i][j] / std::sqrt(den), 8 * kEps);
            rss += r * r;
        }
    }
    EXPECT_NEAR(f.rss, rss, 64 * nObs * kEps * rss);

    deleteMatrix(raw, test_layout().n_sub);
    deleteMatrix(y, test_layout().n_sub);
    deleteMatrix3(W, test_layout().n_sub, test_layout().ntime);
}

TEST(SetupFirstTermDeathTest, NotANumberInTheWhiteningStops) {
    // The threadsafe style runs the test again from its start in a new process, so the setup below
    // is repeated there before the statement that must die.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Layout layout({2, 1});
    Random rng(2);
    double*** W = make_blocks(true, rng);
    // Any comparison with NaN is false, so once it reaches tmp1 the condition `tmp1 >= 0.` fails
    // just as it would for a negative value.
    W[1][2][1] = std::numeric_limits<double>::quiet_NaN();
    double** y = make_responses(rng);
    StartFixture f(2);
    EXPECT_DEATH(setup_1st_term(Whitening{&test_layout(), &test_covariance(), W},
                                y,
                                &f.rss,
                                f.descs.data(),
                                f.basis.data(),
                                2,
                                layout.nObs),
                 "entire111101:[0-9]+: failed assertion `tmp1 >= 0.'");
    // Only the child process dies, so the parent still has to release its own arrays.
    deleteMatrix(y, test_layout().n_sub);
    deleteMatrix3(W, test_layout().n_sub, test_layout().ntime);
}

TEST(FirstResidual, RemovesTheDirectionAndReturnsTheNewSumOfSquares) {
    Layout layout({2, 3});
    // b = (1, 2, 0, 2, 4) / 5 has unit length; y has 2.385 b plus an orthogonal part.
    const double bv[] = {0.0, 0.2, 0.4, 0.0, 0.4, 0.8};
    const double orth[] = {0.0, 2.0, -1.0, 3.5, 0.0, 0.0};  // <orth, b> = 0
    double** y = myMatrix2(test_layout().n_sub, test_layout().ntime);
    // k runs through the observations subject by subject: 1 and 2 belong to the first subject, 3
    // to 5 to the second.
    int k = 1;
    for (int i = 1; i <= test_layout().n_sub; i++) {
        for (int j = 1; j <= test_layout().ntime[i]; j++) {
            // For example, y[1][1] = 2.385 * 0.2 + 2 = 2.477, while y[2][1] is 3.5 because b is
            // zero there.
            y[i][j] = 2.385 * bv[k] + orth[k];
            k++;
        }
    }
    // As b has unit length and orth is orthogonal to it, the component of y along b is 2.385, and
    // removing it must leave orth in y.
    const double got = firstResidual(test_layout(), bv, y);
    k = 1;
    for (int i = 1; i <= test_layout().n_sub; i++) {
        for (int j = 1; j <= test_layout().ntime[i]; j++) {
            EXPECT_NEAR(y[i][j], orth[k], 16 * kEps * 3.5);
            k++;
        }
    }
    // The returned value is the squared length of what remains, 2^2 + 1^2 + 3.5^2 = 17.25.
    EXPECT_NEAR(got, 4.0 + 1.0 + 12.25, 64 * kEps * 17.25);
    deleteMatrix(y, test_layout().n_sub);
}
