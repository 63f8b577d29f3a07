// numeric/arrays.cpp: allocation, release, fills and copies of one-based arrays (arrays.h).
#include "numeric/arrays.h"

#include <new>

#include "numeric/check.h"

double* myVector(int n) {
    double* tmp_vec = checked_allocation(new (std::nothrow) double[n + 1], n + 1);
    return tmp_vec;
}

int* myIvector(int n) {
    int* tmp_vec = checked_allocation(new (std::nothrow) int[n + 1], n + 1);
    return tmp_vec;
}

double** myMatrix(int n, int m) {
    double** tmp_matrix = checked_allocation(new (std::nothrow) double*[n + 1], n + 1);
    tmp_matrix[0] = nullptr;
    for (int i = 1; i <= n; i++) {
        tmp_matrix[i] = checked_allocation(new (std::nothrow) double[m + 1], m + 1);
    }
    return tmp_matrix;
}

double** myMatrix2(int n, const int* sizes) {
    double** tmp_matrix = checked_allocation(new (std::nothrow) double*[n + 1], n + 1);
    tmp_matrix[0] = nullptr;
    for (int i = 1; i <= n; i++) {
        tmp_matrix[i] = checked_allocation(new (std::nothrow) double[sizes[i] + 1], sizes[i] + 1);
    }
    return tmp_matrix;
}

double*** myMatrix3(int n, const int* sizes) {
    double*** tmp_matrix = checked_allocation(new (std::nothrow) double**[n + 1], n + 1);
    tmp_matrix[0] = nullptr;
    for (int i = 1; i <= n; i++) {
        const int s = sizes[i];
        tmp_matrix[i] = checked_allocation(new (std::nothrow) double*[s + 1], s + 1);
        tmp_matrix[i][0] = nullptr;
        for (int j = 1; j <= s; j++) {
            tmp_matrix[i][j] = checked_allocation(new (std::nothrow) double[s + 1], s + 1);
        }
    }
    return tmp_matrix;
}

int** myImatrix(int n, int m) {
    int** tmp_matrix = checked_allocation(new (std::nothrow) int*[n + 1], n + 1);
    tmp_matrix[0] = nullptr;
    for (int i = 1; i <= n; i++) {
        tmp_matrix[i] = checked_allocation(new (std::nothrow) int[m + 1], m + 1);
    }
    return tmp_matrix;
}

int** myImatrix2(int n, const int* sizes) {
    int** tmp_matrix = checked_allocation(new (std::nothrow) int*[n + 1], n + 1);
    tmp_matrix[0] = nullptr;
    for (int i = 1; i <= n; i++) {
        tmp_matrix[i] = checked_allocation(new (std::nothrow) int[sizes[i] + 1], sizes[i] + 1);
    }
    return tmp_matrix;
}

void deleteMatrix(double** A, int n) {
    if (A == nullptr) {
        return;
    }
    for (int i = n; i >= 1; i--) {
        delete[] A[i];
    }
    delete[] A;
}

void deleteMatrix(int** A, int n) {
    if (A == nullptr) {
        return;
    }
    for (int i = n; i >= 1; i--) {
        delete[] A[i];
    }
    delete[] A;
}

void deleteMatrix3(double*** A, int n, const int* sizes) {
    if (A == nullptr) {
        return;
    }
    for (int i = n; i >= 1; i--) {
        if (A[i] == nullptr) {
            continue;
        }
        for (int j = sizes[i]; j >= 1; j--) {
            delete[] A[i][j];
        }
        delete[] A[i];
    }
    delete[] A;
}

void deleteVector(double* v) {
    delete[] v;
}

void deleteVector(int* v) {
    delete[] v;
}

void set_v_to_a(double* v, double value, int n) {
    for (int i = 1; i <= n; i++) {
        v[i] = value;
    }
}

void set_A_to_a(double** A, double value, int n, int m) {
    for (int i = 1; i <= n; i++) {
        for (int j = 1; j <= m; j++) {
            A[i][j] = value;
        }
    }
}

void set_A_to_a3(double** A, double value, int n, const int* sizes) {
    for (int i = 1; i <= n; i++) {
        for (int j = 1; j <= sizes[i]; j++) {
            A[i][j] = value;
        }
    }
}

void copy_va_to_vb(const double* a, double* b, int n) {
    for (int i = 1; i <= n; i++) {
        b[i] = a[i];
    }
}

void copy_A_to_B(const double* const* A, double** B, int n, int m) {
    for (int i = 1; i <= n; i++) {
        for (int j = 1; j <= m; j++) {
            B[i][j] = A[i][j];
        }
    }
}

void copy_A_to_B3(const double* const* A, double** B, int n, const int* sizes) {
    for (int i = 1; i <= n; i++) {
        for (int j = 1; j <= sizes[i]; j++) {
            B[i][j] = A[i][j];
        }
    }
}
