// numeric/svd.h: singular value decomposition of one small dense matrix. Relies on
// numeric/arrays.h for its single work vector, and on nothing else.
#ifndef NUMERIC_SVD_H_
#define NUMERIC_SVD_H_

// Factors A = U * diag(w) * V^T in place (Golub-Reinsch: Householder bidiagonalisation,
// then implicitly shifted QR sweeps).
//   a     in/out  rows 1..m, columns 1..n: A on entry, U on exit (orthonormal columns)
//   w     out     w[1..n], each >= 0, NOT sorted; w[j] goes with column j of U and of V
//   v     out     1..n by 1..n: V itself, not V^T
//   m, n          m >= n >= 1; m < n stops the program through the check "m >= n"
// Expects finite input; with a not-a-number entry it still never reads index 0. After 30
// sweeps on one value it prints "Warning: reached 30 iterations in svdcmp" and keeps the
// values it has. Returns true when every value converged, false when one reached the limit.
// Allocates only its one work vector. Pass a copy if the caller still needs A.
bool svdcmp(double** a, double* w, double** v, int m, int n);

#endif  // NUMERIC_SVD_H_
