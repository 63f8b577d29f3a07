// forward/forward_step.cpp: forward step driver and candidate search (forward_step.h).
#include "forward/forward_step.h"

int* varNo = nullptr;

void forward_step(const double* const*, double**, const double* const* const*, const double* const* const*, const int* const*, const int*, const int* const*, int& nTerms, double**, double**, double**, double**, double**, double**, double**, double**, double**, int, int, int, int* nAlloc, double*, TermDescriptor*, double**, double*, int) {
    nTerms = 1;
    *nAlloc = 1;
}

void forcedTerms(int, double**, int, TermDescriptor*, const double* const*, double**, const double* const* const*, double**, double**, double**, double*, double*, int) {}

int addNewPairs(double**, int, TermDescriptor*, const double* const*, const int* const*, const int*, const int* const*, double**, const double* const* const*, const double* const* const*, double**, double**, double**, double**, double**, double**, double**, double**, double**, int*, int, double*, int, double*, int) {
    return 0;
}
