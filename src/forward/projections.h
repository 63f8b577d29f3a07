// forward/projections.h: Gram-Schmidt projections that keep the basis orthonormal in the
// whitened space, the gain of a linear candidate, and the entry of chosen terms.
//
// W_i = sqrtInvV[i]; b_l = basis[l], observation vectors (1..nObs). SubjectVectors and
// observation vectors correspond through the observation numbering; every sum runs over
// subjects in order, occasions in order. termWork row l holds W b_l per observation.
#ifndef FORWARD_PROJECTIONS_H_
#define FORWARD_PROJECTIONS_H_

#include "covariance/covariance.h"
#include "covariance/low_rank.h"
#include "data/input.h"
#include "forward/term_store.h"

// Classical (one-pass) Gram-Schmidt of the whitened candidate w against basis[1..n]:
// termVec[l] = <b_l, w>; d = w - sum_l termVec[l] b_l. Returns 0 (d left unnormalised) when
// the squared length S0 of w is not positive or the squared length S1 of d is not greater
// than 1e-10 S0; otherwise normalises d and returns its length sqrt(S1).
//   w        in   SubjectVectors, whitened candidate
//   d        out  observation vector (basis[n + 1] in every caller)
//   termVec  out  termVec[1..n]
double proVecToMat(const ObservationLayout& layout,
                   const double* const* basis,
                   int n,
                   const double* const* w,
                   double* d,
                   double* termVec,
                   int nObs);

// As proVecToMat, and S0 receives the squared length of w (0 when not positive).
double proVecToMat1(const ObservationLayout& layout,
                    const double* const* basis,
                    int n,
                    const double* const* w,
                    double* d,
                    double& S0,
                    double* termVec,
                    int nObs);

// work = W raw (per subject), then proVecToMat(basis, n, work, basis[n + 1], ...).
double proMatToMat(const Whitening& whitening,
                   double** basis,
                   int n,
                   const double* const* raw,
                   double** work,
                   double* termVec,
                   int nObs);

// As proMatToMat, and S0 receives the squared length of the whitened candidate.
double proMatToMat1(const Whitening& whitening,
                    double** basis,
                    int n,
                    const double* const* raw,
                    double** work,
                    double& S0,
                    double* termVec,
                    int nObs);

// A term's values and the work of projecting it on the basis.
struct TermArrays {
    double** raw = nullptr;       // SubjectVectors, the term's raw values
    double** whitened = nullptr;  // SubjectVectors, W raw
    double* termVec = nullptr;    // the coefficients on the basis, maxTerms + 3 doubles
};

// Gain of a linear candidate term.raw (term.whitened and term.termVec its work): L =
// proMatToMat1(...) (S0 and L returned through the
// references); 0 when L == 0, else <yMat, basis[n + 1]>^2. Leaves the candidate's normalised
// orthogonal component in basis[n + 1].
double linearTerm(const Whitening& whitening,
                  double** basis,
                  int n,
                  const TermArrays& term,
                  const double* const* yMat,
                  double& S0,
                  double& L,
                  int nObs);

// r = r - <r, b> b, for a SubjectVectors r and an observation vector b.
void update_resid_with_oneVec(const ObservationLayout& layout, double** r, const double* b);

// termWork rows first..last = W b_l per observation: termWork[l][u] = sum over k of
// W_i[j][k] b_l[maps[i][k]] for observation u = maps[i][j], summed from 0 in increasing k.
// Other rows are left as they are.
//   basis     in   rows first..last, observation vectors
//   termWork  out  rows first..last, columns 1..nObs
void refresh_termWork(
    const Whitening& whitening, const double* const* basis, double** termWork, int first, int last);

// output = W residual (per subject, as A_mult_v sums it); refreshes termWork rows n - 1
// (when n > 1), n and, with flag 1, n + 1 (refresh_termWork). Rows 1..n-2 are left as they
// are: a row changes only when its basis vector does, and the basis vectors entered before
// the last step keep their rows.
//   output  out  SubjectVectors; must not be residual
void get_some_matrices(const Whitening& whitening,
                       const double* const* residual,
                       const double* const* basis,
                       double** output,
                       double** termWork,
                       int n,
                       int flag);

// Enters the term in slot n + 1 (code 1 or 2) or the two terms in slots n + 1 and n + 2
// (code 3) of model: evaluates, whitens and orthogonalises each into model.basis, removes it
// from yMat, then sets model.rss = |yMat|^2 and prints 16 blanks, "the current RSS " and rss. A
// term with no new direction prints "cannot add linear term " (second of a pair: "cannot add term
// ") with its number and "nP 0" on std::cout, "must be positive" on std::cerr, and exits -1.
//   term  scratch: raw and whitened receive each term's values, termVec its coefficients
void newRes_and_Proj(const Whitening& whitening,
                     int n,
                     int code,
                     ForwardModel& model,
                     double** yMat,
                     const double* const* dataMat,
                     const TermArrays& term,
                     int nObs);

#endif  // FORWARD_PROJECTIONS_H_
