// tests/cubic_test.cpp: the C1 cubic counterpart of a hinge, checked against the cubic
// Hermite interpolant that meets the hinge with value and slope (test_support.h), and by finite
// differences for continuity and a continuous first derivative at the knot and both side knots; the
// side knots of a retained model; and the values of a term with a cubic factor at observations.
#include "backward/cubic.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "forward/term_store.h"
#include "numeric/arrays.h"
#include "test_support.h"

namespace {

struct SideKnots {
    double lower, knot, upper;
};
const SideKnots kCases[] = {
    {1.5, 2.0, 2.5},      // symmetric
    {0.2, 0.9, 3.4},      // wider above
    {-3.1, -2.2, -0.4},   // below zero
    {0.75, 0.75, 1.625},  // the knot on its lower side knot
    {4.125, 5.0, 5.0},    // the knot on its upper side knot
};

}  // namespace

TEST(CubicFactor, FollowsTheHingeOutsideItsSideKnotsAndTheHermiteCubicInside) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.lower << " " << c.knot << " " << c.upper);
        const double w = c.upper - c.lower;
        for (int s = -10; s <= 30; s++) {
            const double x = c.lower - w + s * (3.0 * w / 20.0);
            const double got = cubic_factor(x, c.lower, c.knot, c.upper);
            if (x <= c.lower) {
                EXPECT_EQ(got, 0.0) << x;
            } else if (x >= c.upper) {
                EXPECT_EQ(got, x - c.knot) << x;
            } else {
                EXPECT_NEAR(got, hermite_cubic(x, c.lower, c.knot, c.upper), 1e-13 * (1.0 + w))
                    << x;
            }
        }
    }
}

TEST(CubicFactor, IsContinuousWithAContinuousSlopeAtTheKnotAndBothSideKnots) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.lower << " " << c.knot << " " << c.upper);
        const double w = c.upper - c.lower;
        const double e = 1e-6 * w;
        for (const double at : {c.lower, c.knot, c.upper}) {
            SCOPED_TRACE(at);
            const double f0 = cubic_factor(at, c.lower, c.knot, c.upper);
            const double below = cubic_factor(at - e, c.lower, c.knot, c.upper);
            const double above = cubic_factor(at + e, c.lower, c.knot, c.upper);
            // Value: the two sides meet (a jump would show at the size of the function).
            EXPECT_NEAR(below, f0, 2.0 * e);
            EXPECT_NEAR(above, f0, 2.0 * e);
            // Slope: the one-sided difference quotients agree to O(e) (the second derivative
            // is at most 6 / w inside); a kink would differ by O(1).
            const double left = (f0 - below) / e;
            const double right = (above - f0) / e;
            EXPECT_NEAR(left, right, 1e-4);
        }
        // The slopes the pieces have: 0 below the lower side knot, 1 above the upper one.
        EXPECT_NEAR((cubic_factor(c.lower + e, c.lower, c.knot, c.upper) -
                     cubic_factor(c.lower, c.lower, c.knot, c.upper)) /
                        e,
                    0.0,
                    1e-4);
        EXPECT_NEAR((cubic_factor(c.upper, c.lower, c.knot, c.upper) -
                     cubic_factor(c.upper - e, c.lower, c.knot, c.upper)) /
                        e,
                    1.0,
                    1e-4);
    }
}

TEST(CubicFactor, WithoutRoomBetweenItsSideKnotsIsTheHinge) {
    for (const double x : {-1.25, 0.5, 0.75, 2.385}) {
        EXPECT_EQ(cubic_factor(x, 0.75, 0.75, 0.75), x > 0.75 ? x - 0.75 : 0.0) << x;
    }
}

namespace {

// Nine observations of two covariates: x1 spans [-1, 3] and x2 [0.1, 4.1].
class TwoCovariates {
   public:
    TwoCovariates() : layout_({3, 2, 4}, 2) {
        dataMat = myMatrix(3, layout_.nObs);
        const double x1[9] = {0.3, -1.0, 2.6, 1.1, 3.0, 0.85, 1.9, 2.2, -0.4};
        const double x2[9] = {2.0, 0.1, 3.3, 1.45, 0.9, 4.1, 1.6, 2.95, 0.35};
        for (int k = 1; k <= 9; k++) {
            dataMat[1][k] = x1[k - 1];
            dataMat[2][k] = x2[k - 1];
            dataMat[3][k] = 0.0;
        }
    }
    ~TwoCovariates() {
        deleteMatrix(dataMat, 3);
    }
    TwoCovariates(const TwoCovariates&) = delete;
    TwoCovariates& operator=(const TwoCovariates&) = delete;

    const int nObs = 9;
    double** dataMat;

   private:
    Layout layout_;
};

}  // namespace

TEST(CubicTerms, SideKnotsLieMidwayToTheNeighbouringKnotsOrToTheDataRange) {
    TwoCovariates data;
    // Slots: 1 intercept, 2 (x1 - 0.8)+, 3 x2 (x1 - 2.1)+, 4 (x2 - 1.5)+,
    // 5 (x1 - 0.8)+ (x2 - 1.5)+ (knots met before), 6 (x1 - 1.2)+ (not retained).
    const Term x1At08 = Term().times(Factor::hinge(1, 0.8));
    const Term x2At15 = Term().times(Factor::hinge(2, 1.5));
    const Term descs[7] = {Term(),
                           Term(),
                           x1At08,
                           Term().times(Factor::linear(2)).times(Factor::hinge(1, 2.1)),
                           x2At15,
                           x1At08.times(Factor::hinge(2, 1.5)),
                           Term().times(Factor::hinge(1, 1.2))};
    const int terms[6] = {0, 1, 2, 3, 4, 5};
    const std::vector<Term> model = cubic_terms(test_layout(), descs, terms, 5, data.dataMat, 9);
    ASSERT_EQ(model.size(), 5u);
    EXPECT_EQ(model[0].size(), 0);

    // x1: knots 0.8 and 2.1 in a range [-1, 3]; x2: knot 1.5 in [0.1, 4.1].
    const struct {
        int term, factor, covariate;
        bool cubic;
        double lower, knot, upper;
    } want[] = {
        {2, 1, 1, true, -0.1, 0.8, 1.45},
        {3, 1, 2, false, 0.0, 0.0, 0.0},
        {3, 2, 1, true, 1.45, 2.1, 2.55},
        {4, 1, 2, true, 0.8, 1.5, 2.8},
        {5, 1, 1, true, -0.1, 0.8, 1.45},
        {5, 2, 2, true, 0.8, 1.5, 2.8},
    };
    for (const auto& w : want) {
        SCOPED_TRACE(testing::Message() << "term " << w.term << " factor " << w.factor);
        const Term& t = model[w.term - 1];
        ASSERT_LE(w.factor, t.size());
        const Factor& f = t.factors[w.factor - 1];
        EXPECT_EQ(f.covariate, w.covariate);
        EXPECT_EQ(f.cubic, w.cubic);
        EXPECT_EQ(f.truncated, w.cubic);
        if (w.cubic) {
            EXPECT_DOUBLE_EQ(f.lower, w.lower);
            EXPECT_EQ(f.knot, w.knot);
            EXPECT_DOUBLE_EQ(f.upper, w.upper);
        }
    }
    EXPECT_EQ(model[1].size(), 1);
    EXPECT_EQ(model[2].size(), 2);
}

TEST(CubicBasis, IsTheProductOfTheFactorsAtEveryObservation) {
    TwoCovariates data;
    const Term term =
        Term().times(Factor::linear(2)).times(Factor::smooth_hinge(1, -0.1, 0.8, 1.45));
    double** out = myMatrix2(test_layout().n_sub, test_layout().ntime);
    previous_basis(test_layout(), term, data.dataMat, out);
    int k = 1;
    for (int i = 1; i <= test_layout().n_sub; i++) {
        for (int j = 1; j <= test_layout().ntime[i]; j++) {
            const double x1 = data.dataMat[1][k];
            const double x2 = data.dataMat[2][k];
            EXPECT_EQ(out[i][j], 1.0 * x2 * cubic_factor(x1, -0.1, 0.8, 1.45)) << k;
            EXPECT_NEAR(out[i][j], x2 * hermite_cubic(x1, -0.1, 0.8, 1.45), 1e-13) << k;
            k++;
        }
    }
    deleteMatrix(out, test_layout().n_sub);
}
