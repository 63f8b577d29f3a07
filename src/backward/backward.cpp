// backward/backward.cpp: backward deletion with GCV (backward.h).
//
// Reads the observation layout it is handed (n_sub, n_covs, ntime) and the forced-term
// list varNo it is handed. Evaluates terms with previous_basis (term_store.h),
// inverts with invMat (covariance.h) and writes the reports of reports.h; its lines go to the
// run's block of the output file (io/report_files.h). Every work array is made and owned
// here, so that it is released also when a stop unwinds (a library fit throws FitStopped);
// basis rows, the responses, the residuals and scratch2 belong to the driver.
#include "backward/backward.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "backward/cubic.h"
#include "backward/reports.h"
#include "covariance/covariance.h"
#include "covariance/low_rank.h"
#include "data/input.h"
#include "forward/forward_step.h"
#include "io/report_files.h"
#include "numeric/arrays.h"
#include "numeric/check.h"
#include "numeric/fit_context.h"
#include "numeric/products.h"
#include "numeric/progress.h"
#include "numeric/run_settings.h"
#include "numeric/thread_pool.h"

namespace {

// A one-based matrix of n rows of m entries (myMatrix), released with the object.
class OwnedMatrix {
   public:
    OwnedMatrix(int n, int m) : rows_(myMatrix(n, m)), n_(n) {}
    ~OwnedMatrix() {
        deleteMatrix(rows_, n_);
    }
    OwnedMatrix(const OwnedMatrix&) = delete;
    OwnedMatrix& operator=(const OwnedMatrix&) = delete;
    double** get() const {
        return rows_;
    }

   private:
    double** rows_;
    int n_;
};

// v[1..n] = A v[1..n] through the work vector w (A_mult_v may not write over its input).
void mult_in_place(const double* const* A, double* v, double* w, int n) {
    A_mult_v(A, v, w, n, n);
    copy_va_to_vb(w, v, n);
}

// The Gram matrix of the whitened terms, basis rows 1..nTerms over nObs observations. Every
// entry is one sum over the observations in order, so the entries can be formed on the
// workers, each exactly as a serial loop forms it. Entry (u, r) is the same sum of the same
// products as (r, u), so the mirror copy is bit for bit what computing the lower triangle
// would give. gram is nTerms by nTerms.
void gram_matrix(const double* const* basis, int nTerms, int nObs, double** gram) {
    std::vector<std::pair<int, int>> entries;
    for (int r = 1; r <= nTerms; r++) {
        for (int u = r; u <= nTerms; u++) {
            entries.emplace_back(r, u);
        }
    }
    parallel_for(
        0,
        static_cast<int>(entries.size()) - 1,
        [&](int e, int) {
            const int r = entries[e].first;
            const int u = entries[e].second;
            double s = 0.0;
            for (int k = 1; k <= nObs; k++) {
                s += basis[r][k] * basis[u][k];
            }
            gram[r][u] = s;
            gram[u][r] = s;
        },
        1);
}

// Takes the whitened residuals in resid back to the units of the responses: resid[i] becomes
// V_i^(1/2) resid[i], V_i^(1/2) the inverse of the whitening block. The inverse is made once
// per block class (the whitening blocks of a class are equal to the bit) and shared; the
// subjects run on the workers, each exactly as a serial loop would compute it.
void to_response_units(const ObservationLayout& layout,
                       const CovarianceModel& cov,
                       const double* const* const* sqrtInvV,
                       double** resid) {
    const int maxN = largest_block(layout);
    if (sqrtInvV == nullptr) {
        // Low-rank blocks: the products with V_i^(1/2) directly.
        PerWorker<std::vector<double>> out(
            [maxN] { return new std::vector<double>(static_cast<std::size_t>(maxN) + 1); });
        parallel_for(1, layout.n_sub, [&](int i, int worker) {
            double* w = out[worker].data();
            cov.lowRankBlocks->apply(i, BlockPower::kRoot, resid[i], w);
            copy_va_to_vb(w, resid[i], layout.ntime[i]);
        });
        return;
    }
    std::vector<std::unique_ptr<OwnedMatrix>> owned(static_cast<std::size_t>(layout.n_sub) + 1);
    std::vector<double**> root(static_cast<std::size_t>(layout.n_sub) + 1, nullptr);
    for (int i = 1; i <= layout.n_sub; i++) {
        if (cov.block_class(i) == i) {
            owned[i].reset(new OwnedMatrix(layout.ntime[i], layout.ntime[i]));
            root[i] = owned[i]->get();
        }
    }
    PerWorker<BlockWork> work([maxN] { return new BlockWork(maxN); });
    const std::vector<ItemOutcome> outcomes = run_items(1, layout.n_sub, [&](int i, int worker) {
        if (root[i] != nullptr) {
            invMat(sqrtInvV[i], root[i], layout.ntime[i], 1, work[worker]);
        }
    });
    deliver_per_subject(layout, outcomes, [&cov](int i) { return cov.block_class(i); });
    parallel_for(1, layout.n_sub, [&](int i, int worker) {
        mult_in_place(root[cov.block_class(i)], resid[i], work[worker].w, layout.ntime[i]);
    });
}

}  // namespace

// Terms in very different units (a covariate in thousandths beside one in thousands, and their
// products) give whitened terms whose squared lengths span many orders of magnitude; the
// decomposition then determines the singular vectors of the small directions of the Gram
// matrix too poorly for U V^T to pass the identity test, although the terms are far from
// collinear, and the downdates of the inverse can overflow. When the squared lengths span
// more than 2^30, every term is scaled by a power of two that brings its squared length near
// 1 (exact in floating point) and the fit is made in those units; exponent[t] receives the
// power of term t, by which its coefficient and standard error are scaled back. Returns
// whether any term was scaled; otherwise every exponent is 0 and nothing is changed.
bool equilibrate_terms(double** basis, double* xy, int* exponent, int nTerms, int nObs) {
    double smallest = 0.0;
    double largest = 0.0;
    for (int t = 1; t <= nTerms; t++) {
        exponent[t] = 0;
        double s = 0.0;
        for (int k = 1; k <= nObs; k++) {
            s += basis[t][k] * basis[t][k];
        }
        if (t == 1 || s < smallest) {
            smallest = s;
        }
        if (t == 1 || s > largest) {
            largest = s;
        }
        exponent[t] = s > 0.0 && std::isfinite(s) ? -std::ilogb(s) / 2 : 0;
    }
    if (!(smallest > 0.0) || !(largest / smallest > 0x1p30)) {
        for (int t = 1; t <= nTerms; t++) {
            exponent[t] = 0;
        }
        return false;
    }
    for (int t = 1; t <= nTerms; t++) {
        for (int k = 1; k <= nObs; k++) {
            basis[t][k] = std::ldexp(basis[t][k], exponent[t]);
        }
        xy[t] = std::ldexp(xy[t], exponent[t]);
    }
    return true;
}

namespace {

// row[1..nObs] = the raw values of a term (SubjectVectors) whitened subject by subject, in
// observation order; returns the cross product of row with the whitened responses wy.
double whiten_term(const ObservationLayout& layout,
                   const CovarianceModel& cov,
                   const double* const* raw,
                   const double* const* const* sqrtInvV,
                   const double* const* wy,
                   double* row,
                   double* w) {
    double xy = 0.0;
    int k = 1;
    for (int i = 1; i <= layout.n_sub; i++) {
        whiten_subject(layout, cov, sqrtInvV, i, raw[i], w);
        for (int l = 1; l <= layout.ntime[i]; l++) {
            row[k] = w[l];
            xy += w[l] * wy[i][l];
            k++;
        }
    }
    return xy;
}

// ixx = the inverse of the Gram matrix of rows[1..n] (each over observations 1..nObs);
// invMat stops the program when it is singular or nearly so.
void inverse_gram(const double* const* rows, int n, int nObs, double** ixx) {
    const OwnedMatrix gram(n, n);
    gram_matrix(rows, n, nObs, gram.get());
    invMat(gram.get(), ixx, n, 1);
}

// yy - xy^T ixx xy over 1..n, the residual sum of squares of the least-squares fit; the
// difference of two nearly equal sums can come out below zero by rounding when the terms
// fit the responses exactly, and a residual sum of squares is never negative.
double fitted_rss(double yy, const double* xy, const double* const* ixx, int n) {
    double rss = yy;
    for (int r = 1; r <= n; r++) {
        for (int u = 1; u <= n; u++) {
            rss -= xy[r] * ixx[r][u] * xy[u];
        }
    }
    return rss < 0.0 ? 0.0 : rss;
}

// What the three phases of a deletion hand on: made by start_deletion, released with the
// object (also when a stop in any phase unwinds). Positions count from 1 within the model;
// entries are term numbers.
struct Deletion {
    Deletion() = default;
    ~Deletion() {
        release();
    }
    Deletion(const Deletion&) = delete;
    Deletion& operator=(const Deletion&) = delete;
    // Releases every array made so far (each left null), the matrices by nTerms rows.
    void release() {
        deleteVector(charges);
        deleteVector(w);
        deleteVector(retainedXy);
        deleteMatrix(retainedInv, nTerms);
        deleteMatrix(ixx, nTerms);
        deleteVector(exponent);
        deleteVector(xy);
        deleteVector(retained);
        deleteVector(current);
        charges = w = retainedXy = xy = nullptr;
        retainedInv = ixx = nullptr;
        exponent = retained = current = nullptr;
    }

    const int* varNo = nullptr;  // the forced-term list: varNo[0] their count
    int nTerms = 0;
    int* current = nullptr;   // current[1..M]: the terms of the model being scored, in order
    int* retained = nullptr;  // retained[1..size]: the terms of the best model so far
    int size = 0;
    double* xy = nullptr;            // xy[p]: cross product of current term p with the responses
    int* exponent = nullptr;         // exponent[t]: the power of two term t is fitted in
    double** ixx = nullptr;          // inverse Gram matrix of the current terms
    double** retainedInv = nullptr;  // ixx and xy as they were for the retained model
    double* retainedXy = nullptr;
    double initialRss = 0.0;  // the full model's RSS
    double retainedRss = 0.0;
    double bestGcv = 0.0;
    double yy = 0.0;      // squared length of the whitened responses
    double* w = nullptr;  // work vector of the largest ntime[i]
    // When terms without a hinge are charged apart: charges[p], the GCV charge of current
    // term p, and penalty, the current model's; null, every term is charged alike.
    double* charges = nullptr;
    double penalty = 1.0;
    // The size to retain in place of the best GCV (0: the best GCV), and the models of the
    // deletion from the full one down, when the caller asks for them.
    int retainSize = 0;
    std::vector<std::vector<int>>* path = nullptr;
};

// Replaces the retained model by its cubic counterpart (backward/cubic.h) and refits it:
// basis rows d.retained[1..d.size] receive the whitened cubic terms, d.retainedXy their cross
// products with the whitened responses wy, d.retainedInv the inverse of their Gram matrix,
// d.exponent[d.retained[p]] the scaling of equilibrate_terms over these terms. Returns the
// refit's RSS.
double cubic_refit(const BackwardInputs& in,
                   const BackwardWorkspace& ws,
                   const std::vector<Term>& model,
                   Deletion& d,
                   const double* const* wy) {
    const ObservationLayout& layout = *in.layout;
    const CovarianceModel& cov = *in.cov;
    const int* const terms = d.retained;
    const int size = d.size;
    const double* const* dataMat = in.dataMat;
    const double* const* const* sqrtInvV = in.sqrtInvV;
    const double yy = d.yy;
    double** const basis = ws.basis;
    double** const scratch2 = ws.scratch2;
    double* const xy = d.retainedXy;
    double** const ixx = d.retainedInv;
    int* const exponent = d.exponent;
    double* const w = d.w;
    const int nObs = in.nObs;
    std::vector<double*> ownRows(static_cast<std::size_t>(size) + 1, nullptr);
    double** const rows = ownRows.data();
    for (int p = 1; p <= size; p++) {
        rows[p] = basis[terms[p]];
        previous_basis(layout, model[p - 1], dataMat, scratch2);
        xy[p] = whiten_term(layout, cov, scratch2, sqrtInvV, wy, rows[p], w);
    }
    const std::unique_ptr<int[]> ownScale(myIvector(size));
    int* const scale = ownScale.get();
    equilibrate_terms(rows, xy, scale, size, nObs);
    for (int p = 1; p <= size; p++) {
        exponent[terms[p]] = scale[p];
    }
    inverse_gram(rows, size, nObs, ixx);
    return fitted_rss(yy, xy, ixx, size);
}

// Start: whitens the responses in resid, rebuilds and whitens terms 1..nTerms into basis,
// brings them to comparable units, inverts their Gram matrix and forms the initial RSS, which
// it writes as "initial RSS ". The full model is the best so far.
void start_deletion(const BackwardInputs& in,
                    const BackwardWorkspace& ws,
                    Deletion& d,
                    double** resid,
                    double* rss,
                    std::ostream& out) {
    const ObservationLayout& layout = *in.layout;
    const CovarianceModel& cov = *in.cov;
    double** const basis = ws.basis;
    double** const scratch2 = ws.scratch2;
    const double* const* dataMat = in.dataMat;
    const double* const* const* sqrtInvV = in.sqrtInvV;
    const int nTerms = in.nTerms;
    const Term* descs = in.descs;
    const int nObs = in.nObs;
    d.nTerms = nTerms;
    d.current = myIvector(nTerms);
    d.retained = myIvector(nTerms);
    for (int t = 1; t <= nTerms; t++) {
        d.current[t] = t;
        d.retained[t] = t;
    }
    int maxT = 1;
    for (int i = 1; i <= layout.n_sub; i++) {
        if (layout.ntime[i] > maxT) {
            maxT = layout.ntime[i];
        }
    }
    d.w = myVector(maxT);
    double* const w = d.w;

    for (int i = 1; i <= layout.n_sub; i++) {
        whiten_subject(layout, cov, sqrtInvV, i, resid[i], w);
        copy_va_to_vb(w, resid[i], layout.ntime[i]);
    }

    // The terms are rebuilt from their factors: the forward step's basis is orthonormal,
    // and the fit here needs the whitened terms themselves.
    d.xy = myVector(nTerms);
    double* const xy = d.xy;
    progress_phase("backward deletion, term");
    for (int t = 1; t <= nTerms; t++) {
        progress_count(t, nTerms);
        previous_basis(layout, descs[t], dataMat, scratch2);
        xy[t] = whiten_term(layout, cov, scratch2, sqrtInvV, resid, basis[t], w);
    }

    progress_end();

    d.exponent = myIvector(nTerms);
    equilibrate_terms(basis, xy, d.exponent, nTerms, nObs);

    d.ixx = myMatrix(nTerms, nTerms);
    inverse_gram(basis, nTerms, nObs, d.ixx);

    d.yy = 0.0;
    for (int i = 1; i <= layout.n_sub; i++) {
        for (int l = 1; l <= layout.ntime[i]; l++) {
            d.yy += resid[i][l] * resid[i][l];
        }
    }
    *rss = fitted_rss(d.yy, xy, d.ixx, nTerms);
    out << "initial RSS " << *rss;
    d.initialRss = *rss;

    // Charges per position when terms without a hinge are charged apart; the classical GCV
    // charges every term alike and deletes by the least rise.
    if (run_settings().gcvLinearDf >= 0.0) {
        d.charges = myVector(nTerms);
        for (int p = 1; p <= nTerms; p++) {
            d.charges[p] = p == 1 ? 0.0 : term_charge(descs[p]);
            d.penalty += d.charges[p];
        }
    }
    d.bestGcv = d.charges == nullptr ? Gcv(*rss, nTerms, nObs) : gcv_score(*rss, d.penalty, nObs);
    d.size = nTerms;
    d.retainedRss = *rss;
    d.retainedInv = myMatrix(nTerms, nTerms);
    copy_A_to_B(d.ixx, d.retainedInv, nTerms, nTerms);
    d.retainedXy = myVector(nTerms);
    copy_va_to_vb(xy, d.retainedXy, nTerms);
    if (d.path != nullptr) {
        d.path->assign(1, std::vector<int>(d.current + 1, d.current + nTerms + 1));
    }
}

// Delete: removes one term at a time, the one whose removal raises the RSS least (with
// charges apart, the one leaving the lowest GCV), down to one term beyond the intercept and
// the forced terms, or to them alone after a forward step that grew to the limit and left the
// choice to this deletion, or further to a size asked for below that (cross-validation's
// choice of the intercept and the forced terms alone, which a fold whose forward step entered
// nothing measures); prints each smaller model's RSS and GCV and keeps the best one.
void delete_terms(Deletion& d, double* rss, int nObs) {
    const std::unique_ptr<double[]> ownX1(myVector(d.nTerms));
    double* const x1 = ownX1.get();
    int smallest = d.varNo[0] + (run_settings().grow ? 1 : 2);
    if (d.retainSize > 0) {
        smallest = std::max(std::min(smallest, d.retainSize), d.varNo[0] + 1);
    }
    for (int M = d.nTerms; M > smallest; M--) {
        double delta = 0.0;
        const DeletionCharges charged{d.charges, *rss, d.penalty, nObs};
        const int k = RSS_del_one(d.varNo, d.ixx, d.xy, x1, M, delta, &charged);
        *rss = *rss + delta;
        double g = 0.0;
        if (d.charges == nullptr) {
            g = Gcv(*rss, M - 1, nObs);
        } else {
            d.penalty -= d.charges[k];
            for (int p = k; p < M; p++) {
                d.charges[p] = d.charges[p + 1];
            }
            g = gcv_score(*rss, d.penalty, nObs);
        }
        transcript() << "    " << M << " terms with RSS " << *rss << " and GCV " << g << std::endl;
        for (int p = k; p < M; p++) {
            d.current[p] = d.current[p + 1];
        }
        if (d.path != nullptr) {
            d.path->emplace_back(d.current + 1, d.current + M);
        }
        // "<=": on equal GCV the smaller model, found later, is retained; a GCV that is not a
        // number compares false and never replaces the best. A size asked for is retained
        // when the deletion reaches it (the full model stays retained when it is that size;
        // the smallest model when the size is below the deletion's end).
        const bool take = d.retainSize > 0
                              ? M - 1 == d.retainSize || (M - 1 == smallest && d.retainSize < M - 1)
                              : g <= d.bestGcv;
        if (take) {
            d.bestGcv = g;
            for (int p = 1; p <= M - 1; p++) {
                d.retained[p] = d.current[p];
            }
            d.retainedRss = *rss;
            copy_A_to_B(d.ixx, d.retainedInv, M - 1, M - 1);
            copy_va_to_vb(d.xy, d.retainedXy, M - 1);
            d.size = M - 1;
        }
    }
}

// Report: the retained model's RSS, terms and coefficients; its residuals, checked against
// the downdated RSS and taken back to the units of the responses in resid; the residual file,
// the standard errors and the TeX formula; the same numbers in summary when it is given.
void report_retained(const BackwardInputs& in,
                     const BackwardWorkspace& ws,
                     Deletion& d,
                     double** resid,
                     std::ostream& out,
                     BackwardSummary* summary) {
    const ObservationLayout& layout = *in.layout;
    const CovarianceModel& cov = *in.cov;
    double** const basis = ws.basis;
    const double* const* dataMat = in.dataMat;
    const double* const* const* sqrtInvV = in.sqrtInvV;
    const std::string& outFile = in.outFile;
    const Term* descs = in.descs;
    const int nObs = in.nObs;
    const int size = d.size;
    const int* const retained = d.retained;
    out << " best RSS " << d.retainedRss << '\n';
    for (int p = 1; p <= size; p++) {
        out << retained[p] << " ";
    }
    out << '\n';

    // The retained terms with C1 cubics in place of their hinges, refitted by GLS under the
    // same covariance; everything below reports the cubic model.
    std::vector<Term> cubicModel;
    const double bestRss = d.retainedRss;
    if (run_settings().cubic) {
        // Side knots from the data: every width is refitted and the one with the smallest RSS
        // kept (the narrowest on equal RSS); the fit of the width kept is the last one made.
        const std::vector<double> widths = side_knot_widths();
        std::size_t chosen = 0;
        double chosenRss = 0.0;
        for (std::size_t k = 0; k <= widths.size(); k++) {
            if (k == widths.size() && chosen + 1 == widths.size()) {
                break;
            }
            const double width = k == widths.size() ? widths[chosen] : widths[k];
            cubicModel = cubic_terms(layout, descs, retained, size, dataMat, nObs, width);
            const double r = cubic_refit(in, ws, cubicModel, d, resid);
            if (k < widths.size() && (k == 0 || r < chosenRss)) {
                chosen = k;
                chosenRss = r;
            }
            d.retainedRss = r;
        }
        transcript() << "    cubic refit of " << size << " terms with RSS " << d.retainedRss;
        if (widths.size() > 1) {
            transcript() << " (side knots " << widths[chosen] << " of the way to the next knot)";
        }
        transcript() << std::endl;
        out << "cubic RSS " << d.retainedRss << '\n';
    }

    const std::unique_ptr<double[]> ownBeta(myVector(size));
    double* const beta = ownBeta.get();
    A_mult_v(d.retainedInv, d.retainedXy, beta, size, size);
    // beta is in the units of the (possibly scaled) terms; the reports give the coefficients
    // of the terms themselves.
    const std::unique_ptr<double[]> ownCoefficient(myVector(size));
    double* const coefficient = ownCoefficient.get();
    for (int p = 1; p <= size; p++) {
        coefficient[p] = std::ldexp(beta[p], d.exponent[retained[p]]);
    }
    out << "beta's ";
    for (int p = 1; p <= size; p++) {
        out << coefficient[p] << " ";
    }
    out << '\n';

    double total = 0.0;
    int j = 1;
    for (int i = 1; i <= layout.n_sub; i++) {
        for (int k = 1; k <= layout.ntime[i]; k++) {
            for (int p = 1; p <= size; p++) {
                resid[i][k] -= basis[retained[p]][j] * beta[p];
            }
            total += resid[i][k] * resid[i][k];
            j++;
        }
    }
    // The downdated RSS accumulates the rounding of every deletion; a direct recomputation
    // that disagrees by more than a relative 1e-5 means the downdates went wrong. The
    // downdated value is a difference from yy and carries rounding of the order of eps * yy,
    // so for a model that fits (almost) exactly the relative test would compare two rounding
    // noises: a disagreement is only taken as real when it also exceeds 1e-9 yy. Whenever the
    // retained RSS is at least 1e-4 yy the relative test alone decides, as it always did.
    const double q = (d.retainedRss - total) / d.retainedRss;
    const bool beyondRounding = std::fabs(d.retainedRss - total) > 1e-9 * d.yy;
    if ((q > 1e-5 || q < -1e-5) && beyondRounding) {
        std::ostringstream text;
        text << "RSS is not consistent " << d.retainedRss << " " << total;
        stop_on_output_stream(text.str());
    }

    to_response_units(layout, cov, sqrtInvV, resid);

    output_residuals(layout, outFile, dataMat[layout.n_covs], resid);

    // The error variance is total / (nObs - size). With no residual degree of freedom left it
    // cannot be estimated, and the standard errors are written as not available ("NA")
    // instead of an infinity or a not-a-number. The GCV guard makes this reachable only when
    // the intercept and forced terms alone leave no degree of freedom.
    out << "SE: ";
    const int dof = nObs - size;
    if (summary != nullptr) {
        *summary = BackwardSummary();
        summary->initialRss = d.initialRss;
        summary->rss = bestRss;
        summary->gcv = d.bestGcv;
        if (run_settings().cubic) {
            summary->cubicRss = d.retainedRss;
            summary->cubic = cubicModel;
        }
    }
    for (int p = 1; p <= size; p++) {
        double se = std::numeric_limits<double>::quiet_NaN();
        if (dof > 0) {
            se = std::ldexp(std::sqrt(d.retainedInv[p][p] * total / dof), d.exponent[retained[p]]);
            out << se << " ";
        } else {
            out << "NA"
                << " ";
        }
        if (summary != nullptr) {
            summary->terms.push_back(retained[p]);
            summary->coefficients.push_back(coefficient[p]);
            summary->standardErrors.push_back(se);
        }
    }
    out << '\n';

    Final_formula(
        size, outFile, retained, coefficient, descs, run_settings().cubic ? &cubicModel : nullptr);
}

}  // namespace

double** backward(const BackwardInputs& in, BackwardWorkspace& ws, BackwardResult& result) {
    // The deletion's arrays under the names its phases have always had.
    const ObservationLayout& layout = *in.layout;
    const int* varNo = in.varNo;
    double** basis = ws.basis;
    const double* const* responses = in.responses;
    double** residuals = result.residuals;
    const std::string& outFile = in.outFile;
    double* rss = &result.rss;
    const int nObs = in.nObs;
    BackwardSummary* summary = result.summary;
    const int retainSize = in.retainSize;
    std::vector<std::vector<int>>* path = result.path;
    std::ostream& out = append_to_report(outFile);
    // The residuals start as the responses, whitened in place with the terms: the residual of
    // the empty model. The report phase leaves the retained model's residuals there, in the
    // units of the responses.
    copy_A_to_B3(responses, residuals, layout.n_sub, layout.ntime);
    Deletion d;
    d.retainSize = retainSize;
    d.path = path;
    d.varNo = varNo;
    start_deletion(in, ws, d, residuals, rss, out);
    delete_terms(d, rss, nObs);
    report_retained(in, ws, d, residuals, out, summary);
    return basis;
}

int RSS_del_one(const int* varNo,
                double** ixx,
                double* xy,
                double* x1,
                int nterm,
                double& delta,
                const DeletionCharges* charged) {
    const double* const charges = charged != nullptr ? charged->charges : nullptr;
    const double rss = charged != nullptr ? charged->rss : 0.0;
    const double penalty = charged != nullptr ? charged->penalty : 0.0;
    const int n = charged != nullptr ? charged->n : 0;
    // Removing term p raises the RSS by beta_p^2 / ixx[p][p], read off the current inverse.
    int d = varNo[0] + 2;
    double s = 0.0;
    for (int u = 1; u <= nterm; u++) {
        s += ixx[d][u] * xy[u];
    }
    // clang-format off
    INTERNAL_CHECK(ixx[ 2+varNo[0] ][ 2+varNo[0] ]);
    // clang-format on
    delta = s * s / ixx[d][d];
    // With charges that differ from term to term the least rise is not the best deletion:
    // the one that leaves the lowest GCV is.
    double best = charges == nullptr ? delta : gcv_score(rss + delta, penalty - charges[d], n);
    for (int i = varNo[0] + 3; i <= nterm; i++) {
        s = 0.0;
        for (int u = 1; u <= nterm; u++) {
            s += ixx[i][u] * xy[u];
        }
        INTERNAL_CHECK(ixx[i][i]);
        const double rise = s * s / ixx[i][i];
        const double score =
            charges == nullptr ? rise : gcv_score(rss + rise, penalty - charges[i], n);
        // Strictly less: on equal rises (scores) the earlier position stays chosen.
        if (score < best) {
            best = score;
            delta = rise;
            d = i;
        }
    }

    // Move row and column d to the end, keeping the others in order, then take the Schur
    // complement of the deleted term: the inverse of a bordered matrix less its last row and
    // column is A - b b^T / c, in O(nterm^2).
    for (int u = 1; u <= nterm; u++) {
        x1[u] = ixx[d][u];
    }
    for (int r = d; r <= nterm - 1; r++) {
        for (int u = 1; u <= nterm; u++) {
            ixx[r][u] = ixx[r + 1][u];
        }
        xy[r] = xy[r + 1];
    }
    for (int u = 1; u <= nterm; u++) {
        ixx[nterm][u] = x1[u];
    }
    for (int r = 1; r <= nterm; r++) {
        x1[r] = ixx[r][d];
    }
    for (int u = d; u <= nterm - 1; u++) {
        for (int r = 1; r <= nterm; r++) {
            ixx[r][u] = ixx[r][u + 1];
        }
    }
    INTERNAL_CHECK(x1[nterm]);
    for (int r = 1; r <= nterm - 1; r++) {
        for (int u = 1; u <= nterm - 1; u++) {
            ixx[r][u] = ixx[r][u] - x1[r] * x1[u] / x1[nterm];
        }
    }
    return d;
}

double Gcv(double rss, int nterm, int n) {
    // The charge per term beyond the intercept is 5 unless the run sets another.
    return gcv_score(rss, run_settings().gcvDf * (nterm - 1) + 1.0, n);
}

double term_charge(const Term& term) {
    const bool knot = term.has_hinge();
    // A term with a hinge owes its knot to a search over every interval of its covariate and
    // is charged the charge per term; a term of covariates alone has no knot to pay for.
    return knot || !(run_settings().gcvLinearDf >= 0.0) ? run_settings().gcvDf
                                                        : run_settings().gcvLinearDf;
}

double gcv_score(double rss, double penalty, int n) {
    // At penalty == n the formula divides by zero, and past it the squared negative factor
    // would score an over-fitted model as good: such a model scores +infinity, never better
    // than a model within the limit.
    if (!(penalty < n)) {
        return std::numeric_limits<double>::infinity();
    }
    const double a = 1.0 - penalty / n;
    return rss / (a * a);
}
