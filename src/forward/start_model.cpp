// forward/start_model.cpp: starting model (start_model.h).
#include "forward/start_model.h"

void setup_1st_term(double**, const double* const* const*, double*, TermDescriptor*, double**, int, int) {}

double firstResidual(const double*, double**) {
    return 0.0;
}
