// tests/threads_test.cpp: whole runs on the acceptance data and the demo with 1, 2, 3 and 8
// worker threads: the transcript and every file byte for byte the same, and the same as the
// stored outputs of tests/golden where there are some; and the low-rank form of the blocks
// against the blocks themselves, every printed number to its printed digits.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

struct Case {
    const char* name;
    const char* data;  // from the project root
    const char* outFile;
    const char* answers;
    const char* golden;  // folder of tests/golden holding this run's outputs, or ""
};

// Unequal sizes and equal time vectors mixed: ties.dat has every subject at the times 1..4
// (some with fewer records, one with all of them at one time), so its blocks fall into a few
// classes by time; with const1 only every block of one size is equal; visits.dat and the demo
// have times of their own per subject.
const Case kCases[] = {
    {"demo", "examples/growth.dat", "growth.out", "15 2 6 1 0 1 0", "demo"},
    {"visits_all", "examples/acceptance/visits.dat", "fit.out", "12 2 6 1 1 1 0", "visits_all"},
    {"single", "examples/acceptance/single.dat", "single.out", "10 2 6 0", "single"},
    {"ties_13", "examples/acceptance/ties.dat", "ties.out", "12 2 6 1 0 1 0", ""},
    {"ties_2", "examples/acceptance/ties.dat", "ties.out", "12 2 6 0 1 0 0", ""},
    {"interact_1", "examples/acceptance/interact.dat", "int.out", "14 3 6 1 0 0 0", ""},
};

std::string answers_of(const char* words) {
    std::stringstream in(words);
    std::string w;
    std::string out;
    while (in >> w) {
        out += w + "\n";
    }
    return out;
}

// One whole run in a fresh folder with the given options, and KNOTWISE_THREADS set to
// threads when that is not null; returns the folder.
std::string run_case(const Case& c,
                     const std::string& tag,
                     const std::string& options,
                     const char* threads,
                     RunResult& result) {
    const std::string dir = fresh_dir(std::string(c.name) + "_" + tag);
    if (threads != nullptr) {
        setenv("KNOTWISE_THREADS", threads, 1);
    }
    result = run_knotwise(dir,
                          options + " " + KNOTWISE_SOURCE_DIR + "/" + c.data + " " + c.outFile,
                          answers_of(c.answers));
    unsetenv("KNOTWISE_THREADS");
    return dir;
}

class Threads : public ::testing::TestWithParam<Case> {};

TEST_P(Threads, TranscriptAndFilesAreTheSameBytesOnOneTwoThreeAndEightThreads) {
    const Case& c = GetParam();
    RunResult one;
    // One thread asked for through the environment, the others on the command line.
    const std::string dirOne = run_case(c, "1", "", "1", one);
    ASSERT_EQ(one.status, 0) << one.err;
    const std::set<std::string> files = files_in(dirOne);
    if (c.golden[0] != '\0') {
        const std::string stored = std::string(KNOTWISE_SOURCE_DIR) + "/tests/golden/" + c.golden;
        EXPECT_EQ(one.out, read_file(stored + "/transcript.txt"));
        // The model file names the data file as it was given, which the stored runs give
        // from their own folder; tests/golden_test.cpp compares it.
        for (const std::string& f : files) {
            if (f.size() < 5 || f.substr(f.size() - 5) != ".json") {
                EXPECT_EQ(read_file(dirOne + "/" + f), read_file(stored + "/" + f)) << f;
            }
        }
    }
    for (const char* threads : {"2", "3", "8"}) {
        SCOPED_TRACE(std::string(threads) + " threads");
        RunResult r;
        const std::string dir = run_case(c, threads, std::string("-j ") + threads, nullptr, r);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, one.out);
        EXPECT_EQ(r.err, one.err);
        EXPECT_EQ(files_in(dir), files);
        for (const std::string& f : files) {
            EXPECT_EQ(read_file(dir + "/" + f), read_file(dirOne + "/" + f)) << f;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Acceptance,
                         Threads,
                         ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& caseInfo) {
                             return std::string(caseInfo.param.name);
                         });

// A study of nSub subjects of visits records each: three covariates, the time and a response
// with a kink, a time trend and a subject's own shift.
std::string study(int nSub, int visits, std::uint64_t seed) {
    Random rng(seed);
    std::ostringstream out;
    out.precision(6);
    for (int s = 1; s <= nSub; s++) {
        const double shift = 0.5 * rng.normal();
        for (int v = 1; v <= visits; v++) {
            const double x1 = rng.uniform();
            const double x2 = rng.uniform();
            const double x3 = rng.uniform();
            const double t = v + 0.5 * rng.uniform();
            const double y =
                2.0 * std::max(x1 - 0.4, 0.0) - x2 + x1 * x3 + 0.2 * t + shift + 0.3 * rng.normal();
            out << s << ' ' << x1 << ' ' << x2 << ' ' << x3 << ' ' << t << ' ' << y << '\n';
        }
    }
    return out.str();
}

TEST(ThreadsLanes, StudiesWhoseLanesTheMemoryBoundsGiveTheSameBytesOnEveryThreadCount) {
    // Large enough that a lane's storage (some 300 bytes a record) is a share of what the
    // process holds, so that a run on several threads takes fewer lanes than workers at its
    // first steps and more as terms enter, in both iterations: 15,000 records of 5 visits, and
    // 20,000 of one record each.
    const struct {
        const char* name;
        int subjects;
        int visits;
        const char* answers;
    } cases[] = {
        {"lanes_visits", 3000, 5, "21\n2\n6\n1\n0\n1\n0\n"},
        {"lanes_single", 20000, 1, "21\n2\n6\n0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string data = study(c.subjects, c.visits, 11);
        std::string dirOne;
        RunResult one;
        for (const char* threads : {"1", "3", "8"}) {
            SCOPED_TRACE(std::string(threads) + " threads");
            const std::string dir = fresh_dir(std::string(c.name) + "_" + threads);
            std::ofstream(dir + "/data.txt") << data;
            const RunResult r =
                run_knotwise(dir, std::string("-j ") + threads + " data.txt fit.out", c.answers);
            ASSERT_EQ(r.status, 0) << r.err;
            if (dirOne.empty()) {
                dirOne = dir;
                one = r;
                continue;
            }
            EXPECT_EQ(r.out, one.out);
            EXPECT_EQ(r.err, one.err);
            EXPECT_EQ(files_in(dir), files_in(dirOne));
            for (const std::string& f : files_in(dirOne)) {
                EXPECT_EQ(read_file(dir + "/" + f), read_file(dirOne + "/" + f)) << f;
            }
        }
    }
}

// The words of a text, the model file's and the formula's punctuation counting as blanks.
std::vector<std::string> words_of(std::string text) {
    for (char& c : text) {
        if (c == ',' || c == '[' || c == ']' || c == '{' || c == '}' || c == ';' || c == '(' ||
            c == ')') {
            c = ' ';
        }
    }
    std::vector<std::string> words;
    std::stringstream in(text);
    std::string w;
    while (in >> w) {
        words.push_back(w);
    }
    return words;
}

bool number(const std::string& w, double& value) {
    char* end = nullptr;
    value = std::strtod(w.c_str(), &end);
    return end != w.c_str() && *end == '\0';
}

// Two knots that a step of the two runs chose between intervals whose gains are equal to
// rounding: the "largest h" lines print the same gain, parent and covariate with another
// knot. Either interval is the best to rounding, and the two runs may take different ones.
struct TiedKnot {
    double a;
    double b;
};

std::vector<TiedKnot> tied_knots(const std::string& a, const std::string& b) {
    std::vector<TiedKnot> tied;
    std::stringstream ia(a);
    std::stringstream ib(b);
    std::string la;
    std::string lb;
    while (std::getline(ia, la) && std::getline(ib, lb)) {
        const std::size_t at = la.find("largest h ");
        const std::size_t cut = la.rfind(' ');
        if (at != std::string::npos && la != lb && cut != std::string::npos &&
            lb.rfind(' ') == cut && la.compare(0, cut, lb, 0, cut) == 0) {
            tied.push_back({std::stod(la.substr(cut + 1)), std::stod(lb.substr(cut + 1))});
        }
    }
    return tied;
}

bool close(double x, double y) {
    return std::fabs(x - y) <= 1.5e-5 * std::max(std::fabs(x), std::fabs(y));
}

// Whether two texts hold the same words, numbers allowed to differ in their sixth and last
// significant digit by one unit (a value within rounding of a boundary between two printed
// values can land on either side), or by 1e-9 of the largest number of the text (sums that
// vanish, printed as rounding noise of either path), and a tied knot (tied_knots) of the one
// run allowed where the other has its own.
::testing::AssertionResult same_to_printed_digits(const std::string& a,
                                                  const std::string& b,
                                                  const std::vector<TiedKnot>& tied) {
    const std::vector<std::string> wa = words_of(a);
    const std::vector<std::string> wb = words_of(b);
    if (wa.size() != wb.size()) {
        return ::testing::AssertionFailure() << wa.size() << " words against " << wb.size();
    }
    double largest = 0.0;
    for (const std::string& w : wa) {
        double v = 0.0;
        if (number(w, v) && std::isfinite(v)) {
            largest = std::max(largest, std::fabs(v));
        }
    }
    for (std::size_t k = 0; k < wa.size(); k++) {
        double x = 0.0;
        double y = 0.0;
        if (wa[k] == wb[k]) {
            continue;
        }
        if (!number(wa[k], x) || !number(wb[k], y)) {
            return ::testing::AssertionFailure() << "word " << k << ": " << wa[k] << " / " << wb[k];
        }
        bool tie = false;
        for (const TiedKnot& t : tied) {
            tie = tie || (close(x, t.a) && close(y, t.b)) || (close(x, t.b) && close(y, t.a));
        }
        if (!(close(x, y) || std::fabs(x - y) <= 1e-9 * largest || tie)) {
            return ::testing::AssertionFailure() << "word " << k << ": " << wa[k] << " / " << wb[k];
        }
    }
    return ::testing::AssertionSuccess();
}

class LowRankRuns : public ::testing::TestWithParam<Case> {};

TEST_P(LowRankRuns, ReportsAgreeWithTheBlocksToTheirPrintedDigits) {
    const Case& c = GetParam();
    RunResult exact;
    const std::string dirExact = run_case(c, "exact", "", nullptr, exact);
    ASSERT_EQ(exact.status, 0) << exact.err;
    RunResult low;
    const std::string dirLow = run_case(c, "low", "--low-rank", nullptr, low);
    ASSERT_EQ(low.status, 0) << low.err;
    const std::vector<TiedKnot> tied = tied_knots(low.out, exact.out);
    EXPECT_TRUE(same_to_printed_digits(low.out, exact.out, tied));
    // A tie is rare: on this data at most one step.
    EXPECT_LE(tied.size(), 1u);
    const std::set<std::string> files = files_in(dirExact);
    EXPECT_EQ(files_in(dirLow), files);
    for (const std::string& f : files) {
        // The model file records the setting itself.
        std::string lowText = read_file(dirLow + "/" + f);
        const std::string flag = "\"low_rank\": true";
        const std::size_t at = lowText.find(flag);
        if (at != std::string::npos) {
            lowText.replace(at, flag.size(), "\"low_rank\": false");
        }
        EXPECT_TRUE(same_to_printed_digits(lowText, read_file(dirExact + "/" + f), tied)) << f;
    }
}

INSTANTIATE_TEST_SUITE_P(Acceptance,
                         LowRankRuns,
                         ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& caseInfo) {
                             return std::string(caseInfo.param.name);
                         });

}  // namespace
