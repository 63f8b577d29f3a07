// bench/covariance_bench.cpp: the decomposition on one subject's block, swept over block sizes
// 1..12, and the whitening of a whole study (20,000 subjects of 5 visits).
//
// Each svdcmp iteration first restores the block it overwrites; that copy is O(n^2) against
// the decomposition's O(n^3) and is counted in the time.
#include <vector>

#include <benchmark/benchmark.h>

#include "covariance/covariance.h"
#include "data/input.h"
#include "numeric/arrays.h"
#include "numeric/run_settings.h"
#include "numeric/svd.h"
#include "test_support.h"

namespace {

// A covariance block as the program makes them: random intercept and slope on time, times
// 1..n with jitter.
std::vector<std::vector<double>> covariance_block(int n, Random& rng) {
    std::vector<double> t(n);
    for (int j = 0; j < n; j++) {
        t[j] = j + 1 + rng.uniform(-0.3, 0.3);
    }
    std::vector<std::vector<double>> V(n, std::vector<double>(n));
    for (int j = 0; j < n; j++) {
        for (int k = 0; k < n; k++) {
            V[j][k] = (j == k ? 0.8125 : 0.0) + 0.45 + 0.0625 * t[j] * t[k];
        }
    }
    return V;
}

void BM_Svdcmp(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Random rng(3);
    const auto V = covariance_block(n, rng);
    double** a = myMatrix(n, n);
    double** v = myMatrix(n, n);
    double* w = myVector(n);
    for (auto _ : state) {
        for (int i = 1; i <= n; i++) {
            for (int j = 1; j <= n; j++) {
                a[i][j] = V[i - 1][j - 1];
            }
        }
        svdcmp(a, w, v, n, n);
        benchmark::DoNotOptimize(w[1]);
        benchmark::ClobberMemory();
    }
    deleteVector(w);
    deleteMatrix(v, n);
    deleteMatrix(a, n);
}
BENCHMARK(BM_Svdcmp)->DenseRange(1, 12);

// One fitting iteration's whitening: invMat and sqrtMat per subject on range(2) worker
// threads; range(3) 1 gives every subject the visit times 1..visits, so that one decomposition
// serves them all (block classes), 0 gives each its own jittered times.
void BM_GetSqrtMat(benchmark::State& state) {
    const int subjects = static_cast<int>(state.range(0));
    const int visits = static_cast<int>(state.range(1));
    const RunSettings savedSettings = runSettings;
    runSettings.threads = static_cast<int>(state.range(2));
    const bool fixed = state.range(3) != 0;
    const Layout layout(std::vector<int>(subjects, visits), 2);
    Random rng(9);
    double** dataMat = myMatrix(test_layout().n_covs + 1, layout.nObs);
    for (int i = 1; i <= test_layout().n_sub; i++) {
        for (int j = 1; j <= test_layout().ntime[i]; j++) {
            dataMat[test_layout().n_covs][test_layout().maps[i][j]] =
                j + (fixed ? 0.0 : rng.uniform(-0.3, 0.3));
        }
    }
    double*** sqrtInvV = myMatrix3(test_layout().n_sub, test_layout().ntime);
    double*** invV = myMatrix3(test_layout().n_sub, test_layout().ntime);
    const InclusionGuard inclusion;
    test_covariance().var_inclusion[0] = 1;
    test_covariance().var_inclusion[1] = 1;
    test_covariance().var_inclusion[2] = 1;
    const double sigmas[4] = {0.8125, 0.45, 0.3, 0.0625};
    find_block_classes(test_layout(), dataMat[test_layout().n_covs], test_covariance());
    for (auto _ : state) {
        get_sqrt_mat(test_layout(), test_covariance(), dataMat, sqrtInvV, invV, sigmas);
        benchmark::DoNotOptimize(sqrtInvV[test_layout().n_sub][1][1]);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * subjects);
    release_block_classes();
    runSettings = savedSettings;
    deleteMatrix3(invV, test_layout().n_sub, test_layout().ntime);
    deleteMatrix3(sqrtInvV, test_layout().n_sub, test_layout().ntime);
    deleteMatrix(dataMat, test_layout().n_covs + 1);
}
BENCHMARK(BM_GetSqrtMat)
    ->ArgNames({"subjects", "visits", "threads", "fixed"})
    ->Args({20000, 5, 1, 0})
    ->Args({20000, 5, 8, 0})
    ->Args({20000, 5, 1, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
