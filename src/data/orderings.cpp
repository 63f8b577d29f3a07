// data/orderings.cpp: covariate orderings (orderings.h).
#include "data/orderings.h"

void indexx(const double*, int*, int) {}

int distinct_x(const double*, int*, int*, int) {
    return 0;
}

void distinct(const double* const*, int**, int**, int*, int) {}
