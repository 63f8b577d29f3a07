// forward/start_model.cpp: starting model (start_model.h).
//
// Reads the observation layout it is handed (n_sub, ntime, maps). Fills slot 1 of descs
// and creates slot 1 of basis, which the driver releases with the other slots at the end of
// the iteration.
#include "forward/start_model.h"

#include <cmath>
#include <iostream>

#include "covariance/low_rank.h"
#include "data/input.h"
#include "numeric/arrays.h"
#include "numeric/check.h"
#include "numeric/fit_context.h"
#include "numeric/products.h"

void setup_1st_term(const Whitening& whitening,
                    double** yMat,
                    double* rss,
                    Term* descs,
                    double** basis,
                    int /*maxTerms*/,
                    int nObs,
                    double* responseSquares) {
    const ObservationLayout& layout = *whitening.layout;
    const CovarianceModel& cov = *whitening.cov;
    const double* const* const* sqrtInvV = whitening.sqrtInvV;
    // Sized for the whole data set; each subject uses its first ntime[i] elements.
    double* ones = myVector(nObs);
    double* e = myVector(nObs);
    basis[1] = myVector(nObs);

    // The intercept whitened is W_i 1 per subject; tmp1 accumulates its squared length over
    // the observations in order.
    double tmp1 = 0.0;
    double squares = 0.0;
    for (int i = 1; i <= layout.n_sub; i++) {
        const int m = layout.ntime[i];
        set_v_to_a(ones, 1.0, m);
        whiten_subject(layout, cov, sqrtInvV, i, ones, e);
        for (int j = 1; j <= m; j++) {
            tmp1 += e[j] * e[j];
            basis[1][layout.maps[i][j]] = e[j];
        }
        whiten_subject(layout, cov, sqrtInvV, i, yMat[i], e);
        copy_va_to_vb(e, yMat[i], m);
        for (int j = 1; j <= m; j++) {
            squares += e[j] * e[j];
        }
    }
    if (responseSquares != nullptr) {
        *responseSquares = squares;
    }
    // Also false for NaN, which only a whitening matrix holding NaN could produce.
    INTERNAL_CHECK(tmp1 >= 0.);
    const double length = std::sqrt(tmp1);
    for (int k = 1; k <= nObs; k++) {
        basis[1][k] = basis[1][k] / length;
    }

    descs[1] = Term();

    *rss = firstResidual(layout, basis[1], yMat);
    transcript() << "initial RSS " << *rss << std::endl;

    deleteVector(e);
    deleteVector(ones);
}

double firstResidual(const ObservationLayout& layout, const double* b, double** y) {
    double a = 0.0;
    for (int i = 1; i <= layout.n_sub; i++) {
        for (int j = 1; j <= layout.ntime[i]; j++) {
            a += b[layout.maps[i][j]] * y[i][j];
        }
    }
    double sum = 0.0;
    for (int i = 1; i <= layout.n_sub; i++) {
        for (int j = 1; j <= layout.ntime[i]; j++) {
            y[i][j] = y[i][j] - a * b[layout.maps[i][j]];
            sum += y[i][j] * y[i][j];
        }
    }
    return sum;
}
