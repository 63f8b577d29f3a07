// residuals/uve_files.h: the decomposed-residual file base.uve and the plotting script
// base.s, written once after the last iteration.
#ifndef RESIDUALS_UVE_FILES_H_
#define RESIDUALS_UVE_FILES_H_

#include <string>

#include "covariance/covariance.h"
#include "data/input.h"

// Writes base.uve (the predicted random parts of the included components, then per
// observation the fitted value responses - residuals and the error) and base.s, the script that
// reads it; prints "output decomposited residuals to ...". Both take the report base name of
// outFile and are the run's new content of those files in the current working directory; they
// replace the files on disk (created rw-rw-r-- less the umask) when the run commits its files
// (io/report_files.h). Reads var_inclusion, n_sub and ntime. With no component the script
// reads the whole stream as the pairs. A temporary file that will not open: "cannot open
// file: " + name + ": " + reason; one that cannot be written: "cannot write " + name + ": " +
// reason; exit -1 either way, with nothing changed on disk.
//   ui        in  ui[1..n_sub]
//   vi        in  rows 1 and 2, columns 1..n_sub
//   errors     in  SubjectVectors of within-subject errors
//   responses  in  SubjectVectors of the responses as read
//   residuals  in  SubjectVectors of the retained model's residuals, in the response's units
void output_decp_residuals(const ObservationLayout& layout,
                           const CovarianceModel& cov,
                           const std::string& outFile,
                           const double* ui,
                           const double* const* vi,
                           const double* const* errors,
                           const double* const* responses,
                           const double* const* residuals);

#endif  // RESIDUALS_UVE_FILES_H_
