// bench/backward_bench.cpp: backward deletion of a 21-term model on 100,000 observations
// (25,000 subjects of 4 visits, all three covariance components).
//
// Each iteration first restores the raw responses that backward turns into residuals; that
// copy is O(nObs) and is counted in the time. The iteration includes rebuilding and whitening
// the 21 terms, the Gram matrix (O(nTerms^2 nObs)), the 19 deletions, the return to the
// response scale (one small inverse per subject) and writing the report files into a
// temporary directory.
#include <iostream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "backward/backward.h"
#include "covariance/covariance.h"
#include "data/input.h"
#include "forward/forward_step.h"
#include "numeric/arrays.h"
#include "test_support.h"

namespace {

// Intercept, three linear terms, truncated terms and two-factor products of the covariates
// x1, x2 (uniform on [0, 1]) and the time t (about 1..4): 21 terms of full rank.
Term product(std::vector<Factor> factors) {
    Term t;
    t.factors = std::move(factors);
    return t;
}
Factor x(int covariate) {
    return Factor::linear(covariate);
}
Factor h(int covariate, double knot) {
    return Factor::hinge(covariate, knot);
}
const std::vector<Term> kTerms = {
    Term(),
    product({x(1)}),
    product({x(2)}),
    product({x(3)}),
    product({h(1, 0.3)}),
    product({h(1, 0.7)}),
    product({h(2, 0.2)}),
    product({h(2, 0.6)}),
    product({h(3, 1.5)}),
    product({h(3, 2.5)}),
    product({x(1), x(2)}),
    product({x(1), x(3)}),
    product({x(2), x(3)}),
    product({x(1), h(2, 0.5)}),
    product({x(2), h(1, 0.5)}),
    product({x(3), h(1, 0.4)}),
    product({x(1), h(3, 2.0)}),
    product({h(1, 0.5), h(2, 0.5)}),
    product({h(2, 0.4), x(3)}),
    product({h(1, 0.9)}),
    product({h(2, 0.85)}),
};

void BM_Backward(benchmark::State& state) {
    const int subjects = 25000;
    Layout layout(std::vector<int>(subjects, 4), 3);
    const int nObs = layout.nObs;
    const int nTerms = static_cast<int>(kTerms.size());
    Random rng(17);

    double** dataMat = myMatrix(4, nObs);
    int k = 1;
    for (int i = 1; i <= test_layout().n_sub; i++) {
        for (int j = 1; j <= test_layout().ntime[i]; j++) {
            dataMat[1][k] = rng.uniform();
            dataMat[2][k] = rng.uniform();
            dataMat[3][k] = j + rng.uniform(-0.3, 0.3);
            const double x1 = dataMat[1][k];
            const double x2 = dataMat[2][k];
            const double t = dataMat[3][k];
            dataMat[4][k] = 1.5 + 0.8 * x1 - 0.6 * t + 1.2 * (x1 > 0.7 ? x1 - 0.7 : 0.0) +
                            0.4 * x2 * t + rng.normal();
            k++;
        }
    }
    int forced[] = {0};
    test_covariance().var_inclusion[0] = 1;
    test_covariance().var_inclusion[1] = 1;
    test_covariance().var_inclusion[2] = 1;
    const double sigmas[] = {1.0, 0.5, 0.1, 0.05};
    double*** sqrtInvV = myMatrix3(test_layout().n_sub, test_layout().ntime);
    double*** invV = myMatrix3(test_layout().n_sub, test_layout().ntime);
    get_sqrt_mat(test_layout(), test_covariance(), dataMat, sqrtInvV, invV, sigmas);

    std::vector<Term> descs = kTerms;
    descs.insert(descs.begin(), Term());  // slot 0 unused
    double** basis = myMatrix(nTerms, nObs);
    double** responses = myMatrix2(test_layout().n_sub, test_layout().ntime);
    double** residuals = myMatrix2(test_layout().n_sub, test_layout().ntime);
    double** scratch2 = myMatrix2(test_layout().n_sub, test_layout().ntime);

    const std::string dir = fresh_dir("backward_bench");
    char cwd[4096];
    const bool haveCwd = getcwd(cwd, sizeof cwd) != nullptr;
    if (chdir(dir.c_str()) != 0) {
        state.SkipWithError("cannot enter the temporary directory");
    }
    std::ostringstream terminal;
    std::streambuf* savedOut = std::cout.rdbuf(terminal.rdbuf());
    for (auto _ : state) {
        extends(test_layout(), dataMat[4], responses);
        {
            BackwardInputs deletion;
            deletion.layout = &test_layout();
            deletion.cov = &test_covariance();
            deletion.varNo = forced;
            deletion.dataMat = dataMat;
            deletion.sqrtInvV = sqrtInvV;
            deletion.responses = responses;
            deletion.descs = descs.data();
            deletion.nTerms = nTerms;
            deletion.nObs = nObs;
            deletion.outFile = "bench.out";
            BackwardWorkspace deletionWork;
            deletionWork.basis = basis;
            deletionWork.scratch2 = scratch2;
            BackwardResult retained;
            retained.residuals = residuals;
            backward(deletion, deletionWork, retained);
        }
        benchmark::DoNotOptimize(residuals[1][1]);
        benchmark::ClobberMemory();
        terminal.str("");
    }
    std::cout.rdbuf(savedOut);
    if (haveCwd && chdir(cwd) != 0) {
        state.SkipWithError("cannot return to the working directory");
    }
    state.counters["nObs"] = nObs;
    state.counters["nTerms"] = nTerms;

    deleteMatrix(scratch2, test_layout().n_sub);
    deleteMatrix(residuals, test_layout().n_sub);
    deleteMatrix(responses, test_layout().n_sub);
    deleteMatrix(basis, nTerms);
    deleteMatrix3(invV, test_layout().n_sub, test_layout().ntime);
    deleteMatrix3(sqrtInvV, test_layout().n_sub, test_layout().ntime);
    deleteMatrix(dataMat, 4);
    test_covariance().var_inclusion[0] = test_covariance().var_inclusion[1] =
        test_covariance().var_inclusion[2] = 0;
}
BENCHMARK(BM_Backward)->Unit(benchmark::kMillisecond);

}  // namespace
