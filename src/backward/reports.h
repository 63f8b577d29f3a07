// backward/reports.h: the residual file and the TeX formula. Both go through the run's report
// files (io/report_files.h), which also derive the report base name.
#ifndef BACKWARD_REPORTS_H_
#define BACKWARD_REPORTS_H_

#include <string>
#include <vector>

#include "covariance/covariance.h"
#include "data/input.h"
#include "forward/term.h"

// Writes base.res (report_base_name of outFile): ntime[1..n_sub] each followed by a blank on
// line 1, then per observation its time, a blank and its residual. The file is the run's new
// content of base.res, replacing what an earlier iteration wrote; it replaces the file on disk
// (created rw-rw-r-- less the umask) when the run commits its files. A temporary file that
// will not open: "cannot open file: " + name + ": " + reason, exit -1.
//   time  in  time[1..nObs]
//   residuals  in  SubjectVectors of residuals
void output_residuals(const ObservationLayout& layout,
                      const std::string& outFile,
                      const double* time,
                      const double* const* residuals);

// Appends "Final model in TeX format:" and the retained model to the run's block of outFile:
// the intercept's coefficient, then per further term " + " (coefficient > 0 or not a number)
// or " ", the coefficient and its factors "x_{v}" or "(x_{v}-k)^+", written "(x_{v}+|k|)^+"
// for a knot k <= 0; each of those terms ends its line, so the intercept shares the first line
// with the second term (an intercept alone is a line of its own).
//   size   retained terms; terms[1..size] their slot numbers in descs; beta[1..size]
//   cubic  null, or the cubic model of the retained terms (backward/cubic.h), written in
//          their place: a cubic factor is "C(x_{v};t-,t,t+)"
// The result is not used.
int Final_formula(int size,
                  const std::string& outFile,
                  const int* terms,
                  const double* beta,
                  const Term* descs,
                  const std::vector<Term>* cubic = nullptr);

#endif  // BACKWARD_REPORTS_H_
