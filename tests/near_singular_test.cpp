// tests/near_singular_test.cpp: covariance blocks beyond what their decomposition resolves
// (sigma0 small against a component). The whitening, the likelihood and the residual
// decomposition hold such a block by its low-rank form instead of stopping; a sigma0 that the
// search drives to the edge stops the run with the same report whichever form the blocks
// take. The references are closed forms of a random intercept, independent of both forms.
#include <cmath>
#include <fstream>
#include <iostream>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "covariance/covariance.h"
#include "covariance/low_rank.h"
#include "data/input.h"
#include "numeric/arrays.h"
#include "numeric/run_settings.h"
#include "residuals/decompose.h"
#include "test_support.h"
#include "variance/variance_components.h"

namespace {

// Subjects of 3, 13 and 2 records with const1 alone, sigma0 far below it: each block is
// sigma0 I + c 1 1^T, whose condition n c / sigma0 is beyond the decomposition's checks.
// Holds the layout, the times and the residuals; restores the settings it changes.
class RandomIntercept : public testing::Test {
   protected:
    RandomIntercept() : layout_({3, 13, 2}) {
        test_covariance().var_inclusion[0] = 1;
        test_covariance().var_inclusion[1] = 0;
        test_covariance().var_inclusion[2] = 0;
        data_ = myMatrix(test_layout().n_covs + 1, layout_.nObs);
        resid_ = myMatrix2(test_layout().n_sub, test_layout().ntime);
        Random rng(7);
        for (int i = 1; i <= test_layout().n_sub; i++) {
            const double level = rng.uniform(-2.0, 2.0);
            for (int j = 1; j <= test_layout().ntime[i]; j++) {
                data_[test_layout().n_covs][test_layout().maps[i][j]] = j;
                data_[test_layout().n_covs + 1][test_layout().maps[i][j]] = 0.0;
                resid_[i][j] = level + 1e-4 * rng.uniform(-1.0, 1.0);
            }
        }
    }
    ~RandomIntercept() override {
        deleteMatrix(resid_, test_layout().n_sub);
        deleteMatrix(data_, test_layout().n_covs + 1);
    }

    // Whether subject i's block for sigmas fails the decomposition's checks: the case these
    // tests are about.
    bool decomposition_fails(const double* sigmas, int i) const {
        const int n = test_layout().ntime[i];
        double** a = myMatrix(n, n);
        double** v = myMatrix(n, n);
        subject_covariance(
            test_layout(), test_covariance(), data_[test_layout().n_covs], a, sigmas, i);
        BlockWork work(n);
        testing::internal::CaptureStdout();
        const BlockFault fault =
            decompose_and_invert(a, v, a, n, work, "test", OnBlockFault::kReturn);
        testing::internal::GetCapturedStdout();
        deleteMatrix(v, n);
        deleteMatrix(a, n);
        return fault.found();
    }

    Layout layout_;
    double** data_ = nullptr;
    double** resid_ = nullptr;  // SubjectVectors
    SettingsGuard settings_;

   private:
    InclusionGuard inclusion_;
};

// Squares of 2^-15 and 1.5, so that the likelihood's variables give them to the bit.
constexpr double kSigma0 = 0x1p-30;
constexpr double kConst1 = 2.25;

// (sigma0 I + c 1 1^T)^-1 = (I - c / (sigma0 + n c) 1 1^T) / sigma0.
double inverse_entry(int n, int j, int k) {
    return ((j == k ? 1.0 : 0.0) - kConst1 / (kSigma0 + n * kConst1)) / kSigma0;
}

TEST_F(RandomIntercept, WhiteningBlocksComeFromTheLowRankFormWhereTheDecompositionFails) {
    const double sigmas[4] = {kSigma0, kConst1, 0.0, 0.0};
    ASSERT_TRUE(decomposition_fails(sigmas, 2));
    double*** root = myMatrix3(test_layout().n_sub, test_layout().ntime);
    double*** inv = myMatrix3(test_layout().n_sub, test_layout().ntime);
    get_sqrt_mat(test_layout(), test_covariance(), data_, root, inv, sigmas);
    // Subject 2's blocks (the others pass the checks and keep the decomposition's).
    {
        const int i = 2;
        const int n = test_layout().ntime[i];
        const double scale = 1.0 / kSigma0;
        for (int j = 1; j <= n; j++) {
            for (int k = 1; k <= n; k++) {
                EXPECT_NEAR(inv[i][j][k], inverse_entry(n, j, k), 1e-12 * scale);
                // The whitening block squares to the inverse.
                double square = 0.0;
                for (int m = 1; m <= n; m++) {
                    square += root[i][j][m] * root[i][m][k];
                }
                EXPECT_NEAR(square, inverse_entry(n, j, k), 1e-12 * scale);
                EXPECT_EQ(root[i][j][k], root[i][k][j]);
            }
        }
    }
    deleteMatrix3(inv, test_layout().n_sub, test_layout().ntime);
    deleteMatrix3(root, test_layout().n_sub, test_layout().ntime);
}

TEST_F(RandomIntercept, LikelihoodOfANearlySingularTrialIsTheClosedForm) {
    const double x[3] = {0.0, 0x1p-15, 1.5};
    double sigmas[4];
    const double got = neg_likelihood_for_sigma(
        test_layout(), test_covariance(), x, sigmas, layout_.maxTime, data_, resid_);
    ASSERT_TRUE(decomposition_fails(sigmas, 2));
    // ln det = (n - 1) ln sigma0 + ln(sigma0 + n c); r^T V^-1 r from the inverse above.
    double want = 0.0;
    for (int i = 1; i <= test_layout().n_sub; i++) {
        const int n = test_layout().ntime[i];
        double mean = 0.0;
        for (int j = 1; j <= n; j++) {
            mean += resid_[i][j] / n;
        }
        // Written without cancellation: the spread about the mean, and the mean's share.
        double spread = 0.0;
        for (int j = 1; j <= n; j++) {
            spread += (resid_[i][j] - mean) * (resid_[i][j] - mean);
        }
        want += (n - 1) * std::log(kSigma0) + std::log(kSigma0 + n * kConst1);
        want += (spread + n * mean * mean * kSigma0 / (kSigma0 + n * kConst1)) / kSigma0;
    }
    // Both forms lose about eps |r|^2 / sigma0 to cancellation in r^T V^-1 r.
    EXPECT_NEAR(got, want, 1e-6 * std::fabs(want));
}

TEST_F(RandomIntercept, ResidualDecompositionOfANearlySingularBlockIsTheClosedForm) {
    const double sigmas[4] = {kSigma0, kConst1, 0.0, 0.0};
    ASSERT_TRUE(decomposition_fails(sigmas, 2));
    double* ui = myVector(test_layout().n_sub);
    double** vi = myMatrix(2, test_layout().n_sub + 1);
    double** errors = myMatrix2(test_layout().n_sub, test_layout().ntime);
    std::ostringstream printed;
    std::streambuf* const old = std::cout.rdbuf(printed.rdbuf());
    decomposite_residuals(
        test_layout(), test_covariance(), resid_, sigmas, data_, RandomParts{ui, vi, errors});
    std::cout.rdbuf(old);
    // Subject 2's predictor: c 1^T V^-1 r = c sum(r) / (sigma0 + n c). V^-1 r is formed
    // first, of entries r / sigma0 less nearly as much: about eps |r| / sigma0 is lost.
    const int i = 2;
    double sum = 0.0;
    for (int j = 1; j <= test_layout().ntime[i]; j++) {
        sum += resid_[i][j];
    }
    const double lost = 4.0 * std::numeric_limits<double>::epsilon() * test_layout().ntime[i] *
                        kConst1 * std::fabs(resid_[i][1]) / kSigma0;
    EXPECT_NEAR(ui[i], kConst1 * sum / (kSigma0 + test_layout().ntime[i] * kConst1), lost);
    deleteMatrix(errors, test_layout().n_sub);
    deleteMatrix(vi, 2);
    deleteVector(ui);
}

// The last "    ends with" line of a transcript: the final estimates, as printed.
std::vector<double> last_estimates(const std::string& out) {
    const std::size_t at = out.rfind("    ends with ");
    std::vector<double> values;
    if (at == std::string::npos) {
        return values;
    }
    std::istringstream line(out.substr(at + 14, out.find('\n', at) - at - 14));
    double v = 0.0;
    while (line >> v) {
        values.push_back(v);
    }
    return values;
}

std::string spruce_path() {
    return std::string(KNOTWISE_SOURCE_DIR) + "/tests/data/spruce/spruce.dat";
}

// nlme's Spruce, const1 and const3: the variance search passes through trial blocks that the
// decomposition cannot resolve (these runs stopped on "Inverse nearly singular matrix:
// neg_likelihood_for_sigma"). They fit, and the blocks give the low-rank form's estimates.
TEST(NearSingularRuns, SpruceAndAFoldOfItFitAsTheLowRankFormDoes) {
    const std::string dir = fresh_dir("spruce");
    // A fold: trees 49 to 64 left out, 819 records.
    {
        std::istringstream all(read_file(spruce_path()));
        std::ofstream fold(dir + "/fold.dat");
        std::string line;
        while (std::getline(all, line)) {
            const int tree = std::stoi(line);
            if (tree < 49 || tree > 64) {
                fold << line << '\n';
            }
        }
    }
    const struct {
        std::string data;
        const char* options;
    } cases[] = {
        {spruce_path(), "--converge"},
        {"fold.dat", "--refine --converge"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        const std::string common = "-q -t 21 -d 2 -c 6 --covariance const1,const3 --force none ";
        const RunResult blocks =
            run_knotwise(dir, common + c.options + " --full-blocks " + c.data + " fit.out", "");
        ASSERT_EQ(blocks.status, 0) << blocks.err;
        const RunResult lowRank =
            run_knotwise(dir, common + c.options + " --low-rank " + c.data + " low.out", "");
        ASSERT_EQ(lowRank.status, 0) << lowRank.err;
        const std::vector<double> a = last_estimates(blocks.out);
        const std::vector<double> b = last_estimates(lowRank.out);
        ASSERT_EQ(a.size(), 3u);
        ASSERT_EQ(b.size(), 3u);
        for (int k = 0; k < 3; k++) {
            EXPECT_NEAR(a[k], b[k], 1e-5 * b[k]) << k;
        }
    }
}

// Responses constant within every subject (constant_within_subjects), with const1: both forms
// of the blocks stop with the same report, naming the iteration and what to try, and keep every
// file as it was.
TEST(NearSingularRuns, ASigma0DrivenToZeroStopsBothFormsWithTheSameReport) {
    const std::string dir = fresh_dir("vanishing");
    std::ofstream(dir + "/step.dat") << constant_within_subjects();
    for (const char* option : {"", "--low-rank "}) {
        SCOPED_TRACE(option);
        const RunResult r =
            run_knotwise(dir, std::string(option) + "step.dat fit.out", "6 2 4 1 0 0 0");
        EXPECT_EQ(r.status, 255) << r.out;
        EXPECT_NE(r.err.find("knotwise: stopped: Inverse nearly singular matrix: "
                             "neg_likelihood_for_sigma (iteration 1 ends with sigma0 = "),
                  std::string::npos)
            << r.err;
        // In the first iteration there are no fewer iterations to try.
        EXPECT_NE(r.err.find("as sigma0 goes to 0; try fewer components (--covariance))\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(files_in(dir), (std::set<std::string>{"step.dat"}));
    }
}

}  // namespace
