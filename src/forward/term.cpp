// forward/term.cpp: terms and their factors (term.h).
#include "forward/term.h"

#include <algorithm>

// Builds factors and evaluates the smoothed hinge at one point; terms grow by copying, so a parent
// stays unchanged when a child is made from it.
Factor Factor::linear(int covariate) {
    Factor f;
    f.covariate = covariate;
    return f;
}

Factor Factor::hinge(int covariate, double knot) {
    Factor f;
    f.covariate = covariate;
    f.truncated = true;
    f.knot = knot;
    return f;
}

Factor Factor::smooth_hinge(int covariate, double lower, double knot, double upper) {
    // Starting from hinge sets truncated, so has_hinge counts the cubic too.
    Factor f = hinge(covariate, knot);
    f.cubic = true;
    f.lower = lower;
    f.upper = upper;
    return f;
}

bool Term::uses(int covariate) const {
    return std::any_of(factors.begin(), factors.end(), [covariate](const Factor& f) {
        return f.covariate == covariate;
    });
}

bool Term::has_hinge() const {
    return std::any_of(factors.begin(), factors.end(), [](const Factor& f) { return f.truncated; });
}

Term Term::times(const Factor& factor) const {
    Term t = *this;
    t.factors.push_back(factor);
    return t;
}

double cubic_factor(double x, double lower, double knot, double upper) {
    // Negated so that a NaN side knot also falls back to the plain hinge; past this test upper
    // exceeds lower.
    if (!(upper > lower)) {
        return x - knot > 0.0 ? x - knot : 0.0;
    }
    if (x <= lower) {
        return 0.0;
    }
    if (x >= upper) {
        return x - knot;
    }
    const double w = upper - lower;
    // With lower 0, knot 1 and upper 3, p is 1/3 and r is -1/27, so x = 1 gives 8/27 where the
    // hinge gives 0.
    const double p = (2.0 * upper + lower - 3.0 * knot) / (w * w);
    const double r = (2.0 * knot - upper - lower) / (w * w * w);
    const double d = x - lower;
    return p * d * d + r * d * d * d;
}
