// tests/mean_options_test.cpp: the mean-function options end to end, each changing what it
// says and nothing else. Options that restate the classical values leave every report file
// as the run without them; more iterations extend the run without changing the iterations
// before; iterating to convergence is the run of that many iterations plus its count; the
// cubic refit keeps the forward step and the deletion and changes the model reported;
// --refine is its six options; the model file records them; bad values are refused; the
// collinearity share decides which hinges near the low end of a covariate can enter.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using Json = nlohmann::json;

// visits.dat, random intercept and slope, ten terms: the classical run has two iterations.
const char* const kFit = "-t 10 -d 2 -c 6 --covariance const1,const3 --force none ";
const char* const kFiles[] = {"fit.out", "fit.res", "fit.uve", "fit.s"};

struct Fitted {
    RunResult result;
    std::string dir;
    std::string file(const std::string& name) const {
        return read_file(dir + "/" + name);
    }
    Json model() const {
        return Json::parse(file("fit.json"));
    }
};

// A fit of visits.dat with the given options in a fresh folder named name.
Fitted fit(const std::string& name, const std::string& options) {
    Fitted r;
    r.dir = fresh_dir(name);
    std::ofstream(r.dir + "/visits.dat")
        << read_file(std::string(KNOTWISE_SOURCE_DIR) + "/examples/acceptance/visits.dat");
    r.result = run_knotwise(r.dir, kFit + options + " visits.dat fit.out", "");
    EXPECT_EQ(r.result.status, 0) << options << "\n" << r.result.err;
    return r;
}

int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        n++;
    }
    return n;
}

// The text before the n-th occurrence of part (the whole text when there are fewer).
std::string before_nth(const std::string& text, const std::string& part, int n) {
    std::size_t at = 0;
    for (int k = 0; k < n; k++) {
        at = text.find(part, k == 0 ? 0 : at + 1);
        if (at == std::string::npos) {
            return text;
        }
    }
    return text.substr(0, at);
}

}  // namespace

TEST(MeanOptions, OptionsThatRestateTheClassicalValuesChangeNoFile) {
    const Fitted plain = fit("restate_plain", "");
    const Fitted restated =
        fit("restate_given",
            "--forward-gain 0.005 --gcv-df 5 --iterations 2 --side-knots 0.5 "
            "--span-where-nonzero --collinear-share 0.015 --interaction-gain 1");
    EXPECT_EQ(restated.result.out, plain.result.out);
    for (const char* f : kFiles) {
        SCOPED_TRACE(f);
        EXPECT_EQ(restated.file(f), plain.file(f));
    }
    // The model file records the options as given, and the same fit.
    Json a = plain.model();
    Json b = restated.model();
    EXPECT_EQ(b["options"]["iterations"], 2);
    EXPECT_EQ(a["options"]["iterations"], 0);
    EXPECT_FALSE(b["options"].contains("gcv_linear_df"));
    EXPECT_FALSE(b["options"].contains("collinear_share"));
    EXPECT_FALSE(b["options"].contains("interaction_gain"));
    a.erase("options");
    b.erase("options");
    EXPECT_EQ(a, b);
}

TEST(MeanOptions, MoreIterationsExtendTheRunAndConvergingIsThatRunWithItsCount) {
    const Fitted two = fit("iterations_two", "");
    const Fitted converged = fit("iterations_converge", "--converge");
    const std::string& out = converged.result.out;
    const std::string tail = "variance components converged after ";
    const std::size_t at = out.find(tail);
    ASSERT_NE(at, std::string::npos) << out;
    const int k = std::stoi(out.substr(at + tail.size()));
    ASSERT_GT(k, 2) << "the data must need more than the classical two iterations";
    EXPECT_EQ(count_of(out, "*********** Iteration "), k);

    // The same run with the count given: every file, and the transcript less the count line.
    const Fitted counted = fit("iterations_counted", "--iterations " + std::to_string(k));
    for (const char* f : kFiles) {
        SCOPED_TRACE(f);
        EXPECT_EQ(counted.file(f), converged.file(f));
    }
    const std::string line = tail + std::to_string(k) + " iterations\n";
    EXPECT_EQ(counted.result.out, out.substr(0, at) + out.substr(at + line.size()));
    EXPECT_EQ(converged.model()["model"]["converged"], true);
    EXPECT_FALSE(counted.model()["model"].contains("converged"));
    EXPECT_EQ(converged.model()["iterations"].size(), static_cast<std::size_t>(k));
    // The rule itself, from the model file's full-precision numbers: an iteration settles when
    // sigma0 and every included component moved by less than 1e-4 of the value it started
    // from; the last one did, none before it.
    const auto model = converged.model();
    const auto& iterations = model["iterations"];
    ASSERT_EQ(iterations.size(), static_cast<std::size_t>(k));
    std::vector<std::string> parts = {"sigma0"};
    for (const auto& name : model["model"]["covariance"]) {
        parts.push_back(name.get<std::string>());
    }
    for (std::size_t j = 0; j < iterations.size(); j++) {
        bool settled = true;
        for (const std::string& part : parts) {
            const double before = iterations[j]["sigmas_start"][part].get<double>();
            const double after = iterations[j]["sigmas"][part].get<double>();
            const double change = std::fabs(after - before);
            settled = settled && (change == 0.0 || change < 1e-4 * std::fabs(before));
        }
        EXPECT_EQ(settled, j + 1 == iterations.size()) << "iteration " << j + 1;
    }

    // The first two iterations are the classical run's: its output file and its transcript up
    // to the decomposed files are where the longer run begins.
    const std::string outFile = two.file("fit.out");
    EXPECT_EQ(counted.file("fit.out").substr(0, outFile.size()), outFile);
    EXPECT_EQ(before_nth(counted.result.out, "*********** Iteration ", 3),
              before_nth(two.result.out, "output decomposited residuals", 1));
}

TEST(MeanOptions, CubicRefitKeepsTheSelectionAndReportsTheCubicModel) {
    const Fitted plain = fit("cubic_plain", "--iterations 1");
    const Fitted cubic = fit("cubic_given", "--iterations 1 --cubic");
    // The term list, the deletion and the retained terms are the classical ones.
    const std::string a = plain.file("fit.out");
    const std::string b = cubic.file("fit.out");
    const std::size_t beta = a.find("beta's ");
    ASSERT_NE(beta, std::string::npos);
    EXPECT_EQ(b.substr(0, beta), a.substr(0, beta));
    EXPECT_EQ(b.substr(beta, 10), "cubic RSS ");
    EXPECT_EQ(before_nth(cubic.result.out, "    cubic refit of ", 1),
              before_nth(plain.result.out, "backward step completed", 1));
    // Every hinge of the formula is a cubic, and the model file has the same side knots.
    const std::string formula = b.substr(b.find("Final model in TeX format:"));
    EXPECT_EQ(formula.find(")^+"), std::string::npos) << formula;
    ASSERT_NE(formula.find("C(x_{"), std::string::npos) << formula;
    const Json model = cubic.model();
    int cubicFactors = 0;
    for (const Json& term : model["model"]["terms"]) {
        for (const Json& f : term["factors"]) {
            if (!f["knot"].is_null()) {
                ASSERT_TRUE(f.contains("side_knots"));
                const double lo = f["side_knots"][0];
                const double hi = f["side_knots"][1];
                EXPECT_LT(lo, f["knot"].get<double>());
                EXPECT_GT(hi, f["knot"].get<double>());
                cubicFactors++;
            }
        }
    }
    EXPECT_EQ(cubicFactors, count_of(formula, "C(x_{"));
    EXPECT_EQ(model["iterations"][0]["cubic_terms"].size(), model["model"]["terms"].size());
}

TEST(MeanOptions, RefineIsItsSixOptionsAndExplicitOnesWinEitherSide) {
    const Fitted refine = fit("refine_given", "--refine");
    const Fitted spelled = fit("refine_spelled",
                               "--span-where-nonzero --gcv-linear-df 1.5 --cubic --forward-noise 4 "
                               "--interaction-gain 2 --collinear-share 1e-3");
    EXPECT_EQ(refine.result.out, spelled.result.out);
    for (const char* f : kFiles) {
        SCOPED_TRACE(f);
        EXPECT_EQ(refine.file(f), spelled.file(f));
    }
    EXPECT_EQ(refine.file("fit.json"), spelled.file("fit.json"));
    const Json options = refine.model()["options"];
    EXPECT_EQ(options["span_where_nonzero"], true);
    EXPECT_EQ(options["gcv_linear_df"], 1.5);
    EXPECT_EQ(options["cubic"], true);
    EXPECT_EQ(options["forward_noise"], 4.0);
    EXPECT_EQ(options["collinear_share"], 1e-3);
    EXPECT_EQ(options["interaction_gain"], 2.0);
    for (const char* order : {"--interaction-gain 1 --refine", "--refine --interaction-gain 1"}) {
        SCOPED_TRACE(order);
        EXPECT_FALSE(
            fit("refine_interaction", order).model()["options"].contains("interaction_gain"));
    }
    for (const char* order :
         {"--collinear-share 0.015 --refine", "--refine --collinear-share 0.015"}) {
        SCOPED_TRACE(order);
        EXPECT_FALSE(fit("refine_share", order).model()["options"].contains("collinear_share"));
    }
    for (const char* order : {"--gcv-linear-df 2.25 --refine", "--refine --gcv-linear-df 2.25"}) {
        SCOPED_TRACE(order);
        EXPECT_EQ(fit("refine_order", order).model()["options"]["gcv_linear_df"], 2.25);
    }
    for (const char* order : {"--forward-noise 2 --refine", "--refine --forward-noise 2"}) {
        SCOPED_TRACE(order);
        EXPECT_EQ(fit("refine_noise", order).model()["options"]["forward_noise"], 2.0);
    }
    // A forward gain named by the user keeps the classical stopping rule, on either side.
    const Fitted gainSpelled = fit("refine_gain_spelled",
                                   "--span-where-nonzero --gcv-linear-df 1.5 --cubic "
                                   "--forward-gain 0.004 --interaction-gain 2 "
                                   "--collinear-share 1e-3");
    for (const char* order : {"--forward-gain 0.004 --refine", "--refine --forward-gain 0.004"}) {
        SCOPED_TRACE(order);
        const Fitted gain = fit("refine_gain", order);
        EXPECT_FALSE(gain.model()["options"].contains("forward_noise"));
        EXPECT_EQ(gain.file("fit.json"), gainSpelled.file("fit.json"));
    }
}

TEST(MeanOptions, ValuesOutOfRangeAreRefusedBeforeAnythingIsWritten) {
    const struct {
        const char* options;
        const char* message;
    } cases[] = {
        {"--forward-gain -0.1", "option --forward-gain: "},
        {"--forward-gain 1.5", "option --forward-gain: "},
        {"--gcv-df x", "option --gcv-df: "},
        {"--gcv-linear-df -1", "option --gcv-linear-df: "},
        {"--iterations 0", "option --iterations: "},
        {"--iterations 2.5", "option --iterations: "},
        {"--cubic=1", "option --cubic: takes no value"},
        {"--forward-noise -1", "option --forward-noise: "},
        {"--collinear-share -1e-9", "option --collinear-share: "},
        {"--collinear-share 1.5", "option --collinear-share: "},
        {"--interaction-gain 0.5", "option --interaction-gain: "},
        {"--select gcv", "option --select: expected cv or cv=K"},
        {"--select cv=1", "option --select: the number of folds must be"},
        {"--select cv=5x", "option --select: the number of folds must be"},
        {"--cv-seed -3", "option --cv-seed: "},
        {"--side-knots 0", "option --side-knots: must be above 0"},
        {"--side-knots 0.7", "option --side-knots: "},
        {"--side-knots wide", "option --side-knots: "},
        {"--select cv --converge", "option --select: cross-validation chooses"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        const std::string dir = fresh_dir("refused");
        const RunResult r =
            run_knotwise(dir, kFit + std::string(c.options) + " visits.dat fit.out", "");
        EXPECT_EQ(r.status, 255);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(entries_of(dir).empty());
    }
}

namespace {

// Six subjects at the same eleven times, a steep early decay over a slow one (the shape of a
// drug's concentration after an injection): the best single hinge after the linear term sits
// near t = 0.9, where (t - k)+ has a short segment below the knot and little more than 0.3 %
// of its squared length orthogonal to the intercept and t. time(s) maps the times, so that
// 10 - t gives the mirrored data.
struct Decay {
    std::vector<double> t, y;
};

template <typename Map>
Decay decay(Map time) {
    const double times[] = {0.25, 0.5, 0.75, 1, 1.25, 2, 3, 4, 5, 6, 8};
    Decay d;
    for (int i = 1; i <= 6; i++) {
        for (int j = 1; j <= 11; j++) {
            const double s = times[j - 1];
            d.t.push_back(time(s));
            d.y.push_back(2.8 * std::exp(-2.2 * s) +
                          0.25 * std::exp(-0.12 * s) * (1 + 0.1 * (i - 3.5)) +
                          0.02 * std::sin(7.0 * i + 3.0 * j));
        }
    }
    return d;
}

// Least squares on 1, t, (t - k)+, or (k - t)+ with mirrored: the residual sum of squares, the
// coefficients by the normal equations (three columns, well conditioned for these knots) and
// the residuals formed directly, so that the RSS is exact to rounding near its minimum.
double hinge_rss(const Decay& d, double k, bool mirrored) {
    const auto row = [&](std::size_t r, double x[3]) {
        x[0] = 1.0;
        x[1] = d.t[r];
        x[2] = mirrored ? std::max(k - d.t[r], 0.0) : std::max(d.t[r] - k, 0.0);
    };
    double A[3][4] = {};
    for (std::size_t r = 0; r < d.t.size(); r++) {
        double x[3];
        row(r, x);
        for (int a = 0; a < 3; a++) {
            for (int b = 0; b < 3; b++) {
                A[a][b] += x[a] * x[b];
            }
            A[a][3] += x[a] * d.y[r];
        }
    }
    for (int c = 0; c < 3; c++) {  // Gauss-Jordan on the augmented system
        for (int r = 0; r < 3; r++) {
            if (r != c) {
                const double f = A[r][c] / A[c][c];
                for (int b = 0; b < 4; b++) {
                    A[r][b] -= f * A[c][b];
                }
            }
        }
    }
    double rss = 0.0;
    for (std::size_t r = 0; r < d.t.size(); r++) {
        double x[3];
        row(r, x);
        double e = d.y[r];
        for (int a = 0; a < 3; a++) {
            e -= x[a] * A[a][3] / A[a][a];
        }
        rss += e * e;
    }
    return rss;
}

// The knot of least RSS among those with at least eight records on either side (the end span
// of 66 records and one covariate): a grid of step 1e-4, then golden sections around its best.
double brute_force_knot(const Decay& d) {
    const auto allowed = [&](double k) {
        int below = 0;
        int above = 0;
        for (double v : d.t) {
            below += v <= k ? 1 : 0;
            above += v >= k ? 1 : 0;
        }
        return below >= 8 && above >= 8;
    };
    double best = 0.0;
    double bestRss = HUGE_VAL;
    for (double k = 0.25; k <= 8.0; k += 1e-4) {
        const double r = allowed(k) ? hinge_rss(d, k, false) : HUGE_VAL;
        if (r < bestRss) {
            bestRss = r;
            best = k;
        }
    }
    double lo = best - 1e-4;
    double hi = best + 1e-4;
    for (int i = 0; i < 100; i++) {
        const double a = lo + 0.382 * (hi - lo);
        const double b = hi - 0.382 * (hi - lo);
        (hinge_rss(d, a, false) < hinge_rss(d, b, false) ? hi : lo) =
            (hinge_rss(d, a, false) < hinge_rss(d, b, false) ? b : a);
    }
    return (lo + hi) / 2;
}

// The first iteration's forward knot (unweighted: the variance components start at zero) of a
// run on d with at most three terms: the intercept, t and one hinge.
double first_knot(const Decay& d, const std::string& name, const std::string& options) {
    const std::string dir = fresh_dir(name);
    {
        std::ofstream data(dir + "/decay.dat");
        data.precision(17);
        for (std::size_t r = 0; r < d.t.size(); r++) {
            data << r / 11 + 1 << ' ' << d.t[r] << ' ' << d.y[r] << '\n';
        }
    }
    const RunResult r = run_knotwise(
        dir,
        "-t 3 -d 2 -c 3 --covariance const1 --force none " + options + " decay.dat fit.out",
        "");
    EXPECT_EQ(r.status, 0) << r.err;
    const Json terms = Json::parse(read_file(dir + "/fit.json"))["iterations"][0]["forward_terms"];
    EXPECT_EQ(terms.size(), 3u);
    EXPECT_TRUE(terms[1]["factors"][0]["knot"].is_null());
    return terms.size() == 3u ? terms[2]["factors"][0]["knot"].get<double>() : NAN;
}

}  // namespace

TEST(CollinearShare, AHingeNearTheLowEndIsTheLeastSquaresKnotAndTheMirroredDataAgree) {
    const Decay d = decay([](double s) { return s; });
    const Decay m = decay([](double s) { return 10.0 - s; });
    const double best = brute_force_knot(d);
    const double bestRss = hinge_rss(d, best, false);
    ASSERT_GT(best, 0.75);
    ASSERT_LT(best, 1.0);

    // A share that only numerical conditioning asks for: the knot of least squares, and the
    // mirrored data's (t - k')+ spans what (10 - k' - t)+ does, the same knot and RSS.
    const double k = first_knot(d, "share_fine", "--collinear-share 1e-3");
    EXPECT_NEAR(k, best, 1e-7);
    EXPECT_NEAR(hinge_rss(d, k, false), bestRss, 1e-12);
    const double km = first_knot(m, "share_fine_mirrored", "--collinear-share 1e-3");
    EXPECT_NEAR(10.0 - km, best, 1e-7);
    EXPECT_NEAR(hinge_rss(d, 10.0 - km, true), bestRss, 1e-12);
    // --refine takes that share.
    EXPECT_EQ(first_knot(d, "share_refine", "--refine"), k);

    // The classical 1.5 % rejects the hinges below t = 1.25 (the knot goes to a tied time
    // further up, at several times the RSS), but not the mirrored data's knot.
    const double classical = first_knot(d, "share_classical", "");
    EXPECT_GE(classical, 1.25);
    EXPECT_GT(hinge_rss(d, classical, false), 4.0 * bestRss);
    EXPECT_EQ(first_knot(m, "share_classical_mirrored", ""), km);
}

// Backward deletion inverts the Gram matrix of the retained terms, whose conditioning is the
// square of theirs. The growth data with many terms enter chains of hinges at neighbouring
// knots on one parent; at a share of 1e-6 those runs stopped ("Inverse nearly singular
// matrix", "RSS is not consistent") where the classical share fits them. --refine's share
// fits them all.
TEST(CollinearShare, RefinesShareFitsChainsOfNearlyCollinearHinges) {
    const std::string growth = read_file(std::string(KNOTWISE_SOURCE_DIR) + "/examples/growth.dat");
    const struct {
        const char* name;
        const char* options;
    } cases[] = {
        {"chain_t40", "-t 40 --collinear-share 1e-3"},
        {"chain_refine_t100", "-t 100 --refine --forward-gain 0.001"},
        {"chain_refine_grow", "-t 60 --refine --grow"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = fresh_dir(c.name);
        std::ofstream(dir + "/growth.dat") << growth;
        const RunResult r =
            run_knotwise(dir,
                         std::string("-j 2 -d 2 -c 6 --covariance const1,const3 --force none ") +
                             c.options + " growth.dat fit.out",
                         "");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(Json::parse(read_file(dir + "/fit.json")).contains("model"));
    }
}
