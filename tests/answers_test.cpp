// tests/answers_test.cpp: the covariance choice against the data. A set of components is
// refused for its times exactly when the covariance blocks it spans cannot be told apart:
// the blocks sigma0 I, const1 1 1', const2 r r' (r = sqrt(t)) and const3 t t', over all
// subjects, are linearly dependent. The test decides that with a rank computation of its own
// (the Gram matrix of the blocks under the entrywise inner product) on designs with few
// distinct times, where the program decides it by patterns of the times.
#include "driver/answers.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using Design = std::vector<std::vector<double>>;  // each subject's times, ascending

// The rank of the Gram matrix of sigma0's and the included components' blocks, by Gaussian
// elimination with a tolerance far above rounding for the small whole and half times here.
int block_rank(const Design& design, const std::array<int, 3>& inclusion) {
    using Block = std::vector<std::vector<double>>;
    std::vector<std::vector<Block>> blocks;  // blocks[m][subject]
    for (int m = 0; m < 4; m++) {
        if (m > 0 && inclusion[m - 1] == 0) {
            continue;
        }
        std::vector<Block> perSubject;
        for (const std::vector<double>& t : design) {
            const std::size_t n = t.size();
            Block b(n, std::vector<double>(n, 0.0));
            for (std::size_t j = 0; j < n; j++) {
                for (std::size_t l = 0; l < n; l++) {
                    // const2 is only chosen with non-negative times.
                    const double u[4] = {
                        j == l ? 1.0 : 0.0, 1.0, std::sqrt(t[j] * t[l]), t[j] * t[l]};
                    b[j][l] = u[m];
                }
            }
            perSubject.push_back(b);
        }
        blocks.push_back(perSubject);
    }
    const std::size_t p = blocks.size();
    std::vector<std::vector<double>> g(p, std::vector<double>(p, 0.0));
    for (std::size_t a = 0; a < p; a++) {
        for (std::size_t b = 0; b < p; b++) {
            for (std::size_t s = 0; s < design.size(); s++) {
                for (std::size_t j = 0; j < design[s].size(); j++) {
                    for (std::size_t l = 0; l < design[s].size(); l++) {
                        g[a][b] += blocks[a][s][j][l] * blocks[b][s][j][l];
                    }
                }
            }
        }
    }
    int rank = 0;
    for (std::size_t col = 0; col < p; col++) {
        std::size_t pivot = static_cast<std::size_t>(rank);
        for (std::size_t r = static_cast<std::size_t>(rank); r < p; r++) {
            if (std::fabs(g[r][col]) > std::fabs(g[pivot][col])) {
                pivot = r;
            }
        }
        if (std::fabs(g[pivot][col]) < 1e-9) {
            continue;
        }
        std::swap(g[pivot], g[static_cast<std::size_t>(rank)]);
        for (std::size_t r = 0; r < p; r++) {
            if (r != static_cast<std::size_t>(rank)) {
                const double f = g[r][col] / g[static_cast<std::size_t>(rank)][col];
                for (std::size_t c = 0; c < p; c++) {
                    g[r][c] -= f * g[static_cast<std::size_t>(rank)][c];
                }
            }
        }
        rank++;
    }
    return rank;
}

// Checks every set of components on design against block_rank and returns the number of
// sets refused. Sets with const2 are left out when a time is negative (refused for the sign).
int refusals_checked_against_the_rank(const Design& design, const std::string& label) {
    std::vector<int> sizes;
    for (const std::vector<double>& t : design) {
        sizes.push_back(static_cast<int>(t.size()));
    }
    const Layout layout(sizes, 1);
    double** dataMat = myMatrix(2, layout.nObs);
    int k = 1;
    bool negative = false;
    for (const std::vector<double>& t : design) {
        for (double v : t) {
            dataMat[1][k] = v;
            dataMat[2][k] = k;  // a response that varies
            negative = negative || v < 0.0;
            k++;
        }
    }
    int refused = 0;
    for (int mask = 1; mask < 8; mask++) {
        const std::array<int, 3> inclusion = {mask & 1, (mask >> 1) & 1, (mask >> 2) & 1};
        if (negative && inclusion[1] != 0) {
            continue;
        }
        const int parameters = 1 + inclusion[0] + inclusion[1] + inclusion[2];
        const bool identified = block_rank(design, inclusion) == parameters;
        const std::string reason = covariance_choice_problem(inclusion, test_layout(), dataMat);
        SCOPED_TRACE("design " + label + ", components " + std::to_string(mask) + ": " + reason);
        EXPECT_EQ(reason.empty(), identified);
        if (!reason.empty()) {
            refused++;
            for (int c = 0; c < 3; c++) {
                // The reason names the components it cannot tell apart, among those chosen.
                const std::string name = "[const" + std::to_string(c + 1) + "]";
                if (reason.find(name) != std::string::npos) {
                    EXPECT_NE(inclusion[c], 0) << name;
                }
            }
        }
    }
    deleteMatrix(dataMat, 2);
    return refused;
}

}  // namespace

TEST(CovarianceChoice, RefusedExactlyWhenTheTimesCannotTellTheComponentsApart) {
    const Design designs[] = {
        {{3, 3}, {3, 3, 3}, {3}},        // one time everywhere
        {{0, 0}, {0, 0, 0}},             // every time 0
        {{0, 2}, {2, 2}, {0}},           // 0 or one other value
        {{2, 2}, {-2, -2, -2}, {2}},     // 2 or -2, equal within each subject
        {{-2, 2}, {-2, 2}, {-2}},        // 2 or -2, every pair at both
        {{-2, 2}, {2, 2}},               // 2 or -2, mixed
        {{1, 1}, {4, 4, 4}, {1}},        // two times, equal within each subject
        {{1, 4}, {1, 4}, {4}},           // two times, every pair at both
        {{1, 4}, {1, 1, 4}},             // two times, mixed
        {{1, 1}, {2, 2}, {4, 4}},        // three times, equal within each subject
        {{0, 0}, {2, 2}, {3, 3}},        // 0 and two others
        {{1, 2, 3}, {1.5, 2.5}, {0.5}},  // times of their own
        {{0, 1, 2}, {0, 0}},             // 0 among others
    };
    int refused = 0;
    for (const Design& design : designs) {
        refused += refusals_checked_against_the_rank(design, std::to_string(&design - designs));
    }
    // Every pattern of dependence is met: 4 sets on one time, 6 on times 0, 2 on 0 or 2, one
    // on each of the four designs of two magnitudes or two times with a dependence.
    EXPECT_EQ(refused, 16);
}

TEST(CovarianceChoice, RandomDesignsOnFewTimesAgreeWithTheRank) {
    // Two to four subjects of one to three records, times drawn from a few values: the
    // designs where dependence can arise, in every mixture.
    const std::vector<std::vector<double>> pools = {
        {0, 1, 4}, {-1, 1, 2}, {0, 2}, {1, 4}, {-2, 2}, {0, 1, 2, 3}};
    Random rng(23);
    int refused = 0;
    for (int n = 0; n < 3000; n++) {
        const std::vector<double>& pool = pools[static_cast<std::size_t>(n) % pools.size()];
        Design design(static_cast<std::size_t>(rng.integer(2, 4)));
        for (std::vector<double>& t : design) {
            t.resize(static_cast<std::size_t>(rng.integer(1, 3)));
            for (double& v : t) {
                v = pool[static_cast<std::size_t>(
                    rng.integer(0, static_cast<int>(pool.size()) - 1))];
            }
            std::sort(t.begin(), t.end());
        }
        design[0].push_back(design[0].back());  // some subject has more than one record
        refused += refusals_checked_against_the_rank(design, "random " + std::to_string(n));
        if (HasFailure()) {
            return;
        }
    }
    EXPECT_GT(refused, 0);
}

TEST(CovarianceChoice, AConstantResponseIsRefusedForAnyComponentAndNamed) {
    const Layout layout({2, 3}, 1);
    double** dataMat = myMatrix(2, layout.nObs);
    for (int k = 1; k <= layout.nObs; k++) {
        dataMat[1][k] = k;
        dataMat[2][k] = 4.5;
    }
    EXPECT_EQ(covariance_choice_problem({0, 0, 0}, test_layout(), dataMat), "");
    for (const std::array<int, 3>& inclusion :
         {std::array<int, 3>{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}}) {
        EXPECT_EQ(covariance_choice_problem(inclusion, test_layout(), dataMat),
                  "the response is constant, 4.5 in every record: there is no variation for "
                  "the covariance components to describe");
    }
    dataMat[2][5] = 4.5000001;
    EXPECT_EQ(covariance_choice_problem({1, 0, 0}, test_layout(), dataMat), "");
    deleteMatrix(dataMat, 2);
}
