// backward/cubic.h: the side knots that place the C1 cubic counterparts of truncated factors
// (forward/term.h), and the terms of a retained model with every truncated factor replaced by
// its cubic. Relies on the terms of forward/term.h and the observation layout of data/input.h.
#ifndef BACKWARD_CUBIC_H_
#define BACKWARD_CUBIC_H_

#include <vector>

#include "covariance/covariance.h"
#include "data/input.h"
#include "forward/term.h"

// The retained model's terms with every truncated factor replaced by its cubic. On each
// covariate the distinct knots of the retained truncated factors are sorted, and each knot
// gets its side knots a share width (0 < width <= 1/2; 1/2, midway, classically) of the way
// from it to its neighbouring knots, or to the smallest (largest) value of the covariate for
// the lowest (highest) knot.
//   descs    in  the iteration's terms
//   terms    in  terms[1..size]: the retained slot numbers
//   dataMat  in  rows 1..n_covs over observations 1..nObs
// Returns size terms, the p-th (index p - 1) for terms[p].
std::vector<Term> cubic_terms(const ObservationLayout& layout,
                              const Term* descs,
                              const int* terms,
                              int size,
                              const double* const* dataMat,
                              int nObs,
                              double width = 0.5);

// The widths a run tries for its side knots: runSettings.sideKnots when it is set (> 0),
// otherwise, side knots chosen from the data, 1/8, 1/4 and 1/2, the narrowest first.
std::vector<double> side_knot_widths();

#endif  // BACKWARD_CUBIC_H_
