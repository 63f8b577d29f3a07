// covariance/covariance.cpp: covariance model, inverse and square root (covariance.h).
//
// Reads the observation layout (data/input.h) and var_inclusion. invMat and sqrtMat make
// their work storage (one vector, three n by n matrices: U, V and the product U D) with the
// toolkit on entry and release it before returning; every other array belongs to the caller.
#include "covariance/covariance.h"

#include <cmath>
#include <iostream>
#include <sstream>

#include "data/input.h"
#include "numeric/arrays.h"
#include "numeric/check.h"
#include "numeric/products.h"
#include "numeric/svd.h"

int var_inclusion[4] = {0, 0, 0, 0};

void covmat(const double* times, double*** blocks, const double* sigmas) {
    // A component enters only when it is included. Multiplying an excluded term by a zero
    // flag instead would still evaluate it, and sqrt(s t) of times of opposite sign is NaN,
    // which a zero factor does not remove. An included term adds exactly what the product
    // with a flag of 1.0 would.
    const bool inc1 = var_inclusion[0] != 0;
    const bool inc2 = var_inclusion[1] != 0;
    const bool inc3 = var_inclusion[2] != 0;
    for (int i = 1; i <= n_sub; i++) {
        for (int j = 1; j <= ntime[i]; j++) {
            const double t = times[maps[i][j]];
            // t itself, not sqrt(t t) = |t|: the variance at time t is sigma0 + const1 +
            // const2 t + const3 t^2.
            double value = sigmas[0];
            if (inc1) {
                value += sigmas[1];
            }
            if (inc2) {
                value += sigmas[2] * t;
            }
            if (inc3) {
                value += sigmas[3] * t * t;
            }
            blocks[i][j][j] = value;
        }
    }
    for (int i = 1; i <= n_sub; i++) {
        for (int j = 1; j <= ntime[i]; j++) {
            const double tj = times[maps[i][j]];
            for (int k = j + 1; k <= ntime[i]; k++) {
                const double tk = times[maps[i][k]];
                double value = 0.0;
                if (inc1) {
                    value += sigmas[1];
                }
                if (inc2) {
                    value += sigmas[2] * std::sqrt(tj * tk);
                }
                if (inc3) {
                    value += sigmas[3] * tj * tk;
                }
                // One value for both entries: every block is exactly symmetric, which the
                // decompositions rely on for U = V.
                blocks[i][j][k] = value;
                blocks[i][k][j] = value;
            }
        }
    }
}

void get_sqrt_mat(const double* const* dataMat,
                  double*** sqrtInvV,
                  double*** invV,
                  const double* sigmas) {
    covmat(dataMat[n_covs], sqrtInvV, sigmas);
    for (int i = 1; i <= n_sub; i++) {
        const int n = ntime[i];
        if (n >= 2) {
            invMat(sqrtInvV[i], invV[i], n, 1);
            // The square root of V^-1 is V^-1/2; it replaces V in sqrtInvV.
            sqrtMat(invV[i], sqrtInvV[i], n);
        } else {
            // One observation: two scalar operations. A zero variance is not guarded and
            // gives an infinite entry.
            const double v = sqrtInvV[i][1][1];
            invV[i][1][1] = 1.0 / v;
            sqrtInvV[i][1][1] = std::sqrt(1.0 / v);
        }
    }
}

void invMat(const double* const* A, double** B, int n, int stopOnFail) {
    if (n == 1) {
        if (A[1][1] == 0.0) {
            stop_on_output_stream("Singular Covariance Matric: invMat");
        }
        B[1][1] = 1.0 / A[1][1];
        return;
    }
    double* w = myVector(n);
    double** U = myMatrix(n, n);
    double** V = myMatrix(n, n);
    double** M = myMatrix(n, n);
    copy_A_to_B(A, U, n, n);
    svdcmp(U, w, V, n, n);
    for (int i = 1; i <= n; i++) {
        // A zero singular value (an exactly singular matrix, or terms so small against the
        // others that they vanish in its norm) or a NaN one has no inverse. Data can lead
        // here, so it is a numerical failure reported as such, not an internal check.
        if (!(w[i] > 0.)) {
            std::ostringstream line;
            line << "singular value: " << w[i];
            stop_on_output_stream("Inverse nearly singular matrix: invMat", line.str());
        }
    }
    // For a symmetric positive definite A, U = V and U V^T is the identity; an entry off it
    // means a negative eigenvalue or a matrix too ill-conditioned for U to match V, and
    // then U D V^T is not the inverse that the fitting needs.
    A_mult_Bt(U, V, M, n, n, n);
    for (int i = 1; i <= n; i++) {
        for (int j = 1; j <= n; j++) {
            const double delta = i == j ? 1.0 - M[i][j] : M[i][j];
            if (delta > 1e-7 || delta < -1e-7) {
                std::ostringstream line;
                line << "delta: " << delta;
                if (stopOnFail != 0) {
                    stop_on_output_stream("Inverse nearly singular matrix: invMat", line.str());
                }
                std::cout << "Inverse nearly singular matrix: invMat" << std::endl;
                std::cout << line.str() << std::endl;
            }
        }
    }
    for (int i = 1; i <= n; i++) {
        w[i] = 1.0 / w[i];
    }
    U_diag_Vt(U, w, V, M, B, n);
    deleteMatrix(M, n);
    deleteMatrix(V, n);
    deleteMatrix(U, n);
    deleteVector(w);
}

void sqrtMat(const double* const* A, double** B, int n) {
    double* w = myVector(n);
    double** U = myMatrix(n, n);
    double** V = myMatrix(n, n);
    double** M = myMatrix(n, n);
    copy_A_to_B(A, U, n, n);
    svdcmp(U, w, V, n, n);
    for (int i = 1; i <= n; i++) {
        // svdcmp returns non-negative values: this fails only for NaN.
        INTERNAL_CHECK(w[i] >= 0.);
    }
    for (int i = 1; i <= n; i++) {
        w[i] = std::sqrt(w[i]);
    }
    U_diag_Vt(U, w, V, M, B, n);
    deleteMatrix(M, n);
    deleteMatrix(V, n);
    deleteMatrix(U, n);
    deleteVector(w);
}
