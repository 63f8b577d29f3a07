// numeric/arrays.h: one-based vectors and matrices, the two subject-shaped arrays, their
// release, fills and copies.
//
// Every array is indexed from 1. A vector of n values has n + 1 elements; element 0 exists
// and is never used. A matrix is an array of row pointers whose slot 0 holds no row, each
// row a vector that can be handed on as one; the pointers and the rows are one allocation
// (a million subjects' rows are not a million allocations), and in a build with
// AddressSanitizer every row is followed by a poisoned red zone, so that a read past the end
// of a row is caught as when each row was an allocation of its own. SubjectVectors (myMatrix2 over
// n_sub and ntime) holds one row of ntime[i] values per subject; SubjectBlocks (myMatrix3) one
// square ntime[i] by ntime[i] matrix per subject. Allocation leaves values undefined (so that
// Valgrind reports a value read before it is written); whoever makes an array releases it. No
// function checks bounds or dimensions: the sizes passed decide which entries are touched.
#ifndef NUMERIC_ARRAYS_H_
#define NUMERIC_ARRAYS_H_

// Allocation. A failed allocation stops the program with an out-of-memory message giving the
// size asked for (stop_out_of_memory of numeric/check.h, exit status -1).

// Double vector with elements 0..n.
double* myVector(int n);
// Int vector with elements 0..n.
int* myIvector(int n);
// Double matrix: rows 1..n, each of elements 0..m. With n = 0 only the pointer array exists.
double** myMatrix(int n, int m);
// Double matrix: row i (1..n) of elements 0..sizes[i] (SubjectVectors with n_sub, ntime).
double** myMatrix2(int n, const int* sizes);
// n square double blocks: block i has rows 1..sizes[i], each of elements 0..sizes[i]
// (SubjectBlocks with n_sub, ntime).
double*** myMatrix3(int n, const int* sizes);
// Int matrix: rows 1..n, each of elements 0..m.
int** myImatrix(int n, int m);
// Int matrix: row i (1..n) of elements 0..sizes[i].
int** myImatrix2(int n, const int* sizes);

// Release of a matrix with its rows, all in one (n and sizes are those it was made with; a
// null matrix is ignored). A row of a matrix is never released on its own, nor replaced.
void deleteMatrix(double** A, int n);
void deleteMatrix(int** A, int n);
void deleteMatrix3(double*** A, int n, const int* sizes);
// Plain vectors; a null pointer is ignored.
void deleteVector(double* v);
void deleteVector(int* v);

// Fills and copies: the first argument is the source of a copy, the second its destination.
void set_v_to_a(double* v, double value, int n);                      // v[1..n] = value
void set_A_to_a(double** A, double value, int n, int m);              // A[1..n][1..m] = value
void set_A_to_a3(double** A, double value, int n, const int* sizes);  // A[i][1..sizes[i]]
void copy_va_to_vb(const double* a, double* b, int n);                // b[1..n] = a[1..n]
void copy_A_to_B(const double* const* A, double** B, int n, int m);   // B = A, n by m
// B[i][j] = A[i][j], i = 1..n, j = 1..sizes[i].
void copy_A_to_B3(const double* const* A, double** B, int n, const int* sizes);

#endif  // NUMERIC_ARRAYS_H_
