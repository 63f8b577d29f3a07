// forward/term_store.h: the per-iteration slot arrays of terms and basis vectors, the
// extension rule, the raw values of a term, and the term-list file.
//
// descs and basis are arrays of maxTerms + 2 slots (index 0 unused), created by the driver
// each iteration: descs[i] the term in slot i (forward/term.h), basis[i] a vector over
// observations 1..nObs.
#ifndef FORWARD_TERM_STORE_H_
#define FORWARD_TERM_STORE_H_

#include <string>

#include "covariance/covariance.h"
#include "data/input.h"
#include "forward/term.h"

// The model the forward step grows: its slots and what it knows of them.
struct ForwardModel {
    Term* descs = nullptr;     // slot 1 (intercept) in; slots 1..nTerms out
    double** basis = nullptr;  // likewise, the orthonormal whitened basis
    int nTerms = 0;            // out: terms in the model
    int nAlloc = 0;            // out: slots with storage
    double rss = 0.0;          // in: the starting model's RSS; out: the selected model's
    // in: an RSS at or below it is rounding alone (rounding_rss, forward/forward_step.h), and
    // no gain is measured against it; 0 for none.
    double zeroRss = 0.0;
};

// Ensures basis slots n + 1 and n + 2 have storage. When nAlloc == n both are created (basis
// vectors of nObs + 1); when nAlloc == n + 1 only slot n + 2; otherwise nothing. New storage
// is not initialised.
//   nAlloc  in/out  slots with storage so far
// Only valid for n <= maxTerms - 1 (the slot arrays end at maxTerms + 1).
void allocate_mem_bases(int n, int* nAlloc, double** basis, int nObs);

// Writes the new term(s) built on descs[parent] with one more factor in covariate:
// code 0 nothing; 1 a linear factor in slot n + 1; 2 a truncated factor at knot in slot
// n + 1; 3 the linear one in slot n + 1 and the truncated one in slot n + 2. Any other code
// prints "no such iter" on the error stream and exits -1.
void update_varlist(Term* descs, int n, int parent, int covariate, double knot, int code);

// 1 when covariate may extend parent: parent has fewer than maxInteraction factors and no
// factor in that covariate, of either kind; else 0.
int checkPreviousTerms(int covariate, const Term& parent, int maxInteraction);

// Raw (untransformed) values of a term, factor by factor from 1.0 in the term's order.
//   term     in   linear, truncated and cubic factors alike
//   dataMat  in   rows 1..n_covs, columns 1..nObs
//   out      out  SubjectVectors; 1.0 everywhere for the intercept
// A factor's covariate outside 1..n_covs fails the check "varNo1 >= 1 && varNo1 <= n_covs".
// A truncated factor is 0 where x - knot <= 0, the knot itself included; a cubic factor is
// cubic_factor of x (forward/term.h).
void previous_basis(const ObservationLayout& layout,
                    const Term& term,
                    const double* const* dataMat,
                    double** out);

// The raw value of a term at one point x[1..] (x[c] the value of covariate c), its factors
// multiplied from 1.0 in the term's order exactly as previous_basis forms each observation's
// value. Needs no layout. A factor's covariate outside 1..covariates fails the check
// "c >= 1 && c <= covariates".
double term_value(const Term& term, const double* x, int covariates);

// Lays one row of dataMat (observations 1..nObs) out per subject into out (SubjectVectors).
void extends(const ObservationLayout& layout, const double* row, double** out);

// Appends the term list of terms 1..n to the run's block of outFile (io/report_files.h: the
// block reaches the file, created rw-rw-r-- less the umask when absent and never truncated,
// when the run commits its files): per term "i: " then, per factor, the covariate number and
// a blank, and for a truncated factor the knot and "; ", numbers in the default six-digit
// format; every line ends with a blank.
void output(int n, const std::string& outFile, const Term* descs);

#endif  // FORWARD_TERM_STORE_H_
