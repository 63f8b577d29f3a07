// tests/decompose_test.cpp: the residual decomposition, checked against the best linear
// predictors sigma_k b_k^T V_i^-1 r_i computed here independently (covariance built from its
// formula, systems solved by Gauss-Jordan elimination).
#include "residuals/decompose.h"

#include <cmath>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "covariance/covariance.h"
#include "data/input.h"
#include "numeric/arrays.h"
#include "numeric/run_settings.h"
#include "test_support.h"
#include "variance/variance_components.h"

namespace {

// Solves A x = b by Gauss-Jordan elimination with partial pivoting.
std::vector<double> solve(std::vector<std::vector<double>> A, std::vector<double> b) {
    const int n = static_cast<int>(b.size());
    for (int col = 0; col < n; col++) {
        int pivot = col;
        for (int r = col + 1; r < n; r++) {
            if (std::fabs(A[r][col]) > std::fabs(A[pivot][col])) {
                pivot = r;
            }
        }
        std::swap(A[col], A[pivot]);
        std::swap(b[col], b[pivot]);
        for (int r = 0; r < n; r++) {
            if (r == col) {
                continue;
            }
            const double f = A[r][col] / A[col][col];
            for (int k = col; k < n; k++) {
                A[r][k] -= f * A[col][k];
            }
            b[r] -= f * b[col];
        }
    }
    for (int r = 0; r < n; r++) {
        b[r] /= A[r][r];
    }
    return b;
}

// One data set: per subject its times and residuals. Subjects with a single time (one
// observation, or equal times) take the shortcut.
struct Data {
    std::vector<std::vector<double>> times;
    std::vector<std::vector<double>> resid;
};

// Independent expectation of everything the decomposition computes.
struct Expected {
    std::vector<double> ui, vi1, vi2;    // per subject, 0-based
    std::vector<std::vector<double>> e;  // per subject and occasion
    double errorVariance = 0.0;
};

double sample_variance(const std::vector<double>& x) {
    double m = 0.0;
    for (const double v : x) {
        m += v;
    }
    m /= static_cast<double>(x.size());
    double s = 0.0;
    for (const double v : x) {
        s += (v - m) * (v - m);
    }
    return s / (static_cast<double>(x.size()) - 1.0);
}

Expected expect(const Data& d, const double* sig, const int* inc) {
    Expected x;
    double S1 = 0.0;
    double S2 = 0.0;
    int nObs = 0;
    for (std::size_t i = 0; i < d.times.size(); i++) {
        const std::vector<double>& t = d.times[i];
        const std::vector<double>& r = d.resid[i];
        const int n = static_cast<int>(t.size());
        double u = 0.0;
        double v1 = 0.0;
        double v2 = 0.0;
        if (t.front() == t.back()) {
            u = r[0];
        } else {
            // V[j][k] = sigma0 [j == k] + const1 + const2 sqrt(t_j t_k) + const3 t_j t_k, with
            // t_j itself on the diagonal.
            std::vector<std::vector<double>> V(n, std::vector<double>(n));
            for (int j = 0; j < n; j++) {
                for (int k = 0; k < n; k++) {
                    double v = j == k ? sig[0] : 0.0;
                    v += inc[0] ? sig[1] : 0.0;
                    if (inc[1]) {
                        v += sig[2] * (j == k ? t[j] : std::sqrt(t[j] * t[k]));
                    }
                    v += inc[2] ? sig[3] * t[j] * t[k] : 0.0;
                    V[j][k] = v;
                }
            }
            const std::vector<double> q = solve(V, r);
            for (int j = 0; j < n; j++) {
                u += inc[0] ? sig[1] * q[j] : 0.0;
                v1 += inc[1] ? sig[2] * std::sqrt(t[j]) * q[j] : 0.0;
                v2 += inc[2] ? sig[3] * t[j] * q[j] : 0.0;
            }
        }
        x.ui.push_back(u);
        x.vi1.push_back(v1);
        x.vi2.push_back(v2);
        std::vector<double> e(n);
        for (int k = 0; k < n; k++) {
            e[k] = r[k];
            e[k] -= inc[0] ? u : 0.0;
            e[k] -= inc[1] ? std::sqrt(t[k]) * v1 : 0.0;
            e[k] -= inc[2] ? t[k] * v2 : 0.0;
            S1 += e[k];
            S2 += e[k] * e[k];
            nObs++;
        }
        x.e.push_back(e);
    }
    x.errorVariance = S2 / nObs - (S1 / nObs) * (S1 / nObs);
    return x;
}

// Sets up the layout, the arrays and the globals of one call, runs it and keeps what it
// printed; restores the globals afterwards. Covariate 1 is a decoy: the times are row n_covs.
class Decomposition {
   public:
    Decomposition(const Data& d, const double* sig, const int* inc)
        : layout_(sizes(d), 2), inclusion_(inc) {
        dataMat_ = myMatrix(test_layout().n_covs + 1, layout_.nObs + 1);
        resid_ = myMatrix2(test_layout().n_sub, test_layout().ntime);
        scratch2_ = myMatrix2(test_layout().n_sub, test_layout().ntime);
        ui_ = myVector(test_layout().n_sub);
        vi_ = myMatrix(2, test_layout().n_sub + 1);
        for (int i = 1; i <= test_layout().n_sub; i++) {
            for (int j = 1; j <= test_layout().ntime[i]; j++) {
                const int k = test_layout().maps[i][j];
                dataMat_[1][k] = 100.0 + k;
                dataMat_[2][k] = d.times[i - 1][j - 1];
                dataMat_[3][k] = 0.0;
                resid_[i][j] = d.resid[i - 1][j - 1];
            }
        }
        for (int k = 0; k < 4; k++) {
            sig_[k] = sig[k];
        }
    }
    ~Decomposition() {
        deleteMatrix(vi_, 2);
        deleteVector(ui_);
        deleteMatrix(scratch2_, test_layout().n_sub);
        deleteMatrix(resid_, test_layout().n_sub);
        deleteMatrix(dataMat_, test_layout().n_covs + 1);
    }
    Decomposition(const Decomposition&) = delete;
    Decomposition& operator=(const Decomposition&) = delete;

    void run() {
        std::ostringstream captured;
        std::streambuf* const old = std::cout.rdbuf(captured.rdbuf());
        run_plain();
        std::cout.rdbuf(old);
        printed = captured.str();
    }
    // Runs without capturing, for death tests.
    void run_plain() {
        decomposite_residuals(test_layout(),
                              test_covariance(),
                              resid_,
                              sig_,
                              dataMat_,
                              RandomParts{ui_, vi_, scratch2_});
    }

    double ui(int i) const {
        return ui_[i];
    }
    double vi(int row, int i) const {
        return vi_[row][i];
    }
    double e(int i, int k) const {
        return scratch2_[i][k];
    }
    // Row n_covs of dataMat: the times.
    const double* times() const {
        return dataMat_[test_layout().n_covs];
    }
    std::string printed;

   private:
    static std::vector<int> sizes(const Data& d) {
        std::vector<int> s;
        for (const auto& t : d.times) {
            s.push_back(static_cast<int>(t.size()));
        }
        return s;
    }
    Layout layout_;
    InclusionGuard inclusion_;
    double** dataMat_;
    double** resid_;
    double** scratch2_;
    double* ui_;
    double** vi_;
    double sig_[4];
};

// Subjects of 2, 3, 1 and 2 observations; the last one has both observations at one time.
const Data kMixed = {
    {{0.35, 2.385}, {0.7, 1.45, 3.2}, {1.9}, {2.6, 2.6}},
    {{0.813, -1.27}, {2.046, -0.318, 0.957}, {-0.642}, {1.123, 0.391}},
};
const double kSigmas[4] = {0.83, 1.37, 0.59, 0.21};

// The SVD inverse and the elimination differ by rounding amplified by cond(V_i), which is
// below 100 for these blocks; values are of order 1.
constexpr double kTol = 1e-12;

// Compares the results of one run with the independent computation, subject by subject.
void expect_matches(const Decomposition& dec, const Data& d, const Expected& x) {
    for (std::size_t s = 0; s < d.times.size(); s++) {
        const int i = static_cast<int>(s) + 1;
        SCOPED_TRACE("subject " + std::to_string(i));
        EXPECT_NEAR(dec.ui(i), x.ui[s], kTol);
        EXPECT_NEAR(dec.vi(1, i), x.vi1[s], kTol);
        EXPECT_NEAR(dec.vi(2, i), x.vi2[s], kTol);
        for (std::size_t k = 0; k < d.times[s].size(); k++) {
            EXPECT_NEAR(dec.e(i, static_cast<int>(k) + 1), x.e[s][k], kTol);
        }
    }
}

// Splits the second printed line at every blank, keeping empty pieces.
std::vector<std::string> pieces(const std::string& line) {
    std::vector<std::string> out(1);
    for (const char c : line) {
        if (c == ' ') {
            out.emplace_back();
        } else {
            out.back() += c;
        }
    }
    return out;
}

}  // namespace

TEST(DecomposeResiduals, PredictorsAndErrorsMatchTheMatrixFormulasForEveryComponentChoice) {
    for (int mask = 0; mask < 8; mask++) {
        const int inc[3] = {mask & 1, (mask >> 1) & 1, (mask >> 2) & 1};
        SCOPED_TRACE("components " + std::to_string(inc[0]) + std::to_string(inc[1]) +
                     std::to_string(inc[2]));
        Decomposition dec(kMixed, kSigmas, inc);
        dec.run();
        const Expected x = expect(kMixed, kSigmas, inc);
        expect_matches(dec, kMixed, x);

        // Subjects 3 (one observation) and 4 (one time) take the first residual as ui,
        // whatever const1 is, and zero vi, exactly; their errors drop ui only with const1.
        for (const int i : {3, 4}) {
            SCOPED_TRACE(i);
            const std::vector<double>& r = kMixed.resid[i - 1];
            EXPECT_EQ(dec.ui(i), r[0]);
            EXPECT_EQ(dec.vi(1, i), 0.0);
            EXPECT_EQ(dec.vi(2, i), 0.0);
            for (std::size_t k = 0; k < r.size(); k++) {
                EXPECT_EQ(dec.e(i, static_cast<int>(k) + 1), inc[0] ? r[k] - r[0] : r[k]);
            }
        }
        if (mask == 0) {
            // No component: nothing is predicted and the errors are the residuals.
            EXPECT_EQ(dec.ui(1), 0.0);
            EXPECT_EQ(dec.vi(1, 2), 0.0);
            EXPECT_EQ(dec.e(2, 3), kMixed.resid[1][2]);
        }

        // The error variance divides by nObs; each included part's variance is the sample
        // variance over all four subjects, the shortcut ones included. An absent const1
        // leaves its place empty, so the line reads "E " or "E  V" then.
        const std::string head = "moment estimates of the variances\n";
        ASSERT_EQ(dec.printed.substr(0, head.size()), head);
        const std::string line = dec.printed.substr(head.size());
        ASSERT_FALSE(line.empty());
        ASSERT_EQ(line.back(), '\n');
        const double empty = std::numeric_limits<double>::quiet_NaN();
        std::vector<double> want = {x.errorVariance, inc[0] ? sample_variance(x.ui) : empty};
        if (inc[1]) {
            want.push_back(sample_variance(x.vi1));
        }
        if (inc[2]) {
            want.push_back(sample_variance(x.vi2));
        }
        const std::vector<std::string> got = pieces(line.substr(0, line.size() - 1));
        ASSERT_EQ(got.size(), want.size()) << line;
        for (std::size_t p = 0; p < want.size(); p++) {
            if (std::isnan(want[p])) {
                EXPECT_EQ(got[p], "") << line;
            } else {
                // Six significant digits are printed.
                EXPECT_NEAR(std::stod(got[p]), want[p], 5e-6 * std::fabs(want[p])) << line;
            }
        }
    }
}

TEST(DecomposeResiduals, OnlyConst2PrintsErrorVarianceTwoBlanksAndItsVariance) {
    const int inc[3] = {0, 1, 0};
    Decomposition dec(kMixed, kSigmas, inc);
    dec.run();
    const Expected x = expect(kMixed, kSigmas, inc);
    std::ostringstream want;
    want << "moment estimates of the variances\n"
         << x.errorVariance << "  " << sample_variance(x.vi1) << "\n";
    EXPECT_EQ(dec.printed, want.str());
}

TEST(DecomposeResiduals, TimesOfBothSignsGiveNoNanWithoutConst2) {
    // Negative times have no square root; with const2 excluded none may be taken, in the
    // predictors or in the errors.
    const Data d = {
        {{-1.25, 0.8}, {-2.1, -0.35, 1.7}, {-0.6}},
        {{0.541, -1.086}, {1.322, 0.274, -0.915}, {0.733}},
    };
    for (const auto& inc : {std::vector<int>{1, 0, 1}, {1, 0, 0}, {0, 0, 1}, {0, 0, 0}}) {
        SCOPED_TRACE(std::to_string(inc[0]) + std::to_string(inc[1]) + std::to_string(inc[2]));
        Decomposition dec(d, kSigmas, inc.data());
        dec.run();
        expect_matches(dec, d, expect(d, kSigmas, inc.data()));
        EXPECT_EQ(dec.printed.find("nan"), std::string::npos) << dec.printed;
    }
}

TEST(DecomposeResidualsDeathTest, SingularValueThatIsNotPositiveStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Data d = {{{0.5, 1.5}, {2.0}}, {{0.3, -0.2}, {0.1}}};
    {
        // All parameters 0: V_1 is the zero matrix, whose singular values are exactly 0.
        const double zero[4] = {0.0, 0.0, 0.0, 0.0};
        const int inc[3] = {1, 1, 1};
        Decomposition dec(d, zero, inc);
        EXPECT_DEATH(dec.run_plain(),
                     "stopped: Inverse nearly singular matrix: decomposite_residuals "
                     "\\(singular value: -?0\\)");
    }
    {
        // const2 with times of opposite sign: sqrt of a negative product is not a number.
        const Data mixed = {{{-0.5, 1.5}, {2.0}}, {{0.3, -0.2}, {0.1}}};
        const int inc[3] = {0, 1, 0};
        Decomposition dec(mixed, kSigmas, inc);
        EXPECT_DEATH(dec.run_plain(),
                     "stopped: Inverse nearly singular matrix: decomposite_residuals "
                     "\\(singular value: -?nan\\)");
    }
}

namespace {}  // namespace

TEST(DecomposeResiduals, LowRankFormGivesThePredictorsOfTheMatrixFormulas) {
    const SettingsGuard settings;
    runSettings.lowRank = true;
    for (int mask = 0; mask < 8; mask++) {
        const int inc[3] = {mask & 1, (mask >> 1) & 1, (mask >> 2) & 1};
        SCOPED_TRACE("components " + std::to_string(inc[0]) + std::to_string(inc[1]) +
                     std::to_string(inc[2]));
        Decomposition dec(kMixed, kSigmas, inc);
        dec.run();
        expect_matches(dec, kMixed, expect(kMixed, kSigmas, inc));
    }
}

TEST(DecomposeResiduals, SharedAndThreadedRunsGiveTheSameBitsAndLines) {
    // A mixed study: many subjects on equal visit schedules, unequal sizes, some with one
    // observation; the same residuals for every run.
    const SettingsGuard settings;
    const MixedStudy study = mixed_study(300, 5);
    Data d;
    Random rng(7);
    std::size_t k = 0;
    for (const int n : study.sizes) {
        d.times.emplace_back(study.times.begin() + k, study.times.begin() + k + n);
        d.resid.emplace_back();
        for (int j = 0; j < n; j++) {
            d.resid.back().push_back(rng.uniform(-2.0, 2.0));
        }
        k += n;
    }
    const int inc[3] = {1, 0, 1};
    runSettings.threads = 1;
    Decomposition alone(d, kSigmas, inc);
    alone.run();
    for (int threads : {1, 2, 3, 8}) {
        SCOPED_TRACE(::testing::Message() << threads << " threads");
        runSettings.threads = threads;
        Decomposition dec(d, kSigmas, inc);
        find_block_classes(test_layout(), dec.times(), test_covariance());
        dec.run();
        release_block_classes();
        EXPECT_EQ(dec.printed, alone.printed);
        for (int i = 1; i <= static_cast<int>(d.times.size()); i++) {
            EXPECT_EQ(dec.ui(i), alone.ui(i)) << i;
            EXPECT_EQ(dec.vi(1, i), alone.vi(1, i)) << i;
            EXPECT_EQ(dec.vi(2, i), alone.vi(2, i)) << i;
            for (int j = 1; j <= static_cast<int>(d.times[i - 1].size()); j++) {
                EXPECT_EQ(dec.e(i, j), alone.e(i, j)) << i << " " << j;
            }
        }
    }
}
