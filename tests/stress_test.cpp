// tests/stress_test.cpp: the whole program on numerically awkward data made here:
// near-collinear, constant and two-valued covariates, a constant response, values around
// 1e30 and 1e-30, a subject with 50 occasions. Every run must end in one of the program's
// own ways (completion, or status 255 with its message), never by a signal or a failed
// internal check, and no report it presents as a result may hold a "nan" or an "inf".
#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

// One record's covariates x1, x2, x3, the time and the response.
using Row = std::array<double, 5>;
// Makes the record of occasion v (0-based) of subject s.
using RowMaker = std::function<Row(Random&, int s, int v)>;

// Writes nSub subjects with visits(s) records each, nine significant digits per value.
std::string make_data(int nSub,
                      const std::function<int(int)>& visits,
                      const RowMaker& row,
                      std::uint64_t seed) {
    Random rng(seed);
    std::ostringstream out;
    out << std::setprecision(9);
    for (int s = 1; s <= nSub; s++) {
        for (int v = 0; v < visits(s); v++) {
            const Row r = row(rng, s, v);
            out << s;
            for (double e : r) {
                out << ' ' << e;
            }
            out << '\n';
        }
    }
    return out.str();
}

int one_visit(int) {
    return 1;
}

int three_visits(int) {
    return 3;
}

// A mean with a knot in x1, a linear x2 and a slope in time, a random intercept per subject
// and measurement error.
Row base_row(Random& rng, int s, int v) {
    static double intercept = 0.0;
    if (v == 0) {
        intercept = 0.8 * rng.normal();
    }
    const double x1 = rng.uniform(0.0, 10.0);
    const double x2 = rng.uniform(0.0, 1.0);
    const double x3 = rng.uniform(-1.0, 1.0);
    const double t = 0.5 + v + rng.uniform(0.0, 0.4) + 0.001 * s;
    const double y = 1.0 + 0.5 * x1 + std::max(x1 - 5.0, 0.0) + 2.0 * x2 + 0.3 * t + intercept +
                     0.5 * rng.normal();
    return {{x1, x2, x3, t, y}};
}

// The base record with the covariates (not the time) times cx and the response times cy.
RowMaker scaled(double cx, double cy) {
    return [cx, cy](Random& rng, int s, int v) {
        Row r = base_row(rng, s, v);
        for (int c = 0; c < 3; c++) {
            r[c] *= cx;
        }
        r[4] *= cy;
        return r;
    };
}

std::string answers(bool single, const std::string& components, const std::string& rest = "0") {
    return std::string("10 2 6 ") + (single ? "" : components + " ") + rest + "\n";
}

bool has_word(const std::string& text, const char* const* bad, std::size_t count) {
    std::istringstream in(text);
    std::string w;
    while (in >> w) {
        std::transform(w.begin(), w.end(), w.begin(), [](unsigned char c) {
            return static_cast<char>(std::tolower(c));
        });
        for (std::size_t b = 0; b < count; b++) {
            if (w.find(bad[b]) != std::string::npos) {
                return true;
            }
        }
    }
    return false;
}

// The numerical failures that the program reports on standard output before it stops.
const char* const kNumericalStops[] = {
    "Singular Covariance Matric: invMat",
    "Inverse nearly singular matrix: ",
    "RSS is not consistent ",
    "POWELL exceeding maximum iteration of ",
    "cannot add linear term ",
    "cannot add term ",
};

// The run ended in one of the program's own ways and its reports hold numbers only.
void expect_sound_outcome(const std::string& dir, const RunResult& r) {
    ASSERT_LT(r.status, 1000) << "killed by signal " << r.status - 1000 << "\n" << r.err;
    EXPECT_TRUE(r.status == 0 || r.status == 255) << "status " << r.status << "\n" << r.err;
    EXPECT_EQ(r.err.find("failed assertion"), std::string::npos) << r.err;
    if (r.status == 255) {
        // A message on the error stream, or a numerical failure in the last two lines.
        std::vector<std::string> lines;
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        const std::string tail =
            lines.size() >= 2 ? lines[lines.size() - 2] + "\n" + lines.back() : r.out;
        bool numerical = false;
        for (const char* m : kNumericalStops) {
            numerical = numerical || tail.find(m) != std::string::npos;
        }
        // The reader's summary and warnings are no reason for the stop.
        EXPECT_TRUE(!without_summary(r.err).empty() || numerical)
            << "stopped without a message:" << tail;
    }
    if (r.status == 0) {
        EXPECT_NE(r.out.find("output decomposited residuals to fit.uve and Splus code to fit.s"),
                  std::string::npos);
        EXPECT_NE(read_file(dir + "/fit.s"), "");
    }
    const char* const bad[] = {"nan", "inf"};
    for (const char* file : {"fit.out", "fit.res", "fit.uve"}) {
        const std::string text = read_file(dir + "/" + file);
        if (r.status == 0) {
            EXPECT_NE(text, "") << file << " is missing";
        }
        EXPECT_FALSE(has_word(text, bad, 2)) << file << ":\n" << text;
    }
}

RunResult run_case(const std::string& name, const std::string& data, const std::string& input) {
    const std::string dir = fresh_dir(name);
    std::ofstream(dir + "/data.txt") << data;
    const RunResult r = run_knotwise(dir, "data.txt fit.out", input);
    SCOPED_TRACE(name);
    expect_sound_outcome(dir, r);
    return r;
}

// Every layout and covariance choice of one kind of record: one record per subject, three per
// subject without components and with all three.
void run_layouts(const std::string& name, const RowMaker& row, std::uint64_t seed) {
    run_case(name + "_single", make_data(120, one_visit, row, seed), answers(true, ""));
    const std::string longitudinal = make_data(60, three_visits, row, seed);
    run_case(name + "_none", longitudinal, answers(false, "0 0 0"));
    run_case(name + "_all", longitudinal, answers(false, "1 1 1"));
}

// The values after a prefix on the first line of the file that starts with it, from the
// given occurrence on (0 = first).
std::vector<double> numbers_after(const std::string& text, const std::string& prefix, int which) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, prefix.size(), prefix) == 0 && which-- == 0) {
            std::istringstream w(line.substr(prefix.size()));
            std::vector<double> v;
            double x = 0.0;
            while (w >> x) {
                v.push_back(x);
            }
            return v;
        }
    }
    return {};
}

std::vector<std::string> term_lines(const std::string& out) {
    std::istringstream in(out);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(": ") != std::string::npos && std::isdigit(line[0]) != 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

void expect_scaled(const std::vector<double>& got,
                   const std::vector<double>& unit,
                   double factor,
                   double relative,
                   const char* what) {
    ASSERT_EQ(got.size(), unit.size()) << what;
    for (std::size_t k = 0; k < got.size(); k++) {
        EXPECT_NEAR(got[k] / factor, unit[k], relative * std::fabs(unit[k]))
            << what << " " << k + 1 << " at scale " << factor;
    }
}

// The acceptance data with its three covariates before the time times cx and the responses
// times cy, nine digits per value.
std::string visits_scaled(double cy, double cx = 1.0) {
    std::istringstream in(
        read_file(std::string(KNOTWISE_SOURCE_DIR) + "/examples/acceptance/visits.dat"));
    std::ostringstream out;
    out << std::setprecision(9);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream w(line);
        std::string id;
        double x[5];
        w >> id >> x[0] >> x[1] >> x[2] >> x[3] >> x[4];
        out << id << ' ' << x[0] * cx << ' ' << x[1] * cx << ' ' << x[2] * cx << ' ' << x[3] << ' '
            << x[4] * cy << '\n';
    }
    return out.str();
}

}  // namespace

TEST(Stress, NearCollinearCovariates) {
    // x2 equals x1 to a relative 1e-7 (one or two float units), x3 to an absolute 1e-4.
    const RowMaker row = [](Random& rng, int s, int v) {
        Row r = base_row(rng, s, v);
        r[1] = r[0] * (1.0 + 1e-7 * rng.uniform(-1.0, 1.0));
        r[2] = r[0] + 1e-4 * rng.normal();
        return r;
    };
    run_layouts("collinear", row, 31);
    // Forcing both near copies in: the second lies in the span of the first.
    const std::string data = make_data(120, one_visit, row, 32);
    run_case("collinear_forced12", data, answers(true, "", "1 2 1 2"));
    run_case("collinear_forced13", data, answers(true, "", "1 2 1 3"));
}

TEST(Stress, ConstantCovariate) {
    const RowMaker row = [](Random& rng, int s, int v) {
        Row r = base_row(rng, s, v);
        r[1] = 3.25;
        return r;
    };
    run_layouts("constant_x", row, 41);
    // A forced constant covariate repeats the intercept: the program refuses it.
    const RunResult r =
        run_case("constant_forced", make_data(120, one_visit, row, 42), answers(true, "", "1 1 2"));
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find("cannot add linear term 2\nnP 0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("must be positive"), std::string::npos);
}

TEST(Stress, CovariateWithTwoValues) {
    // Balanced, and a rare value held by three observations only (fewer than five on one
    // side of every knot).
    run_layouts(
        "two_values",
        [](Random& rng, int s, int v) {
            Row r = base_row(rng, s, v);
            r[1] = rng.uniform() < 0.5 ? 1.0 : 0.0;
            r[4] += 1.5 * r[1];
            return r;
        },
        51);
    run_layouts(
        "rare_value",
        [](Random& rng, int s, int v) {
            Row r = base_row(rng, s, v);
            r[1] = s <= 3 && v == 0 ? 1.0 : 0.0;
            return r;
        },
        52);
}

TEST(Stress, ConstantResponse) {
    run_layouts(
        "constant_y",
        [](Random& rng, int s, int v) {
            Row r = base_row(rng, s, v);
            r[4] = 4.5;
            return r;
        },
        61);
}

TEST(Stress, HugeAndTinyMagnitudes) {
    const struct {
        const char* name;
        double cx;
        double cy;
    } cases[] = {
        {"huge_y", 1.0, 1e30},
        {"tiny_y", 1.0, 1e-30},
        {"huge_x", 1e30, 1.0},
        {"huge_xy", 1e30, 1e30},
        {"huge_x_tiny_y", 1e30, 1e-30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_layouts(c.name, scaled(c.cx, c.cy), 71);
    }
    // Products of three covariates near 1e90 and their squares near 1e180.
    run_case("huge_degree3", make_data(120, one_visit, scaled(1e30, 1e30), 72), "10 3 6 0\n");
}

TEST(Stress, TinyCovariatesStopWithTheProgramsOwnMessage) {
    // Covariates near 1e-30 beside an intercept and a time near 1: the Gram matrix of the
    // terms spans some 60 orders of magnitude, so backward deletion cannot invert it; the
    // program must say so rather than fail an internal check.
    const struct {
        const char* name;
        double cx;
        double cy;
    } cases[] = {
        {"tiny_x", 1e-30, 1.0},
        {"tiny_xy", 1e-30, 1e-30},
        {"tiny_x_huge_y", 1e-30, 1e30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_layouts(c.name, scaled(c.cx, c.cy), 71);
    }
    // The smallest case found: ten records, an additive model of at most four terms.
    const std::string ten =
        "1 0.9158e-30 1.58 3.942\n2 8.538e-30 1.25 11.59\n3 2.122e-30 0.607 2.883\n"
        "4 6.385e-30 2.91 8.46\n5 8.602e-30 2.03 10.82\n6 5.021e-30 3.2 10.07\n"
        "7 8.71e-30 1.59 12.3\n8 4.236e-30 3.15 7.935\n9 1.645e-30 1.03 3.715\n"
        "10 1.736e-30 2.03 5.076\n";
    run_case("tiny_ten", ten, "4 1 4 0\n");
}

TEST(Stress, SubjectWithFiftyOccasions) {
    const std::string data = make_data(
        30, [](int s) { return s == 1 ? 50 : 1 + s % 4; }, base_row, 81);
    for (const char* components : {"0 0 0", "1 0 0", "1 1 1"}) {
        SCOPED_TRACE(components);
        const RunResult r = run_case("fifty", data, answers(false, components));
        EXPECT_EQ(r.status, 0) << r.out;
    }
}

TEST(Stress, SingleObservationFitFollowsTheScaleOfTheResponse) {
    // One iteration of ordinary least squares: the thresholds are relative to the RSS, so
    // responses times c select the same terms, with coefficients and SE times c and RSS times
    // c squared (to the six printed digits of both runs).
    const std::string unit = make_data(120, one_visit, scaled(1.0, 1.0), 91);
    const std::string unitDir = fresh_dir("scale_unit");
    std::ofstream(unitDir + "/data.txt") << unit;
    ASSERT_EQ(run_knotwise(unitDir, "data.txt fit.out", answers(true, "")).status, 0);
    const std::string unitOut = read_file(unitDir + "/fit.out");
    for (double c : {1e30, 1e-30}) {
        SCOPED_TRACE(c);
        const std::string dir = fresh_dir("scale_y");
        std::ofstream(dir + "/data.txt") << make_data(120, one_visit, scaled(1.0, c), 91);
        const RunResult r = run_knotwise(dir, "data.txt fit.out", answers(true, ""));
        ASSERT_EQ(r.status, 0) << r.out;
        const std::string out = read_file(dir + "/fit.out");
        EXPECT_EQ(term_lines(out), term_lines(unitOut));
        expect_scaled(numbers_after(out, "beta's ", 0),
                      numbers_after(unitOut, "beta's ", 0),
                      c,
                      2e-5,
                      "coefficient");
        expect_scaled(
            numbers_after(out, "SE: ", 0), numbers_after(unitOut, "SE: ", 0), c, 2e-5, "SE");
    }
}

TEST(Stress, VarianceEstimatesFollowTheScaleOfTheResponse) {
    // Responses times c: the maximum-likelihood variances are c squared times those of the
    // unit-scale data (to the minimiser's tolerance), and the second iteration's fit, made
    // under them, has coefficients times c.
    const std::string unitDir = fresh_dir("var_unit");
    std::ofstream(unitDir + "/data.txt") << visits_scaled(1.0);
    const std::string input = answers(false, "1 0 0");
    const RunResult unit = run_knotwise(unitDir, "data.txt fit.out", input);
    ASSERT_EQ(unit.status, 0);
    const std::string unitOut = read_file(unitDir + "/fit.out");
    for (double c : {1e-5, 1e8, 1e-30, 1e30}) {
        SCOPED_TRACE(c);
        const std::string dir = fresh_dir("var_scaled");
        std::ofstream(dir + "/data.txt") << visits_scaled(c);
        const RunResult r = run_knotwise(dir, "data.txt fit.out", input);
        expect_sound_outcome(dir, r);
        EXPECT_EQ(r.status, 0) << r.out;
        if (r.status != 0) {
            continue;
        }
        for (int iteration = 0; iteration < 2; iteration++) {
            expect_scaled(numbers_after(r.out, "    ends with ", iteration),
                          numbers_after(unit.out, "    ends with ", iteration),
                          c * c,
                          1e-3,
                          "variance estimate");
        }
        expect_scaled(numbers_after(read_file(dir + "/fit.out"), "beta's ", 1),
                      numbers_after(unitOut, "beta's ", 1),
                      c,
                      1e-3,
                      "second-iteration coefficient");
    }
}

TEST(Stress, ConstantResponseReportsNoNegativeResidualSumOfSquares) {
    // An exact fit leaves only rounding noise, and a residual sum of squares is never
    // negative: neither the RSS lines of the output file nor those of the deletion.
    const RowMaker row = [](Random& rng, int s, int v) {
        Row r = base_row(rng, s, v);
        r[4] = 4.5;
        return r;
    };
    // Twelve records found to end with a negative RSS, then the stress layouts.
    const struct {
        std::string data;
        std::string input;
    } cases[] = {
        {"1 0.916 -0.278 1.01 4.5\n2 8.09 0.708 1.25 4.5\n3 2.12 -0.929 2.54 4.5\n"
         "4 10 0.277 2.91 4.5\n5 8.6 0.0181 1.62 4.5\n6 9.36 0.00413 3.2 4.5\n"
         "7 8.71 -0.272 3.3 4.5\n8 9.08 -0.153 3.15 4.5\n9 1.64 -0.645 1.19 4.5\n"
         "10 1.77 -0.653 2.03 4.5\n11 3.6 0.0275 2.18 4.5\n12 9.95 -0.109 1.74 4.5\n",
         "4 1 5 0\n"},
        {make_data(120, one_visit, row, 61), answers(true, "")},
        {make_data(60, three_visits, row, 61), answers(false, "0 0 0")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const std::string dir = fresh_dir("constant_rss");
        std::ofstream(dir + "/data.txt") << c.data;
        const RunResult r = run_knotwise(dir, "data.txt fit.out", c.input);
        ASSERT_EQ(r.status, 0) << r.out;
        // Every gain against an RSS of rounding is rounding: each iteration retains the
        // intercept alone, the constant itself.
        const std::string out = read_file(dir + "/fit.out");
        const int iterations = c.input == "4 1 5 0\n" || c.input == answers(true, "") ? 1 : 2;
        for (int k = 0; k < iterations; k++) {
            const std::vector<double> beta = numbers_after(out, "beta's ", k);
            ASSERT_EQ(beta.size(), 1u) << out;
            EXPECT_NEAR(beta[0], 4.5, 1e-12);
        }
        EXPECT_TRUE(numbers_after(out, "beta's ", iterations).empty()) << out;
        std::istringstream in(out + r.out);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream w(line);
            std::string word;
            while (w >> word) {
                if (word == "RSS") {
                    double rss = 0.0;
                    w >> rss;
                    EXPECT_GE(rss, 0.0) << line;
                }
            }
        }
    }
}

TEST(Stress, CovariatesInOtherUnitsGiveTheSameFit) {
    // The covariates other than the time in thousandths or in millions: the terms and their
    // knots scale, the fitted values do not. The Gram matrix of backward deletion then has a
    // diagonal spanning some 40 to 70 orders of magnitude, which must not stop the fit.
    const std::string input = answers(false, "1 0 1");
    const RunResult unit = run_case("units_1", visits_scaled(1.0), input);
    ASSERT_EQ(unit.status, 0) << unit.err;
    for (double c : {1e-3, 1e6}) {
        SCOPED_TRACE(c);
        const std::string name = c < 1.0 ? "units_small" : "units_large";
        const std::string dir = fresh_dir(name);
        std::ofstream(dir + "/data.txt") << visits_scaled(1.0, c);
        const RunResult r = run_knotwise(dir, "data.txt fit.out", input);
        expect_sound_outcome(dir, r);
        ASSERT_EQ(r.status, 0) << r.out;
        // The variance estimates come from the residuals of each iteration's fit, so they
        // agree as the fits do.
        for (int iteration = 0; iteration < 2; iteration++) {
            const std::vector<double> got = numbers_after(r.out, "    ends with ", iteration);
            ASSERT_EQ(got.size(), 3u);
            expect_scaled(got,
                          numbers_after(unit.out, "    ends with ", iteration),
                          1.0,
                          1e-3,
                          "variance estimate");
        }
    }
}
