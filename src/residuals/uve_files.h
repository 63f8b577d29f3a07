// residuals/uve_files.h: the decomposed-residual file base.uve and the plotting script
// base.s, written once after the last iteration.
#ifndef RESIDUALS_UVE_FILES_H_
#define RESIDUALS_UVE_FILES_H_

#include <string>

// Writes base.uve (the predicted random parts of the included components, then per
// observation the fitted value yMat - oriR and the error) and base.s, the script that reads
// it; prints "output decomposited residuals to ...". Both take the report base name of outFile,
// so they are created (or emptied, rw-rw-r--) in the current working directory. Reads oriR,
// var_inclusion, n_sub and ntime. With no component the script reads the whole stream as the
// pairs. A file that will not open: "cannot open file: " + name, exit -1; the data file is
// complete on disk when the script fails.
//   ui        in  ui[1..n_sub]
//   vi        in  rows 1 and 2, columns 1..n_sub
//   scratch2  in  SubjectVectors of within-subject errors
//   yMat      in  SubjectVectors of the raw responses
void output_decp_residuals(const std::string& outFile,
                           const double* ui,
                           const double* const* vi,
                           const double* const* scratch2,
                           const double* const* yMat);

#endif  // RESIDUALS_UVE_FILES_H_
