// forward/projections.cpp: projections onto the current basis (projections.h).
#include "forward/projections.h"

double proVecToMat(const double* const*, int, const double* const*, double*, double*, int) {
    return 0.0;
}

double proVecToMat1(const double* const*, int, const double* const*, double*, double&, double*, int) {
    return 0.0;
}

double proMatToMat(double**, int, const double* const* const*, const double* const*, double**, double*, int) {
    return 0.0;
}

double proMatToMat1(double**, int, const double* const* const*, const double* const*, double**, double&, double*, int) {
    return 0.0;
}

double linearTerm(double**, int, const double* const*, const double* const*, const double* const* const*, double**, double&, double&, double*, int) {
    return 0.0;
}

void update_resid_with_oneVec(double**, const double*) {}

void get_some_matrices(const double* const* const*, const double* const*, const double* const*, double**, double**, int, int) {}

void newRes_and_Proj(int, int, TermDescriptor*, double**, double**, const double* const* const*, const double* const*, double**, double**, double*, double*, int) {}
