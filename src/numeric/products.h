// numeric/products.h: products of one-based matrices, vectors and subject-shaped arrays.
// Every sum starts at 0.0 and adds its terms in increasing index order; loops run rows
// outer, columns inner (i, j, k for the matrix products). The results depend on that order
// to the last bit, and ties elsewhere in the program are decided on them.
#ifndef NUMERIC_PRODUCTS_H_
#define NUMERIC_PRODUCTS_H_

// C[i][j] = sum_k A[i][k] B[k][j]; A n by m, B m by p, C n by p. C must not share storage
// with A or B.
void A_mult_B(const double* const* A, const double* const* B, double** C, int n, int m, int p);

// C[i][j] = sum_k A[i][k] B[j][k], A times the transpose of B; A n by m, B p by m, C n by p.
// C must not share storage with A or B.
void A_mult_Bt(const double* const* A, const double* const* B, double** C, int n, int m, int p);

// C = U diag(d) V^T for n by n U and V and d[1..n]: the product of a decomposition
// (numeric/svd.h) with the diagonal of its singular values changed, as the inverse, the
// square roots and the likelihood form it. M (scratch, n by n) receives U diag(d) first,
// with A_mult_B's values for the diagonal matrix of d to the bit; then C = A_mult_Bt(M, V).
// C may be U (read only to form M), not V or M.
void U_diag_Vt(
    const double* const* U, const double* d, const double* const* V, double** M, double** C, int n);

// out[i] = sum_j A[i][j] v[j], i = 1..n, j = 1..m. out must not share storage with v.
void A_mult_v(const double* const* A, const double* v, double* out, int n, int m);

// out[i] = sum over the flattened observations k of A[i][k] B[s][j], for i = 1..m, where
// (s, j) runs over subjects s = 1..n and occasions j = 1..sizes[s] and k counts them from 1.
// A has m rows over the observations; B is a SubjectVectors array.
void mat_mult_mat3(
    const double* const* A, int m, const double* const* B, double* out, int n, const int* sizes);

// C[i][j] = A[i][j] B[i][j], i = 1..n, j = 1..sizes[i]. C may be A or B: entries are
// independent.
void A_dot_B3(const double* const* A, const double* const* B, double** C, int n, const int* sizes);

// Returns sum_{i=1..n} a[i] b[i].
double a_dot_b(const double* a, const double* b, int n);

// Returns the SQUARE of sum over the flattened observations k of A[s][j] v[k]: the squared
// inner product of a SubjectVectors array with an observation vector, not its square root.
double matVecNorm(const double* const* A, const double* v, int n, const int* sizes);

#endif  // NUMERIC_PRODUCTS_H_
