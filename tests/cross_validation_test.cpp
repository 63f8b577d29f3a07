// tests/cross_validation_test.cpp: --select cv. The folds deal whole subjects, evenly, fixed
// by the seed; the held-out error's quadratic form is that of the covariance inverted
// directly; the choice takes the smallest mean error with its tie rules; end to end, the
// model retained has the size chosen, the model file records the folds and their seed, and
// every file is the same bytes for any number of threads.
#include "driver/cross_validation.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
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
    // Two side-knot widths, the narrow one first.
    FoldErrors a{{5, 4, 3, 2}, {9.0, 6.0, 7.0, 20.0}, {{8.0, 9.0, 7.0, inf}, {8.0, 7.0, 6.0, inf}}};
    FoldErrors b{{4, 3, 2}, {4.0, 5.0, 10.0}, {{5.0, 5.0, 12.0}, {5.0, 4.0, 12.0}}};
    const CvChoice c = cv_choose({a, b}, 10);
    EXPECT_EQ(c.sizes, (std::vector<int>{2, 3, 4, 5}));
    EXPECT_EQ(c.hingeError, (std::vector<double>{3.0, 1.2, 1.0, 1.3}));
    EXPECT_EQ(c.cubicError[1][1], 1.0);
    EXPECT_EQ(c.cubicError[0][1], 1.2);
    EXPECT_EQ(c.cubicError[0][0], inf);
    // 1.0 at 3 terms (cubic, the wide side knots) and at 4 (hinges): the smaller model.
    EXPECT_EQ(c.size, 3);
    EXPECT_TRUE(c.cubic);
    EXPECT_EQ(c.width, 1);
    // Equal forms at one size: the hinges, then the narrower side knots.
    const CvChoice e = cv_choose({FoldErrors{{3, 2}, {1.0, 2.0}, {{1.0, 2.0}, {1.0, 2.0}}}}, 1);
    EXPECT_EQ(e.size, 3);
    EXPECT_FALSE(e.cubic);
    const CvChoice f = cv_choose({FoldErrors{{3, 2}, {1.5, 2.0}, {{1.0, 2.0}, {1.0, 2.0}}}}, 1);
    EXPECT_TRUE(f.cubic);
    EXPECT_EQ(f.width, 0);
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
        best = std::min(best, row["hinges"].get<double>());
        ASSERT_EQ(row["cubic"].size(), 1u) << "midway side knots only";
        best = std::min(best, row["cubic"][0].get<double>());
    }
    for (const Json& row : cv["errors"]) {
        if (row["terms"] == size) {
            EXPECT_EQ(cv["cubic"].get<bool>() ? row["cubic"][0].get<double>()
                                              : row["hinges"].get<double>(),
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

TEST(SelectCv, AChoiceBelowTheDeletionsUsualEndIsRetained) {
    // Two subjects of seven records: each fold fits one subject, whose forward step enters
    // nothing, and cross-validation chooses the intercept alone, one term below where the
    // deletion stops by itself. The run retains it: the intercept, whose coefficient without a
    // covariance component is the mean response.
    const std::string data =
        "1 3.388 0 0.91 2.518 16.295\n1 3.388 0 0.91 2.841 19.490\n1 3.388 0 0.91 3.304 "
        "19.048\n2 2.862 0 8.41 0.809 11.611\n2 2.862 0 8.41 1.083 12.848\n2 2.862 0 8.41 "
        "1.343 12.423\n2 2.862 0 8.41 4.060 20.038\n";
    const std::string dir = fresh_dir("cv_below_end");
    std::ofstream(dir + "/two.dat") << data;
    const RunResult r = run_knotwise(
        dir, "-q -t 5 -d 1 -c 6 --covariance none --force none --select cv=2 two.dat fit.out", "");
    ASSERT_EQ(r.status, 0) << r.err;
    const Json model = Json::parse(read_file(dir + "/fit.json"));
    ASSERT_EQ(model["cross_validation"]["terms"], 1);
    EXPECT_NE(r.out.find("chosen by cross-validation: 1 terms"), std::string::npos) << r.out;
    EXPECT_EQ(model["iterations"].back()["retained"], Json::array({1}));
    ASSERT_EQ(model["model"]["terms"].size(), 1u);
    double sum = 0.0;
    for (float y : {16.295f, 19.490f, 19.048f, 11.611f, 12.848f, 12.423f, 20.038f}) {
        sum += static_cast<double>(y);
    }
    EXPECT_NEAR(model["model"]["terms"][0]["coefficient"].get<double>(), sum / 7.0, 1e-12);
}

TEST(SelectCv, AChoiceAboveTheLastForwardStepKeepsItsModelAndSaysSo) {
    // Three subjects of five records: the folds' forward steps each enter a term, cross-
    // validation chooses two terms, and the forward step on all the subjects enters none. The
    // run keeps its model of one term, and a warning says that it is not the size chosen.
    const std::string dir = fresh_dir("cv_above_forward");
    std::ofstream(dir + "/five.dat") << "1 1 6\n1 2 -2\n2 1 -2\n3 1 -3\n3 2 3\n";
    const RunResult r = run_knotwise(
        dir, "-q -t 2 -d 2 -c 3 --covariance const1 --force none --select cv five.dat fit.out", "");
    ASSERT_EQ(r.status, 0) << r.err;
    const Json model = Json::parse(read_file(dir + "/fit.json"));
    EXPECT_EQ(model["cross_validation"]["terms"], 2);
    EXPECT_EQ(model["iterations"].back()["forward_terms"].size(), 1u);
    EXPECT_EQ(model["model"]["terms"].size(), 1u);
    EXPECT_NE(r.err.find("knotwise: warning: option --select: the forward step of iteration 2 "
                         "entered 1 term, fewer than the 2 chosen by cross-validation: its "
                         "model of 1 term is retained\n"),
              std::string::npos)
        << r.err;
}

TEST(SelectCv, FoldsThatLeaveOneSubjectToFitOnAreRefusedWithComponents) {
    // The first subjects of visits.dat: with a covariance component, every fold's fit needs
    // two subjects, as the whole fit does; 2 folds of 2 or 3 subjects leave one.
    std::istringstream visits(
        read_file(std::string(KNOTWISE_SOURCE_DIR) + "/examples/acceptance/visits.dat"));
    std::vector<std::string> bySubject(5);
    for (std::string line; std::getline(visits, line);) {
        const int id = std::stoi(line);
        if (id <= 4) {
            bySubject[static_cast<std::size_t>(id)] += line + "\n";
        }
    }
    const struct {
        int subjects;
        const char* options;
        const char* refusal;  // nullptr: the run fits
    } cases[] = {
        {2,
         "--covariance const1 --select cv=2",
         "option --select: 2 folds of 2 subjects fit a fold's model on the 1 subject of the "
         "other fold, and the covariance components need at least two subjects to be "
         "estimated"},
        {2,
         "--covariance const3 --select cv=2 --cv-seed 5",
         "on the 1 subject of the other fold, and the covariance components need"},
        {3,
         "--covariance const1,const3 --select cv=2",
         "option --select: 2 folds of 3 subjects fit a fold's model on the 1 subject of the "
         "other fold, and the covariance components need at least two subjects to be "
         "estimated; --select cv=3 fits each on 2"},
        {2, "--covariance none --select cv=2", nullptr},
        {3, "--covariance const1 --select cv=3", nullptr},
        {4, "--covariance const1 --select cv=2", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.subjects) + " subjects, " + c.options);
        const std::string dir = fresh_dir("cv_few");
        std::string data;
        for (int s = 1; s <= c.subjects; s++) {
            data += bySubject[static_cast<std::size_t>(s)];
        }
        std::ofstream(dir + "/few.dat") << data;
        // An earlier run's files, which a refused run leaves as they are.
        for (const char* f : {"fit.out", "fit.res", "fit.uve", "fit.s", "fit.json"}) {
            std::ofstream(dir + "/" + f) << "an earlier run's " << f << "\n";
        }
        const auto before = snapshot(dir);
        const RunResult r = run_knotwise(
            dir,
            std::string("-q -t 5 -d 1 -c 6 --force none ") + c.options + " few.dat fit.out",
            "");
        if (c.refusal == nullptr) {
            EXPECT_EQ(r.status, 0) << r.err;
            continue;
        }
        EXPECT_EQ(r.status, 255) << r.err;
        EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
        EXPECT_EQ(snapshot(dir), before);
    }
}

}  // namespace

namespace {

// 120 subjects of 4 records: a covariate on [0, 3], the time, and the response
// truth(x) + a subject's shift + noise.
std::string planted_data(double (*truth)(double), std::uint64_t seed) {
    Random rng(seed);
    std::ostringstream data;
    for (int s = 1; s <= 120; s++) {
        const double shift = 0.5 * rng.normal();
        for (int v = 0; v < 4; v++) {
            const double x = rng.uniform(0.0, 3.0);
            data << s << ' ' << x << ' ' << v + rng.uniform(0.0, 0.5) << ' '
                 << truth(x) + shift + 0.3 * rng.normal() << '\n';
        }
    }
    return data.str();
}

double kink(double x) {
    return x > 1.2 ? 2.0 * (x - 1.2) : 0.0;
}

}  // namespace

TEST(SideKnots, APlantedKinkStaysAKink) {
    // A hinge at 1.2: the cubic refit with side knots from the data keeps them at the
    // narrowest width, so the fitted bend lies within an eighth of the way to its neighbours,
    // and cross-validation prefers the hinge itself or that narrowest cubic.
    for (const std::uint64_t seed : {5u, 6u, 7u}) {
        SCOPED_TRACE(seed);
        const std::string dir = fresh_dir("kink");
        std::ofstream(dir + "/kink.dat") << planted_data(kink, seed);
        const std::string common = "-q -t 10 -d 1 -c 4 --covariance const1 --force none ";
        const RunResult cubic =
            run_knotwise(dir, common + "--cubic --side-knots data kink.dat fit.out", "");
        ASSERT_EQ(cubic.status, 0) << cubic.err;
        const std::string last = cubic.out.substr(cubic.out.rfind("cubic refit of"));
        EXPECT_NE(last.find("(side knots 0.125 of the way to the next knot)"), std::string::npos)
            << last;
        const Json model = Json::parse(read_file(dir + "/fit.json"));
        int bends = 0;
        for (const Json& term : model["model"]["terms"]) {
            for (const Json& f : term["factors"]) {
                if (f.contains("side_knots")) {
                    const double k = f["knot"];
                    EXPECT_NEAR(k, 1.2, 0.1);
                    EXPECT_LE(f["side_knots"][1].get<double>() - k, 0.125 * (3.0 - k) + 1e-9);
                    EXPECT_LE(k - f["side_knots"][0].get<double>(), 0.125 * k + 1e-9);
                    bends++;
                }
            }
        }
        EXPECT_GE(bends, 1);
        const RunResult cv =
            run_knotwise(dir, common + "--select cv --side-knots data kink.dat cv.out", "");
        ASSERT_EQ(cv.status, 0) << cv.err;
        const Json chosen = Json::parse(read_file(dir + "/cv.json"))["cross_validation"];
        EXPECT_EQ(chosen["side_knot_widths"].size(), 3u);
        if (chosen["cubic"].get<bool>()) {
            EXPECT_EQ(chosen["side_knot_width"].get<double>(), 0.125) << cv.out;
        }
    }
}

TEST(SelectCv, AFoldThatCannotBeFittedStopsNamingTheFold) {
    // A forced covariate that is not zero for one subject alone: the fold that leaves that
    // subject out sees it zero throughout, and its forced term cannot enter. The run stops
    // with the message of the stop, saying which fold it came from, and writes nothing.
    const std::string dir = fresh_dir("cv_fold_stop");
    {
        std::ofstream data(dir + "/one.dat");
        Random rng(3);
        for (int s = 1; s <= 20; s++) {
            for (int v = 1; v <= 3; v++) {
                const double x = s == 7 ? rng.uniform(1.0, 2.0) : 0.0;
                data << s << ' ' << x << ' ' << rng.uniform(0.0, 2.0) << ' ' << v << ' '
                     << x + rng.normal() << '\n';
            }
        }
    }
    const std::string common = "-q -t 6 -d 1 -c 5 --covariance const1 --force 1 ";
    ASSERT_EQ(run_knotwise(dir, common + "one.dat plain.out", "").status, 0);
    const auto before = snapshot(dir);
    const RunResult r = run_knotwise(dir, common + "--select cv=4 one.dat fit.out", "");
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("knotwise: cross-validation fold "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" of 4 (the fit of the other folds' subjects, numbered among "
                         "themselves): must be positive"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(snapshot(dir), before);
}

TEST(CvFoldThreads, FoldsAtOnceAreBoundByTheThreadsTheFoldsAndTheMemory) {
    const double GB = 1e9;
    const struct {
        int folds;
        int threads;
        double budget;
        double foldBytes;
        std::vector<int> shares;
    } cases[] = {
        {5, 1, 100 * GB, GB, {1}},               // one thread: one fold after another
        {5, 4, 100 * GB, GB, {1, 1, 1, 1}},      // fewer threads than folds
        {5, 8, 100 * GB, GB, {2, 2, 2, 1, 1}},   // every fold at once, the threads shared
        {5, 12, 100 * GB, GB, {3, 3, 2, 2, 2}},  // the earlier shares the larger
        {3, 8, 100 * GB, GB, {3, 3, 2}},         // as many at once as the folds
        {5, 8, 2.5 * GB, GB, {4, 4}},            // memory for two folds' work arrays
        {5, 8, 0.5 * GB, GB, {8}},               // for none: still one fold at a time
        {10, 6, 0.0, GB, {6}},                   // no budget at all
        {2, 1, 100 * GB, 0.0, {1}},              // a fold of no size
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.folds) + " folds, " + std::to_string(c.threads) +
                     " threads, budget " + std::to_string(c.budget / c.foldBytes) + " folds");
        EXPECT_EQ(cv_fold_threads(c.folds, c.threads, c.budget, c.foldBytes), c.shares);
    }
}

TEST(CvFoldList, NamesTheFoldsAsRuns) {
    EXPECT_EQ(cv_fold_list({3}), "fold 3");
    EXPECT_EQ(cv_fold_list({1, 2, 3, 4, 5}), "folds 1-5");
    EXPECT_EQ(cv_fold_list({1, 3, 4}), "folds 1, 3-4");
    EXPECT_EQ(cv_fold_list({2, 4}), "folds 2, 4");
    EXPECT_EQ(cv_fold_list({1, 2, 5, 7, 8, 9}), "folds 1-2, 5, 7-9");
}

TEST(SelectCv, FoldsSideBySideGiveTheSameBytesOnOneTwoThreeAndEightThreads) {
    // Folds at once: one after another on one thread, two then two on two, three then one on
    // three, all four sharing eight threads. Every file, the transcript and the error stream
    // are those of the run on one thread.
    std::map<std::string, std::string> first;
    for (const int threads : {1, 2, 3, 8}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        const std::string dir = fresh_dir("cv_side_" + std::to_string(threads));
        const RunResult r = fit_visits(dir,
                                       "-j " + std::to_string(threads) +
                                           " --select cv=4 --cv-seed 3 --cubic --side-knots data");
        ASSERT_EQ(r.status, 0) << r.err;
        std::map<std::string, std::string> bytes{{"transcript", r.out}, {"errors", r.err}};
        for (const char* f : {"fit.out", "fit.res", "fit.uve", "fit.s", "fit.json"}) {
            bytes[f] = read_file(dir + "/" + f);
        }
        if (first.empty()) {
            first = bytes;
            EXPECT_NE(r.out.find("cross-validation by subject, 4 folds (seed 3)"),
                      std::string::npos);
            continue;
        }
        for (const auto& b : bytes) {
            EXPECT_EQ(b.second, first[b.first]) << b.first;
        }
    }
}

TEST(SelectCv, OfFoldsThatStopTheLowestNumberedStopsTheRunOnAnyThreads) {
    // Two forced covariates, each non-zero for one subject alone, the two subjects in folds 2
    // and 3: each of those folds fits on subjects where its covariate is zero throughout, and
    // stops. Whichever fold's fit ends first, the run stops with fold 2's message and writes
    // nothing, on any number of threads.
    const std::vector<int> fold = cv_folds(20, 4, 1);
    int a = 0;  // the subject of covariate 1, in fold 3
    int b = 0;  // the subject of covariate 2, in fold 2
    for (int s = 20; s >= 1; s--) {
        if (fold[static_cast<std::size_t>(s - 1)] == 3) {
            a = s;
        }
        if (fold[static_cast<std::size_t>(s - 1)] == 2) {
            b = s;
        }
    }
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    std::ostringstream data;
    Random rng(4);
    for (int s = 1; s <= 20; s++) {
        for (int v = 1; v <= 3; v++) {
            const double x1 = s == a ? rng.uniform(1.0, 2.0) : 0.0;
            const double x2 = s == b ? rng.uniform(1.0, 2.0) : 0.0;
            data << s << ' ' << x1 << ' ' << x2 << ' ' << rng.uniform(0.0, 2.0) << ' ' << v << ' '
                 << x1 + x2 + rng.normal() << '\n';
        }
    }
    const std::string common = "-q -t 6 -d 1 -c 6 --covariance const1 --force 1,2 ";
    std::string first;
    for (const int threads : {1, 2, 8}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        const std::string dir = fresh_dir("cv_two_stops_" + std::to_string(threads));
        std::ofstream(dir + "/two.dat") << data.str();
        ASSERT_EQ(run_knotwise(dir, common + "two.dat plain.out", "").status, 0);
        const auto before = snapshot(dir);
        const RunResult r = run_knotwise(
            dir, common + "-j " + std::to_string(threads) + " --select cv=4 two.dat fit.out", "");
        EXPECT_EQ(r.status, 255);
        EXPECT_NE(r.err.find("knotwise: cross-validation fold 2 of 4 (the fit of the other "
                             "folds' subjects, numbered among themselves): "),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("fold 3 of 4"), std::string::npos) << r.err;
        EXPECT_EQ(snapshot(dir), before);
        if (first.empty()) {
            first = r.err;
        }
        EXPECT_EQ(r.err, first);
    }
}

TEST(SelectCv, TheDefaultFoldsOnFewerSubjectsMakeEachSubjectAFold) {
    // Three subjects of visits.dat: plain --select cv fits as --select cv=3 does, and says so;
    // five folds asked for by number are refused.
    std::istringstream visits(
        read_file(std::string(KNOTWISE_SOURCE_DIR) + "/examples/acceptance/visits.dat"));
    std::string data;
    for (std::string line; std::getline(visits, line);) {
        if (std::stoi(line) <= 3) {
            data += line + "\n";
        }
    }
    const std::string common = "-q -t 5 -d 1 -c 6 --force none --covariance const1 ";
    const std::string dir = fresh_dir("cv_default_few");
    std::ofstream(dir + "/few.dat") << data;
    const RunResult plain = run_knotwise(dir, common + "--select cv few.dat plain.out", "");
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_NE(plain.err.find("knotwise: note: option --select: the data have 3 subjects, fewer "
                             "than the 5 folds of --select cv: each subject is a fold of its "
                             "own, as with --select cv=3\n"),
              std::string::npos)
        << plain.err;
    const RunResult three = run_knotwise(dir, common + "--select cv=3 few.dat three.out", "");
    ASSERT_EQ(three.status, 0) << three.err;
    const Json a = Json::parse(read_file(dir + "/plain.json"));
    const Json b = Json::parse(read_file(dir + "/three.json"));
    EXPECT_EQ(a["cross_validation"]["folds"], 3);
    EXPECT_EQ(a["cross_validation"], b["cross_validation"]);
    EXPECT_EQ(a["model"], b["model"]);
    EXPECT_EQ(read_file(dir + "/plain.res"), read_file(dir + "/three.res"));

    const auto before = snapshot(dir);
    const RunResult five = run_knotwise(dir, common + "--select cv=5 few.dat five.out", "");
    EXPECT_EQ(five.status, 255);
    EXPECT_NE(five.err.find("option --select: 5 folds of subjects need at least 5 subjects; the "
                            "data have 3"),
              std::string::npos)
        << five.err;
    EXPECT_EQ(snapshot(dir), before);
}
