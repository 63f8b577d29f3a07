// backward/cubic.h: the C1 piecewise-cubic counterpart of a truncated factor, the side knots
// that place it, and the terms of a retained model with every truncated factor replaced by
// its cubic. Relies on the term descriptors of forward/term_store.h and the observation
// layout of data/input.h.
//
// The cubic of (x - t)+ with side knots t- < t < t+ is 0 up to t-, x - t from t+ on, and in
// between the cubic p (x - t-)^2 + r (x - t-)^3 with
//   p = (2 t+ + t- - 3 t) / (t+ - t-)^2,   r = (2 t - t+ - t-) / (t+ - t-)^3,
// the one that meets both pieces with equal value and slope: it is 0 with slope 0 at t- and
// t+ - t with slope 1 at t+. It follows the hinge outside [t-, t+] and bends smoothly inside.
#ifndef BACKWARD_CUBIC_H_
#define BACKWARD_CUBIC_H_

#include <vector>

#include "forward/term_store.h"

// One factor of a cubic term: the covariate itself, or the cubic of (x - knot)+.
struct CubicFactor {
    int covariate = 0;   // 1..n_covs
    bool cubic = false;  // false: the linear factor x; the knots are then not used
    double lower = 0.0;  // t-
    double knot = 0.0;   // t
    double upper = 0.0;  // t+
};

// A term is the product of its factors, in descriptor order; no factors: the intercept.
using CubicTerm = std::vector<CubicFactor>;

// The cubic of (x - knot)+ with side knots lower <= knot <= upper (formula above). When the
// side knots leave no interval (upper <= lower) it is the hinge (x - knot)+ itself.
double cubic_factor(double x, double lower, double knot, double upper);

// The retained model's terms with every truncated factor replaced by its cubic. On each
// covariate the distinct knots of the retained truncated factors are sorted, and each knot
// gets its side knots midway between it and its neighbouring knots, or midway between it
// and the smallest (largest) value of the covariate for the lowest (highest) knot.
//   descs    in  the iteration's descriptors
//   terms    in  terms[1..size]: the retained slot numbers
//   dataMat  in  rows 1..n_covs over observations 1..nObs
// Returns size terms, the p-th (index p - 1) for terms[p].
std::vector<CubicTerm> cubic_terms(const TermDescriptor* descs,
                                   const int* terms,
                                   int size,
                                   const double* const* dataMat,
                                   int nObs);

// The term's value at one point x[1..n_covs], its factors multiplied from 1.0 in order.
double cubic_term_value(const CubicTerm& term, const double* x);

// Raw values of a cubic term at every observation, laid out per subject (as previous_basis).
//   dataMat  in   rows 1..n_covs over observations 1..nObs
//   out      out  SubjectVectors
void cubic_basis(const CubicTerm& term, const double* const* dataMat, double** out);

#endif  // BACKWARD_CUBIC_H_
