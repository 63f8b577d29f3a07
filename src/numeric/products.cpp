// numeric/products.cpp: matrix, vector and subject-array products (products.h).
#include "numeric/products.h"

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
    for (int i = 1; i <= m; i++) {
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
