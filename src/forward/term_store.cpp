// forward/term_store.cpp: term store and term-list file (term_store.h).
#include "forward/term_store.h"

void allocate_mem_bases(int, int, int*, TermDescriptor*, double**, int) {}

void update_varlist(TermDescriptor*, int, int, int, double, int) {}

int checkPreviousTerms(int, const double*, int) {
    return 0;
}

void previous_basis(const double*, const double* const*, double**) {}

void extends(const double*, double**) {}

void output(int, const std::string&, const TermDescriptor*) {}
