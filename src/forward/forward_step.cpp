// forward/forward_step.cpp: forward step driver and candidate search (forward_step.h).
//
// Reads the observation layout of data/input.h (n_sub, n_covs, ntime, maps). The driver owns
// every array handed in; the only storage made here is pairs and the knot searches'
// workspace, both for the whole forward step.
// Gains are measured in the whitened space against the orthonormal basis kept by
// forward/projections.h; the truncated candidates come from the packed knot search of
// forward/knot_walk.h.
#include "forward/forward_step.h"

#include <iostream>
#include <string>

#include "data/input.h"
#include "forward/knot_walk.h"
#include "forward/projections.h"
#include "numeric/arrays.h"
#include "numeric/products.h"
#include "numeric/progress.h"
#include "numeric/run_settings.h"

int* varNo = nullptr;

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
                  int nObs) {
    int* pairs = myIvector(2 * nObs);
    // Every knot search of the step works in this one workspace, made once for the layout.
    KnotWorkspace workspace;
    knot_workspace_make(workspace, nObs);
    std::cout << "..............forward step started .................." << std::endl;
    // The starting model holds the intercept in slot 1.
    *nAlloc = 1;
    nTerms = 1;

    if (forceFlag != 0) {
        for (int f = 1; f <= varNo[0]; f++) {
            // The line is completed by the entry with the new residual sum of squares.
            std::cout << "    " << nTerms << " terms in: ";
            allocate_mem_bases(nTerms, maxInteraction, nAlloc, descs, basis, nObs);
            forcedTerms(varNo[f],
                        basis,
                        nTerms,
                        descs,
                        dataMat,
                        yMat,
                        sqrtInvV,
                        scratch2,
                        scratch4,
                        termWork,
                        rss,
                        termVec,
                        nObs);
            nTerms++;
        }
    }

    // A pair entered at nTerms = maxTerms - 1 leaves maxTerms + 1 terms; the slot arrays
    // hold maxTerms + 1 and the loop stops there.
    int code = 3;
    while (code > 0 && nTerms < maxTerms) {
        std::cout << "    " << nTerms << " terms in: ";
        allocate_mem_bases(nTerms, maxInteraction, nAlloc, descs, basis, nObs);
        code = addNewPairs(basis,
                           nTerms,
                           descs,
                           dataMat,
                           sortIdx,
                           nDistinct,
                           tieCount,
                           yMat,
                           sqrtInvV,
                           invV,
                           scratch1,
                           scratch2,
                           scratch3,
                           scratch4,
                           scratch5,
                           scratch6,
                           scratch7,
                           scratch8,
                           termWork,
                           pairs,
                           maxInteraction,
                           rss,
                           maxTerms,
                           termVec,
                           workspace,
                           nObs);
        if (code != 0) {
            nTerms++;
        }
        if (code == 3) {
            nTerms++;
        }
    }
    knot_workspace_release(workspace);
    deleteVector(pairs);
}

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
                 int nObs) {
    // termWork rows n - 1 and n, as the candidate search refreshes them. A forced term skips
    // the search, so without this the rows of the terms entered by forcing would never be
    // formed.
    refresh_termWork(sqrtInvV, basis, termWork, n > 1 ? n - 1 : 1, n);
    // Intercept times x: a one-factor linear term, entered without a gain test.
    update_varlist(descs, n, 1, covariate, 0.0, 1);
    newRes_and_Proj(
        n, 1, descs, basis, yMat, sqrtInvV, dataMat, scratch2, scratch4, rss, termVec, nObs);
}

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
                KnotWorkspace& workspace,
                int nObs) {
    const double rss0 = *rss;
    // The fraction of rss0 that a linear factor must gain; a truncated factor must gain twice
    // it (0.005 and 0.01 by default: doubling is exact, so the default thresholds are those
    // constants to the bit). Growing to the limit leaves the choice to backward deletion: any
    // gain enters.
    const double gainFraction = runSettings.grow ? 0.0 : runSettings.forwardGain;
    double bestGain = 0.0;
    int bestParent = 1;
    int bestCovariate = 1;
    double bestKnotValue = 0.0;
    int code = 0;

    progress_phase("forward step, " + std::to_string(n) + " terms in, candidate");
    for (int p = 1; p <= n; p++) {
        // The parent's raw values serve every covariate that extends it.
        previous_basis(descs[p], dataMat, scratch2);
        const double F = descs[p][0] + 1.0;  // factors of a term built on this parent
        for (int j = 1; j <= n_covs; j++) {
            progress_count(static_cast<long>(p - 1) * n_covs + j, static_cast<long>(n) * n_covs);
            if (checkPreviousTerms(j, descs[p], maxInteraction) != 1) {
                continue;
            }
            extends(dataMat[j], scratch1);
            copy_A_to_B3(yMat, scratch8, n_sub, ntime);
            A_dot_B3(scratch2, scratch1, scratch3, n_sub, ntime);

            double S0 = 0.0;
            double L = 0.0;
            double g =
                linearTerm(basis, n, scratch3, yMat, sqrtInvV, scratch4, S0, L, termVec, nObs);
            // A gain below 0.5 % (the gain fraction) of the step's starting RSS is too small,
            // and a candidate with no more than 1.5 % per factor of its whitened squared
            // length new to the basis is collinear with it; equality rejects only the latter.
            if (g < gainFraction * rss0 || L * L <= S0 * 0.015 * F || L <= 0) {
                g = 0.0;
            }
            double h = g;
            // With an accepted linear part the truncated candidate is measured against the
            // basis plus that provisional term, in basis[n + 1].
            if (g > 0) {
                update_resid_with_oneVec(scratch8, basis[n + 1]);
            }
            const int flag = g > 0 ? 1 : 0;
            get_some_matrices(sqrtInvV, scratch8, basis, scratch4, termWork, n, flag);
            copy_A_to_B3(scratch4, scratch8, n_sub, ntime);
            const double knot = bestKnotPacked(workspace,
                                               h,
                                               scratch1,
                                               scratch2,
                                               scratch3,
                                               invV,
                                               sortIdx[j],
                                               nDistinct[j],
                                               tieCount[j],
                                               termWork,
                                               scratch8,
                                               n + flag,
                                               scratch5,
                                               scratch7,
                                               scratch4,
                                               scratch6,
                                               F,
                                               pairs,
                                               maxTerms,
                                               nObs);
            // Strictly greater: on equal gains the first (parent, covariate) in scan order
            // stays best.
            if (h > bestGain) {
                bestGain = h;
                // The truncated term enters only when its own gain h - g exceeds 1 % (twice
                // the gain fraction) of the step's starting RSS.
                code = (g > 0 ? 1 : 0) + (h > rss0 * (2.0 * gainFraction) + g ? 2 : 0);
                bestCovariate = j;
                bestKnotValue = knot;
                bestParent = p;
            }
        }
    }

    progress_end();
    std::cout << "largest h " << bestGain << " with " << bestParent << " " << bestCovariate << " "
              << bestKnotValue << std::endl;
    if (code != 0) {
        update_varlist(descs, n, bestParent, bestCovariate, bestKnotValue, code);
        newRes_and_Proj(
            n, code, descs, basis, yMat, sqrtInvV, dataMat, scratch2, scratch4, rss, termVec, nObs);
    }
    return code;
}
