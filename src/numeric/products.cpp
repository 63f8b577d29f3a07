// numeric/products.cpp: matrix, vector and subject-array products (products.h).
#include "numeric/products.h"

#include <cmath>

// The sums run in a local and are stored once: C shares no storage with A or B, so this adds
// the same terms in the same order as accumulating in C[i][j] itself, without a store and a
// reload per term.
void A_mult_B(const double* const* A, const double* const* B, double** C, int n, int m, int p) {
    for (int i = 1; i <= n; i++) {
        const double* a = A[i];
        for (int j = 1; j <= p; j++) {
            double sum = 0.0;
            for (int k = 1; k <= m; k++) {
                sum += a[k] * B[k][j];
            }
            C[i][j] = sum;
        }
    }
}

void A_mult_Bt(const double* const* A, const double* const* B, double** C, int n, int m, int p) {
    for (int i = 1; i <= n; i++) {
        const double* a = A[i];
        for (int j = 1; j <= p; j++) {
            const double* b = B[j];
            double sum = 0.0;
            for (int k = 1; k <= m; k++) {
                sum += a[k] * b[k];
            }
            C[i][j] = sum;
        }
    }
}

void U_diag_Vt(const double* const* U,
               const double* d,
               const double* const* V,
               double** M,
               double** C,
               int n) {
    // A_mult_B(U, D, M) with D the diagonal matrix of d sums, for M[i][j], U[i][k] D[k][j]
    // over k from +0. Every term but the one at k = j is U[i][k] * 0, a zero of either sign
    // when U[i][k] is finite, and adding a zero to the running sum never changes it (the sum
    // is +0 or not zero), so M[i][j] is +0 + U[i][j] d[j]: n^2 products instead of n^3. A row
    // of U with an infinite or NaN entry, whose zero products are NaN, is summed in full.
    for (int i = 1; i <= n; i++) {
        const double* u = U[i];
        bool finite = true;
        for (int k = 1; k <= n; k++) {
            finite = finite && std::isfinite(u[k]);
        }
        for (int j = 1; j <= n; j++) {
            if (finite) {
                M[i][j] = 0.0 + u[j] * d[j];
            } else {
                double sum = 0.0;
                for (int k = 1; k <= n; k++) {
                    sum += u[k] * (k == j ? d[j] : 0.0);
                }
                M[i][j] = sum;
            }
        }
    }
    A_mult_Bt(M, V, C, n, n, n);
}

void A_mult_v(const double* const* A, const double* v, double* out, int n, int m) {
    for (int i = 1; i <= n; i++) {
        const double* a = A[i];
        double sum = 0.0;
        for (int j = 1; j <= m; j++) {
            sum += a[j] * v[j];
        }
        out[i] = sum;
    }
}

void mat_mult_mat3(
    const double* const* A, int m, const double* const* B, double* out, int n, const int* sizes) {
    // Four rows per pass over B, each with a sum of its own, added in the order of k as a
    // row alone would add it: B is read once for four rows.
    int i = 1;
    for (; i + 3 <= m; i += 4) {
        const double* a0 = A[i];
        const double* a1 = A[i + 1];
        const double* a2 = A[i + 2];
        const double* a3 = A[i + 3];
        double s0 = 0.0;
        double s1 = 0.0;
        double s2 = 0.0;
        double s3 = 0.0;
        int k = 1;
        for (int s = 1; s <= n; s++) {
            const double* b = B[s];
            for (int j = 1; j <= sizes[s]; j++) {
                const double v = b[j];
                s0 += a0[k] * v;
                s1 += a1[k] * v;
                s2 += a2[k] * v;
                s3 += a3[k] * v;
                k++;
            }
        }
        out[i] = s0;
        out[i + 1] = s1;
        out[i + 2] = s2;
        out[i + 3] = s3;
    }
    for (; i <= m; i++) {
        const double* a = A[i];
        double sum = 0.0;
        int k = 1;
        for (int s = 1; s <= n; s++) {
            const double* b = B[s];
            for (int j = 1; j <= sizes[s]; j++) {
                sum += a[k] * b[j];
                k++;
            }
        }
        out[i] = sum;
    }
}

void A_dot_B3(const double* const* A, const double* const* B, double** C, int n, const int* sizes) {
    for (int i = 1; i <= n; i++) {
        for (int j = 1; j <= sizes[i]; j++) {
            C[i][j] = A[i][j] * B[i][j];
        }
    }
}

double a_dot_b(const double* a, const double* b, int n) {
    double sum = 0.0;
    for (int i = 1; i <= n; i++) {
        sum += a[i] * b[i];
    }
    return sum;
}

double matVecNorm(const double* const* A, const double* v, int n, const int* sizes) {
    double sum = 0.0;
    int k = 1;
    for (int s = 1; s <= n; s++) {
        for (int j = 1; j <= sizes[s]; j++) {
            sum += A[s][j] * v[k];
            k++;
        }
    }
    return sum * sum;
}
