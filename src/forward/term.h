// forward/term.h: a term of the mean function, the one form every stage reads and writes: the
// forward step builds terms, backward deletion and the cubic refit fit them, the reports and
// the model file write them and predict evaluates them. Relies on the standard library only.
//
// A term is the product of its factors, in the order they entered (a new term's factors are
// its parent's, then the new one); a term without factors is the intercept. A factor is the
// covariate x itself, its hinge (x - t)+ at the knot t, or, where the cubic refit made it, the
// C1 piecewise cubic of (x - t)+ between the side knots t- < t < t+: 0 up to t-, x - t from t+
// on, and in between the cubic p (x - t-)^2 + r (x - t-)^3 with
//   p = (2 t+ + t- - 3 t) / (t+ - t-)^2,   r = (2 t - t+ - t-) / (t+ - t-)^3,
// the one that meets both pieces with equal value and slope: it is 0 with slope 0 at t- and
// t+ - t with slope 1 at t+. It follows the hinge outside [t-, t+] and bends smoothly inside.
#ifndef FORWARD_TERM_H_
#define FORWARD_TERM_H_

#include <vector>

// One factor of a term.
struct Factor {
    int covariate = 0;       // 1..n_covs
    bool truncated = false;  // false: x itself, and nothing below is used
    double knot = 0.0;       // t of (x - t)+
    bool cubic = false;      // (x - t)+ replaced by its cubic between lower and upper
    double lower = 0.0;      // t-
    double upper = 0.0;      // t+

    static Factor linear(int covariate);
    static Factor hinge(int covariate, double knot);
    // The cubic of the hinge at knot between the side knots lower and upper.
    static Factor smooth_hinge(int covariate, double lower, double knot, double upper);
};

// A term: its factors in the order they entered; none for the intercept.
struct Term {
    std::vector<Factor> factors;

    int size() const {
        return static_cast<int>(factors.size());
    }
    // Whether a factor, of either kind, is in covariate.
    bool uses(int covariate) const;
    // Whether a factor is truncated (a hinge or its cubic).
    bool has_hinge() const;
    // This term times one factor more, placed last.
    Term times(const Factor& factor) const;
};

// The cubic of (x - knot)+ with side knots lower <= knot <= upper (formula above). When the
// side knots leave no interval (upper <= lower) it is the hinge (x - knot)+ itself.
double cubic_factor(double x, double lower, double knot, double upper);

#endif  // FORWARD_TERM_H_
