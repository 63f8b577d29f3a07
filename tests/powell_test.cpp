// tests/powell_test.cpp: the direction-set minimiser, its bracketing and its line search.
// The objectives here are plain functions of the point, or lambdas that carry what else they
// read.
#include "variance/powell.h"

#include <cmath>
#include <iostream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "numeric/arrays.h"

namespace {

// Every abscissa and value seen by the line functions, in the order of evaluation.
std::vector<double> gXs;
std::vector<double> gFs;

void reset_records() {
    gXs.clear();
    gFs.clear();
}

// 1.7 (x - 2.385)^2 + 0.5, least value 0.5 at 2.385.
double quadratic1(const double* x) {
    const double d = x[1] - 2.385;
    return 1.7 * d * d + 0.5;
}

// A long narrow valley along a diagonal: the Hessian [[2.6, -2.2], [-2.2, 2.0]] has eigenvalues
// 4.520... and 0.0796..., so coordinate searches alone would zigzag for hundreds of iterations.
// Least value 1.25 at (1.5, -0.75).
double quadratic2(const double* x) {
    const double a = x[1] - 1.5;
    const double b = x[2] + 0.75;
    return 1.3 * a * a - 2.2 * a * b + 1.0 * b * b + 1.25;
}

// A sum of squares with least value exactly 0 at (1.25, -0.75, 3.5).
double squares3(const double* x) {
    const double a = x[1] - 1.25;
    const double b = x[2] + 0.75;
    const double c = x[3] - 3.5;
    return a * a + 2.0 * b * b + 0.5 * c * c + a * b;
}

// -|x| (2 + sin(2 pi log2 |x|)): f(2x) = 2 f(x), with ever deeper local minima an octave
// apart. Since the function looks the same at every scale, the search repeats itself an
// octave or so higher in every iteration and never meets a relative tolerance; 200
// iterations climb some 600 octaves, far below overflow.
double self_similar(const double* x) {
    const double a = std::fabs(x[1]);
    if (a == 0.0) {
        return 0.0;
    }
    return -a * (2.0 + std::sin(6.283185307179586 * std::log2(a)));
}

// Along the line (0.5, -1) + lambda (0.25, 0.4) this is 0.2225 (lambda - 3)^2: the target is
// the base point plus three directions.
double to_three_directions(const double* x) {
    const double a = x[1] - (0.5 + 3.0 * 0.25);
    const double b = x[2] - (-1.0 + 3.0 * 0.4);
    return a * a + b * b;
}

// Line functions that record where they are evaluated.
double line_rising(double x) {
    const double f = (x + 2.385) * (x + 2.385);
    gXs.push_back(x);
    gFs.push_back(f);
    return f;
}

double line_falling(double x) {
    const double f = (x - 7.25) * (x - 7.25) - 1.0;
    gXs.push_back(x);
    gFs.push_back(f);
    return f;
}

// Far from the origin one unit in the last place is 1.5e-8, much more than brent's absolute
// floor 1e-10; with tol 0 the interval can never shrink below the wanted width.
double line_far(double x) {
    const double f = (x - 1.0e8 - 0.3) * (x - 1.0e8 - 0.3);
    gXs.push_back(x);
    gFs.push_back(f);
    return f;
}

double quadratic1_value(double x) {
    return 1.7 * (x - 2.385) * (x - 2.385) + 0.5;
}

}  // namespace

TEST(Minization, OneVariableQuadraticReachesItsMinimum) {
    reset_records();
    double p[2] = {0.0, -4.75};
    double** xi = myMatrix(1, 1);
    const double f = minization(xi, p, 1, quadratic1);
    // The tolerance 1e-5 on f bounds the distance: 1.7 d^2 <= 1e-5 * 0.5.
    EXPECT_NEAR(p[1], 2.385, std::sqrt(1e-5 * 0.5 / 1.7));
    EXPECT_LE(f - 0.5, 1e-5 * 0.5);
    EXPECT_EQ(f, quadratic1_value(p[1]));
    deleteMatrix(xi, 1);
}

TEST(Minization, StartsFromTheIdentityAndFollowsANarrowValley) {
    reset_records();
    double p[3] = {0.0, -3.25, 4.5};
    double** xi = myMatrix(2, 2);
    // Garbage directions on entry: minization must set the identity itself.
    xi[1][1] = 0.0;
    xi[1][2] = 0.0;
    xi[2][1] = 0.0;
    xi[2][2] = 0.0;
    const double f = minization(xi, p, 2, quadratic2);
    const double d[3] = {0.0, p[1] - 1.5, p[2] + 0.75};
    // (f - fmin) >= lambda_min |d|^2 / 2 with lambda_min = 0.0796 of the Hessian.
    EXPECT_LE(f - 1.25, 1e-5 * 1.25);
    EXPECT_LE(d[1] * d[1] + d[2] * d[2], 2.0 * 1e-5 * 1.25 / 0.0796);
    EXPECT_EQ(f, quadratic2(p));
    deleteMatrix(xi, 2);
}

TEST(Minization, AnObjectiveThatMinimisesItselfLeavesTheOuterLineAsItWas) {
    // Each line minimisation keeps its line in its own frame, so an objective may run a
    // search of its own: h(x) = min over y of (y - x)^2 + 1.7 (x - 2.385)^2 + 0.5 is
    // quadratic1 again, and the outer search must end where the plain one does, to the bit.
    reset_records();
    double plain[2] = {0.0, -4.75};
    double** xi = myMatrix(1, 1);
    const double fPlain = minization(xi, plain, 1, quadratic1);
    int inner = 0;
    const Objective nested = [&inner, xi](const double* x) {
        double y[2] = {0.0, x[1] + 3.0};
        double** yi = myMatrix(1, 1);
        const double outer = xi[1][1];
        const double least = minization(yi, y, 1, [x](const double* z) {
            const double d = z[1] - x[1];
            return d * d;
        });
        inner++;
        deleteMatrix(yi, 1);
        EXPECT_EQ(xi[1][1], outer);
        return quadratic1(x) + (least < 1e-6 ? 0.0 : least);
    };
    double p[2] = {0.0, -4.75};
    const double f = minization(xi, p, 1, nested);
    EXPECT_GT(inner, 3);
    EXPECT_EQ(p[1], plain[1]);
    EXPECT_EQ(f, fPlain);
    deleteMatrix(xi, 1);
}

TEST(Powell, ConjugateDirectionsConvergeInAFewIterations) {
    // Replacing a direction by the net displacement makes the set conjugate on a quadratic;
    // without it the coordinate zigzag in this valley would shrink the error by only
    // (1 - 0.0796 / 4.520)^2 or so per iteration.
    reset_records();
    double p[3] = {0.0, -3.25, 4.5};
    double** xi = myMatrix(2, 2);
    xi[1][1] = 1.0;
    xi[1][2] = 0.0;
    xi[2][1] = 0.0;
    xi[2][2] = 1.0;
    int iter = 0;
    double fret = 0.0;
    powell(p, xi, 2, 1e-5, iter, fret, quadratic2);
    EXPECT_LE(iter, 6);
    EXPECT_LE(fret - 1.25, 1e-5 * 1.25);
    // A direction was replaced: the set is no longer the identity.
    EXPECT_FALSE(xi[1][1] == 1.0 && xi[2][1] == 0.0 && xi[1][2] == 0.0 && xi[2][2] == 1.0);
    deleteMatrix(xi, 2);
}

TEST(Powell, StartAtAnExactZeroMinimumReturnsAfterTheFirstIteration) {
    reset_records();
    double p[4] = {0.0, 1.25, -0.75, 3.5};
    double** xi = myMatrix(3, 3);
    int iter = -1;
    double fret = -1.0;
    for (int i = 1; i <= 3; i++) {
        for (int j = 1; j <= 3; j++) {
            xi[i][j] = i == j ? 1.0 : 0.0;
        }
    }
    powell(p, xi, 3, 1e-5, iter, fret, squares3);
    EXPECT_EQ(iter, 1);
    EXPECT_EQ(fret, 0.0);
    EXPECT_EQ(p[1], 1.25);
    EXPECT_EQ(p[2], -0.75);
    EXPECT_EQ(p[3], 3.5);
    deleteMatrix(xi, 3);
}

TEST(PowellDeathTest, KeepsDecreasingForTwoHundredIterations) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto run = [] {
        // The message goes to standard output; route it where the death test looks.
        std::cout.rdbuf(std::cerr.rdbuf());
        double p[2] = {0.0, 1.0};
        double** xi = myMatrix(1, 1);
        minization(xi, p, 1, self_similar);
    };
    EXPECT_EXIT(run(),
                testing::ExitedWithCode(255),
                "^POWELL exceeding maximum iteration of 200\n"
                "knotwise: stopped: POWELL exceeding maximum iteration of 200\n$");
}

TEST(Linmin, MovesByThreeDirectionsAndScalesTheDirection) {
    reset_records();
    double p[3] = {0.0, 0.5, -1.0};
    double xi[3] = {0.0, 0.25, 0.4};
    double fret = -1.0;
    linmin(p, xi, 2, fret, to_three_directions);
    const double lambda = xi[1] / 0.25;
    // brent stops within about tol |lambda| of the minimum.
    EXPECT_NEAR(lambda, 3.0, 2.0 * 2.0e-4 * 3.0);
    EXPECT_DOUBLE_EQ(xi[2], lambda * 0.4);
    EXPECT_EQ(p[1], 0.5 + xi[1]);
    EXPECT_EQ(p[2], -1.0 + xi[2]);
    EXPECT_EQ(fret, to_three_directions(p));
}

TEST(Mnbrak, RisingStartSwapsAndSearchesTowardsNegativeLambda) {
    reset_records();
    double ax = 0.0;
    double bx = 1.0;
    double cx = 0.0;
    double fa = 0.0;
    double fb = 0.0;
    double fc = 0.0;
    mnbrak(ax, bx, cx, fa, fb, fc, line_rising);
    ASSERT_GE(gXs.size(), 3u);
    EXPECT_EQ(gXs[0], 0.0);
    EXPECT_EQ(gXs[1], 1.0);
    // After the swap the golden step goes from bx = 0 away from ax = 1.
    EXPECT_EQ(gXs[2], 0.0 + 1.618034 * (0.0 - 1.0));
    EXPECT_LT(cx, bx);
    EXPECT_LT(bx, ax);
    EXPECT_LT(cx, -2.385);  // the minimum lies inside the bracket
    EXPECT_LE(fb, fa);
    EXPECT_LE(fb, fc);
    EXPECT_EQ(fa, line_rising(ax));
    EXPECT_EQ(fb, line_rising(bx));
    EXPECT_EQ(fc, line_rising(cx));
}

TEST(Mnbrak, FallingStartExpandsForwardsPastAFarMinimum) {
    reset_records();
    double ax = 0.0;
    double bx = 1.0;
    double cx = 0.0;
    double fa = 0.0;
    double fb = 0.0;
    double fc = 0.0;
    mnbrak(ax, bx, cx, fa, fb, fc, line_falling);
    EXPECT_EQ(gXs[2], 1.0 + 1.618034);
    const double lo = std::fmin(ax, cx);
    const double hi = std::fmax(ax, cx);
    EXPECT_LT(lo, bx);
    EXPECT_LT(bx, hi);
    EXPECT_LT(lo, 7.25);
    EXPECT_GT(hi, 7.25);
    EXPECT_LE(fb, fa);
    EXPECT_LE(fb, fc);
    EXPECT_EQ(fb, line_falling(bx));
}

TEST(Brent, IterationLimitPrintsAndReturnsTheBestPointSeen) {
    reset_records();
    std::ostringstream out;
    std::streambuf* saved = std::cout.rdbuf(out.rdbuf());
    double xmin = 0.0;
    const double f = brent(1.0e8 - 1.0, 1.0e8, 1.0e8 + 2.0, line_far, 0.0, xmin);
    std::cout.rdbuf(saved);
    EXPECT_EQ(out.str(), "Too many iterations in BRENT\n");
    // One evaluation at the start and one per iteration.
    EXPECT_EQ(gXs.size(), 201u);
    size_t best = 0;
    for (size_t k = 1; k < gFs.size(); k++) {
        if (gFs[k] < gFs[best]) {
            best = k;
        }
    }
    EXPECT_EQ(f, gFs[best]);
    EXPECT_EQ(f, line_far(xmin));
    EXPECT_NEAR(xmin, 1.0e8 + 0.3, 1e-7);
}

TEST(Brent, FindsTheMinimumOfAParabolaInsideTheBracket) {
    reset_records();
    std::ostringstream out;
    std::streambuf* saved = std::cout.rdbuf(out.rdbuf());
    double xmin = 0.0;
    const double f = brent(-6.0, -1.0, 4.0, line_rising, 2.0e-4, xmin);
    std::cout.rdbuf(saved);
    EXPECT_EQ(out.str(), "");
    EXPECT_NEAR(xmin, -2.385, 2.0 * (2.0e-4 * 2.385 + 1e-10));
    EXPECT_EQ(f, line_rising(xmin));
    EXPECT_LT(gXs.size(), 20u);
}
