// forward/forward_step.h: the forward step (forced terms, then greedy steps over parents and
// covariates) and the forced-term list varNo.
#ifndef FORWARD_FORWARD_STEP_H_
#define FORWARD_FORWARD_STEP_H_

#include "forward/term_store.h"

// Forced-term list from the dialogue: varNo[0] the count, varNo[1..count] covariate numbers.
extern int* varNo;

// Runs the whole forward step of one iteration: enters the forced terms (when forceFlag is
// nonzero), then adds terms one or two at a time until a step adds nothing or nTerms reaches
// maxTerms. Leaves nTerms, nAlloc, rss, yMat (whitened residual) and slots 1..nTerms of descs
// and basis set. scratch1..scratch8 are work SubjectVectors, termWork (maxTerms + 4 rows by
// nObs) and termVec (maxTerms + 3) work arrays.
void forward_step(const double* const* dataMat,
                  double** yMat,
                  const double* const* const* sqrtInvV,
                  const double* const* const* invV,
                  const int* const* sortIdx,
                  const int* nDistinct,
                  const int* const* tieCount,
                  int& nTerms,
                  double** scratch1,
                  double** scratch2,
                  double** scratch3,
                  double** scratch4,
                  double** scratch5,
                  double** scratch6,
                  double** scratch7,
                  double** scratch8,
                  double** termWork,
                  int forceFlag,
                  int maxTerms,
                  int maxInteraction,
                  int* nAlloc,
                  double* rss,
                  TermDescriptor* descs,
                  double** basis,
                  double* termVec,
                  int nObs);

// Enters the linear term of covariate as term n + 1 (no gain test).
void forcedTerms(int covariate,
                 double** basis,
                 int n,
                 TermDescriptor* descs,
                 const double* const* dataMat,
                 double** yMat,
                 const double* const* const* sqrtInvV,
                 double** scratch2,
                 double** scratch4,
                 double** termWork,
                 double* rss,
                 double* termVec,
                 int nObs);

// One greedy step over every parent 1..n and every covariate that may extend it; returns the
// addition code (0 nothing, 1 linear, 2 truncated, 3 both) and has entered those terms.
int addNewPairs(double** basis,
                int n,
                TermDescriptor* descs,
                const double* const* dataMat,
                const int* const* sortIdx,
                const int* nDistinct,
                const int* const* tieCount,
                double** yMat,
                const double* const* const* sqrtInvV,
                const double* const* const* invV,
                double** scratch1,
                double** scratch2,
                double** scratch3,
                double** scratch4,
                double** scratch5,
                double** scratch6,
                double** scratch7,
                double** scratch8,
                double** termWork,
                int* pairs,
                int maxInteraction,
                double* rss,
                int maxTerms,
                double* termVec,
                int nObs);

#endif  // FORWARD_FORWARD_STEP_H_
