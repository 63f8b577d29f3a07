// residuals/uve_files.cpp: decomposed-residual files and plotting script (uve_files.h).
#include "residuals/uve_files.h"

void output_decp_residuals(const std::string&, const double*, const double* const*, const double* const*, const double* const*) {}
