// forward/knot_search.cpp: exact knot search (knot_search.h).
#include "forward/knot_search.h"

double bestKnot(double&, const double* const*, const double* const*, const double* const*, const double* const* const*, const int*, int, const int*, const double* const*, const double* const*, int, double**, double**, double**, double**, double, int*, int, int) {
    return 0.0;
}

void nonZeroIndex(const int*, const int*, int, int*, int) {}

void new_ci(const double* const* const*, const double* const*, const double* const*, const double* const*, const double* const*, const double* const*, const double* const*, const int*, int, double*, double**, int) {}

double recurrence_1to2(const double* const*, const double* const*, const int*, int) {
    return 0.0;
}

double recurrence_3to5(const double*, const double* const*, const int*, int) {
    return 0.0;
}

double recurrence(const double* const* const*, const double* const*, const double* const*, const double* const*, const double* const*, const int*, int) {
    return 0.0;
}

double candiateKnot(const double*, double, double, double&, double) {
    return 0.0;
}

double ht(const double*, double, double) {
    return 0.0;
}
