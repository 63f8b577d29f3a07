// bench/forward_bench.cpp: cost of the exact knot search for one covariate as the number of
// observations grows (it must stay linear), and of a whole forward step on 100,000
// observations (20,000 subjects with 5 visits, 5 covariates, at most 21 terms, products of
// two factors) under identity and compound-symmetry whitening. Relies on the Layout fixture
// of the tests for the observation layout and on data/orderings.h for the sorted orders.
#include <cmath>
#include <iostream>
#include <streambuf>
#include <vector>

#include <benchmark/benchmark.h>

#include "data/input.h"
#include "data/orderings.h"
#include "forward/forward_step.h"
#include "forward/knot_walk.h"
#include "forward/start_model.h"
#include "numeric/arrays.h"
#include "numeric/run_settings.h"
#include "test_support.h"

namespace {

const int kVisits = 5;

// Swallows the forward step's progress lines while it is timed.
class NullBuffer : public std::streambuf {
   protected:
    int overflow(int c) override {
        return c;
    }
};

// Whitening for compound symmetry V = s0 I + s1 J (s1 = 0 and s0 = 1: the identity), in
// closed form on the constant vector and its complement.
void compound_symmetry(double*** sqrtInvV, double*** invV, double s0, double s1) {
    for (int i = 1; i <= test_layout().n_sub; i++) {
        const int n = test_layout().ntime[i];
        const double a = 1.0 / std::sqrt(s0);
        const double b = 1.0 / std::sqrt(s0 + n * s1);
        for (int j = 1; j <= n; j++) {
            for (int k = 1; k <= n; k++) {
                const double pjk = 1.0 / n;
                const double ijk = j == k ? 1.0 : 0.0;
                sqrtInvV[i][j][k] = a * (ijk - pjk) + b * pjk;
                invV[i][j][k] = (ijk - pjk) / s0 + pjk / (s0 + n * s1);
            }
        }
    }
}

// One knot search as the forward step runs it (the packed walk), over a covariate with values
// on a grid of 1/1000 (ties throughout), a positive parent and six basis rows, under compound
// symmetry. Arguments: records (subjects of five), and whether the workspace is kept from
// search to search (1) or made afresh by each (0). subjectLevel: the covariate takes one value
// per subject, so that the span rule counts subjects.
void best_knot_search(benchmark::State& state, bool subjectLevel) {
    const int nObs = static_cast<int>(state.range(0));
    const int m = 6;
    const int maxTerms = 8;
    Layout layout(std::vector<int>(nObs / kVisits, kVisits), 1);
    Random rng(42);
    double* xs = myVector(nObs);
    for (int k = 1; k <= nObs; k++) {
        xs[k] = subjectLevel && (k - 1) % kVisits != 0
                    ? xs[k - 1]
                    : std::floor(1000.0 * rng.uniform()) / 1000.0;
    }
    int* sortIdx = myIvector(nObs);
    int* tieCount = myIvector(nObs);
    const int nDistinct = distinct_x(xs, sortIdx, tieCount, nObs);
    double** arrays[8];
    for (double**& a : arrays) {
        a = myMatrix2(test_layout().n_sub, test_layout().ntime);
    }
    double** x = arrays[0];
    double** p = arrays[1];
    double** q = arrays[2];
    double** Wr = arrays[3];
    for (int i = 1; i <= test_layout().n_sub; i++) {
        for (int j = 1; j <= test_layout().ntime[i]; j++) {
            x[i][j] = xs[test_layout().maps[i][j]];
            p[i][j] = rng.uniform(0.5, 1.5);
            q[i][j] = p[i][j] * x[i][j];
            Wr[i][j] = rng.normal();
        }
    }
    double** termWork = myMatrix(maxTerms + 4, nObs);
    for (int l = 1; l <= m; l++) {
        for (int k = 1; k <= nObs; k++) {
            termWork[l][k] = rng.normal() / std::sqrt(nObs);
        }
    }
    double*** sqrtInvV = myMatrix3(test_layout().n_sub, test_layout().ntime);
    double*** invV = myMatrix3(test_layout().n_sub, test_layout().ntime);
    compound_symmetry(sqrtInvV, invV, 1.0, 0.6);
    int* pairs = myIvector(2 * nObs);

    const bool kept = state.range(1) != 0;
    KnotWorkspace keptWorkspace;
    for (auto _ : state) {
        // A fresh workspace: the search makes its storage, as one called on its own does;
        // or the one kept from the search before, as the forward step's lanes keep theirs.
        KnotWorkspace freshWorkspace;
        KnotWorkspace& workspace = kept ? keptWorkspace : freshWorkspace;
        double h = 0.0;
        const KnotCandidate candidate{x,
                                      p,
                                      q,
                                      2.0,
                                      kClassicalCollinearShare,
                                      CovariateOrder{sortIdx, nDistinct, tieCount, nObs}};
        const KnotBasis against{invV, termWork, Wr, m, maxTerms};
        const KnotScratch scratch{arrays[6], arrays[4], arrays[7], arrays[5], pairs};
        const double knot = bestKnotPacked(
            test_layout(), test_covariance(), workspace, h, candidate, against, scratch);
        if (!kept) {
            knot_workspace_release(workspace);
        }
        benchmark::DoNotOptimize(knot);
        benchmark::DoNotOptimize(h);
    }
    state.counters["distinct"] = nDistinct;

    deleteVector(pairs);
    deleteMatrix3(invV, test_layout().n_sub, test_layout().ntime);
    deleteMatrix3(sqrtInvV, test_layout().n_sub, test_layout().ntime);
    deleteMatrix(termWork, maxTerms + 4);
    for (double** a : arrays) {
        deleteMatrix(a, test_layout().n_sub);
    }
    deleteVector(tieCount);
    deleteVector(sortIdx);
    deleteVector(xs);
}
void BM_BestKnot(benchmark::State& state) {
    best_knot_search(state, false);
}
BENCHMARK(BM_BestKnot)
    ->ArgNames({"records", "kept"})
    ->ArgsProduct({{10000, 100000, 1000000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

void BM_BestKnotSubjectLevel(benchmark::State& state) {
    best_knot_search(state, true);
}
BENCHMARK(BM_BestKnotSubjectLevel)
    ->ArgNames({"records", "kept"})
    ->ArgsProduct({{10000, 100000, 1000000}, {0}})
    ->Unit(benchmark::kMillisecond);

// One knot search as a late step of the forward step runs it on data of one record per
// subject: m = 20 basis rows, read from their copies in the covariate's sorted order, the
// covariate's order shared, the workspace kept from search to search, no candidate arrays.
// Arguments: records, and the decimals of the covariate (2: 101 distinct values, few and large
// tie groups; 6: about as many groups as records at 10^5, 632,000 at 10^6). Counters: ns per
// record (the time of one search over the records), the groups.
void BM_BestKnotOneRecordEach(benchmark::State& state) {
    const int nObs = static_cast<int>(state.range(0));
    const double scale = std::pow(10.0, static_cast<double>(state.range(1)));
    // The search on this many workers, outside any loop: every worker takes its items.
    const int savedThreads = runSettings.threads;
    runSettings.threads = static_cast<int>(state.range(2));
    const int m = static_cast<int>(state.range(3));
    const int maxTerms = 21;
    Layout layout(std::vector<int>(nObs, 1), 1);
    Random rng(42);
    double* xs = myVector(nObs);
    for (int k = 1; k <= nObs; k++) {
        xs[k] = std::floor(scale * rng.uniform()) / scale;
    }
    int* sortIdx = myIvector(nObs);
    int* tieCount = myIvector(nObs);
    const int nDistinct = distinct_x(xs, sortIdx, tieCount, nObs);
    double** arrays[4];
    for (double**& a : arrays) {
        a = myMatrix2(test_layout().n_sub, test_layout().ntime);
    }
    double** x = arrays[0];
    double** p = arrays[1];
    double** q = arrays[2];
    double** Wr = arrays[3];
    for (int i = 1; i <= test_layout().n_sub; i++) {
        x[i][1] = xs[test_layout().maps[i][1]];
        p[i][1] = rng.uniform(0.5, 1.5);
        q[i][1] = p[i][1] * x[i][1];
        Wr[i][1] = rng.normal();
    }
    double*** sqrtInvV = myMatrix3(test_layout().n_sub, test_layout().ntime);
    double*** invV = myMatrix3(test_layout().n_sub, test_layout().ntime);
    compound_symmetry(sqrtInvV, invV, 1.0, 0.0);
    // The rows in sorted order, as the forward step copies them.
    std::vector<std::vector<double>> copies(m + 1, std::vector<double>(nObs + 1, 0.0));
    std::vector<const double*> rows(m + 1, nullptr);
    for (int l = 1; l <= m; l++) {
        for (int pos = 1; pos <= nObs; pos++) {
            copies[l][pos] = rng.normal() / std::sqrt(nObs);
        }
        rows[l] = copies[l].data();
    }
    int* pairs = myIvector(2 * nObs);
    const KnotCandidate candidate{
        x, p, q, 2.0, kClassicalCollinearShare, CovariateOrder{sortIdx, nDistinct, tieCount, nObs}};
    SortedSubjects order;
    sorted_subjects_make(test_layout(), order, candidate, invV);
    const KnotBasis against{invV, nullptr, Wr, m, maxTerms};
    const KnotScratch scratch{nullptr, nullptr, nullptr, nullptr, pairs};
    KnotWorkspace workspace;
    knot_workspace_make(test_layout(), workspace, nObs, invV);
    for (auto _ : state) {
        double h = 0.0;
        const double knot = bestKnotPacked(test_layout(),
                                           test_covariance(),
                                           workspace,
                                           h,
                                           candidate,
                                           against,
                                           scratch,
                                           SortedRows{rows.data(), m},
                                           &order);
        benchmark::DoNotOptimize(knot);
        benchmark::DoNotOptimize(h);
    }
    state.counters["ns_per_record"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * nObs * 1e-9,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["groups"] = nDistinct;
    knot_workspace_release(workspace);
    deleteVector(pairs);
    deleteMatrix3(invV, test_layout().n_sub, test_layout().ntime);
    deleteMatrix3(sqrtInvV, test_layout().n_sub, test_layout().ntime);
    for (double** a : arrays) {
        deleteMatrix(a, test_layout().n_sub);
    }
    deleteVector(tieCount);
    deleteVector(sortIdx);
    deleteVector(xs);
    runSettings.threads = savedThreads;
}
// Arguments: records, decimals of the covariate (2: 101 groups; 6: a group for most records),
// workers, basis rows (20: the late steps; 4: the early steps, whose few candidates leave
// workers free). Wall-clock time, so that the workers' share shows.
BENCHMARK(BM_BestKnotOneRecordEach)
    ->ArgNames({"records", "decimals", "threads", "rows"})
    ->Args({100000, 2, 1, 20})
    ->Args({100000, 6, 1, 20})
    ->Args({1000000, 2, 1, 20})
    ->Args({1000000, 6, 1, 20})
    ->Args({1000000, 2, 8, 20})
    ->Args({1000000, 6, 8, 20})
    ->Args({1000000, 6, 1, 4})
    ->Args({1000000, 6, 8, 4})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A whole forward step. The response is smooth and curved in four covariates, with a product
// and a random intercept, so that every step finds gains above its thresholds up to the
// limit of terms. Argument: 0 identity whitening, 1 compound symmetry.
void BM_ForwardStep(benchmark::State& state) {
    const int subjects = 20000;
    const int nCovs = 5;
    const int maxTerms = 21;
    const int maxInteraction = 2;
    Layout layout(std::vector<int>(subjects, kVisits), nCovs);
    const int nObs = layout.nObs;
    Random rng(7);
    double** dataMat = myMatrix(nCovs + 1, nObs + 1);
    for (int i = 1; i <= test_layout().n_sub; i++) {
        const double intercept = 0.3 * rng.normal();
        for (int j = 1; j <= test_layout().ntime[i]; j++) {
            const int k = test_layout().maps[i][j];
            for (int c = 1; c < nCovs; c++) {
                dataMat[c][k] = rng.uniform();
            }
            dataMat[nCovs][k] = j + rng.uniform(0.0, 0.3);  // time
            const double x1 = dataMat[1][k];
            const double x2 = dataMat[2][k];
            const double x3 = dataMat[3][k];
            const double x4 = dataMat[4][k];
            dataMat[nCovs + 1][k] = 2.0 * std::sin(6.283 * x1) + 1.5 * std::cos(9.42 * x2) +
                                    3.0 * x3 * x4 + std::exp(2.0 * x3) * x1 +
                                    0.3 * dataMat[nCovs][k] + intercept + 0.05 * rng.normal();
        }
    }
    int** sortIdx = myImatrix(nCovs, nObs);
    int** tieCount = myImatrix(nCovs, nObs);
    int* nDistinct = myIvector(nCovs);
    distinct(test_layout(), dataMat, sortIdx, tieCount, nDistinct, nObs);
    double*** sqrtInvV = myMatrix3(test_layout().n_sub, test_layout().ntime);
    double*** invV = myMatrix3(test_layout().n_sub, test_layout().ntime);
    if (state.range(0) == 0) {
        compound_symmetry(sqrtInvV, invV, 1.0, 0.0);
    } else {
        compound_symmetry(sqrtInvV, invV, 0.25, 0.64);
    }
    double** yMat = myMatrix2(test_layout().n_sub, test_layout().ntime);
    double** scratch[9] = {nullptr};
    for (int s = 1; s <= 8; s++) {
        scratch[s] = myMatrix2(test_layout().n_sub, test_layout().ntime);
    }
    double** termWork = myMatrix(maxTerms + 4, nObs);
    double* termVec = myVector(maxTerms + 2);
    NullBuffer null;

    int nTerms = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 1; i <= test_layout().n_sub; i++) {
            for (int j = 1; j <= test_layout().ntime[i]; j++) {
                yMat[i][j] = dataMat[nCovs + 1][test_layout().maps[i][j]];
            }
        }
        Term* descs = new Term[maxTerms + 2]();
        double** basis = new double*[maxTerms + 2]();
        double rss = 0.0;
        std::streambuf* const saved = std::cout.rdbuf(&null);
        setup_1st_term(Whitening{&test_layout(), &test_covariance(), sqrtInvV},
                       yMat,
                       &rss,
                       descs,
                       basis,
                       maxTerms,
                       nObs);
        state.ResumeTiming();

        {
            ForwardInputs step;

            step.layout = &test_layout();

            step.cov = &test_covariance();

            step.dataMat = dataMat;

            step.sqrtInvV = sqrtInvV;

            step.invV = invV;

            step.sortIdx = sortIdx;

            step.nDistinct = nDistinct;

            step.tieCount = tieCount;

            step.varNo = nullptr;

            step.maxTerms = maxTerms;

            step.maxInteraction = maxInteraction;

            step.nObs = nObs;

            ForwardWorkspace work;

            work.covariateValues = scratch[1];

            work.parentRaw = scratch[2];

            work.candidateRaw = scratch[3];

            work.whitened = scratch[4];

            work.provisionalResidual = scratch[8];

            work.termWork = termWork;

            work.termVec = termVec;

            ForwardModel grown;

            grown.descs = descs;

            grown.basis = basis;

            grown.rss = rss;

            forward_step(step, yMat, work, grown);

            nTerms = grown.nTerms;

            rss = grown.rss;
        }

        state.PauseTiming();
        std::cout.rdbuf(saved);
        benchmark::DoNotOptimize(rss);
        for (int t = 1; t <= maxTerms + 1; t++) {
            deleteVector(basis[t]);
        }
        delete[] descs;
        delete[] basis;
        state.ResumeTiming();
    }
    state.counters["terms"] = nTerms;

    deleteVector(termVec);
    deleteMatrix(termWork, maxTerms + 4);
    for (int s = 8; s >= 1; s--) {
        deleteMatrix(scratch[s], test_layout().n_sub);
    }
    deleteMatrix(yMat, test_layout().n_sub);
    deleteMatrix3(invV, test_layout().n_sub, test_layout().ntime);
    deleteMatrix3(sqrtInvV, test_layout().n_sub, test_layout().ntime);
    deleteVector(nDistinct);
    deleteMatrix(tieCount, nCovs);
    deleteMatrix(sortIdx, nCovs);
    deleteMatrix(dataMat, nCovs + 1);
}
BENCHMARK(BM_ForwardStep)->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
