// forward/start_model.h: whitening of the responses and the intercept-only model that every
// fitting iteration starts from.
#ifndef FORWARD_START_MODEL_H_
#define FORWARD_START_MODEL_H_

#include "covariance/covariance.h"
#include "covariance/low_rank.h"
#include "data/input.h"
#include "forward/term_store.h"

// Whitens yMat in place (yMat[i] = W_i yMat[i], W_i = sqrtInvV[i]), enters the intercept as
// term 1 (descs[1] the term without factors, basis[1] the whitened intercept of unit
// length, created here), leaves in yMat the whitened residual of the intercept-only
// model, sets rss to its sum of squares and prints "initial RSS " rss.
//   yMat      in/out  SubjectVectors: raw responses in, whitened residual out
//   sqrtInvV  in      SubjectBlocks
//   rss       out
//   maxTerms          not consulted
//   responseSquares  out  when not null, the sum of squares of the whitened responses (before
//                         the intercept is taken out): the scale of the rounding in every RSS
//                         of the iteration (rounding_rss, forward/forward_step.h)
// A squared length of the whitened intercept that is negative or not a number fails the
// check "tmp1 >= 0.".
void setup_1st_term(const Whitening& whitening,
                    double** yMat,
                    double* rss,
                    Term* descs,
                    double** basis,
                    int maxTerms,
                    int nObs,
                    double* responseSquares = nullptr);

// Removes the unit vector b (observation vector) from y (SubjectVectors) and returns the
// new sum of squares of y.
double firstResidual(const ObservationLayout& layout, const double* b, double** y);

#endif  // FORWARD_START_MODEL_H_
