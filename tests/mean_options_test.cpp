// tests/mean_options_test.cpp: the mean-function options end to end, each changing what it
// says and nothing else. Options that restate the classical values leave every report file
// as the run without them; more iterations extend the run without changing the iterations
// before; iterating to convergence is the run of that many iterations plus its count; the
// cubic refit keeps the forward step and the deletion and changes the model reported;
// --refine is its four options; the model file records them; bad values are refused.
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
    const Fitted restated = fit("restate_given",
                                "--forward-gain 0.005 --gcv-df 5 --iterations 2 --side-knots 0.5 "
                                "--span-where-nonzero");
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

TEST(MeanOptions, RefineIsItsFourOptionsAndExplicitOnesWinEitherSide) {
    const Fitted refine = fit("refine_given", "--refine");
    const Fitted spelled =
        fit("refine_spelled", "--span-where-nonzero --gcv-linear-df 1.5 --cubic --forward-noise 4");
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
                                   "--forward-gain 0.004");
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
