// tests/time_units_test.cpp: the variance components of a study do not depend on the unit
// of its clock. A study and the same study with every time times 10^4 (hours for days, say)
// select the same terms, with the knots on the time times 10^4, and estimate the same
// variance components: sigma0 and const1 as they are, const2 times 10^-4 and const3 times
// 10^-8, to four significant digits. Runs on the demo's study with const1 and const3, and with
// const2.
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

std::string source_path(const std::string& relative) {
    return std::string(KNOTWISE_SOURCE_DIR) + "/" + relative;
}

// The data file with field `timeField` of every record times factor, records one a line.
std::string scaled_times(const std::string& text, int timeField, double factor) {
    std::istringstream in(text);
    std::ostringstream out;
    out.precision(9);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        int f = 0;
        for (std::string word; fields >> word;) {
            f++;
            out << (f > 1 ? " " : "");
            if (f == timeField) {
                out << std::strtod(word.c_str(), nullptr) * factor;
            } else {
                out << word;
            }
        }
        out << '\n';
    }
    return out.str();
}

struct Factor {
    int cov = 0;
    bool truncated = false;
    double knot = 0.0;
};
using Term = std::vector<Factor>;

// The term lists of the output file, one per iteration ("k: cov [knot]; ..." lines), and the
// retained terms of each ("1 2 5 ..." after the "initial RSS" line).
struct Fit {
    std::vector<std::vector<Term>> terms;
    std::vector<std::string> retained;
    std::vector<std::vector<double>> ends;  // "    ends with" of each iteration
};

Fit parse_fit(const std::string& outFile, const std::string& transcript) {
    Fit fit;
    static const std::regex termLine("^([0-9]+): (.*)$");
    std::istringstream in(outFile);
    bool retainedNext = false;
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (retainedNext) {
            fit.retained.push_back(line);
            retainedNext = false;
        } else if (line.compare(0, 12, "initial RSS ") == 0) {
            retainedNext = true;
        } else if (std::regex_match(line, m, termLine)) {
            if (std::stoi(m[1]) == 1) {
                fit.terms.emplace_back();
            }
            // A linear factor is written "cov ", a truncated one "cov knot; ".
            Term t;
            std::istringstream words(m[2].str());
            std::vector<std::string> w;
            for (std::string x; words >> x;) {
                w.push_back(x);
            }
            for (std::size_t k = 0; k < w.size(); k++) {
                Factor x;
                x.cov = std::stoi(w[k]);
                if (k + 1 < w.size() && w[k + 1].back() == ';') {
                    x.truncated = true;
                    x.knot = std::strtod(w[k + 1].c_str(), nullptr);
                    k++;
                }
                t.push_back(x);
            }
            fit.terms.back().push_back(t);
        }
    }
    std::istringstream out(transcript);
    for (std::string line; std::getline(out, line);) {
        if (line.compare(0, 14, "    ends with ") == 0) {
            std::istringstream values(line.substr(14));
            std::vector<double> v;
            for (double x; values >> x;) {
                v.push_back(x);
            }
            fit.ends.push_back(v);
        }
    }
    return fit;
}

void expect_same_study(const std::string& data,
                       const std::string& answers,
                       const std::vector<int>& components) {
    const std::string original = read_file(source_path(data));
    ASSERT_FALSE(original.empty());
    const std::string dir = fresh_dir("time_units");
    std::ofstream(dir + "/days.dat") << original;
    std::ofstream(dir + "/hours.dat") << scaled_times(original, 5, 1e4);
    const RunResult a = run_knotwise(dir, "days.dat days.out", answers);
    const RunResult b = run_knotwise(dir, "hours.dat hours.out", answers);
    ASSERT_EQ(a.status, 0) << a.out << a.err;
    ASSERT_EQ(b.status, 0) << b.out << b.err;
    const Fit days = parse_fit(read_file(dir + "/days.out"), a.out);
    const Fit hours = parse_fit(read_file(dir + "/hours.out"), b.out);

    ASSERT_EQ(days.terms.size(), 2u);
    ASSERT_EQ(hours.terms.size(), days.terms.size());
    EXPECT_EQ(hours.retained, days.retained);
    for (std::size_t it = 0; it < days.terms.size(); it++) {
        ASSERT_EQ(hours.terms[it].size(), days.terms[it].size()) << "iteration " << it + 1;
        for (std::size_t t = 0; t < days.terms[it].size(); t++) {
            const Term& d = days.terms[it][t];
            const Term& h = hours.terms[it][t];
            ASSERT_EQ(h.size(), d.size()) << "term " << t + 1;
            for (std::size_t f = 0; f < d.size(); f++) {
                SCOPED_TRACE("iteration " + std::to_string(it + 1) + ", term " +
                             std::to_string(t + 1));
                EXPECT_EQ(h[f].cov, d[f].cov);
                EXPECT_EQ(h[f].truncated, d[f].truncated);
                // The time is covariate 4; both knots are printed to six digits.
                const double want = d[f].cov == 4 ? d[f].knot * 1e4 : d[f].knot;
                EXPECT_NEAR(h[f].knot, want, 1e-5 * std::fabs(want));
            }
        }
    }

    // sigma0, then the included components in the order const1, const2, const3.
    ASSERT_EQ(days.ends.size(), 2u);
    ASSERT_EQ(hours.ends.size(), 2u);
    for (std::size_t it = 0; it < 2; it++) {
        ASSERT_EQ(days.ends[it].size(), components.size() + 1);
        ASSERT_EQ(hours.ends[it].size(), days.ends[it].size());
        for (std::size_t v = 0; v < days.ends[it].size(); v++) {
            const int c = v == 0 ? 0 : components[v - 1];
            const double unit = c == 2 ? 1e-4 : (c == 3 ? 1e-8 : 1.0);
            const double want = days.ends[it][v] * unit;
            EXPECT_NEAR(hours.ends[it][v], want, 5e-4 * std::fabs(want))
                << "iteration " << it + 1 << ", " << (c == 0 ? "sigma0" : "const") << c;
        }
    }
}

}  // namespace

TEST(TimeUnits, RandomInterceptAndQuadraticTimePart) {
    expect_same_study("examples/growth.dat", "15 2 6 1 0 1 0\n", {1, 3});
}

TEST(TimeUnits, SquareRootTimePart) {
    expect_same_study("examples/growth.dat", "15 2 6 0 1 0 0\n", {2});
}
