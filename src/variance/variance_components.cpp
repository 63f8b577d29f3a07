// variance/variance_components.cpp: variance-component estimation (variance_components.h).
#include "variance/variance_components.h"

double** oriR = nullptr;
double*** tmp_V1 = nullptr;
double*** tmp_V2 = nullptr;

void estimate_sigmas(double*, int, const double* const*) {}

double neg_likelihood_for_sigma(const double*, double*, int, const double* const*) {
    return 0.0;
}
