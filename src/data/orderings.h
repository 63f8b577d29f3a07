// data/orderings.h: sorted order, tie groups and distinct-value counts of every covariate,
// computed once before the first iteration and only read afterwards (knot search). Reads
// n_covs; the caller allocates every array.
#ifndef DATA_ORDERINGS_H_
#define DATA_ORDERINGS_H_

#include "data/input.h"

// Index heap sort: fills indx[1..n] with 1..n in ascending order of arr[1..n]; arr is not
// moved. Strict comparisons fix the order of ties: (5, 5) gives (2, 1), (5, 5, 5) (2, 3, 1).
//   arr   in   arr[1..n]
//   indx  out  indx[1..n]
//   n          n >= 1
void indexx(const double* arr, int* indx, int n);

// One covariate: idx[1..n] the observations in ascending order of x (indexx); cnt[d] the
// last sorted position holding the d-th smallest distinct value (cnt[D] = n), so the
// observations tied at that value are at positions cnt[d-1]+1 .. cnt[d]. cnt[0] and the
// entries after D are not set. Values are equal only when the doubles are exactly equal.
//   x    in   x[1..n]
//   idx  out  idx[1..n]
//   cnt  out  cnt[1..D], with room for n entries
//   n         n >= 1
// Returns the number of distinct values D.
int distinct_x(const double* x, int* idx, int* cnt, int n);

// For covariates k = 1..n_covs of layout: nDistinct[k] = distinct_x(dataMat[k], sortIdx[k],
// tieCount[k], nObs). The response row gets no ordering.
//   dataMat    in   rows 1..n_covs, columns 1..nObs
//   sortIdx    out  n_covs by nObs int matrix
//   tieCount   out  n_covs by nObs int matrix
//   nDistinct  out  nDistinct[1..n_covs]
void distinct(const ObservationLayout& layout,
              const double* const* dataMat,
              int** sortIdx,
              int** tieCount,
              int* nDistinct,
              int nObs);

#endif  // DATA_ORDERINGS_H_
