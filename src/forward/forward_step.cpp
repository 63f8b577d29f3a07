// forward/forward_step.cpp: forward step driver and candidate search (forward_step.h).
//
// Reads the observation layout it is handed (n_sub, n_covs, ntime, maps). The driver owns
// every array handed in; the only storage made here is pairs and the knot searches'
// workspace, both for the whole forward step.
// Gains are measured in the whitened space against the orthonormal basis kept by
// forward/projections.h; the truncated candidates come from the packed knot search of
// forward/knot_walk.h.
#include "forward/forward_step.h"

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "covariance/low_rank.h"
#include "data/input.h"
#include "forward/knot_walk.h"
#include "forward/projections.h"
#include "numeric/arrays.h"
#include "numeric/fit_context.h"
#include "numeric/products.h"
#include "numeric/progress.h"
#include "numeric/run_settings.h"
#include "numeric/thread_pool.h"

void forward_step(const ForwardInputs& in,
                  double** yMat,
                  ForwardWorkspace& ws,
                  ForwardModel& model) {
    // The step's arrays under the names the search and the slots have always had.
    const ObservationLayout& layout = *in.layout;
    const double* const* const* invV = in.invV;
    const int* varNo = in.varNo;
    const int maxTerms = in.maxTerms;
    const int nObs = in.nObs;
    double** basis = model.basis;
    int& nTerms = model.nTerms;
    int* nAlloc = &model.nAlloc;
    // Owned, so that a stop that unwinds (a library fit) releases it too.
    const std::unique_ptr<int[]> ownPairs(myIvector(2 * nObs));
    int* const pairs = ownPairs.get();
    // Every knot search of the step works in this one workspace, made once for the layout.
    // It owns its storage, so a stop that unwinds (the in-process fuzzing harness) releases
    // it too, aligned arrays included.
    KnotWorkspace workspace;
    knot_workspace_make(layout, workspace, nObs, invV);
    // The lanes of the candidate search, the caller's or the forward step's own; held by a
    // guard, so that a stop that unwinds (the in-process fuzzing harness) releases the step's
    // own and what the step kept in the caller's.
    struct LanesGuard {
        CandidateLanes* lanes;
        bool own;
        ~LanesGuard() {
            if (own) {
                candidate_lanes_release(lanes);
            } else {
                candidate_lanes_end_step(lanes);
            }
        }
    } guard{ws.lanes != nullptr ? ws.lanes : candidate_lanes_make(), ws.lanes == nullptr};
    transcript() << "..............forward step started .................." << std::endl;
    // The starting model holds the intercept in slot 1.
    *nAlloc = 1;
    nTerms = 1;

    if (varNo != nullptr) {
        for (int f = 1; f <= varNo[0]; f++) {
            // The line is completed by the entry with the new residual sum of squares.
            transcript() << "    " << nTerms << " terms in: ";
            allocate_mem_bases(nTerms, nAlloc, basis, nObs);
            forcedTerms(in, varNo[f], yMat, ws, model, nTerms);
            nTerms++;
        }
    }

    // A pair entered at nTerms = maxTerms - 1 leaves maxTerms + 1 terms; the slot arrays
    // hold maxTerms + 1 and the loop stops there.
    int code = 3;
    while (code > 0 && nTerms < maxTerms) {
        transcript() << "    " << nTerms << " terms in: ";
        allocate_mem_bases(nTerms, nAlloc, basis, nObs);
        code = addNewPairs(in, yMat, ws, model, nTerms, pairs, workspace, guard.lanes);
        if (code != 0) {
            nTerms++;
        }
        if (code == 3) {
            nTerms++;
        }
    }
}

void forcedTerms(const ForwardInputs& in,
                 int covariate,
                 double** yMat,
                 ForwardWorkspace& ws,
                 ForwardModel& model,
                 int n) {
    const ObservationLayout& layout = *in.layout;
    const CovarianceModel& cov = *in.cov;
    const double* const* dataMat = in.dataMat;
    const double* const* const* sqrtInvV = in.sqrtInvV;
    const int nObs = in.nObs;
    double** termWork = ws.termWork;
    double* termVec = ws.termVec;
    Term* descs = model.descs;
    double** basis = model.basis;
    // termWork rows n - 1 and n, as the candidate search refreshes them. A forced term skips
    // the search, so without this the rows of the terms entered by forcing would never be
    // formed.
    refresh_termWork(Whitening{&layout, &cov, sqrtInvV}, basis, termWork, n > 1 ? n - 1 : 1, n);
    // Intercept times x: a one-factor linear term, entered without a gain test.
    update_varlist(descs, n, 1, covariate, 0.0, 1);
    newRes_and_Proj(Whitening{&layout, &cov, sqrtInvV},
                    n,
                    1,
                    model,
                    yMat,
                    dataMat,
                    TermArrays{ws.parentRaw, ws.whitened, termVec},
                    nObs);
}

double parent_entry_gain(double entry, const Term& parent) {
    return parent.size() == 0 ? entry : entry * run_settings().interactionGain;
}

double entry_gain(double rss0, int n, int nObs) {
    // Growing to the limit leaves the choice to backward deletion: any gain enters.
    if (run_settings().grow) {
        return 0.0;
    }
    if (run_settings().forwardNoise >= 0.0) {
        // The residual variance of the step's model in the whitened space; a model with as
        // many terms as records has none left to measure a gain against.
        if (nObs - n <= 0) {
            return std::numeric_limits<double>::infinity();
        }
        return run_settings().forwardNoise * (rss0 / static_cast<double>(nObs - n));
    }
    return run_settings().forwardGain * rss0;
}

double rounding_rss(double responseSquares, int nObs) {
    const double bound = static_cast<double>(nObs) * std::numeric_limits<double>::epsilon();
    return bound * bound * responseSquares;
}

namespace {

// One (parent, covariate) candidate of a step and what scoring it gives.
struct Candidate {
    int parent;
    int covariate;
    double g;     // the linear candidate's gain (0 when rejected)
    double h;     // g plus the best truncated candidate's gain
    double knot;  // the best truncated candidate's knot
};

// A SubjectVectors array in one allocation: row i points at its own ntime[i] + 1 values.
class FlatVectors {
   public:
    explicit FlatVectors(const ObservationLayout& layout)
        : rows_(static_cast<std::size_t>(layout.n_sub) + 1, nullptr) {
        std::size_t size = 0;
        for (int i = 1; i <= layout.n_sub; i++) {
            size += static_cast<std::size_t>(layout.ntime[i]) + 1;
        }
        values_.resize(size);
        std::size_t at = 0;
        for (int i = 1; i <= layout.n_sub; i++) {
            rows_[i] = values_.data() + at;
            at += static_cast<std::size_t>(layout.ntime[i]) + 1;
        }
    }
    double** rows() {
        return rows_.data();
    }
    // Bytes of one such array for the current layout.
    static long long bytes(const ObservationLayout& layout, int nObs) {
        return static_cast<long long>(sizeof(double)) * (nObs + 2LL * layout.n_sub + 1);
    }

   private:
    std::vector<double> values_;
    std::vector<double*> rows_;
};

// What one lane of the candidate search works in. The first lane borrows the arrays the
// driver lent the forward step (a run on one thread uses nothing else); every other lane has
// its own: the five candidate arrays it uses (as ForwardWorkspace names them; the knot search is
// handed no candidate arrays, which nothing reads afterwards), the provisional basis vector of slot
// n + 1, its own termWork rows n - 1, n and n + 1 (the candidate's refresh writes them; the rows
// below are the step's, which it only reads), pairs, termVec and the knot search's storage.
struct Lane {
    // The candidate arrays a lane of its own makes.
    static constexpr int kOwnArrays = 5;
    double** covariateValues = nullptr;  // as in ForwardWorkspace
    double** parentRaw = nullptr;
    double** candidateRaw = nullptr;
    double** whitened = nullptr;
    double** provisionalResidual = nullptr;
    std::vector<double*> basis;  // slots 0..maxTerms + 1
    std::vector<double*> rows;   // termWork rows 0..maxTerms + 4
    int* pairs = nullptr;
    double* termVec = nullptr;
    KnotWorkspace* knots = nullptr;  // the first lane's is the forward step's
    int parent = 0;                  // the parent whose raw values parentRaw holds
    // Own storage of the lanes after the first.
    std::vector<std::unique_ptr<FlatVectors>> vectors;
    std::vector<double> provisional;
    std::vector<double> ownRows;
    std::vector<int> ownPairs;
    std::vector<double> ownTermVec;
    KnotWorkspace ownKnots;

    // The bytes of a lane with storage of its own, for nObs observations and maxTerms.
    static long long bytes(const ObservationLayout& layout,
                           int nObs,
                           int maxTerms,
                           const double* const* const* invV) {
        return kOwnArrays * FlatVectors::bytes(layout, nObs) +
               static_cast<long long>(sizeof(double)) * 2 * (nObs + 1) +
               static_cast<long long>(sizeof(int)) * (2LL * nObs + 1) +
               static_cast<long long>(sizeof(double)) * (maxTerms + 3) +
               knot_workspace_bytes(layout, nObs, invV);
    }
};

// Points the lane at the step's basis and termWork rows (n terms), its own where it has them.
void point_lane(Lane& lane, double** basis, double** termWork, int n, int maxTerms) {
    lane.basis.assign(basis, basis + maxTerms + 2);
    lane.rows.assign(termWork, termWork + maxTerms + 5);
    if (!lane.provisional.empty()) {
        lane.basis[n + 1] = lane.provisional.data();
        lane.rows[n + 1] = lane.ownRows.data();
    }
}

// out_i = W_i r_i for every subject.
void whiten_all(const ObservationLayout& layout,
                const CovarianceModel& cov,
                const double* const* const* sqrtInvV,
                const double* const* r,
                double** out) {
    // Every subject's whitening is its own: shared out by ranges of subjects.
    share_ranges(
        1,
        layout.n_sub,
        [&](int first, int last) {
            for (int i = first; i <= last; i++) {
                whiten_subject(layout, cov, sqrtInvV, i, r[i], out[i]);
            }
        },
        16384);
}

// What a candidate of the step is searched against besides the fit: the covariate's sorted
// termWork rows, its subjects' order (null unless one record per subject) and the step's
// residual, whitened.
struct StepRows {
    const SortedRows* sorted = nullptr;
    const SortedSubjects* subjects = nullptr;
    const double* const* stepWr = nullptr;
};

// Scores candidate c exactly as the serial scan does, in the lane's arrays.
void score_candidate(const ForwardInputs& in,
                     Candidate& c,
                     Lane& lane,
                     int n,
                     const Term* descs,
                     const double* const* yMat,
                     double entry,
                     const StepRows& step) {
    const ObservationLayout& layout = *in.layout;
    const CovarianceModel& cov = *in.cov;
    const double* const* dataMat = in.dataMat;
    const int* const* sortIdx = in.sortIdx;
    const int* nDistinct = in.nDistinct;
    const int* const* tieCount = in.tieCount;
    const double* const* const* sqrtInvV = in.sqrtInvV;
    const double* const* const* invV = in.invV;
    const int maxTerms = in.maxTerms;
    const int nObs = in.nObs;
    const SortedRows& sorted = *step.sorted;
    const SortedSubjects* subjects = step.subjects;
    const double* const* stepWr = step.stepWr;
    const int p = c.parent;
    const int j = c.covariate;
    if (lane.parent != p) {
        // The parent's raw values serve every covariate that extends it.
        previous_basis(layout, descs[p], dataMat, lane.parentRaw);
        lane.parent = p;
    }
    const double F = descs[p].size() + 1.0;  // factors of a term built on this parent
    extends(layout, dataMat[j], lane.covariateValues);
    A_dot_B3(lane.parentRaw, lane.covariateValues, lane.candidateRaw, layout.n_sub, layout.ntime);

    double S0 = 0.0;
    double L = 0.0;
    double** basis = lane.basis.data();
    double g = linearTerm(Whitening{&layout, &cov, sqrtInvV},
                          basis,
                          n,
                          TermArrays{lane.candidateRaw, lane.whitened, lane.termVec},
                          yMat,
                          S0,
                          L,
                          nObs);
    // A gain below the entry gain (0.5 % of the step's starting RSS by default) is too small,
    // and a candidate with no more than the collinearity share per factor of its whitened
    // squared length new to the basis is collinear with it; equality rejects only the latter.
    const double share = run_settings().collinearShare;
    if (g < parent_entry_gain(entry, descs[p]) || collinear_with_basis(L * L, S0, share, F) ||
        L <= 0) {
        g = 0.0;
    }
    double h = g;
    // With an accepted linear part the truncated candidate is measured against the basis
    // plus that provisional term, in basis[n + 1], with the residual left by it, whitened,
    // and the row n + 1 of that term. Otherwise against the step's basis, whose rows
    // termWork holds, with the step's whitened residual: both are what every such candidate
    // would form again, to the same bits.
    const int flag = g > 0 ? 1 : 0;
    const double* const* Wr = stepWr;
    if (g > 0) {
        copy_A_to_B3(yMat, lane.provisionalResidual, layout.n_sub, layout.ntime);
        update_resid_with_oneVec(layout, lane.provisionalResidual, basis[n + 1]);
        whiten_all(layout, cov, sqrtInvV, lane.provisionalResidual, lane.whitened);
        refresh_termWork(Whitening{&layout, &cov, sqrtInvV}, basis, lane.rows.data(), n + 1, n + 1);
        Wr = lane.whitened;
    }
    const KnotCandidate candidate{lane.covariateValues,
                                  lane.parentRaw,
                                  lane.candidateRaw,
                                  F,
                                  share,
                                  CovariateOrder{sortIdx[j], nDistinct[j], tieCount[j], nObs}};
    const KnotBasis against{invV, lane.rows.data(), Wr, n + flag, maxTerms};
    // The walk needs none of the four candidate arrays, and nothing reads them afterwards.
    const KnotScratch scratch{nullptr, nullptr, nullptr, nullptr, lane.pairs};
    c.knot =
        bestKnotPacked(layout, cov, *lane.knots, h, candidate, against, scratch, sorted, subjects);
    // An interaction's truncated part that falls short of its own threshold, though perhaps
    // not of a main effect's, is no candidate: left in, it could lead the scan and end the
    // step with nothing entered while a main effect passes. With an interaction gain of 1 the
    // two thresholds are one and nothing changes.
    const double ownEntry = parent_entry_gain(entry, descs[p]);
    if (ownEntry != entry && !(h > 2.0 * ownEntry + g)) {
        h = g;
    }
    c.g = g;
    c.h = h;
}

}  // namespace

long long candidate_lane_bytes(const ObservationLayout& layout,
                               int nObs,
                               int maxTerms,
                               const double* const* const* invV) {
    return Lane::bytes(layout, nObs, maxTerms, invV);
}

// The lanes of the candidate search, kept for the whole forward step (for every iteration's when
// the driver lends them): a lane's storage is made once, by the first step that uses the lane,
// and every later step points it at its basis.
struct CandidateLanes {
    std::vector<std::unique_ptr<Lane>> lane;
    // termWork rows 1..sortedRows in each covariate's sorted order (knot_walk.h), kept from
    // step to step of the pass: the whitening stays, and a row changes only when its term
    // enters. sorted[j][l] is row l for covariate j (empty for a covariate no candidate
    // extends with); rowsOf[j] points at them for the knot search.
    std::vector<std::vector<std::vector<double>>> sorted;
    std::vector<std::vector<double*>> rowsOf;
    std::vector<int> filled;  // filled[j]: rows 1..filled[j] copied for covariate j
    int sortedRows = 0;
    // With one observation per subject, each used covariate's sorted order as the knot
    // search reads it (knot_walk.h), made once for the forward step's blocks.
    std::vector<SortedSubjects> subjects;
    std::vector<char> subjectsMade;
    std::unique_ptr<FlatVectors> stepWr;  // the step's residual, whitened
};

namespace {

// The covariates and their orderings, as the step reads them.
struct CovariateOrders {
    const double* const* dataMat;
    const int* const* sortIdx;
    const int* nDistinct;
    const int* const* tieCount;
    const double* const* const* invV;
    bool single;  // one observation per subject (knot_single_layout)
};

// A covariate's row of dataMat (observations 1..nObs, subject by subject) seen as
// SubjectVectors: entry [i][l] is the covariate at subject i's occasion l, as extends copies it.
std::vector<const double*> subject_view(const ObservationLayout& layout, const double* row) {
    std::vector<const double*> rows(static_cast<std::size_t>(layout.n_sub) + 1, nullptr);
    long long at = 0;
    for (int i = 1; i <= layout.n_sub; i++) {
        rows[i] = row + at;
        at += layout.ntime[i];
    }
    return rows;
}

// Brings the sorted copies of termWork up to rows 1..n for the covariates that the step's
// candidates extend with: rows n - 1 and n, just refreshed, are copied anew, rows below them
// are kept, rows above the kept ones are added while the memory allows (8 bytes per
// observation, covariate and row); a row without a copy is read where it is.
void sort_step_rows(const ObservationLayout& layout,
                    CandidateLanes& kept,
                    const std::vector<char>& used,
                    const double* const* termWork,
                    const CovariateOrders& orders,
                    int n,
                    int nObs) {
    const int* const* sortIdx = orders.sortIdx;
    const int* nDistinct = orders.nDistinct;
    const int* const* tieCount = orders.tieCount;
    const double* const* dataMat = orders.dataMat;
    const bool single = orders.single;
    int covariates = 0;
    for (int j = 1; j <= layout.n_covs; j++) {
        covariates += used[j];
    }
    kept.sorted.resize(static_cast<std::size_t>(layout.n_covs) + 1);
    kept.rowsOf.resize(static_cast<std::size_t>(layout.n_covs) + 1);
    kept.filled.resize(static_cast<std::size_t>(layout.n_covs) + 1, 0);
    int last = kept.sortedRows;
    const long long rowBytes =
        static_cast<long long>(sizeof(double)) * covariates * (static_cast<long long>(nObs) + 1);
    // At most a quarter of what workspaces may still take, so that the lanes keep theirs.
    const long long budget = workspace_budget() / 4;
    while (last < n && rowBytes * (last + 1 - kept.sortedRows) <= budget) {
        last++;
    }
    for (int j = 1; j <= layout.n_covs; j++) {
        if (used[j] != 0) {
            kept.sorted[j].resize(static_cast<std::size_t>(last) + 1);
            for (int l = 1; l <= last; l++) {
                kept.sorted[j][l].resize(static_cast<std::size_t>(nObs) + 1);
            }
        }
        kept.rowsOf[j].assign(static_cast<std::size_t>(last) + 1, nullptr);
        for (int l = 1; l <= last && used[j] != 0; l++) {
            kept.rowsOf[j][l] = kept.sorted[j][l].data();
        }
    }
    kept.subjects.resize(static_cast<std::size_t>(layout.n_covs) + 1);
    // The subjects' blocks once, for every covariate's order.
    std::shared_ptr<const std::vector<double>> inverse;
    if (single) {
        inverse = subject_inverses(layout, orders.invV);
    }
    kept.subjectsMade.resize(static_cast<std::size_t>(layout.n_covs) + 1, 0);
    parallel_for(1, layout.n_covs, [&](int j, int) {
        if (used[j] != 0) {
            // A covariate's rows copied at an earlier step stay (below the two just
            // refreshed); a covariate that no step has used yet is copied whole.
            const int first = std::max(1, std::min(kept.filled[j], n - 2) + 1);
            sort_termWork_rows(
                layout, termWork, sortIdx[j], first, last, kept.rowsOf[j].data(), nObs);
            kept.filled[j] = last;
            if (single && kept.subjectsMade[j] == 0) {
                const std::vector<const double*> x = subject_view(layout, dataMat[j]);
                KnotCandidate covariate;
                covariate.x = x.data();
                covariate.order = CovariateOrder{sortIdx[j], nDistinct[j], tieCount[j], nObs};
                sorted_subjects_make(layout, kept.subjects[j], covariate, orders.invV, inverse);
                kept.subjectsMade[j] = 1;
            }
        }
    });
    kept.sortedRows = last;
}

}  // namespace

CandidateLanes* candidate_lanes_make() {
    return new CandidateLanes;
}

void candidate_lanes_release(CandidateLanes* lanes) {
    delete lanes;
}

void candidate_lanes_end_step(CandidateLanes* lanes) {
    std::vector<std::unique_ptr<Lane>> kept = std::move(lanes->lane);
    *lanes = CandidateLanes();
    lanes->lane = std::move(kept);
}

long long lanes_within_budget(const LaneBudget& b) {
    // The lanes after the first hold at most what a run on one thread holds, and those that
    // have yet to make their storage fit in what is left.
    long long count = std::min(b.wanted, 1 + b.oneThread / b.laneBytes);
    count = std::min(count, 1 + b.held + b.left / b.laneBytes);
    // Lanes once made stay: their storage is already held.
    return std::max(count, std::max(b.have, 1LL));
}

int addNewPairs(const ForwardInputs& in,
                double** yMat,
                ForwardWorkspace& ws,
                ForwardModel& model,
                int n,
                int* pairs,
                KnotWorkspace& workspace,
                CandidateLanes* kept) {
    // The step's arrays under the names the search has always had.
    const ObservationLayout& layout = *in.layout;
    const CovarianceModel& cov = *in.cov;
    const double* const* dataMat = in.dataMat;
    const double* const* const* sqrtInvV = in.sqrtInvV;
    const double* const* const* invV = in.invV;
    const int* const* sortIdx = in.sortIdx;
    const int* nDistinct = in.nDistinct;
    const int* const* tieCount = in.tieCount;
    const int maxTerms = in.maxTerms;
    const int maxInteraction = in.maxInteraction;
    const int nObs = in.nObs;
    double** termWork = ws.termWork;
    double* termVec = ws.termVec;
    Term* descs = model.descs;
    double** basis = model.basis;
    double* rss = &model.rss;
    const double rss0 = *rss;
    // Against an RSS that is rounding alone no gain is real: nothing enters.
    const double entry = model.zeroRss > 0.0 && rss0 <= model.zeroRss
                             ? std::numeric_limits<double>::infinity()
                             : entry_gain(rss0, n, nObs);

    // The candidates in scan order: parent by parent, within a parent covariate by covariate.
    std::vector<Candidate> candidates;
    for (int p = 1; p <= n; p++) {
        for (int j = 1; j <= layout.n_covs; j++) {
            if (checkPreviousTerms(j, descs[p], maxInteraction) == 1) {
                candidates.push_back(Candidate{p, j, 0.0, 0.0, 0.0});
            }
        }
    }

    // The rows n - 1 and n of termWork for the basis of this step, once: every candidate reads
    // them there, and so do later steps.
    refresh_termWork(Whitening{&layout, &cov, sqrtInvV}, basis, termWork, n > 1 ? n - 1 : 1, n);

    CandidateLanes local;
    CandidateLanes& lanesKept = kept != nullptr ? *kept : local;
    // The step's residual, whitened, for the candidates that measure their truncated part
    // against the step's basis.
    if (!lanesKept.stepWr) {
        lanesKept.stepWr.reset(new FlatVectors(layout));
    }
    double** stepWr = lanesKept.stepWr->rows();
    whiten_all(layout, cov, sqrtInvV, yMat, stepWr);
    std::vector<char> used(static_cast<std::size_t>(layout.n_covs) + 1, 0);
    for (const Candidate& c : candidates) {
        used[c.covariate] = 1;
    }
    const bool single = knot_single_layout(layout, invV);
    sort_step_rows(layout,
                   lanesKept,
                   used,
                   termWork,
                   CovariateOrders{dataMat, sortIdx, nDistinct, tieCount, invV, single},
                   n,
                   nObs);
    std::vector<SortedRows> sortedOf(static_cast<std::size_t>(layout.n_covs) + 1);
    for (int j = 1; j <= layout.n_covs; j++) {
        if (used[j] != 0) {
            sortedOf[j] = SortedRows{lanesKept.rowsOf[j].data(), lanesKept.sortedRows};
        }
    }

    // Lanes beyond the first cost their own storage: as many as the workers, the processors
    // and the candidates allow, and as the memory allows, decided at every step: what a run
    // on one thread holds grows as terms enter (the sorted termWork copies, the basis), and
    // more lanes are made as it grows.
    std::vector<std::unique_ptr<Lane>>& lane = lanesKept.lane;
    {
        // Lanes beyond the processors the run may use would hold memory and wait.
        const long long wanted = std::min<long long>(std::min(worker_count(), runnable_threads()),
                                                     static_cast<long long>(candidates.size()));
        const long long have = static_cast<long long>(lane.size());
        long long count = std::max<long long>(1, have);
        if (wanted > count) {
            const long long laneBytes = Lane::bytes(layout, nObs, maxTerms, invV);
            long long held = 0;  // the lanes that have made their storage
            for (std::size_t l = 1; l < lane.size(); l++) {
                held += lane[l]->covariateValues != nullptr ? 1 : 0;
            }
            // What a run on one thread holds now: the process less the storage of the lanes
            // after the first.
            const long long oneThread = std::max(0LL, resident_bytes() - held * laneBytes);
            count = lanes_within_budget(
                LaneBudget{wanted, count, held, laneBytes, oneThread, workspace_budget()});
        }
        while (static_cast<long long>(lane.size()) < count) {
            lane.push_back(std::make_unique<Lane>());
        }
    }
    // The first lane works in the driver's arrays.
    lane[0]->covariateValues = ws.covariateValues;
    lane[0]->parentRaw = ws.parentRaw;
    lane[0]->candidateRaw = ws.candidateRaw;
    lane[0]->whitened = ws.whitened;
    lane[0]->provisionalResidual = ws.provisionalResidual;
    lane[0]->pairs = pairs;
    lane[0]->termVec = termVec;
    lane[0]->knots = &workspace;
    const long long lanes =
        std::min<long long>(static_cast<long long>(lane.size()),
                            std::max<long long>(1, static_cast<long long>(candidates.size())));
    for (long long l = 0; l < lanes; l++) {
        lane[l]->parent = 0;
        point_lane(*lane[l], basis, termWork, n, maxTerms);
    }

    // Each lane takes the next candidate not yet scored; a candidate's score depends on
    // nothing but its own computation, whichever lane makes it.
    std::atomic<std::size_t> next{0};
    std::atomic<long> scored{0};
    progress_phase("forward step, " + std::to_string(n) + " terms in, candidate");
    // The first candidate starts at once; later counts are those scored.
    progress_count(1, static_cast<long>(candidates.size()));
    parallel_for(
        0,
        static_cast<int>(lanes) - 1,
        [&](int l, int worker) {
            Lane& ln = *lane[l];
            if (l > 0 && ln.covariateValues == nullptr) {
                for (double*** own : {&ln.covariateValues,
                                      &ln.parentRaw,
                                      &ln.candidateRaw,
                                      &ln.whitened,
                                      &ln.provisionalResidual}) {
                    ln.vectors.emplace_back(new FlatVectors(layout));
                    *own = ln.vectors.back()->rows();
                }
                ln.provisional.resize(static_cast<std::size_t>(nObs) + 1);
                ln.ownRows.resize(static_cast<std::size_t>(nObs) + 1);
                ln.ownPairs.resize(2 * static_cast<std::size_t>(nObs) + 1);
                ln.ownTermVec.resize(static_cast<std::size_t>(maxTerms) + 3);
                ln.pairs = ln.ownPairs.data();
                ln.termVec = ln.ownTermVec.data();
                knot_workspace_make(layout, ln.ownKnots, nObs, invV);
                ln.knots = &ln.ownKnots;
                point_lane(ln, basis, termWork, n, maxTerms);
            }
            for (std::size_t c = next++; c < candidates.size(); c = next++) {
                score_candidate(
                    in,
                    candidates[c],
                    ln,
                    n,
                    descs,
                    yMat,
                    entry,
                    StepRows{&sortedOf[candidates[c].covariate],
                             single ? &lanesKept.subjects[candidates[c].covariate] : nullptr,
                             stepWr});
                // The progress line belongs to the thread that runs the step (worker 0).
                const long done = ++scored;
                if (worker == 0 && done < static_cast<long>(candidates.size())) {
                    progress_count(done + 1, static_cast<long>(candidates.size()));
                }
            }
        },
        1);

    // The serial scan's comparisons, in its order.
    double bestGain = 0.0;
    int bestParent = 1;
    int bestCovariate = 1;
    double bestKnotValue = 0.0;
    int code = 0;
    for (const Candidate& c : candidates) {
        // Strictly greater: on equal gains the first (parent, covariate) in scan order
        // stays best.
        if (c.h > bestGain) {
            bestGain = c.h;
            // The truncated term enters only when its own gain h - g exceeds twice the entry
            // gain (1 % of the step's starting RSS by default: doubling is exact, so that is
            // rss0 * 0.01 to the bit).
            code = (c.g > 0 ? 1 : 0) +
                   (c.h > 2.0 * parent_entry_gain(entry, descs[c.parent]) + c.g ? 2 : 0);
            bestCovariate = c.covariate;
            bestKnotValue = c.knot;
            bestParent = c.parent;
        }
    }

    progress_end();
    transcript() << "largest h " << bestGain << " with " << bestParent << " " << bestCovariate
                 << " " << bestKnotValue << std::endl;
    if (code != 0) {
        update_varlist(descs, n, bestParent, bestCovariate, bestKnotValue, code);
        newRes_and_Proj(Whitening{&layout, &cov, sqrtInvV},
                        n,
                        code,
                        model,
                        yMat,
                        dataMat,
                        TermArrays{ws.parentRaw, ws.whitened, termVec},
                        nObs);
    }
    return code;
}
