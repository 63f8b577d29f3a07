// residuals/decompose.cpp: residual decomposition (decompose.h).
#include "residuals/decompose.h"

void decomposite_residuals(const double* const*, double*, double**, double**, const double*, int, int, const double* const*) {}
