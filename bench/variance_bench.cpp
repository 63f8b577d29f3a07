// bench/variance_bench.cpp: cost of the variance-parameter estimate on a large data set, 20,000
// subjects with 5 visits each and all three components. The cost of an estimate is the number
// of objective evaluations times the cost of one (a decomposition per subject); both are
// reported. Relies on the Layout fixture of the tests for the observation layout.
#include <cmath>
#include <iostream>
#include <sstream>
#include <vector>

#include <benchmark/benchmark.h>

#include "covariance/covariance.h"
#include "data/input.h"
#include "numeric/arrays.h"
#include "numeric/run_settings.h"
#include "numeric/svd.h"
#include "test_support.h"
#include "variance/powell.h"
#include "variance/variance_components.h"

namespace {

const int kSubjects = 20000;
const int kVisits = 5;

// The arrays of one simulated data set: residuals a + c sqrt(t) + b t + e with
// random coefficients of variances 1.5, 0.4 and 0.35 and an error of variance 0.8, at visit
// times 0, 0.5, ..., 2 jittered by up to 0.2 (non-negative, as const2 needs).
class Data {
   public:
    Data() : layout_(std::vector<int>(kSubjects, kVisits)) {
        test_covariance().var_inclusion[0] = 1;
        test_covariance().var_inclusion[1] = 1;
        test_covariance().var_inclusion[2] = 1;
        dataMat_ = myMatrix(test_layout().n_covs + 1, layout_.nObs);
        resid_ = myMatrix2(test_layout().n_sub, test_layout().ntime);
        Random rng(2024);
        for (int i = 1; i <= test_layout().n_sub; i++) {
            const double a = std::sqrt(1.5) * rng.normal();
            const double c = std::sqrt(0.4) * rng.normal();
            const double b = std::sqrt(0.35) * rng.normal();
            for (int j = 1; j <= test_layout().ntime[i]; j++) {
                const double t = 0.5 * (j - 1) + rng.uniform(0.0, 0.2);
                dataMat_[test_layout().n_covs][test_layout().maps[i][j]] = t;
                dataMat_[test_layout().n_covs + 1][test_layout().maps[i][j]] = 0.0;
                resid_[i][j] = a + c * std::sqrt(t) + b * t + std::sqrt(0.8) * rng.normal();
            }
        }
    }
    const double* const* dataMat() const {
        return dataMat_;
    }
    int maxTime() const {
        return layout_.maxTime;
    }
    const double* const* residuals() const {
        return resid_;
    }
    // The likelihood objective at x on these data, in blocks; sigmas receives the trial values.
    double objective(const double* x, double* sigmas, LikelihoodWork& work) const {
        return neg_likelihood_for_sigma(
            test_layout(), test_covariance(), x, sigmas, maxTime(), dataMat_, resid_, work);
    }

   private:
    Layout layout_;
    double** dataMat_ = nullptr;
    double** resid_ = nullptr;
};

const Data& data() {
    static const Data instance;
    return instance;
}

long gEvaluations = 0;

// The evaluations of one estimate from the first iteration's start (1, 0, 0, 0): the same
// minimisation as estimate_sigmas makes, through a counting objective. Every step is
// deterministic, so the count is that of the timed estimate.
long count_evaluations() {
    const Data& d = data();
    double sigmas[4] = {1.0, 0.0, 0.0, 0.0};
    double p[5] = {0.0, 1.0, 0.0, 0.0, 0.0};
    double** xi = myMatrix(4, 4);
    gEvaluations = 0;
    LikelihoodWork work(test_layout(), test_covariance(), d.maxTime());
    minization(xi, p, 4, [&](const double* x) {
        gEvaluations++;
        return d.objective(x, sigmas, work);
    });
    deleteMatrix(xi, 4);
    return gEvaluations;
}

void BM_EstimateSigmas(benchmark::State& state) {
    const Data& d = data();
    std::ostringstream sink;
    std::streambuf* saved = std::cout.rdbuf(sink.rdbuf());
    double sigmas[4];
    for (auto _ : state) {
        sigmas[0] = 1.0;
        sigmas[1] = sigmas[2] = sigmas[3] = 0.0;
        estimate_sigmas(
            test_layout(), test_covariance(), sigmas, d.maxTime(), d.dataMat(), d.residuals());
        benchmark::DoNotOptimize(sigmas);
        sink.str("");
    }
    std::cout.rdbuf(saved);
    state.counters["evaluations"] = static_cast<double>(count_evaluations());
    state.counters["sigma0"] = sigmas[0];
    state.counters["const1"] = sigmas[1];
    state.counters["const2"] = sigmas[2];
    state.counters["const3"] = sigmas[3];
}
BENCHMARK(BM_EstimateSigmas)->Iterations(1)->Unit(benchmark::kSecond);

// One evaluation of the likelihood on range(0) worker threads, with the blocks (range(1) 0)
// or their low-rank form (1).
void BM_Objective(benchmark::State& state) {
    const Data& d = data();
    const double x[5] = {0.0, 0.9, 1.2, 0.65, 0.6};
    double sigmas[4];
    const RunSettings saved = runSettings;
    runSettings.threads = static_cast<int>(state.range(0));
    runSettings.lowRank = state.range(1) != 0;
    LikelihoodWork work(test_layout(), test_covariance(), d.maxTime());
    for (auto _ : state) {
        benchmark::DoNotOptimize(d.objective(x, sigmas, work));
    }
    runSettings = saved;
    state.counters["subjects"] = kSubjects;
}
BENCHMARK(BM_Objective)
    ->ArgNames({"threads", "lowrank"})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({4, 0})
    ->Args({8, 0})
    ->Args({1, 1})
    ->Args({8, 1})
    ->Unit(benchmark::kMillisecond);

// One evaluation of the likelihood on one thread for 12,000 records in subjects of range(0)
// records each, const1 and const3, with the decomposed blocks (range(1) 0) or the low-rank
// form (1), times of each subject's own (range(2) 0, no decomposition shared) or the same
// times 1, 2, ... for every subject (1, one decomposition per evaluation). Per-size cost of
// the variance search, the part of a run where the crossover of bench/crossover.sh is made.
void BM_ObjectiveBySize(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const bool shared = state.range(2) != 0;
    const int subjects = 12000 / n;
    Layout layout(std::vector<int>(subjects, n));
    CovarianceModel cov;
    cov.var_inclusion[0] = 1;
    cov.var_inclusion[2] = 1;
    double** dataMat = myMatrix(test_layout().n_covs + 1, layout.nObs);
    double** resid = myMatrix2(test_layout().n_sub, test_layout().ntime);
    Random rng(5);
    for (int i = 1; i <= test_layout().n_sub; i++) {
        for (int j = 1; j <= n; j++) {
            dataMat[test_layout().n_covs][test_layout().maps[i][j]] =
                shared ? j : j + 0.5 * rng.uniform();
            dataMat[test_layout().n_covs + 1][test_layout().maps[i][j]] = 0.0;
            resid[i][j] = rng.normal();
        }
    }
    const RunSettings savedSettings = runSettings;
    runSettings.threads = 1;
    runSettings.lowRank = state.range(1) != 0;
    find_block_classes(test_layout(), dataMat[test_layout().n_covs], cov);
    const double x[4] = {0.0, 0.9, 1.2, 0.6};
    double sigmas[4];
    {
        LikelihoodWork work(test_layout(), cov, n);
        for (auto _ : state) {
            benchmark::DoNotOptimize(
                neg_likelihood_for_sigma(test_layout(), cov, x, sigmas, n, dataMat, resid, work));
        }
    }
    runSettings = savedSettings;
    deleteMatrix(resid, test_layout().n_sub);
    deleteMatrix(dataMat, test_layout().n_covs + 1);
    state.counters["records_per_subject"] = n;
}
BENCHMARK(BM_ObjectiveBySize)
    ->ArgNames({"records", "lowrank", "shared"})
    ->ArgsProduct({{2, 4, 8, 12, 16, 24, 50}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

namespace {
// The decomposition of covariance blocks of order 5 one at a time (svdcmp_square) and two at a
// time (svdcmp_square_pair): 1,000 blocks of the study's kind per iteration.
std::vector<SquareBlock<5>> study_blocks() {
    std::vector<SquareBlock<5>> blocks(1000);
    Random rng(8);
    for (SquareBlock<5>& b : blocks) {
        double t[6];
        for (int j = 1; j <= 5; j++) {
            t[j] = j + rng.uniform(0.0, 0.5);
        }
        const double s0 = rng.uniform(0.2, 0.3);
        const double c1 = rng.uniform(0.5, 0.7);
        const double c3 = rng.uniform(0.03, 0.05);
        for (int i = 1; i <= 5; i++) {
            for (int j = 1; j <= 5; j++) {
                b.at[i][j] = (i == j ? s0 : 0.0) + c1 + c3 * t[i] * t[j];
            }
        }
    }
    return blocks;
}

void BM_SvdSquare(benchmark::State& state) {
    const std::vector<SquareBlock<5>> blocks = study_blocks();
    const bool pairs = state.range(0) != 0;
    for (auto _ : state) {
        for (std::size_t b = 0; b + 1 < blocks.size(); b += 2) {
            SquareBlock<5> a0 = blocks[b];
            SquareBlock<5> a1 = blocks[b + 1];
            SquareBlock<5> v0;
            SquareBlock<5> v1;
            double w0[6];
            double w1[6];
            if (pairs) {
                int l0 = 0;
                int l1 = 0;
                svdcmp_square_pair(a0, w0, v0, l0, a1, w1, v1, l1);
            } else {
                svdcmp_square(a0, w0, v0);
                svdcmp_square(a1, w1, v1);
            }
            benchmark::DoNotOptimize(w0);
            benchmark::DoNotOptimize(w1);
        }
    }
    state.counters["blocks"] = static_cast<double>(blocks.size());
}
BENCHMARK(BM_SvdSquare)->ArgNames({"pairs"})->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
}  // namespace
