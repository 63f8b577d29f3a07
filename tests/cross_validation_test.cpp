// tests/cross_validation_test.cpp: --select cv. The folds deal whole subjects, evenly, fixed
// by the seed; the held-out error's quadratic form is that of the covariance inverted
// directly; the choice takes the smallest mean error with its tie rules; end to end, the
// model retained has the size chosen, the model file records the folds and their seed, and
// every file is the same bytes for any number of threads.
#include "driver/cross_validation.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using Json = nlohmann::json;

TEST(CvFolds, DealWholeSubjectsEvenlyAndFollowTheSeed) {
    for (const int subjects : {2, 7, 60, 101}) {
        for (const int K : {2, 5, 10}) {
            if (K > subjects) {
                continue;
            }
            SCOPED_TRACE(std::to_string(subjects) + " subjects, " + std::to_string(K) + " folds");
            const std::vector<int> fold = cv_folds(subjects, K, 1);
            ASSERT_EQ(fold.size(), static_cast<std::size_t>(subjects));
            std::vector<int> count(static_cast<std::size_t>(K) + 1, 0);
            for (const int f : fold) {
                ASSERT_GE(f, 1);
                ASSERT_LE(f, K);
                count[static_cast<std::size_t>(f)]++;
            }
            for (int f = 1; f <= K; f++) {
                EXPECT_GE(count[static_cast<std::size_t>(f)], subjects / K);
                EXPECT_LE(count[static_cast<std::size_t>(f)], subjects / K + 1);
            }
            EXPECT_EQ(cv_folds(subjects, K, 1), fold);
        }
    }
    // Another seed deals otherwise; the subjects are not dealt in their order.
    const std::vector<int> a = cv_folds(60, 5, 1);
    EXPECT_NE(cv_folds(60, 5, 2), a);
    std::vector<int> inTurn;
    for (int i = 0; i < 60; i++) {
        inTurn.push_back(i % 5 + 1);
    }
    EXPECT_NE(a, inTurn);
}

// r^T V^-1 r with V formed and inverted directly (Gauss-Jordan).
double direct_square(const std::vector<double>& r,
                     const std::vector<double>& t,
                     const double* s,
                     const int* inc) {
    const std::size_t n = r.size();
    std::vector<std::vector<double>> V(n, std::vector<double>(2 * n, 0.0));
    for (std::size_t a = 0; a < n; a++) {
        for (std::size_t b = 0; b < n; b++) {
            V[a][b] = (a == b ? s[0] : 0.0) + inc[0] * s[1] +
                      inc[1] * s[2] * std::sqrt(t[a] * t[b]) + inc[2] * s[3] * t[a] * t[b];
        }
        V[a][n + a] = 1.0;
    }
    for (std::size_t c = 0; c < n; c++) {
        const double p = V[c][c];
        for (double& v : V[c]) {
            v /= p;
        }
        for (std::size_t a = 0; a < n; a++) {
            if (a != c) {
                const double f = V[a][c];
                for (std::size_t b = 0; b < 2 * n; b++) {
                    V[a][b] -= f * V[c][b];
                }
            }
        }
    }
    double q = 0.0;
    for (std::size_t a = 0; a < n; a++) {
        for (std::size_t b = 0; b < n; b++) {
            q += r[a] * V[a][n + b] * r[b];
        }
    }
    return q;
}

TEST(WhitenedSquare, IsTheQuadraticFormOfTheCovarianceInverse) {
    Random rng(17);
    const int choices[][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 1}, {1, 1, 1}};
    for (const auto& inc : choices) {
        for (const int n : {1, 2, 5, 12}) {
            SCOPED_TRACE(std::to_string(inc[0]) + std::to_string(inc[1]) + std::to_string(inc[2]) +
                         " n=" + std::to_string(n));
            std::vector<double> r(static_cast<std::size_t>(n));
            std::vector<double> t(static_cast<std::size_t>(n));
            for (int j = 0; j < n; j++) {
                r[static_cast<std::size_t>(j)] = rng.normal();
                t[static_cast<std::size_t>(j)] = rng.uniform(0.1, 6.0);
            }
            const double s[4] = {rng.uniform(0.2, 2.0),
                                 rng.uniform(0.5, 3.0),
                                 rng.uniform(0.1, 1.0),
                                 rng.uniform(0.05, 0.5)};
            const double want = direct_square(r, t, s, inc);
            EXPECT_NEAR(whitened_square(r.data(), t.data(), n, s, inc), want, 1e-10 * want);
        }
    }
    // A component whose variance is 0 adds nothing.
    const std::vector<double> r = {1.0, -2.0, 0.5};
    const std::vector<double> t = {1.0, 2.0, 3.0};
    const double s[4] = {2.0, 0.0, 0.0, 0.0};
    const int all[3] = {1, 1, 1};
    EXPECT_DOUBLE_EQ(whitened_square(r.data(), t.data(), 3, s, all), 5.25 / 2.0);
}

TEST(CvChoose, TakesTheSmallestMeanErrorWithItsTieRules) {
    const double inf = std::numeric_limits<double>::infinity();
    // Fold 1's deletion runs 5..2, fold 2's 4..2: at 5 terms fold 2 counts its largest model.
    FoldErrors a{{5, 4, 3, 2}, {9.0, 6.0, 7.0, 20.0}, {8.0, 7.0, 6.0, inf}};
    FoldErrors b{{4, 3, 2}, {4.0, 5.0, 10.0}, {5.0, 4.0, 12.0}};
    const CvChoice c = cv_choose({a, b}, 10);
    EXPECT_EQ(c.sizes, (std::vector<int>{2, 3, 4, 5}));
    EXPECT_EQ(c.hingeError, (std::vector<double>{3.0, 1.2, 1.0, 1.3}));
    EXPECT_EQ(c.cubicError[1], 1.0);
    EXPECT_EQ(c.cubicError[0], inf);
    // 1.0 at 3 terms (cubic) and at 4 (hinges): the smaller model.
    EXPECT_EQ(c.size, 3);
    EXPECT_TRUE(c.cubic);
    // Equal forms at one size: the hinges.
    FoldErrors d{{3, 2}, {1.0, 2.0}, {1.0, 2.0}};
    const CvChoice e = cv_choose({d}, 1);
    EXPECT_EQ(e.size, 3);
    EXPECT_FALSE(e.cubic);
}

// A fit of visits.dat (60 subjects) in a fresh folder with the given options.
RunResult fit_visits(const std::string& dir, const std::string& options) {
    std::ofstream(dir + "/visits.dat")
        << read_file(std::string(KNOTWISE_SOURCE_DIR) + "/examples/acceptance/visits.dat");
    return run_knotwise(dir,
                        "-q -t 10 -d 2 -c 6 --covariance const1,const3 --force none " + options +
                            " visits.dat fit.out",
                        "");
}

TEST(SelectCv, RetainsTheChosenSizeRecordsTheFoldsAndIsTheSameOnAnyThreads) {
    const std::string one = fresh_dir("cv_one");
    const RunResult r = fit_visits(one, "-j 1 --select cv=4 --cv-seed 11");
    ASSERT_EQ(r.status, 0) << r.err;
    const Json model = Json::parse(read_file(one + "/fit.json"));
    const Json& cv = model["cross_validation"];
    EXPECT_EQ(cv["folds"], 4);
    EXPECT_EQ(cv["seed"], 11);
    EXPECT_EQ(cv["subject_folds"].get<std::vector<int>>(), cv_folds(60, 4, 11));
    EXPECT_EQ(model["options"]["select"], "cv");
    // The last iteration retains the size chosen, in the form chosen.
    const int size = cv["terms"];
    EXPECT_EQ(model["model"]["terms"].size(), static_cast<std::size_t>(size));
    EXPECT_NE(r.out.find("chosen by cross-validation: " + std::to_string(size) + " terms"),
              std::string::npos)
        << r.out;
    // The chosen size has the smallest error of the table.
    double best = std::numeric_limits<double>::infinity();
    for (const Json& row : cv["errors"]) {
        best = std::min({best, row["hinges"].get<double>(), row["cubic"].get<double>()});
    }
    for (const Json& row : cv["errors"]) {
        if (row["terms"] == size) {
            EXPECT_EQ(
                cv["cubic"].get<bool>() ? row["cubic"].get<double>() : row["hinges"].get<double>(),
                best);
        }
    }
    // The same seed gives the same folds and the same model on three threads, to the byte.
    const std::string three = fresh_dir("cv_three");
    const RunResult s = fit_visits(three, "-j 3 --select cv=4 --cv-seed 11");
    ASSERT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(s.out, r.out);
    for (const char* f : {"fit.out", "fit.res", "fit.uve", "fit.s", "fit.json"}) {
        SCOPED_TRACE(f);
        EXPECT_EQ(read_file(three + "/" + f), read_file(one + "/" + f));
    }
    // More folds than subjects are refused once the data are read, and nothing is written.
    const std::string many = fresh_dir("cv_many");
    const RunResult m = fit_visits(many, "--select cv=61");
    EXPECT_EQ(m.status, 255);
    EXPECT_NE(m.err.find("option --select: 61 folds of subjects need at least 61 subjects; the "
                         "data have 60"),
              std::string::npos)
        << m.err;
    EXPECT_EQ(files_in(many), (std::set<std::string>{"visits.dat"}));
}

}  // namespace
