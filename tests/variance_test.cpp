// tests/variance_test.cpp: the maximum-likelihood estimate of the variance parameters and its
// objective. The references are independent of the program's decompositions: a Cholesky
// factorisation of covariance blocks built from the model's formula, and the closed-form
// estimates of the models that have one.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "covariance/covariance.h"
#include "data/input.h"
#include "numeric/arrays.h"
#include "numeric/fit_context.h"
#include "numeric/run_settings.h"
#include "test_support.h"
#include "variance/powell.h"
#include "variance/variance_components.h"

namespace {

// Installs the layout and the component flags, and makes the residuals and the times (row
// n_covs of dataMat); restores every global on destruction.
class Problem {
   public:
    Problem(const std::vector<int>& sizes,
            const std::vector<double>& times,
            const std::vector<double>& residuals,
            const std::vector<int>& inclusion)
        : layout_(sizes), inclusion_(inclusion.data()) {
        dataMat_ = myMatrix(test_layout().n_covs + 1, layout_.nObs);
        resid_ = myMatrix2(test_layout().n_sub, test_layout().ntime);
        for (int i = 1; i <= test_layout().n_sub; i++) {
            for (int j = 1; j <= test_layout().ntime[i]; j++) {
                const int k = test_layout().maps[i][j];
                dataMat_[test_layout().n_covs][k] = times[k - 1];
                dataMat_[test_layout().n_covs + 1][k] = 0.0;
                resid_[i][j] = residuals[k - 1];
            }
        }
    }
    ~Problem() {
        deleteMatrix(resid_, test_layout().n_sub);
        deleteMatrix(dataMat_, test_layout().n_covs + 1);
    }
    Problem(const Problem&) = delete;
    Problem& operator=(const Problem&) = delete;

    const double* const* dataMat() const {
        return dataMat_;
    }
    int maxTime() const {
        return layout_.maxTime;
    }
    // SubjectVectors: the residuals.
    const double* const* residuals() const {
        return resid_;
    }
    // Runs estimate_sigmas and returns what it printed.
    std::string estimate(double* sigmas) const {
        std::ostringstream out;
        std::streambuf* saved = std::cout.rdbuf(out.rdbuf());
        estimate_sigmas(test_layout(), test_covariance(), sigmas, maxTime(), dataMat(), resid_);
        std::cout.rdbuf(saved);
        return out.str();
    }
    // Runs estimate_sigmas as the fit's given iteration (0: none), printing where it would.
    void estimate_in_iteration(double* sigmas, int iteration) const {
        estimate_sigmas(test_layout(),
                        test_covariance(),
                        sigmas,
                        maxTime(),
                        dataMat(),
                        resid_,
                        nullptr,
                        iteration);
    }
    double objective(const std::vector<double>& x) const {
        double sigmas[4] = {0.0, 0.0, 0.0, 0.0};
        return neg_likelihood_for_sigma(
            test_layout(), test_covariance(), x.data(), sigmas, maxTime(), dataMat(), resid_);
    }

   private:
    Layout layout_;
    double** dataMat_ = nullptr;
    InclusionGuard inclusion_;
    double** resid_ = nullptr;
};

// sum_i (ln det V_i + r_i^T V_i^-1 r_i) by Cholesky, with V_i written out from the model:
// sigma0 [j == k] + s1 + s2 sqrt(t_j t_k) + s3 t_j t_k for the included components (the
// diagonal takes s2 t_j).
double reference_objective(const double* times,
                           const double* const* resid,
                           const double sig[4],
                           const int inc[3]) {
    double total = 0.0;
    for (int i = 1; i <= test_layout().n_sub; i++) {
        const int n = test_layout().ntime[i];
        std::vector<std::vector<double>> L(n + 1, std::vector<double>(n + 1, 0.0));
        std::vector<double> t(n + 1);
        for (int j = 1; j <= n; j++) {
            t[j] = times[test_layout().maps[i][j]];
        }
        std::vector<std::vector<double>> V(n + 1, std::vector<double>(n + 1, 0.0));
        for (int j = 1; j <= n; j++) {
            for (int k = 1; k <= n; k++) {
                double v = j == k ? sig[0] : 0.0;
                v += inc[0] ? sig[1] : 0.0;
                v += inc[1] ? sig[2] * (j == k ? t[j] : std::sqrt(t[j] * t[k])) : 0.0;
                v += inc[2] ? sig[3] * t[j] * t[k] : 0.0;
                V[j][k] = v;
            }
        }
        for (int j = 1; j <= n; j++) {
            double d = V[j][j];
            for (int k = 1; k < j; k++) {
                d -= L[j][k] * L[j][k];
            }
            L[j][j] = std::sqrt(d);
            for (int l = j + 1; l <= n; l++) {
                double s = V[l][j];
                for (int k = 1; k < j; k++) {
                    s -= L[l][k] * L[j][k];
                }
                L[l][j] = s / L[j][j];
            }
        }
        // Solve L z = r; then r^T V^-1 r = z^T z.
        std::vector<double> z(n + 1);
        for (int j = 1; j <= n; j++) {
            double s = resid[i][j];
            for (int k = 1; k < j; k++) {
                s -= L[j][k] * z[k];
            }
            z[j] = s / L[j][j];
            total += 2.0 * std::log(L[j][j]) + z[j] * z[j];
        }
    }
    return total;
}

}  // namespace

namespace {

// One subject's times: sorted uniform values on [0.5, 3).
std::vector<double> sorted_times(Random& rng, int n) {
    std::vector<double> t(n);
    for (int j = 0; j < n; j++) {
        t[j] = rng.uniform(0.5, 3.0);
    }
    std::sort(t.begin(), t.end());
    return t;
}

// Residuals a_i + b_i t + e with a_i ~ N(0, s1), b_i ~ N(0, s3) per subject and e ~ N(0, s0)
// per observation: the model with const1 = s1 and const3 = s3.
void simulate(Random& rng,
              const std::vector<int>& sizes,
              double s0,
              double s1,
              double s3,
              std::vector<double>& times,
              std::vector<double>& residuals) {
    times.clear();
    residuals.clear();
    for (const int n : sizes) {
        const double a = std::sqrt(s1) * rng.normal();
        const double b = std::sqrt(s3) * rng.normal();
        for (const double t : sorted_times(rng, n)) {
            times.push_back(t);
            residuals.push_back(a + b * t + std::sqrt(s0) * rng.normal());
        }
    }
}

std::string format(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

}  // namespace

TEST(NegLikelihood, MatchesACholeskyReferenceForEveryChoiceOfComponents) {
    Random rng(11);
    const std::vector<int> sizes = {2, 3, 1, 4};
    std::vector<double> times;
    std::vector<double> residuals;
    simulate(rng, sizes, 0.7, 1.1, 0.3, times, residuals);
    const struct {
        int inc[3];
        std::vector<double> x;  // x[0] unused
    } cases[] = {
        {{0, 0, 0}, {0.0, 1.35}},
        {{1, 0, 0}, {0.0, 0.85, -1.2}},
        {{0, 1, 0}, {0.0, 0.85, 0.6}},
        {{0, 0, 1}, {0.0, 0.85, 0.45}},
        {{1, 0, 1}, {0.0, -0.9, 1.05, 0.55}},
        {{1, 1, 1}, {0.0, 0.9, 0.7, 0.45, 0.3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.inc[0] << c.inc[1] << c.inc[2]);
        Problem problem(sizes, times, residuals, {c.inc[0], c.inc[1], c.inc[2]});
        // Excluded parameters must be overwritten, whatever they held.
        double sigmas[4] = {-5.5, 9.25, -3.0, 4.0};
        const double f = neg_likelihood_for_sigma(test_layout(),
                                                  test_covariance(),
                                                  c.x.data(),
                                                  sigmas,
                                                  problem.maxTime(),
                                                  problem.dataMat(),
                                                  problem.residuals());
        double want[4] = {c.x[1] * c.x[1], 0.0, 0.0, 0.0};
        int next = 1;
        for (int k = 1; k <= 3; k++) {
            if (c.inc[k - 1] != 0) {
                next++;
                want[k] = c.x[next] * c.x[next];
            }
        }
        for (int k = 0; k < 4; k++) {
            EXPECT_EQ(sigmas[k], want[k]) << "sigma " << k;
        }
        const double ref = reference_objective(
            problem.dataMat()[test_layout().n_covs], problem.residuals(), want, c.inc);
        EXPECT_NEAR(f, ref, 1e-12 * (std::fabs(ref) + 10.0));
    }
}

TEST(NegLikelihood, SignOfAVariableDoesNotMatter) {
    Random rng(12);
    const std::vector<int> sizes = {3, 1, 2, 4};
    std::vector<double> times;
    std::vector<double> residuals;
    simulate(rng, sizes, 0.7, 1.1, 0.3, times, residuals);
    Problem problem(sizes, times, residuals, {1, 1, 1});
    const double x[5] = {0.0, 0.9, 0.7, 0.45, 0.3};
    const double y[5] = {0.0, -0.9, 0.7, -0.45, -0.3};
    double sx[4];
    double sy[4];
    const double fx = neg_likelihood_for_sigma(test_layout(),
                                               test_covariance(),
                                               x,
                                               sx,
                                               problem.maxTime(),
                                               problem.dataMat(),
                                               problem.residuals());
    const double fy = neg_likelihood_for_sigma(test_layout(),
                                               test_covariance(),
                                               y,
                                               sy,
                                               problem.maxTime(),
                                               problem.dataMat(),
                                               problem.residuals());
    EXPECT_EQ(fx, fy);
    for (int k = 0; k < 4; k++) {
        EXPECT_EQ(sx[k], sy[k]);
    }
}

TEST(NegLikelihoodDeathTest, BlocksThatAreNotPositiveDefiniteStop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const double zero[2] = {0.0, 0.0};
    const double both[3] = {0.0, 1.0, 1.0};
    auto run = [](const std::vector<double>& times, int inc2, const double* x) {
        std::cout.rdbuf(std::cerr.rdbuf());
        Problem problem({2}, times, {0.4, -0.3}, {0, inc2, 0});
        double sigmas[4];
        neg_likelihood_for_sigma(test_layout(),
                                 test_covariance(),
                                 x,
                                 sigmas,
                                 problem.maxTime(),
                                 problem.dataMat(),
                                 problem.residuals());
    };
    // sigma0 = 0 and no component: V = 0, whose singular values are 0.
    EXPECT_EXIT(run({0.5, 2.0}, 0, zero),
                testing::ExitedWithCode(255),
                "Inverse nearly singular matrix: neg_likelihood_for_sigma\nsingular value: -?0\n");
    // const2 with times of opposite sign: sqrt(-2) is not a number.
    EXPECT_EXIT(
        run({-1.0, 2.0}, 1, both),
        testing::ExitedWithCode(255),
        "Inverse nearly singular matrix: neg_likelihood_for_sigma\nsingular value: -?nan\n");
    // const2 with times -4 and -1: V = [[-3, 2], [2, 0]] has eigenvalues 1 and -4. For the
    // eigenvector q = (2, -1) / sqrt(5) of -4, U V^T = I - 2 q q^T, so entry (1, 1) is off the
    // identity by 2 q1^2 = 1.6.
    EXPECT_EXIT(run({-4.0, -1.0}, 1, both),
                testing::ExitedWithCode(255),
                "^Inverse nearly singular matrix: neg_likelihood_for_sigma\ndelta: 1.6\n"
                "knotwise: stopped: Inverse nearly singular matrix: neg_likelihood_for_sigma "
                "\\(delta: 1.6\\)\n$");
}

TEST(EstimateSigmasDeathTest, AStopOfTheSearchNamesTheIteration) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto run = [](int iteration) {
        std::cout.rdbuf(std::cerr.rdbuf());
        // const2 with times of opposite sign: the search's first trial of const2 takes
        // sqrt(-2), and no block of it decomposes.
        Problem problem({2}, {-1.0, 2.0}, {0.4, -0.3}, {0, 1, 0});
        double sigmas[4] = {1.0, 0.0, 0.0, 0.0};
        problem.estimate_in_iteration(sigmas, iteration);
    };
    EXPECT_EXIT(run(2),
                testing::ExitedWithCode(255),
                "\nknotwise: the variance-component search of iteration 2: stopped: Inverse "
                "nearly singular matrix: neg_likelihood_for_sigma \\(singular value: ");
    // Without an iteration the message is the search's own.
    EXPECT_EXIT(run(0),
                testing::ExitedWithCode(255),
                "\nknotwise: stopped: Inverse nearly singular matrix: neg_likelihood_for_sigma "
                "\\(singular value: ");
}

TEST(EstimateSigmas, AStopOfTheSearchInALibraryFitThrowsAndReleasesItsArrays) {
    // As above, with residuals and times far from 1, so that the search works on scaled
    // copies of both: a library fit's stop unwinds through the search, which must release
    // them and its own vectors (the suites under AddressSanitizer detect leaks).
    Problem problem({2}, {-1000.0, 2000.0}, {4e-8, -3e-8}, {0, 1, 0});
    FitContext context;
    set_fit_context(&context);
    double sigmas[4] = {1.0, 0.0, 0.0, 0.0};
    EXPECT_THROW(problem.estimate_in_iteration(sigmas, 3), FitStopped);
    set_fit_context(nullptr);
    EXPECT_NE(context.errors.str().find("knotwise: the variance-component search of iteration 3: "
                                        "stopped: Inverse nearly singular matrix: "),
              std::string::npos)
        << context.errors.str();
}

TEST(EstimateSigmas, NoComponentGivesTheMeanSquaredResidual) {
    Random rng(21);
    const std::vector<int> sizes = {2, 3, 1, 5, 2, 1, 4};
    std::vector<double> times;
    std::vector<double> residuals;
    simulate(rng, sizes, 2.385, 0.0, 0.0, times, residuals);
    Problem problem(sizes, times, residuals, {0, 0, 0});
    double ss = 0.0;
    for (const double r : residuals) {
        ss += r * r;
    }
    const double N = static_cast<double>(residuals.size());
    const double msr = ss / N;
    double sigmas[4] = {1.0, 9.5, -3.0, 4.0};
    const std::string out = problem.estimate(sigmas);
    EXPECT_EQ(out,
              "...........estimating the sigmas ...........\n    begins with 1 \n    ends with " +
                  format(sigmas[0]) + " \n");
    EXPECT_EQ(sigmas[1], 0.0);
    EXPECT_EQ(sigmas[2], 0.0);
    EXPECT_EQ(sigmas[3], 0.0);
    // f(s) = N ln s + ss / s has its least value N ln msr + N at msr.
    const double fmin = N * std::log(msr) + N;
    const double f = N * std::log(sigmas[0]) + ss / sigmas[0];
    EXPECT_LE(f - fmin, 1e-5 * std::fabs(fmin));
    EXPECT_NEAR(sigmas[0], msr, 1e-3 * msr);
}

TEST(EstimateSigmas, BalancedRandomInterceptMatchesTheClosedForm) {
    // m subjects with n occasions each, V = s0 I + s1 J: the likelihood separates into the
    // within-subject part (eigenvalue s0, n - 1 times) and the subject means (eigenvalue
    // s0 + n s1), so s0 = W / (m (n - 1)) and s0 + n s1 = mean of n rbar_i^2.
    const int m = 40;
    const int n = 4;
    Random rng(31);
    const std::vector<int> sizes(m, n);
    std::vector<double> times;
    std::vector<double> residuals;
    simulate(rng, sizes, 0.6, 1.9, 0.0, times, residuals);
    double grand = 0.0;
    for (const double r : residuals) {
        grand += r;
    }
    grand /= m * n;
    for (double& r : residuals) {
        r -= grand;
    }
    double within = 0.0;
    double between = 0.0;
    for (int i = 0; i < m; i++) {
        double rbar = 0.0;
        for (int j = 0; j < n; j++) {
            rbar += residuals[i * n + j];
        }
        rbar /= n;
        for (int j = 0; j < n; j++) {
            within += (residuals[i * n + j] - rbar) * (residuals[i * n + j] - rbar);
        }
        between += n * rbar * rbar;
    }
    const double s0 = within / (m * (n - 1));
    const double s1 = (between / m - s0) / n;
    ASSERT_GT(s1, 0.0);

    Problem problem(sizes, times, residuals, {1, 0, 0});
    double sigmas[4] = {1.0, 0.0, 0.0, 0.0};
    const std::string out = problem.estimate(sigmas);
    EXPECT_EQ(out,
              "...........estimating the sigmas ...........\n    begins with 1 0 \n    ends with " +
                  format(sigmas[0]) + " " + format(sigmas[1]) + " \n");
    EXPECT_NEAR(sigmas[0], s0, 1e-3 * s0);
    EXPECT_NEAR(sigmas[1], s1, 1e-3 * s1);
    EXPECT_EQ(sigmas[2], 0.0);
    EXPECT_EQ(sigmas[3], 0.0);
}

TEST(EstimateSigmas, RandomInterceptAndSlopeRecoverTheGeneratingValues) {
    const double s0 = 0.8;
    const double s1 = 1.5;
    const double s3 = 0.35;
    Random rng(41);
    std::vector<int> sizes(500);
    for (int& n : sizes) {
        n = rng.integer(2, 6);
    }
    std::vector<double> times;
    std::vector<double> residuals;
    simulate(rng, sizes, s0, s1, s3, times, residuals);
    Problem problem(sizes, times, residuals, {1, 0, 1});
    // The first iteration's start; the excluded const2 holds garbage that must not survive.
    double sigmas[4] = {1.0, 0.0, 7.5, 0.0};
    const std::string out = problem.estimate(sigmas);
    EXPECT_EQ(
        out,
        "...........estimating the sigmas ...........\n    begins with 1 0 0 \n    ends with " +
            format(sigmas[0]) + " " + format(sigmas[1]) + " " + format(sigmas[3]) + " \n");
    EXPECT_EQ(sigmas[2], 0.0);
    // About four standard deviations of the estimates from 500 subjects (0.05, 0.17 and
    // 0.045 over twenty simulated samples); this sample's sigma0 lies two below.
    EXPECT_NEAR(sigmas[0], s0, 0.25 * s0);
    EXPECT_NEAR(sigmas[1], s1, 0.4 * s1);
    EXPECT_NEAR(sigmas[3], s3, 0.45 * s3);

    // No small step in any coordinate lowers the objective by more than the fractional
    // tolerance of the minimiser.
    const std::vector<double> best = {
        0.0, std::sqrt(sigmas[0]), std::sqrt(sigmas[1]), std::sqrt(sigmas[3])};
    const double fbest = problem.objective(best);
    for (int k = 1; k <= 3; k++) {
        for (const double step : {-1e-3, 1e-3}) {
            SCOPED_TRACE(testing::Message() << "variable " << k << " step " << step);
            std::vector<double> x = best;
            x[k] += step * best[k];
            EXPECT_GE(problem.objective(x), fbest - 1e-5 * std::fabs(fbest));
        }
    }
}

namespace {

bool same_bits(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The subjects (consecutive equal identifiers), times (the fifth column) and responses (the
// sixth) of an acceptance data file; the residuals are the responses less their mean.
struct Study {
    std::vector<int> sizes;
    std::vector<double> times;
    std::vector<double> residuals;
};

Study read_study(const std::string& name) {
    std::ifstream in(std::string(KNOTWISE_SOURCE_DIR) + "/examples/acceptance/" + name);
    Study s;
    double id = 0.0;
    double last = 0.0;
    double x[5];
    while (in >> id >> x[0] >> x[1] >> x[2] >> x[3] >> x[4]) {
        if (s.sizes.empty() || id != last) {
            s.sizes.push_back(0);
        }
        s.sizes.back()++;
        last = id;
        s.times.push_back(x[3]);
        s.residuals.push_back(x[4]);
    }
    double mean = 0.0;
    for (const double y : s.residuals) {
        mean += y;
    }
    mean /= static_cast<double>(s.residuals.size());
    for (double& r : s.residuals) {
        r -= mean;
    }
    return s;
}

// The objective of the exact blocks, also evaluated in low-rank form at every point the
// search asks for; the largest relative difference seen is kept.
double largestDifference = 0.0;
int evaluations = 0;
double both_forms(const double* x,
                  double* sigmas,
                  int maxTime,
                  const double* const* dataMat,
                  const double* const* resid) {
    runSettings.lowRank = true;
    const double lowRank = neg_likelihood_for_sigma(
        test_layout(), test_covariance(), x, sigmas, maxTime, dataMat, resid);
    runSettings.lowRank = false;
    const double exact = neg_likelihood_for_sigma(
        test_layout(), test_covariance(), x, sigmas, maxTime, dataMat, resid);
    largestDifference = std::max(largestDifference, std::fabs(lowRank - exact) / std::fabs(exact));
    evaluations++;
    return exact;
}

}  // namespace

TEST(NegLikelihood, SharedAndThreadedTermsSumToTheSameBits) {
    const SettingsGuard settings;
    const MixedStudy study = mixed_study(500, 3);
    Random rng(23);
    std::vector<double> residuals;
    for (std::size_t k = 0; k < study.times.size(); k++) {
        residuals.push_back(rng.normal());
    }
    const struct {
        int inc[3];
        std::vector<double> x;  // x[0] unused
    } cases[] = {
        {{1, 0, 0}, {0.0, 0.85, -1.2}},
        {{1, 0, 1}, {0.0, -0.9, 1.05, 0.55}},
        {{1, 1, 1}, {0.0, 0.9, 0.7, 0.45, 0.3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.inc[0] << c.inc[1] << c.inc[2]);
        Problem problem(study.sizes, study.times, residuals, {c.inc[0], c.inc[1], c.inc[2]});
        release_block_classes();
        runSettings.threads = 1;
        const double alone = problem.objective(c.x);
        find_block_classes(
            test_layout(), problem.dataMat()[test_layout().n_covs], test_covariance());
        for (int threads : {1, 2, 3, 8}) {
            SCOPED_TRACE(testing::Message() << threads << " threads");
            runSettings.threads = threads;
            EXPECT_TRUE(same_bits(problem.objective(c.x), alone));
        }
    }
}

TEST(NegLikelihood, LowRankFormAgreesToOnePartInABillionAtEveryPointTheSearchEvaluates) {
    const SettingsGuard settings;
    const struct {
        const char* file;
        int inc[3];
    } cases[] = {
        {"visits.dat", {1, 1, 1}},
        {"visits.dat", {1, 0, 1}},
        {"ties.dat", {1, 0, 1}},
        {"ties.dat", {0, 1, 0}},
        {"interact.dat", {1, 1, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.file << " " << c.inc[0] << c.inc[1] << c.inc[2]);
        const Study study = read_study(c.file);
        ASSERT_FALSE(study.sizes.empty());
        Problem problem(study.sizes, study.times, study.residuals, {c.inc[0], c.inc[1], c.inc[2]});
        // The search from the first iteration's start, as estimate_sigmas makes it.
        double p[5] = {0.0, 1.0, 0.0, 0.0, 0.0};
        const int n = 1 + c.inc[0] + c.inc[1] + c.inc[2];
        double** xi = myMatrix(4, 4);
        for (int r = 1; r <= 4; r++) {
            for (int q = 1; q <= 4; q++) {
                xi[r][q] = r == q ? 1.0 : 0.0;
            }
        }
        double sigmas[4];
        largestDifference = 0.0;
        evaluations = 0;
        std::ostringstream quiet;
        std::streambuf* saved = std::cout.rdbuf(quiet.rdbuf());
        minization(xi, p, n, [&](const double* x) {
            return both_forms(x, sigmas, problem.maxTime(), problem.dataMat(), problem.residuals());
        });
        std::cout.rdbuf(saved);
        deleteMatrix(xi, 4);
        EXPECT_GT(evaluations, 50);
        EXPECT_LE(largestDifference, 1e-9);
    }
}

namespace {

// The search of estimate_sigmas run here on problem's residuals and times as they are, from
// the start sqrt(sigma0) = q0 with the included components (inclusion) at 0: Powell's method
// over the square roots.
void direct_search(const Problem& problem,
                   const std::vector<int>& inclusion,
                   double q0,
                   double* sigmas) {
    double** xi = myMatrix(4, 4);
    double q[5] = {0.0, q0, 0.0, 0.0, 0.0};
    int n = 1;
    for (const int included : inclusion) {
        n += included;
    }
    std::ostringstream quiet;
    std::streambuf* saved = std::cout.rdbuf(quiet.rdbuf());
    minization(xi, q, n, [&](const double* x) {
        return problem.objective(std::vector<double>(x, x + n + 1));
    });
    std::cout.rdbuf(saved);
    sigmas[0] = q[1] * q[1];
    for (int k = 1, v = 1; k <= 3; k++) {
        sigmas[k] = 0.0;
        if (inclusion[k - 1] != 0) {
            v++;
            sigmas[k] = q[v] * q[v];
        }
    }
    deleteMatrix(xi, 4);
}

// residuals times factor / sqrt(their mean square): a mean square of factor^2.
std::vector<double> with_mean_square_of(std::vector<double> residuals, double factor) {
    double ss = 0.0;
    for (const double r : residuals) {
        ss += r * r;
    }
    const double c = factor / std::sqrt(ss / static_cast<double>(residuals.size()));
    for (double& r : residuals) {
        r *= c;
    }
    return residuals;
}

}  // namespace

TEST(EstimateSigmas, ResidualsAreSearchedAsTheyAreUpToAMeanSquareOf2To20AndScaledPastIt) {
    // Mean squares with ilogb 20 or -20 are searched as they are; with ilogb 21 (-21) on the
    // copy scaled by 2^-10 (2^10), from the start scaled by 2^-20 (2^20), the estimates then
    // scaled back by 2^20 (2^-20), to the bit. A start that the scaling leaves with an ilogb
    // past 20 is no start in the residuals' units: the scaled search begins at sigma0 = 1.
    Random rng(61);
    const std::vector<int> sizes = {3, 2, 4, 1, 5, 2, 3, 4, 2, 3};
    std::vector<double> times;
    std::vector<double> raw;
    simulate(rng, sizes, 0.7, 1.2, 0.2, times, raw);
    const std::vector<double> even = with_mean_square_of(raw, 1.2);  // ilogb 0
    // ilogb 1, just: 2.0449 times 2^20 (2^-22) is 1.02 times 2^21 (2^-21).
    const std::vector<double> odd = with_mean_square_of(raw, 1.43);
    const struct {
        const std::vector<double>* base;
        int shift;        // the residuals are base times 2^shift
        double start;     // the start of sigma0 handed to estimate_sigmas
        int searchShift;  // the search's copy is base times 2^searchShift
        double q0;        // from sqrt(sigma0) = q0
        int back;         // its estimates times 2^back
    } cases[] = {
        {&even, 10, 1.0, 10, 1.0, 0},                              // ilogb 20
        {&even, -10, 1.0, -10, 1.0, 0},                            // ilogb -20
        {&odd, 10, 1.0, 0, 0x1p-10, 20},                           // ilogb 21
        {&odd, -11, 1.0, -1, 0x1p10, -20},                         // ilogb -21
        {&odd, 10, 1.5 * 0x1p40, 0, std::sqrt(1.5 * 0x1p20), 20},  // a scaled start of ilogb 20
        {&odd, 10, 1.5 * 0x1p41, 0, 1.0, 20},                      // and of ilogb 21
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "2^" << c.shift << ", start " << c.start);
        std::vector<double> residuals = *c.base;
        std::vector<double> searched = *c.base;
        for (std::size_t k = 0; k < residuals.size(); k++) {
            residuals[k] = std::ldexp(residuals[k], c.shift);
            searched[k] = std::ldexp(searched[k], c.searchShift);
        }
        double want[4];
        {
            Problem reference(sizes, times, searched, {1, 0, 1});
            direct_search(reference, {1, 0, 1}, c.q0, want);
        }
        Problem problem(sizes, times, residuals, {1, 0, 1});
        double got[4] = {c.start, 0.0, 0.0, 0.0};
        problem.estimate(got);
        for (const int k : {0, 1, 3}) {
            EXPECT_EQ(got[k], std::ldexp(want[k], c.back)) << "sigma " << k;
        }
    }
}

TEST(EstimateSigmas, TimesAreSearchedAsTheyAreUpToAMagnitudeOf2To9AndScaledPastIt) {
    // The largest time with ilogb 8 or -8 is searched as it is; with ilogb 9 (-9) on times
    // scaled by 2^-8 (2^10), where const2 sqrt(s t) and const3 s t keep their values with
    // const2 scaled by 2^8 (2^-10) and const3 by 2^16 (2^-20): the estimates of the search
    // on the scaled times, const2 and const3 scaled back, to the bit.
    Random rng(67);
    const std::vector<int> sizes = {3, 2, 4, 1, 5, 2, 3, 4, 2, 3};
    std::vector<double> raw;
    std::vector<double> residuals;
    simulate(rng, sizes, 0.7, 1.2, 0.2, raw, residuals);
    ASSERT_EQ(std::ilogb(*std::max_element(raw.begin(), raw.end())), 1);
    const std::vector<int> all = {1, 1, 1};
    const struct {
        int shift;        // the times are raw times 2^shift
        int searchShift;  // the search's times are raw times 2^searchShift
        int f;            // const2 comes back times 2^-f, const3 times 2^-2f
    } cases[] = {{7, 7, 0}, {-9, -9, 0}, {8, 0, 8}, {-10, 0, -10}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "2^" << c.shift);
        std::vector<double> times = raw;
        std::vector<double> searched = raw;
        for (std::size_t k = 0; k < raw.size(); k++) {
            times[k] = std::ldexp(raw[k], c.shift);
            searched[k] = std::ldexp(raw[k], c.searchShift);
        }
        double want[4];
        {
            Problem reference(sizes, searched, residuals, all);
            direct_search(reference, all, 1.0, want);
        }
        Problem problem(sizes, times, residuals, all);
        double got[4] = {1.0, 0.0, 0.0, 0.0};
        problem.estimate(got);
        EXPECT_EQ(got[0], want[0]);
        EXPECT_EQ(got[1], want[1]);
        EXPECT_EQ(got[2], std::ldexp(want[2], -c.f));
        EXPECT_EQ(got[3], std::ldexp(want[3], -2 * c.f));
    }
}

TEST(EstimateSigmas, ResidualsInLargeOrSmallUnitsGiveExactlyScaledEstimatesAndStayAsTheyWere) {
    // Residuals whose mean square lies in [1, 2) are searched as they are; the same residuals
    // times 2^60 (or 2^-60) are searched on a copy scaled back by exactly that power, from the
    // same start, so their estimates are those of the unit residuals times 2^120 (2^-120)
    // to the bit. The residuals handed in are only read.
    Random rng(53);
    const std::vector<int> sizes = {3, 2, 4, 1, 5, 2, 3, 4, 2, 3};
    std::vector<double> times;
    std::vector<double> residuals;
    simulate(rng, sizes, 0.7, 1.2, 0.2, times, residuals);
    double ss = 0.0;
    for (const double r : residuals) {
        ss += r * r;
    }
    const int shift = -std::ilogb(ss / static_cast<double>(residuals.size()));
    for (double& r : residuals) {
        r = std::ldexp(r, shift);  // mean square now in [1, 2)
    }
    double unit[4] = {1.0, 0.0, 0.0, 0.0};
    {
        Problem problem(sizes, times, residuals, {1, 0, 1});
        problem.estimate(unit);
    }
    for (const int e : {60, -60}) {
        SCOPED_TRACE(e);
        std::vector<double> big = residuals;
        for (double& r : big) {
            r = std::ldexp(r, e);
        }
        Problem problem(sizes, times, big, {1, 0, 1});
        double got[4] = {1.0, 0.0, 0.0, 0.0};
        problem.estimate(got);
        for (const int k : {0, 1, 3}) {
            EXPECT_EQ(got[k], std::ldexp(unit[k], 2 * e)) << "sigma " << k;
        }
        EXPECT_EQ(got[2], 0.0);
        for (int i = 1; i <= test_layout().n_sub; i++) {
            for (int j = 1; j <= test_layout().ntime[i]; j++) {
                EXPECT_EQ(problem.residuals()[i][j], big[test_layout().maps[i][j] - 1]);
            }
        }
    }
}

// The sum in subject order formed while the subjects finish in any order on several threads
// (SubjectRuns) is the one running sum over the subjects in their order, to the bit, for every
// count of subjects around the runs' length and every order of finishing.
TEST(SubjectRuns, TheSumOfSubjectsFinishedInAnyOrderIsTheRunningSumInTheirOrder) {
    Random rng(3);
    for (const int subjects : {1, 7, SubjectRuns::kRun, SubjectRuns::kRun + 1, 5000}) {
        std::vector<double> terms(static_cast<std::size_t>(subjects) + 1);
        for (double& t : terms) {
            t = std::ldexp(rng.normal(), rng.integer(-30, 30));
        }
        double expected = 0.0;
        for (int s = 1; s <= subjects; s++) {
            expected -= terms[static_cast<std::size_t>(s)];
        }
        // Each subject's term is written just before it is finished, as an evaluation's slots are.
        std::vector<double> slots(terms.size());
        const auto add = [&slots](int first, int last, double& sum) {
            for (int s = first; s <= last; s++) {
                sum -= slots[static_cast<std::size_t>(s)];
            }
        };
        SubjectRuns runs(subjects);
        for (int round = 0; round < 4; round++) {
            SCOPED_TRACE(testing::Message() << subjects << " subjects, round " << round);
            runs.reset();
            std::fill(slots.begin(), slots.end(), 0.0);
            std::vector<int> order(static_cast<std::size_t>(subjects));
            for (int s = 1; s <= subjects; s++) {
                order[static_cast<std::size_t>(s - 1)] = s;
            }
            for (int k = subjects - 1; k > 0; k--) {
                std::swap(order[static_cast<std::size_t>(k)],
                          order[static_cast<std::size_t>(rng.integer(0, k))]);
            }
            std::vector<std::thread> threads;
            for (int t = 0; t < 4; t++) {
                threads.emplace_back([&, t] {
                    for (std::size_t k = static_cast<std::size_t>(t); k < order.size(); k += 4) {
                        const int s = order[k];
                        slots[static_cast<std::size_t>(s)] = terms[static_cast<std::size_t>(s)];
                        runs.finished(s, add);
                    }
                });
            }
            for (std::thread& thread : threads) {
                thread.join();
            }
            const double got = runs.total(add);
            EXPECT_EQ(std::memcmp(&got, &expected, sizeof(double)), 0);
        }
    }
}
