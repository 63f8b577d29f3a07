// residuals/uve_files.h: the decomposed-residual file base.uve and the plotting script
// base.s, written once after the last iteration.
#ifndef RESIDUALS_UVE_FILES_H_
#define RESIDUALS_UVE_FILES_H_

#include <string>

// Writes base.uve (the predicted random parts of the included components, then per
// observation the fitted value yMat - oriR and the error) and base.s, the script that reads
// it; prints "output decomposited residuals to ...". Reads oriR and var_inclusion. A file that
// will not open: "cannot open file: " + name, exit -1.
void output_decp_residuals(const std::string& outFile,
                           const double* ui,
                           const double* const* vi,
                           const double* const* scratch2,
                           const double* const* yMat);

#endif  // RESIDUALS_UVE_FILES_H_
