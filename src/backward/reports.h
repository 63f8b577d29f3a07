// backward/reports.h: the report base name, the residual file and the TeX formula.
#ifndef BACKWARD_REPORTS_H_
#define BACKWARD_REPORTS_H_

#include <string>
#include <vector>

#include "backward/cubic.h"
#include "forward/term_store.h"

// Reverses s in place and returns it.
std::string& trans1(std::string& s);

// The report base name of an output file name: its last path component (after the last "/"
// or "\") cut before the first "." of that component. "runs/fit.old.txt" gives "fit",
// ".model" gives "". Report files are created in the current working directory. Names of
// any length are handled.
std::string report_base_name(const std::string& outFile);

// Writes base.res (created or emptied, rw-rw-r--): ntime[1..n_sub] each followed by a blank
// on line 1, then per observation its time, a blank and its residual. A file that will not
// open: "cannot open file: " + name, exit -1.
//   time  in  time[1..nObs]
//   oriR  in  SubjectVectors of residuals
void output_residuals(const std::string& outFile, const double* time, const double* const* oriR);

// Appends "Final model in TeX format:" and the retained model to outFile (created rw-rw-r--
// when absent): the intercept's coefficient, then per further term " + " (coefficient > 0 or
// not a number) or " ", the coefficient and its factors "x_{v}" or "(x_{v}-k)^+", written
// "(x_{v}+|k|)^+" for a knot k <= 0; each of those terms ends its line, so the intercept
// shares the first line with the second term.
//   size   retained terms; terms[1..size] their slot numbers in descs; beta[1..size]
//   cubic  null, or the cubic model of the retained terms (backward/cubic.h), whose cubic
//          factors are written "C(x_{v};t-,t,t+)" in place of the truncated ones
// A file that will not open: "cannot open " + name, exit -1. The result is not used.
int Final_formula(int size,
                  const std::string& outFile,
                  const int* terms,
                  const double* beta,
                  const TermDescriptor* descs,
                  const std::vector<CubicTerm>* cubic = nullptr);

#endif  // BACKWARD_REPORTS_H_
