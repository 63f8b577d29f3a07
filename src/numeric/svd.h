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

// A square matrix of order N held in one piece, one-based as the row-pointer matrices are:
// at[i][j] for i, j = 1..N (row and column 0 unused).
template <int N>
struct SquareBlock {
    double at[N + 1][N + 1];
};

// svdcmp(a, w, v, N, N) on a square block of order N = 2..12 held in one piece: the same
// operations in the same order, so the same U, w and V to the bit and the same warning after
// 30 sweeps, without the row pointers and the work vector's allocation.
template <int N>
bool svdcmp_square(SquareBlock<N>& a, double* w, SquareBlock<N>& v);

// svdcmp_square on two blocks at once, their last stages (the QR sweeps, chains of divisions
// and square roots) interleaved so that the two chains overlap: each block's U, w and V are
// svdcmp_square's to the bit. Says nothing: limits0 and limits1 receive the number of
// "Warning: reached 30 iterations in svdcmp" lines that svdcmp_square would have said for each.
template <int N>
void svdcmp_square_pair(SquareBlock<N>& a0,
                        double* w0,
                        SquareBlock<N>& v0,
                        int& limits0,
                        SquareBlock<N>& a1,
                        double* w1,
                        SquareBlock<N>& v1,
                        int& limits1);

// The line svdcmp says for a value that reached the iteration limit.
constexpr const char* kIterationLimitWarning = "Warning: reached 30 iterations in svdcmp";

// Says kIterationLimitWarning count times, as svdcmp would have (numeric/check.h's say_line:
// deferred on a worker), for the limits that svdcmp_square_pair counted.
void say_iteration_limits(int count);

#endif  // NUMERIC_SVD_H_
