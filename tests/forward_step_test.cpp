// tests/forward_step_test.cpp: the forward step on small data sets: the step limits, the
// additive model, a pair entered at the last step, the scan order on equal gains, the three
// thresholds at their exact boundaries (data made of short binary fractions, so that every
// sum is exact), a constant forced term, and a planted model that must be recovered.
#include "forward/forward_step.h"

#include <cmath>
#include <functional>
#include <iostream>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data/input.h"
#include "data/orderings.h"
#include "forward/start_model.h"
#include "numeric/arrays.h"
#include "test_support.h"

namespace {

// The driver's arrays for one forward step, with the whitening built here: identity or
// compound symmetry V = s0 I + s1 J, whose inverse and inverse square root are known in
// closed form on the constant vector and its complement.
class ForwardProblem {
   public:
    ForwardProblem(const std::vector<int>& sizes, int nCovs, int termLimit)
        : layout_(sizes, nCovs), nObs(layout_.nObs), maxTerms(termLimit) {
        dataMat = myMatrix(test_layout().n_covs + 1, nObs + 1);
        yMat = myMatrix2(test_layout().n_sub, test_layout().ntime);
        sqrtInvV = myMatrix3(test_layout().n_sub, test_layout().ntime);
        invV = myMatrix3(test_layout().n_sub, test_layout().ntime);
        sortIdx = myImatrix(test_layout().n_covs, nObs);
        tieCount = myImatrix(test_layout().n_covs, nObs);
        nDistinct = myIvector(test_layout().n_covs);
        for (int s = 1; s <= 8; s++) {
            scratch[s] = myMatrix2(test_layout().n_sub, test_layout().ntime);
        }
        termWork = myMatrix(maxTerms + 4, nObs);
        // A row read before it is formed shows up as a wrong gain, not as chance zeros.
        set_A_to_a(termWork, 7.0, maxTerms + 4, nObs);
        termVec = myVector(maxTerms + 2);
        descs = new Term[maxTerms + 2]();
        basis = new double*[maxTerms + 2]();
        nTerms = 1;
        nAlloc = 1;
        set_compound_symmetry(1.0, 0.0);
        pairs_ = myIvector(2 * nObs);
        savedVarNo_ = varNo;
        varNo = myIvector(0);
        varNo[0] = 0;
    }
    ~ForwardProblem() {
        deleteVector(varNo);
        varNo = savedVarNo_;
        for (int i = 1; i <= maxTerms + 1; i++) {
            deleteVector(basis[i]);
        }
        delete[] descs;
        delete[] basis;
        deleteVector(pairs_);
        deleteVector(termVec);
        deleteMatrix(termWork, maxTerms + 4);
        for (int s = 8; s >= 1; s--) {
            deleteMatrix(scratch[s], test_layout().n_sub);
        }
        deleteVector(nDistinct);
        deleteMatrix(tieCount, test_layout().n_covs);
        deleteMatrix(sortIdx, test_layout().n_covs);
        deleteMatrix3(invV, test_layout().n_sub, test_layout().ntime);
        deleteMatrix3(sqrtInvV, test_layout().n_sub, test_layout().ntime);
        deleteMatrix(yMat, test_layout().n_sub);
        deleteMatrix(dataMat, test_layout().n_covs + 1);
    }
    ForwardProblem(const ForwardProblem&) = delete;
    ForwardProblem& operator=(const ForwardProblem&) = delete;

    // s1 = 0 gives the identity for s0 = 1.
    void set_compound_symmetry(double s0, double s1) {
        for (int i = 1; i <= test_layout().n_sub; i++) {
            const int n = test_layout().ntime[i];
            const double a = 1.0 / std::sqrt(s0);
            const double b = 1.0 / std::sqrt(s0 + n * s1);
            for (int j = 1; j <= n; j++) {
                for (int k = 1; k <= n; k++) {
                    const double pjk = 1.0 / n;  // the projector onto the constant vector
                    const double ijk = j == k ? 1.0 : 0.0;
                    sqrtInvV[i][j][k] = a * (ijk - pjk) + b * pjk;
                    invV[i][j][k] = (ijk - pjk) / s0 + pjk / (s0 + n * s1);
                }
            }
        }
    }

    // Covariate c (1..n_covs) or the response (n_covs + 1) of observation k.
    double& at(int row, int k) {
        return dataMat[row][k];
    }

    void force(const std::vector<int>& covariates) {
        deleteVector(varNo);
        varNo = myIvector(static_cast<int>(covariates.size()));
        varNo[0] = static_cast<int>(covariates.size());
        for (int f = 1; f <= varNo[0]; f++) {
            varNo[f] = covariates[f - 1];
        }
    }

    // The driver's sequence: orderings, responses, starting model, forward step. Returns what
    // the forward step printed; the starting model's line goes to startOut.
    std::string run(int maxInteraction, int forceFlag = 0) {
        start();
        testing::internal::CaptureStdout();
        {
            ForwardInputs step = inputs(maxInteraction);
            step.varNo = forceFlag != 0 ? varNo : nullptr;
            ForwardWorkspace work = workspace();
            // The step sets the number of terms and of slots before it reads them.
            ForwardModel grown = slots();
            forward_step(step, yMat, work, grown);
            nTerms = grown.nTerms;
            nAlloc = grown.nAlloc;
            rss = grown.rss;
        }
        return testing::internal::GetCapturedStdout();
    }

    // Orderings, responses and the starting model (its line goes to startOut).
    void start() {
        distinct(test_layout(), dataMat, sortIdx, tieCount, nDistinct, nObs);
        for (int i = 1; i <= test_layout().n_sub; i++) {
            for (int j = 1; j <= test_layout().ntime[i]; j++) {
                yMat[i][j] = dataMat[test_layout().n_covs + 1][test_layout().maps[i][j]];
            }
        }
        testing::internal::CaptureStdout();
        setup_1st_term(Whitening{&test_layout(), &test_covariance(), sqrtInvV},
                       yMat,
                       &rss,
                       descs,
                       basis,
                       maxTerms,
                       nObs);
        startOut = testing::internal::GetCapturedStdout();
    }

    // What the forward step and its parts read, work in and grow, from the fixture's arrays.
    ForwardInputs inputs(int maxInteraction) const {
        ForwardInputs in;
        in.layout = &test_layout();
        in.cov = &test_covariance();
        in.dataMat = dataMat;
        in.sqrtInvV = sqrtInvV;
        in.invV = invV;
        in.sortIdx = sortIdx;
        in.nDistinct = nDistinct;
        in.tieCount = tieCount;
        in.varNo = varNo;
        in.maxTerms = maxTerms;
        in.maxInteraction = maxInteraction;
        in.nObs = nObs;
        return in;
    }
    ForwardWorkspace workspace() const {
        ForwardWorkspace work;
        work.covariateValues = scratch[1];
        work.parentRaw = scratch[2];
        work.candidateRaw = scratch[3];
        work.whitened = scratch[4];
        work.provisionalResidual = scratch[8];
        work.termWork = termWork;
        work.termVec = termVec;
        return work;
    }
    ForwardModel slots() const {
        ForwardModel model;
        model.descs = descs;
        model.basis = basis;
        model.nTerms = nTerms;
        model.nAlloc = nAlloc;
        model.rss = rss;
        return model;
    }

    // One forced term at the current nTerms, as the forward step enters it.
    void force_one(int cov) {
        allocate_mem_bases(nTerms, &nAlloc, basis, nObs);
        testing::internal::CaptureStdout();
        ForwardInputs in = inputs(maxTerms);
        ForwardWorkspace work = workspace();
        ForwardModel model = slots();
        forcedTerms(in, cov, yMat, work, model, nTerms);
        rss = model.rss;
        testing::internal::GetCapturedStdout();
        nTerms++;
    }

    // One greedy step at the current nTerms; returns its code, its printed line in out.
    int step(int maxInteraction, std::string& out) {
        allocate_mem_bases(nTerms, &nAlloc, basis, nObs);
        // An empty workspace: the step's first knot search makes it.
        KnotWorkspace workspace;
        testing::internal::CaptureStdout();
        ForwardInputs in = inputs(maxInteraction);
        ForwardWorkspace work = this->workspace();
        ForwardModel model = slots();
        const int code = addNewPairs(in, yMat, work, model, nTerms, pairs_, workspace);
        rss = model.rss;
        out = testing::internal::GetCapturedStdout();
        knot_workspace_release(workspace);
        nTerms += code == 0 ? 0 : (code == 3 ? 2 : 1);
        return code;
    }

    int factors(int term) const {
        return descs[term].size();
    }
    int covariate(int term, int f) const {
        return descs[term].factors[f - 1].covariate;
    }
    bool truncated(int term, int f) const {
        return descs[term].factors[f - 1].truncated;
    }
    double knot(int term, int f) const {
        return descs[term].factors[f - 1].knot;
    }
    bool uses(int term, int cov) const {
        for (int f = 1; f <= factors(term); f++) {
            if (covariate(term, f) == cov) {
                return true;
            }
        }
        return false;
    }

   private:
    Layout layout_;
    int* savedVarNo_;
    int* pairs_;

   public:
    const int nObs;
    const int maxTerms;
    double** dataMat;
    double** yMat;
    double*** sqrtInvV;
    double*** invV;
    int** sortIdx;
    int** tieCount;
    int* nDistinct;
    double** scratch[9] = {nullptr};
    double** termWork;
    double* termVec;
    Term* descs;
    double** basis;
    double rss = 0.0;
    int nTerms = 0;
    int nAlloc = 0;
    std::string startOut;
};

int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        n++;
    }
    return n;
}

std::vector<int> random_sizes(Random& rng, int subjects, int lo, int hi) {
    std::vector<int> sizes;
    for (int i = 0; i < subjects; i++) {
        sizes.push_back(rng.integer(lo, hi));
    }
    return sizes;
}

// Sixteen single observations: the whitened intercept is 0.25 everywhere, so with short
// binary fractions as data every Gram-Schmidt coefficient, length and running sum is exact.
std::vector<int> sixteen_singles() {
    return std::vector<int>(16, 1);
}

// Sixteen singles on which the only candidate is linear with gain exactly 1 and the
// starting RSS is 200 (see LinearGainOfExactlyHalfAPercentIsAccepted).
void set_linear_gain_of_one_in_two_hundred(ForwardProblem& P) {
    const double x[16] = {1, 1, 0, 0, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5};
    const double e2[16] = {0, 0, 0, 0, 19, -19, 5, -5, 3, -3, 1, -1, 1, -1, 1, -1};
    for (int k = 1; k <= 16; k++) {
        const double b = x[k - 1] - 0.5;
        P.at(1, k) = x[k - 1];
        P.at(2, k) = 3.0 + b + 0.5 * e2[k - 1];
    }
}

// Sixteen singles on which the only candidate is a hinge of own gain exactly 1 and the
// starting RSS is 100 (see TruncatedGainOfExactlyOnePercentAddsNoTerm).
void set_truncated_gain_of_one_in_a_hundred(ForwardProblem& P) {
    const double e[8] = {5, -5, 2, -2, 0, 0, 0, 0};
    const double f[8] = {4.5, -4.5, 0.5, -0.5, 0, 0, 0, 0};
    for (int k = 1; k <= 16; k++) {
        const bool top = k > 8;
        P.at(1, k) = top ? 10.5 : 10.0;
        P.at(2, k) = 3.0 + (top ? 0.25 + e[k - 9] : -0.25 + f[k - 1]);
    }
}

}  // namespace

TEST(ForwardStep, MaxTermsOneRunsNoStep) {
    Random rng(1);
    ForwardProblem P({2, 3, 1, 4, 2}, 2, 1);
    for (int k = 1; k <= P.nObs; k++) {
        P.at(1, k) = rng.uniform();
        P.at(2, k) = rng.uniform();
        P.at(3, k) = 5.0 * P.at(1, k) + rng.normal();
    }
    const std::string out = P.run(2);
    EXPECT_EQ(out, "..............forward step started ..................\n");
    EXPECT_EQ(P.nTerms, 1);
    EXPECT_EQ(P.nAlloc, 1);
}

TEST(ForwardStep, MaxInteractionOneGivesAnAdditiveModel) {
    // The response is mostly an interaction; with products allowed the step finds one, with
    // one factor per term it may not.
    for (const int maxInteraction : {1, 2}) {
        SCOPED_TRACE(maxInteraction);
        Random rng(2);
        ForwardProblem P(random_sizes(rng, 40, 1, 4), 3, 9);
        for (int k = 1; k <= P.nObs; k++) {
            for (int c = 1; c <= 3; c++) {
                P.at(c, k) = rng.uniform(0.0, 2.0);
            }
            P.at(4, k) = 3.0 * P.at(1, k) * P.at(2, k) + P.at(3, k) + 0.1 * rng.normal();
        }
        P.run(maxInteraction);
        int products = 0;
        for (int t = 1; t <= P.nTerms; t++) {
            products += P.factors(t) > 1 ? 1 : 0;
            EXPECT_LE(P.factors(t), maxInteraction);
        }
        EXPECT_GT(P.nTerms, 3);
        if (maxInteraction == 2) {
            EXPECT_GT(products, 0);
        }
    }
}

TEST(ForwardStep, PairEnteredAtTheLastStepLeavesOneTermMoreThanTheLimit) {
    Random rng(3);
    ForwardProblem P(random_sizes(rng, 30, 1, 3), 1, 2);
    P.set_compound_symmetry(1.0, 0.7);
    for (int k = 1; k <= P.nObs; k++) {
        const double x = rng.uniform();
        P.at(1, k) = x;
        P.at(2, k) = 2.0 * x + 5.0 * (x > 0.5 ? x - 0.5 : 0.0) + 0.05 * rng.normal();
    }
    const std::string out = P.run(2);
    ASSERT_EQ(P.nTerms, 3);
    EXPECT_EQ(count_of(out, " terms in: "), 1);
    EXPECT_EQ(count_of(out, "the current RSS "), 1);
    EXPECT_EQ(P.factors(2), 1);
    EXPECT_FALSE(P.truncated(2, 1));
    EXPECT_EQ(P.factors(3), 1);
    EXPECT_TRUE(P.truncated(3, 1));
    EXPECT_NEAR(P.knot(3, 1), 0.5, 0.05);
}

TEST(ForwardStep, EqualGainsGoToTheSmallerParentThenTheSmallerCovariate) {
    // x3 is a copy of x2, and the forced term x1 equals 1 wherever x2 is not 0, so the
    // candidates on parents 1 (intercept) and 2 (x1) with covariates 2 and 3 have the same
    // raw values and the same tie groups above the lowest value: four equal gains, computed
    // the same way to the last bit.
    Random rng(4);
    ForwardProblem P(random_sizes(rng, 40, 1, 4), 4, 4);
    P.set_compound_symmetry(1.0, 0.4);
    for (int k = 1; k <= P.nObs; k++) {
        const double x2 = k % 3 == 0 ? 0.0 : rng.uniform(0.2, 2.0);
        P.at(2, k) = x2;
        P.at(3, k) = x2;
        P.at(1, k) = x2 > 0.0 ? 1.0 : rng.uniform(-1.0, 3.0);
        P.at(4, k) = rng.uniform(1.0, 5.0);
        P.at(5, k) = 3.0 * x2 + 0.5 * (x2 > 1.0 ? x2 - 1.0 : 0.0) + 0.05 * rng.normal();
    }
    P.force({1});
    const std::string out = P.run(2, 1);
    ASSERT_GE(P.nTerms, 3);
    // Term 3 is the first chosen by the search: intercept times x2.
    EXPECT_EQ(P.factors(3), 1);
    EXPECT_EQ(P.covariate(3, 1), 2);
    const size_t line = out.find("    2 terms in: largest h ");
    ASSERT_NE(line, std::string::npos) << out;
    EXPECT_NE(out.find(" with 1 2 ", line), std::string::npos) << out;
}

TEST(ForwardStep, LinearGainOfExactlyHalfAPercentIsAccepted) {
    // r = b + e: b = (1, 1, -1, -1, 0, ...) / 2 is the centred x; e (on observations
    // 5..16) is orthogonal to both; |r|^2 = 1 + 199 = 200 and the gain <r, b>^2 = 1, which
    // equals 0.005 * 200 in floating point. Three values held by 2, 12 and 2 observations
    // leave no admissible knot, so the step is decided by the linear gain alone.
    ASSERT_EQ(0.005 * 200.0, 1.0);
    ForwardProblem P(sixteen_singles(), 1, 2);
    set_linear_gain_of_one_in_two_hundred(P);
    const std::string out = P.run(1);
    EXPECT_EQ(P.startOut, "initial RSS 200\n");
    EXPECT_EQ(P.nTerms, 2);
    EXPECT_NE(out.find("    1 terms in: largest h 1 with 1 1 1\n"), std::string::npos) << out;
    EXPECT_EQ(P.rss, 199.0);
}

TEST(ForwardStep, LinearCandidateExactlyAtTheCollinearityLimitIsRejected) {
    // Basis: the intercept (0.25) and the forced x1, whose centred values
    // (1, 1, -1, -1, 0, ...) / 2 have length 1. The candidate x2 = 2.75 b1 + 10.75 b2 + d
    // with d on observations 9..16 and |d|^2 = 1.875: S0 = 7.5625 + 115.5625 + 1.875 = 125,
    // and 125 * 0.015 rounds to 1.875 = L * L, the limit. The residual is 3 d plus a part on
    // observations 5..8, so the linear gain, were it accepted, would be far above 0.5 %.
    ForwardProblem P(sixteen_singles(), 3, 3);
    const double sqrtS1 = std::sqrt(1.875);
    ASSERT_EQ(sqrtS1 * sqrtS1, 1.875);
    ASSERT_EQ(125.0 * 0.015 * 1.0, 1.875);
    const double d[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0.75, -0.75, 0.5, -0.5, 0.25, -0.25, 0.25, -0.25};
    const double e[16] = {0, 0, 0, 0, 0.5, -0.5, 0.5, -0.5, 0, 0, 0, 0, 0, 0, 0, 0};
    for (int k = 1; k <= 16; k++) {
        const double bf = k <= 2 ? 0.5 : (k <= 4 ? -0.5 : 0.0);
        P.at(1, k) = 0.5 + bf;
        P.at(2, k) = 2.75 * 0.25 + 10.75 * bf + d[k - 1];
        P.at(3, k) = 1.0;  // a constant time: no candidate of its own
        P.at(4, k) = 2.0 + 1.5 * bf + 3.0 * d[k - 1] + e[k - 1];
    }
    P.force({1});
    const std::string out = P.run(1, 1);
    ASSERT_GE(P.nTerms, 2);
    EXPECT_EQ(P.startOut, "initial RSS 20.125\n");
    for (int t = 3; t <= P.nTerms; t++) {
        SCOPED_TRACE(t);
        EXPECT_FALSE(P.covariate(t, 1) == 2 && !P.truncated(t, 1)) << out;
    }
}

TEST(ForwardStep, TruncatedGainOfExactlyOnePercentAddsNoTerm) {
    // x = 10 on observations 1..8 and 10.5 on 9..16. The linear candidate is collinear
    // (1 <= 0.015 * 1682); the hinge at 10 has orthogonal squared length exactly 1 and
    // gain (sum of r over the top group / 2)^2 = 1 = fl(0.01 * 100), the limit.
    ASSERT_EQ(0.01 * 100.0, 1.0);
    ForwardProblem P(sixteen_singles(), 1, 3);
    set_truncated_gain_of_one_in_a_hundred(P);
    const std::string out = P.run(1);
    EXPECT_EQ(P.startOut, "initial RSS 100\n");
    EXPECT_EQ(P.nTerms, 1);
    EXPECT_EQ(out,
              "..............forward step started ..................\n"
              "    1 terms in: largest h 1 with 1 1 10\n");
}

TEST(ForwardStepDeathTest, ConstantForcedTermCannotBeAdded) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Random rng(6);
    ForwardProblem P({2, 3, 1, 2}, 2, 4);
    for (int k = 1; k <= P.nObs; k++) {
        P.at(1, k) = 2.385;
        P.at(2, k) = rng.uniform();
        P.at(3, k) = rng.normal();
    }
    P.force({1});
    // Standard output joins the error stream so that the whole message can be matched.
    EXPECT_EXIT(
        {
            std::cout.rdbuf(std::cerr.rdbuf());
            P.run(2, 1);
        },
        testing::ExitedWithCode(255),
        "    1 terms in: cannot add linear term 2\nnP 0\nmust be positive\n");
}

TEST(ForwardStep, RecoversAPlantedModel) {
    // y = 1 + 2 (x1 - 0.4)+ - 3 x2 + small noise, with an unrelated x3 and the time, under
    // identity and compound-symmetry whitening.
    for (const double s1 : {0.0, 0.8}) {
        SCOPED_TRACE(s1);
        Random rng(7);
        ForwardProblem P(random_sizes(rng, 80, 1, 4), 4, 5);
        P.set_compound_symmetry(1.0, s1);
        for (int k = 1; k <= P.nObs; k++) {
            const double x1 = rng.uniform();
            const double x2 = rng.uniform();
            P.at(1, k) = x1;
            P.at(2, k) = x2;
            P.at(3, k) = rng.uniform();
            P.at(4, k) = rng.uniform(0.0, 3.0);
            P.at(5, k) = 1.0 + 2.0 * (x1 > 0.4 ? x1 - 0.4 : 0.0) - 3.0 * x2 + 0.02 * rng.normal();
        }
        const std::string out = P.run(2);
        bool linearX2 = false;
        bool hingeX1 = false;
        for (int t = 2; t <= P.nTerms; t++) {
            SCOPED_TRACE(t);
            EXPECT_FALSE(P.uses(t, 3)) << out;
            if (P.factors(t) == 1 && P.covariate(t, 1) == 2 && !P.truncated(t, 1)) {
                linearX2 = true;
            }
            if (P.factors(t) == 1 && P.covariate(t, 1) == 1 && P.truncated(t, 1) &&
                std::fabs(P.knot(t, 1) - 0.4) < 0.03) {
                hingeX1 = true;
            }
        }
        EXPECT_TRUE(linearX2) << out;
        EXPECT_TRUE(hingeX1) << out;
        // Almost all of the variation is explained.
        EXPECT_LT(P.rss, 4.0 * 0.02 * 0.02 * P.nObs) << out;
    }
}

TEST(ForwardStep, GainThatDecidesATruncatedEntryIsTheFallInRss) {
    // Three forced terms first, so the search measures its candidates against basis rows
    // that only the forced entries formed. Whenever a truncated term enters (alone or with
    // its linear partner), the gain that the running sums of the knot search reported must
    // be what the entry, orthogonalised afresh, takes off the residual sum of squares.
    Random rng(8);
    ForwardProblem P(random_sizes(rng, 60, 1, 4), 4, 10);
    P.set_compound_symmetry(1.0, 0.6);
    for (int k = 1; k <= P.nObs; k++) {
        for (int c = 1; c <= 3; c++) {
            P.at(c, k) = rng.uniform();
        }
        P.at(4, k) = rng.uniform(0.0, 3.0);
        const double x1 = P.at(1, k);
        const double x3 = P.at(3, k);
        P.at(5, k) = 1.0 + 2.0 * (x1 > 0.4 ? x1 - 0.4 : 0.0) - 3.0 * P.at(2, k) +
                     4.0 * (x3 > 0.6 ? x3 - 0.6 : 0.0) + 0.5 * P.at(4, k) + 0.05 * rng.normal();
    }
    P.start();
    for (const int c : {4, 2, 3}) {
        P.force_one(c);
    }
    int checked = 0;
    while (P.nTerms < P.maxTerms) {
        const double before = P.rss;
        std::string out;
        const int code = P.step(2, out);
        if (code == 0) {
            break;
        }
        if (code >= 2) {
            const size_t at = out.find("largest h ");
            ASSERT_NE(at, std::string::npos) << out;
            const double h = std::stod(out.substr(at + 10));
            // h is printed with six significant digits.
            EXPECT_NEAR(before - P.rss, h, 1e-5 * h) << out;
            checked++;
        }
    }
    EXPECT_GT(checked, 0);
}

TEST(ForwardStep, CollinearityLimitGrowsWithTheFactorsOfTheCandidate) {
    // Parent x1 (forced) and covariate x2 = 1 + 0.26 u: about 2.2 % of the squared length
    // of x1 x2 lies outside span{1, x1}, enough for a one-factor candidate (1.5 %) but not
    // for a two-factor one (3 %). The response is x1 u, which that part carries, so the
    // linear product is rejected and the step enters the truncated product instead.
    Random rng(9);
    ForwardProblem P(random_sizes(rng, 50, 1, 3), 3, 3);
    const int n = P.nObs;
    std::vector<double> v(n + 1);
    std::vector<double> x1(n + 1);
    for (int k = 1; k <= n; k++) {
        const double u = rng.uniform(-1.0, 1.0);
        x1[k] = rng.uniform(-1.5, 1.5);
        P.at(1, k) = x1[k];
        P.at(2, k) = 1.0 + 0.26 * u;
        P.at(3, k) = rng.uniform(0.0, 3.0);
        P.at(4, k) = 4.0 * x1[k] * u + 0.01 * rng.normal();
        v[k] = x1[k] * P.at(2, k);
    }
    // The share, formed here: remove the intercept, then the centred x1.
    double whole = 0.0;
    double mv = 0.0;
    double mx = 0.0;
    for (int k = 1; k <= n; k++) {
        whole += v[k] * v[k];
        mv += v[k] / n;
        mx += x1[k] / n;
    }
    double vx = 0.0;
    double xx = 0.0;
    for (int k = 1; k <= n; k++) {
        vx += (v[k] - mv) * (x1[k] - mx);
        xx += (x1[k] - mx) * (x1[k] - mx);
    }
    double orth = 0.0;
    for (int k = 1; k <= n; k++) {
        const double o = v[k] - mv - vx / xx * (x1[k] - mx);
        orth += o * o;
    }
    ASSERT_GT(orth / whole, 0.017);
    ASSERT_LT(orth / whole, 0.028);

    P.force({1});
    const std::string out = P.run(2, 1);
    ASSERT_GE(P.nTerms, 3) << out;
    EXPECT_EQ(P.factors(3), 2) << out;
    EXPECT_EQ(P.covariate(3, 1), 1);
    EXPECT_FALSE(P.truncated(3, 1));
    EXPECT_EQ(P.covariate(3, 2), 2);
    EXPECT_TRUE(P.truncated(3, 2)) << out;
}

TEST(ForwardStep, ForwardGainScalesBothThresholdsTogether) {
    // The boundary data above: a linear gain of exactly 1 against 200 and a truncated gain
    // of exactly 1 against 100. A linear factor must gain X rss0 (accepted at equality), a
    // truncated one more than 2 X rss0; X = 0.005 is the classical pair 0.5 % and 1 %.
    SettingsGuard settings;
    const struct {
        double gain;
        int linearTerms;     // terms after the step on the linear data
        int truncatedTerms;  // on the truncated data
    } cases[] = {
        {0.005, 2, 1},      // exactly at both limits
        {0.0050001, 1, 1},  // just above: neither enters
        {0.0049999, 2, 2},  // just below: both enter
        {0.0025, 2, 2},     // half: both enter
        {0.05, 1, 1},       // ten times: neither
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gain);
        runSettings.forwardGain = c.gain;
        {
            ForwardProblem P(sixteen_singles(), 1, 2);
            set_linear_gain_of_one_in_two_hundred(P);
            const std::string out = P.run(1);
            EXPECT_EQ(P.nTerms, c.linearTerms) << out;
        }
        {
            ForwardProblem P(sixteen_singles(), 1, 3);
            set_truncated_gain_of_one_in_a_hundred(P);
            const std::string out = P.run(1);
            EXPECT_EQ(P.nTerms, c.truncatedTerms) << out;
            if (c.truncatedTerms == 2) {
                EXPECT_TRUE(P.truncated(2, 1));
                EXPECT_EQ(P.knot(2, 1), 10.0);
            }
        }
    }
}

TEST(ForwardStep, GrowRunsToTheTermLimitWhateverTheGainFraction) {
    // A response that two terms explain, and noise: the classical step stops after them,
    // the grown one goes on to the limit with noise terms, whatever the gain fraction says.
    SettingsGuard settings;
    for (const double gain : {0.005, 0.5}) {
        SCOPED_TRACE(gain);
        runSettings.forwardGain = gain;
        int classicalTerms = 0;
        for (const bool grow : {false, true}) {
            runSettings.grow = grow;
            Random rng(31);
            ForwardProblem P(random_sizes(rng, 300, 1, 4), 3, 8);
            P.set_compound_symmetry(1.0, 0.5);
            for (int k = 1; k <= P.nObs; k++) {
                P.at(1, k) = rng.uniform();
                P.at(2, k) = rng.uniform();
                P.at(3, k) = rng.uniform(0.0, 3.0);
                P.at(4, k) = 3.0 * P.at(1, k) + 0.3 * rng.normal();
            }
            const std::string out = P.run(2);
            if (grow) {
                EXPECT_GE(P.nTerms, P.maxTerms) << out;
                EXPECT_LE(P.nTerms, P.maxTerms + 1) << out;
                EXPECT_GT(P.nTerms, classicalTerms) << out;
            } else {
                classicalTerms = P.nTerms;
                EXPECT_LT(P.nTerms, P.maxTerms) << out;
            }
        }
    }
}

TEST(ForwardStep, ForwardNoiseComparesTheGainWithTheResidualVariance) {
    // Correlated subjects (compound symmetry) and one covariate with 2, most and 2 records at
    // 0, 1 and 2: no knot is admissible, so the step is the linear candidate alone. Its gain
    // and the starting RSS are computed here directly in the whitened space; the candidate
    // must enter exactly when gain >= T RSS / (N - 1), whatever the share of the RSS.
    SettingsGuard settings;
    Random rng(41);
    const std::vector<int> sizes = random_sizes(rng, 60, 1, 5);
    const double s0 = 0.7;
    const double s1 = 0.9;
    std::vector<double> xs;
    std::vector<double> ys;
    const int total = std::accumulate(sizes.begin(), sizes.end(), 0);
    for (int k = 1; k <= total; k++) {
        const double x = k <= 2 ? 0.0 : (k > total - 2 ? 2.0 : 1.0);
        xs.push_back(x);
        ys.push_back(1.5 * x + rng.normal());
    }
    // W_i = a (I - P) + b P per subject, P the projector onto the constant.
    std::vector<double> wy;
    std::vector<double> w1;
    std::vector<double> wx;
    int at = 0;
    for (const int n : sizes) {
        const double a = 1.0 / std::sqrt(s0);
        const double b = 1.0 / std::sqrt(s0 + n * s1);
        double my = 0.0;
        double mx = 0.0;
        for (int j = 0; j < n; j++) {
            my += ys[at + j] / n;
            mx += xs[at + j] / n;
        }
        for (int j = 0; j < n; j++) {
            wy.push_back(a * (ys[at + j] - my) + b * my);
            wx.push_back(a * (xs[at + j] - mx) + b * mx);
            w1.push_back(b);
        }
        at += n;
    }
    auto dot = [](const std::vector<double>& u, const std::vector<double>& v) {
        double s = 0.0;
        for (std::size_t k = 0; k < u.size(); k++) {
            s += u[k] * v[k];
        }
        return s;
    };
    auto without_intercept = [&](std::vector<double> v) {
        const double c = dot(v, w1) / dot(w1, w1);
        for (std::size_t k = 0; k < v.size(); k++) {
            v[k] -= c * w1[k];
        }
        return v;
    };
    const std::vector<double> ry = without_intercept(wy);
    const std::vector<double> rx = without_intercept(wx);
    const double rss0 = dot(ry, ry);
    const double gain = dot(rx, ry) * dot(rx, ry) / dot(rx, rx);
    const double ratio = gain / (rss0 / (total - 1));
    ASSERT_GT(ratio, 2.0);

    for (const double scale : {1.0 - 1e-9, 1.0 + 1e-9, 0.5, 2.0}) {
        SCOPED_TRACE(scale);
        runSettings.forwardNoise = ratio * scale;
        ForwardProblem P(sizes, 1, 2);
        P.set_compound_symmetry(s0, s1);
        for (int k = 1; k <= total; k++) {
            P.at(1, k) = xs[k - 1];
            P.at(2, k) = ys[k - 1];
        }
        const std::string out = P.run(1);
        EXPECT_NEAR(P.rss, rss0 - (scale < 1.0 ? gain : 0.0), 1e-9 * rss0) << out;
        EXPECT_EQ(P.nTerms, scale < 1.0 ? 2 : 1) << out;
        EXPECT_NEAR(entry_gain(rss0, 1, total), ratio * scale * rss0 / (total - 1), 1e-12 * rss0);
    }
    // A truncated factor needs twice it: the hinge of own gain exactly 1 against a starting RSS
    // of 100 over 16 records enters for T below 15 / 200 and not above it.
    for (const double scale : {1.0 - 1e-9, 1.0 + 1e-9}) {
        SCOPED_TRACE(scale);
        runSettings.forwardNoise = 0.075 * scale;
        ForwardProblem P(sixteen_singles(), 1, 3);
        set_truncated_gain_of_one_in_a_hundred(P);
        const std::string out = P.run(1);
        EXPECT_EQ(P.nTerms, scale < 1.0 ? 2 : 1) << out;
    }
}

TEST(ForwardStep, ForwardNoiseLetsTheModelGrowWithTheRecords) {
    // A weak hinge under unit noise over 4,000 records: its gain, about 9 noise units, is
    // below 0.5 % of the RSS (about 20), so the classical rule adds nothing; four noise units
    // let it in.
    SettingsGuard settings;
    for (const bool noise : {false, true}) {
        SCOPED_TRACE(noise);
        runSettings.forwardNoise = noise ? 4.0 : -1.0;
        Random rng(43);
        ForwardProblem P(std::vector<int>(4000, 1), 1, 6);
        for (int k = 1; k <= P.nObs; k++) {
            P.at(1, k) = rng.uniform(0.0, 2.0);
            const double x = P.at(1, k);
            P.at(2, k) = 0.15 * (x > 1.0 ? x - 1.0 : 0.0) + rng.normal();
        }
        const std::string out = P.run(1);
        if (noise) {
            EXPECT_GE(P.nTerms, 2) << out;
        } else {
            EXPECT_EQ(P.nTerms, 1) << out;
        }
    }
}

TEST(ForwardStep, AnInteractionNeedsTheInteractionGainTimesAMainEffectsThreshold) {
    // 120 single records, x1 forced into the basis, x2 a second covariate; both take three
    // values held by 2, most and 2 records, so no knot is admissible and every candidate is
    // linear. The gains of x2 and of x1 x2 against {1, x1} and the RSS over {1, x1} are
    // computed here directly (identity covariance): x2 alone stays below T residual variances,
    // x1 x2 lies between T and 2T, so that it enters with the classical interaction gain of
    // 1 and not with 2, while the same T applies to the main effect either way.
    SettingsGuard settings;
    Random rng(7);
    const int total = 120;
    // x1 is 0 on records 1 and 2 and 2 on the last two, x2 is 0 on the first and the
    // second-last and 2 on the second and the last; both are 1 elsewhere, where the
    // interaction (x1 - 1)(x2 - 1) is zero.
    std::vector<double> x1(total, 1.0), x2(total, 1.0), y(total);
    x1[0] = x1[1] = 0.0;
    x1[total - 2] = x1[total - 1] = 2.0;
    x2[0] = x2[total - 2] = 0.0;
    x2[1] = x2[total - 1] = 2.0;
    for (int k = 0; k < total; k++) {
        y[k] = 1.0 + 0.5 * x1[k] + 1.5 * (x1[k] - 1.0) * (x2[k] - 1.0) + rng.normal();
    }
    const auto dot = [](const std::vector<double>& u, const std::vector<double>& v) {
        double s = 0.0;
        for (std::size_t k = 0; k < u.size(); k++) {
            s += u[k] * v[k];
        }
        return s;
    };
    // Gram-Schmidt against 1 and x1.
    const std::vector<double> one(total, 1.0);
    const auto minus = [&](std::vector<double> v, const std::vector<double>& b) {
        const double c = dot(v, b) / dot(b, b);
        for (int k = 0; k < total; k++) {
            v[k] -= c * b[k];
        }
        return v;
    };
    const std::vector<double> b1 = minus(x1, one);
    const auto residual = [&](const std::vector<double>& v) { return minus(minus(v, one), b1); };
    std::vector<double> x12(total);
    for (int k = 0; k < total; k++) {
        x12[k] = x1[k] * x2[k];
    }
    const std::vector<double> r = residual(y);
    const std::vector<double> r2 = residual(x2);
    const std::vector<double> r12 = residual(x12);
    const double rss0 = dot(r, r);
    const double variance = rss0 / (total - 2);
    const double mainGain = dot(r2, r) * dot(r2, r) / dot(r2, r2);
    const double interactionGain = dot(r12, r) * dot(r12, r) / dot(r12, r12);
    const double T = 0.9 * interactionGain / variance;  // x1 x2 at 1.11 T
    ASSERT_LT(mainGain, T * variance);
    ASSERT_GT(interactionGain, T * variance);
    ASSERT_LT(interactionGain, 2.0 * T * variance);
    for (const double m : {1.0, 2.0}) {
        SCOPED_TRACE(m);
        runSettings.forwardNoise = T;
        runSettings.interactionGain = m;
        ForwardProblem P(std::vector<int>(total, 1), 2, 3);
        for (int k = 1; k <= total; k++) {
            P.at(1, k) = x1[k - 1];
            P.at(2, k) = x2[k - 1];
            P.at(3, k) = y[k - 1];
        }
        P.force({1});
        const std::string out = P.run(2, 1);
        if (m == 1.0) {
            ASSERT_EQ(P.nTerms, 3) << out;
            EXPECT_EQ(P.covariate(3, 1), 1) << out;
            EXPECT_EQ(P.covariate(3, 2), 2) << out;
            EXPECT_NEAR(P.rss, rss0 - interactionGain, 1e-9 * rss0) << out;
        } else {
            EXPECT_EQ(P.nTerms, 2) << out;
            EXPECT_NEAR(P.rss, rss0, 1e-9 * rss0) << out;
        }
    }
    // The threshold itself: a main effect's entry gain stays, an interaction's is M times it.
    runSettings.interactionGain = 2.5;
    Term intercept;
    Term linear;
    linear.factors.push_back(Factor{});
    EXPECT_EQ(parent_entry_gain(3.0, intercept), 3.0);
    EXPECT_EQ(parent_entry_gain(3.0, linear), 7.5);
}

TEST(LaneBudget, LanesAfterTheFirstHoldNoMoreThanARunOnOneThreadAndGrowWithIt) {
    // Lanes of 100 bytes. Each case: wanted, have, held, laneBytes, oneThread, left -> lanes.
    const struct {
        LaneBudget budget;
        long long lanes;
    } cases[] = {
        {{1, 0, 0, 100, 5000, 1000000}, 1},  // one thread: the first lane alone
        {{8, 0, 0, 100, 250, 1000000}, 3},   // two lanes more hold 200 of the 250
        {{8, 0, 0, 100, 99, 1000000}, 1},    // a lane costs more than the run holds
        {{8, 0, 0, 100, 5000, 1000000}, 8},  // as many as wanted
        {{5, 0, 0, 100, 5000, 1000000}, 5},  // no more than the processors or candidates
        // A later step: the run on one thread holds more (terms have entered), so more lanes.
        {{8, 3, 2, 100, 450, 1000000}, 5},
        // What is left bounds the lanes still to make their storage: one more of 100 in 150.
        {{8, 3, 2, 100, 1000, 150}, 4},
        {{8, 0, 0, 100, 1000, 250}, 3},
        {{8, 0, 0, 100, 1000, 0}, 1},
        // Lanes once made stay, whatever the figures now.
        {{8, 5, 4, 100, 200, 0}, 5},
        {{2, 5, 4, 100, 5000, 1000000}, 5},
    };
    for (const auto& c : cases) {
        const LaneBudget& b = c.budget;
        SCOPED_TRACE(std::to_string(b.wanted) + " wanted, " + std::to_string(b.have) + " made, " +
                     std::to_string(b.oneThread) + " one thread, " + std::to_string(b.left) +
                     " left");
        const long long lanes = lanes_within_budget(b);
        EXPECT_EQ(lanes, c.lanes);
        if (lanes > b.have) {
            // The lanes made at this step: at most what a run on one thread holds again.
            EXPECT_LE((lanes - 1) * b.laneBytes, b.oneThread);
            EXPECT_LE((lanes - 1 - b.held) * b.laneBytes, b.left);
        }
    }
}
