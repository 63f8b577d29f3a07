// tests/inference_test.cpp: the final model read as a linear mixed model, against lmer on
// three real data sets (tests/data/lmer: sleepstudy, Orthodont, Oxboys, with lmer's fits
// recorded once by make_fixtures.R). At lmer's own components the GLS fit, its covariance
// matrix, the ML and the restricted log-likelihood and the predicted random effects are
// lmer's; the program's estimates, ML by default and REML with --reml, and its subject-level
// predictions are lmer's too. Then knotwise predict --subjects: its levels, CSV form and
// refusals.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "covariance/covariance.h"
#include "data/input.h"
#include "test_support.h"
#include "variance/mixed_model.h"

namespace {

using Json = nlohmann::json;

const std::string kFixtures = std::string(KNOTWISE_SOURCE_DIR) + "/tests/data/lmer/";
const char* const kComponent[4] = {"sigma0", "const1", "const2", "const3"};

// A fixture's data file, its records grouped by subject in file order (the files are sorted
// by subject and time, as the reader would sort them).
struct Fixture {
    Json lmer;
    std::vector<int> ids;
    std::vector<std::vector<double>> x;  // x[k][1..covariates], per record
    std::vector<double> y;
    std::vector<int> sizes;  // records per subject
    std::array<int, 3> inc{{0, 0, 0}};
};

Fixture load(const std::string& name) {
    Fixture f;
    f.lmer = Json::parse(read_file(kFixtures + name + ".json"));
    const int covariates = f.lmer.at("covariates").get<int>();
    std::ifstream in(kFixtures + name + ".dat");
    int id = 0;
    while (in >> id) {
        std::vector<double> x(static_cast<std::size_t>(covariates) + 1, 0.0);
        std::string token;
        for (int c = 1; c <= covariates; c++) {
            in >> token;
            x[static_cast<std::size_t>(c)] =
                static_cast<double>(std::strtof(token.c_str(), nullptr));
        }
        in >> token;
        if (f.ids.empty() || f.ids.back() != id) {
            f.sizes.push_back(0);
        }
        f.sizes.back()++;
        f.ids.push_back(id);
        f.x.push_back(x);
        f.y.push_back(static_cast<double>(std::strtof(token.c_str(), nullptr)));
    }
    for (const Json& c : f.lmer.at("covariance")) {
        for (int k = 1; k <= 3; k++) {
            if (c == kComponent[k]) {
                f.inc[static_cast<std::size_t>(k - 1)] = 1;
            }
        }
    }
    return f;
}

std::array<double, 4> components_of(const Json& fit) {
    std::array<double, 4> s{{0.0, 0.0, 0.0, 0.0}};
    for (int k = 0; k < 4; k++) {
        if (fit.at("components").contains(kComponent[k])) {
            s[static_cast<std::size_t>(k)] = fit.at("components").at(kComponent[k]).get<double>();
        }
    }
    return s;
}

double relative(double a, double b) {
    return std::fabs(a - b) / std::fabs(b);
}

// |a - b| relative to the largest magnitude of want: for lists whose entries may be near 0.
double list_error(const std::vector<double>& got, const std::vector<double>& want) {
    double scale = 0.0;
    double worst = 0.0;
    for (std::size_t k = 0; k < want.size(); k++) {
        scale = std::max(scale, std::fabs(want[k]));
        worst = std::max(worst, std::fabs(got[k] - want[k]));
    }
    return worst / scale;
}

const char* const kDataSets[] = {"sleepstudy", "orthodont", "oxboys"};

// The design of the intercept and covariate 1 (the time of a single-covariate fixture) with
// the fixture's response; times[1..nObs] receives covariate 1 at each observation.
Design intercept_and_time(const Fixture& f, std::vector<double>& times) {
    const std::size_t n = f.y.size();
    times.assign(n + 1, 0.0);
    Design design;
    design.columns.assign(2, std::vector<double>(n, 1.0));
    for (std::size_t k = 1; k <= n; k++) {
        times[k] = f.x[k - 1][1];
        design.columns[1][k - 1] = times[k];
    }
    design.response = f.y;
    return design;
}

}  // namespace

// At lmer's ML and REML estimates of the components, the GLS fit of the intercept and the
// covariates is lmer's: coefficients, their covariance matrix, the ML and the restricted
// log-likelihood, the predicted random effects and the subject-level predictions, each to a
// relative 1e-6 (measured: 2e-11 or better). The restricted criterion of the variance search
// is minus twice that log-likelihood less its constant.
TEST(MixedModel, AtLmersComponentsTheFitAndTheLikelihoodsAreLmers) {
    for (const char* name : kDataSets) {
        const Fixture f = load(name);
        const Layout layout(f.sizes, f.lmer.at("covariates").get<int>());
        const InclusionGuard inclusion(f.inc.data());
        const int n = layout.nObs;
        ASSERT_EQ(n, f.lmer.at("records").get<int>());
        Design design;
        design.columns.assign(1, std::vector<double>(static_cast<std::size_t>(n), 1.0));
        for (const Json& c : f.lmer.at("fixed_covariates")) {
            std::vector<double> column;
            for (const std::vector<double>& x : f.x) {
                column.push_back(x[c.get<std::size_t>()]);
            }
            design.columns.push_back(column);
        }
        design.response = f.y;
        std::vector<double> times(static_cast<std::size_t>(n) + 1, 0.0);
        for (int k = 1; k <= n; k++) {
            times[static_cast<std::size_t>(k)] = f.x[static_cast<std::size_t>(k - 1)].back();
        }
        for (const char* method : {"ml", "reml"}) {
            SCOPED_TRACE(std::string(name) + ", " + method);
            const Json& want = f.lmer.at(method);
            const std::array<double, 4> sigmas = components_of(want);
            const GlsFit fit = gls_fit(test_layout(),
                                       test_covariance(),
                                       design_rows(test_layout(), design),
                                       times.data(),
                                       sigmas.data());
            const std::size_t p = design.columns.size();
            ASSERT_EQ(fit.coefficients.size(), p);
            for (std::size_t c = 0; c < p; c++) {
                EXPECT_LT(relative(fit.coefficients[c], want.at("coefficients")[c].get<double>()),
                          1e-6)
                    << "coefficient " << c;
                EXPECT_LT(
                    relative(fit.standardErrors[c], want.at("standard_errors")[c].get<double>()),
                    1e-6)
                    << "standard error " << c;
                EXPECT_LT(list_error(fit.covariance[c],
                                     want.at("covariance")[c].get<std::vector<double>>()),
                          1e-6)
                    << "covariance row " << c;
            }
            const double ll =
                std::string(method) == "ml" ? fit.ml_log_likelihood() : fit.reml_log_likelihood();
            EXPECT_LT(relative(ll, want.at("log_likelihood").get<double>()), 1e-6) << ll;

            // The random effects per subject, per component, and the predictions X beta + Z b.
            const std::vector<std::vector<double>>& effects = fit.effects;
            const Json& wantEffects = want.at("random_effects");
            for (std::size_t e = 0; e < effects[0].size(); e++) {
                std::vector<double> got;
                std::vector<double> lmer;
                for (std::size_t i = 0; i < effects.size(); i++) {
                    got.push_back(effects[i][e]);
                    lmer.push_back(wantEffects[i][e].get<double>());
                }
                EXPECT_LT(list_error(got, lmer), 1e-6) << "component " << e + 1;
            }
            std::vector<double> predicted;
            std::size_t k = 0;
            for (std::size_t i = 0; i < f.sizes.size(); i++) {
                for (int j = 0; j < f.sizes[i]; j++, k++) {
                    double m = 0.0;
                    for (std::size_t c = 0; c < p; c++) {
                        m += fit.coefficients[c] * design.columns[c][k];
                    }
                    const double t = times[k + 1];
                    std::size_t e = 0;
                    for (int c = 1; c <= 3; c++) {
                        if (f.inc[static_cast<std::size_t>(c - 1)] != 0) {
                            m += effects[i][e++] * (c == 1 ? 1.0 : (c == 2 ? std::sqrt(t) : t));
                        }
                    }
                    predicted.push_back(m);
                }
            }
            EXPECT_LT(
                list_error(predicted, want.at("subject_predictions").get<std::vector<double>>()),
                1e-6);

            if (std::string(method) == "reml") {
                // The criterion at the square roots of lmer's REML components.
                std::vector<double> x = {0.0, std::sqrt(sigmas[0])};
                for (int c = 1; c <= 3; c++) {
                    if (f.inc[static_cast<std::size_t>(c - 1)] != 0) {
                        x.push_back(std::sqrt(sigmas[static_cast<std::size_t>(c)]));
                    }
                }
                double trial[4] = {0.0, 0.0, 0.0, 0.0};
                const double criterion = reml_criterion(test_layout(),
                                                        test_covariance(),
                                                        x.data(),
                                                        trial,
                                                        design_rows(test_layout(), design),
                                                        times.data());
                const double constant = (n - static_cast<int>(p)) * std::log(2.0 * M_PI);
                EXPECT_NEAR(criterion,
                            -2.0 * fit.reml_log_likelihood() - constant,
                            1e-12 * std::fabs(criterion));
                EXPECT_EQ(trial[0], x[1] * x[1]);
            }
        }
    }
}

// Terms in units 2^40 apart are fitted as in like units: the Gram matrix is equilibrated by
// powers of two, so a column scaled by 2^40 gets its coefficient and standard error scaled
// by 2^-40 and nothing else moves beyond rounding.
TEST(MixedModel, TermsInFarApartUnitsGiveExactlyScaledCoefficients) {
    const Fixture f = load("sleepstudy");
    const Layout layout(f.sizes, 1);
    const InclusionGuard inclusion(f.inc.data());
    std::vector<double> times;
    const Design plain = intercept_and_time(f, times);
    Design scaled = plain;
    for (double& v : scaled.columns[1]) {
        v = std::ldexp(v, 40);
    }
    const std::array<double, 4> sigmas = components_of(f.lmer.at("ml"));
    const GlsFit a = gls_fit(test_layout(),
                             test_covariance(),
                             design_rows(test_layout(), plain),
                             times.data(),
                             sigmas.data());
    const GlsFit b = gls_fit(test_layout(),
                             test_covariance(),
                             design_rows(test_layout(), scaled),
                             times.data(),
                             sigmas.data());
    EXPECT_NEAR(b.coefficients[0], a.coefficients[0], 1e-12 * std::fabs(a.coefficients[0]));
    EXPECT_NEAR(
        std::ldexp(b.coefficients[1], 40), a.coefficients[1], 1e-12 * std::fabs(a.coefficients[1]));
    EXPECT_NEAR(
        std::ldexp(b.standardErrors[1], 40), a.standardErrors[1], 1e-12 * a.standardErrors[1]);
    EXPECT_NEAR(
        b.ml_log_likelihood(), a.ml_log_likelihood(), 1e-12 * std::fabs(a.ml_log_likelihood()));
    EXPECT_NEAR(b.logDetGram - 80.0 * std::log(2.0), a.logDetGram, 1e-9);
}

// Terms dependent under the covariance give no fit but the reason, naming the term; the
// restricted criterion of the variance search stops on them.
TEST(MixedModelDeathTest, DependentTermsGiveNoFitNamingTheTerm) {
    const Fixture f = load("sleepstudy");
    const Layout layout(f.sizes, 1);
    const InclusionGuard inclusion(f.inc.data());
    std::vector<double> times;
    Design design = intercept_and_time(f, times);
    design.columns.emplace_back();
    for (std::size_t k = 1; k < times.size(); k++) {
        design.columns[2].push_back(2.0 * times[k] + 1.0);
    }
    const std::array<double, 4> sigmas = components_of(f.lmer.at("ml"));
    const GlsFit fit = gls_fit(test_layout(),
                               test_covariance(),
                               design_rows(test_layout(), design),
                               times.data(),
                               sigmas.data());
    EXPECT_EQ(fit.failure, "term 3 is a linear combination of the terms before it, to rounding");
    EXPECT_TRUE(fit.coefficients.empty());
    const double x[4] = {0.0, std::sqrt(sigmas[0]), std::sqrt(sigmas[1]), std::sqrt(sigmas[3])};
    double trial[4] = {0.0, 0.0, 0.0, 0.0};
    EXPECT_EXIT(reml_criterion(test_layout(),
                               test_covariance(),
                               x,
                               trial,
                               design_rows(test_layout(), design),
                               times.data()),
                ::testing::ExitedWithCode(255),
                "Singular Gram matrix: reml_criterion \\(term 3 is a linear combination");
}

namespace {

// One fit of a fixture by the program, its model file parsed.
struct ProgramFit {
    RunResult run;
    Json model;
};

ProgramFit fit_fixture(const std::string& dir,
                       const std::string& name,
                       const std::string& options) {
    const Fixture f = load(name);
    std::ofstream(dir + "/" + name + ".dat") << read_file(kFixtures + name + ".dat");
    std::string covariance;
    for (const Json& c : f.lmer.at("covariance")) {
        covariance += (covariance.empty() ? "" : ",") + c.get<std::string>();
    }
    std::string force;
    for (const Json& c : f.lmer.at("fixed_covariates")) {
        force += (force.empty() ? "" : ",") + std::to_string(c.get<int>());
    }
    const int terms = 1 + static_cast<int>(f.lmer.at("fixed_covariates").size());
    ProgramFit fit;
    fit.run = run_knotwise(dir,
                           "-t " + std::to_string(terms) + " -d 1 -c " +
                               std::to_string(f.lmer.at("columns").get<int>()) + " --covariance " +
                               covariance + " --force " + force + " --converge " + options + " " +
                               name + ".dat " + name + ".out",
                           "");
    fit.model = Json::parse(read_file(dir + "/" + name + ".json"));
    return fit;
}

}  // namespace

// The program's own fits, with the covariates forced as the only terms and --converge: the
// maximised log-likelihood is lmer's logLik(REML = FALSE) to a relative 1e-6 on all three
// (measured: 1e-8 or better); the ML components, coefficients and standard errors lmer's to
// 1e-4 where the data determine them well (sleepstudy, Oxboys; measured 4e-7); the REML
// components lmer's to 1e-4 on all three (measured: 2e-7, 4e-5 on Orthodont, whose sqrt(age)
// component the data determine loosely), with the restricted log-likelihood to 1e-6. The
// closing line on the error stream states the likelihood and the counts.
TEST(LmerFits, TheProgramsLikelihoodAndEstimatesAreLmers) {
    const struct {
        const char* name;
        bool reml;
        bool components;  // the estimates are checked too
    } cases[] = {
        {"sleepstudy", false, true},
        {"orthodont", false, false},
        {"oxboys", false, true},
        {"sleepstudy", true, true},
        {"orthodont", true, true},
        {"oxboys", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.reml ? ", REML" : ", ML"));
        const Fixture f = load(c.name);
        const std::string dir = fresh_dir(std::string("lmer_") + c.name + (c.reml ? "_reml" : ""));
        const ProgramFit fit = fit_fixture(dir, c.name, c.reml ? "--reml" : "");
        ASSERT_EQ(fit.run.status, 0) << fit.run.err;
        const Json& model = fit.model.at("model");
        const Json& want = f.lmer.at(c.reml ? "reml" : "ml");
        const Json& like = model.at("likelihood");
        EXPECT_EQ(like.at("method"), c.reml ? "REML" : "ML");
        EXPECT_EQ(fit.model.at("options").contains("reml"), c.reml);
        EXPECT_LT(relative(like.at("log_likelihood").get<double>(),
                           want.at("log_likelihood").get<double>()),
                  1e-6);
        EXPECT_EQ(like.at("parameters").at("total"), want.at("parameters"));
        const double ll = like.at("log_likelihood").get<double>();
        const int total = like.at("parameters").at("total").get<int>();
        EXPECT_LT(relative(like.at("aic").get<double>(), want.at("aic").get<double>()), 1e-6);
        EXPECT_LT(relative(like.at("bic").get<double>(), want.at("bic").get<double>()), 1e-6);
        std::ostringstream closing;
        closing << "knotwise: "
                << (c.reml ? "restricted log-likelihood (REML) " : "log-likelihood (ML) ") << ll
                << ", AIC " << -2.0 * ll + 2.0 * total;
        EXPECT_NE(fit.run.err.find(closing.str()), std::string::npos) << fit.run.err;
        if (!c.components) {
            continue;
        }
        for (const auto& e : want.at("components").items()) {
            EXPECT_LT(
                relative(model.at("sigmas").at(e.key()).get<double>(), e.value().get<double>()),
                1e-4)
                << e.key();
        }
        for (std::size_t t = 0; t < model.at("terms").size(); t++) {
            const Json& term = model.at("terms")[t];
            EXPECT_LT(relative(term.at("coefficient").get<double>(),
                               want.at("coefficients")[t].get<double>()),
                      1e-4);
            EXPECT_LT(relative(term.at("standard_error").get<double>(),
                               want.at("standard_errors")[t].get<double>()),
                      1e-4);
        }
    }
}

namespace {

std::vector<std::vector<std::string>> fields_of(const std::string& text, char sep) {
    std::vector<std::vector<std::string>> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> f;
        std::istringstream words(line);
        std::string w;
        while (std::getline(words, w, sep)) {
            if (!w.empty()) {
                f.push_back(w);
            }
        }
        out.push_back(f);
    }
    return out;
}

}  // namespace

// predict --subjects on the training data: each record's mean is the population mean plus its
// subject's predicted random parts, lmer's predict(re.form = NULL) to a relative 1e-6 (the
// program's components being lmer's to 4e-7 here; measured 1e-8), with the level "subject";
// a new identifier gets the population mean and "population"; without --subjects the output is
// the population mean alone, as before. The CSV header names the level last.
TEST(PredictSubjects, SubjectLevelMeansAreLmersAndNewIdentifiersArePopulation) {
    const std::string dir = fresh_dir("predict_subjects");
    const Fixture f = load("sleepstudy");
    const ProgramFit fit = fit_fixture(dir, "sleepstudy", "");
    ASSERT_EQ(fit.run.status, 0) << fit.run.err;
    std::ofstream(dir + "/new.dat") << read_file(kFixtures + "sleepstudy.dat") << "999 3 250\n";

    const RunResult subject = run_knotwise(dir, "predict --subjects sleepstudy.json new.dat", "");
    ASSERT_EQ(subject.status, 0) << subject.err;
    const RunResult population = run_knotwise(dir, "predict sleepstudy.json new.dat", "");
    ASSERT_EQ(population.status, 0) << population.err;
    const auto s = fields_of(subject.out, ' ');
    const auto p = fields_of(population.out, ' ');
    ASSERT_EQ(s.size(), f.y.size() + 1);
    ASSERT_EQ(p.size(), s.size());
    const std::vector<double> lmer =
        f.lmer.at("ml").at("subject_predictions").get<std::vector<double>>();
    std::vector<double> means;
    for (std::size_t k = 0; k < s.size(); k++) {
        ASSERT_EQ(s[k].size(), 5u) << subject.out;
        ASSERT_EQ(p[k].size(), 4u);
        EXPECT_EQ(s[k][0], p[k][0]);
        EXPECT_EQ(s[k][1], p[k][1]);
        const double mean = std::strtod(s[k][2].c_str(), nullptr);
        const double y = k < f.y.size() ? f.y[k] : 250.0;
        EXPECT_EQ(std::strtod(s[k][3].c_str(), nullptr), y - mean) << "residual " << k;
        if (k < f.y.size()) {
            EXPECT_EQ(s[k][4], "subject");
            means.push_back(mean);
        } else {
            EXPECT_EQ(s[k][4], "population");
            EXPECT_EQ(s[k][2], p[k][2]);
        }
    }
    EXPECT_LT(list_error(means, lmer), 1e-6);

    const RunResult csv = run_knotwise(dir, "predict --subjects --csv sleepstudy.json new.dat", "");
    ASSERT_EQ(csv.status, 0) << csv.err;
    EXPECT_EQ(csv.out.substr(0, csv.out.find('\n')), "id,time,mean,residual,level");
    std::ofstream(dir + "/bare.dat") << "308 4\n999 3\n";
    const RunResult noResponse =
        run_knotwise(dir, "predict --subjects --csv -c 2 sleepstudy.json bare.dat", "");
    ASSERT_EQ(noResponse.status, 0) << noResponse.err;
    EXPECT_EQ(noResponse.out.substr(0, noResponse.out.find('\n')), "id,time,mean,level");
}

// A subject-level prediction is never silently a population one: --subjects with a model file
// that has no random parts is refused, and so is a record whose identifier named two subjects
// of the fit, or a negative time under const2; nothing is written.
TEST(PredictSubjects, ModelsWithoutRandomPartsAndAmbiguousIdentifiersAreRefused) {
    const std::string dir = fresh_dir("predict_subjects_refused");
    std::ofstream(dir + "/single.dat")
        << read_file(std::string(KNOTWISE_SOURCE_DIR) + "/examples/acceptance/single.dat");
    const RunResult single =
        run_knotwise(dir, "-t 4 -d 1 -c 6 --force none single.dat single.out", "");
    ASSERT_EQ(single.status, 0) << single.err;
    const RunResult refused =
        run_knotwise(dir, "predict --subjects -o p.txt single.json single.dat", "");
    EXPECT_EQ(refused.status, 255);
    EXPECT_NE(refused.err.find("option --subjects: the model file single.json holds no predicted "
                               "random parts"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(files_in(dir).count("p.txt"), 0u);

    // Identifier 7 in two runs: two subjects of the fit.
    std::ostringstream data;
    Random random(7);
    const int ids[] = {7, 8, 9, 7, 10, 11};
    for (int id : ids) {
        for (int t = 0; t < 4; t++) {
            data << id << ' ' << t << ' ' << 1.0 + 0.5 * t + random.normal() << '\n';
        }
    }
    std::ofstream(dir + "/twice.dat") << data.str();
    const RunResult twice =
        run_knotwise(dir, "-t 2 -d 1 -c 3 --covariance const1 --force 1 twice.dat twice.out", "");
    ASSERT_EQ(twice.status, 0) << twice.err;
    const RunResult ambiguous = run_knotwise(dir, "predict --subjects twice.json twice.dat", "");
    EXPECT_EQ(ambiguous.status, 255);
    EXPECT_NE(ambiguous.err.find("option --subjects: record 1 has identifier 7, which names more "
                                 "than one subject of the fit"),
              std::string::npos)
        << ambiguous.err;
    EXPECT_EQ(ambiguous.out, "");

    // A final model with components that was not refitted has no random parts either; the
    // refusal gives the model file's reason, not "no covariance component".
    Json notRefitted = Json::parse(read_file(dir + "/twice.json"));
    notRefitted["model"].erase("random_effects");
    notRefitted["model"]["not_refitted"] = "its terms are dependent to rounding";
    std::ofstream(dir + "/not_refitted.json") << notRefitted.dump(1);
    const RunResult unfitted =
        run_knotwise(dir, "predict --subjects not_refitted.json twice.dat", "");
    EXPECT_EQ(unfitted.status, 255);
    EXPECT_NE(unfitted.err.find("option --subjects: the model file not_refitted.json holds no "
                                "predicted random parts (its final model was not refitted: its "
                                "terms are dependent to rounding), so only the population mean "
                                "can be predicted"),
              std::string::npos)
        << unfitted.err;
    EXPECT_EQ(unfitted.out, "");

    // The const2 part needs sqrt(t): a subject's record at a negative time is refused.
    const ProgramFit orthodont = fit_fixture(dir, "orthodont", "");
    ASSERT_EQ(orthodont.run.status, 0) << orthodont.run.err;
    std::ofstream(dir + "/negative.dat") << "1 0 8 26\n1 0 -2 20\n";
    const RunResult negative =
        run_knotwise(dir, "predict --subjects orthodont.json negative.dat", "");
    EXPECT_EQ(negative.status, 255);
    EXPECT_NE(negative.err.find("option --subjects: record 2 has time -2, and the const2 part "
                                "needs the square root of a non-negative time"),
              std::string::npos)
        << negative.err;
    EXPECT_EQ(negative.out, "");
}

TEST(FinalFit, NoResidualDegreeOfFreedomGivesNoStandardErrorsAndNoLikelihood) {
    // As many terms as records: sigma0 is 0 up to rounding (ML) or has no restricted
    // likelihood at all (REML), so the standard errors and the likelihood would be rounding
    // noise. The output file says NA; the model file says nothing else.
    const std::string one = "1 3.388 0 0.91 2.518 16.295\n";
    const std::string second = "2 2.862 0 8.41 0.809 11.611\n";
    const std::string again = "1 3.388 0 0.91 2.841 19.490\n";
    const struct {
        std::string data;
        const char* options;
        bool refitted;
    } cases[] = {
        {one, "", false},
        {one, "--reml", false},
        {one + second, "", false},
        {one + second, "--reml", false},
        {one + again, "", true},  // one term, two records
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data + c.options);
        const std::string dir = fresh_dir("no_dof");
        std::ofstream(dir + "/few.dat") << c.data;
        const RunResult r =
            run_knotwise(dir,
                         std::string("-q -t 5 -d 1 -c 6 --covariance none --force none ") +
                             c.options + " few.dat fit.out",
                         "");
        ASSERT_EQ(r.status, 0) << r.err;
        const Json model = Json::parse(read_file(dir + "/fit.json"))["model"];
        const std::size_t records =
            static_cast<std::size_t>(std::count(c.data.begin(), c.data.end(), '\n'));
        ASSERT_EQ(model["terms"].size() < records, c.refitted);
        EXPECT_EQ(model.contains("likelihood"), c.refitted);
        EXPECT_EQ(model.contains("coefficient_covariance"), c.refitted);
        EXPECT_EQ(r.err.find("log-likelihood") != std::string::npos, c.refitted) << r.err;
        // The model file says why the refit is missing, in the counts of the file itself.
        EXPECT_EQ(model.contains("not_refitted"), !c.refitted);
        if (!c.refitted) {
            const std::size_t terms = model["terms"].size();
            EXPECT_EQ(model["not_refitted"],
                      "the final model has " + std::to_string(terms) +
                          (terms == 1 ? " term" : " terms") + " for " + std::to_string(records) +
                          (records == 1 ? " record" : " records") +
                          ", which leaves no residual degree of freedom");
        }
        for (const Json& term : model["terms"]) {
            EXPECT_EQ(term["standard_error"].is_null(), !c.refitted) << term;
        }
        if (!c.refitted) {
            EXPECT_NE(r.err.find("leaves no residual degree of freedom"), std::string::npos)
                << r.err;
            EXPECT_NE(read_file(dir + "/fit.out").find("SE: NA"), std::string::npos);
        }
    }
}

TEST(FinalFit, ResidualsAtTheRoundingFloorGiveNoLikelihoodAndSayWhy) {
    // A mean that fits the responses to rounding leaves a residual variance of 0, where the
    // likelihood grows without bound as sigma0 goes to 0; the search stops at some tiny
    // sigma0 whose likelihood would be invented. A constant response of one or of three
    // records per subject, ML or REML, and a response exactly linear in x (small integers,
    // exact in single precision); a constant response with one record a float's step away has
    // residuals of its own and keeps its likelihood.
    auto data = [](int visits, bool linear, bool step) {
        std::ostringstream text;
        text.precision(9);
        for (int s = 1; s <= 30 / visits; s++) {
            for (int v = 1; v <= visits; v++) {
                const int x = (s * 37 + v) % 11;
                const double y = linear ? 2.0 + 3.0 * x : (step && s == 7 ? 2.5000002 : 2.5);
                text << s << ' ' << x / (linear ? 1.0 : 10.0) << ' ' << v << ' ' << y << '\n';
            }
        }
        return text.str();
    };
    const struct {
        std::string data;
        const char* options;
        bool unbounded;
    } cases[] = {
        {data(1, false, false), "", true},
        {data(1, false, false), "--reml", true},
        {data(3, false, false), "--covariance none", true},
        {data(1, true, false), "", true},
        {data(1, false, true), "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.options) + "\n" + c.data.substr(0, 40));
        const std::string dir = fresh_dir("rounding_floor");
        std::ofstream(dir + "/flat.dat") << c.data;
        const RunResult r = run_knotwise(
            dir,
            std::string("-q -t 5 -d 1 -c 4 --force none ") + c.options + " flat.dat fit.out",
            "");
        ASSERT_EQ(r.status, 0) << r.err;
        const Json like = Json::parse(read_file(dir + "/fit.json"))["model"]["likelihood"];
        const bool reml = std::string(c.options) == "--reml";
        EXPECT_EQ(like["method"], reml ? "REML" : "ML");
        EXPECT_EQ(like.contains("not_available"), c.unbounded) << like;
        for (const char* member : {"log_likelihood", "ml_log_likelihood", "aic", "bic"}) {
            EXPECT_EQ(like[member].is_null(), c.unbounded) << member;
        }
        const std::string closing =
            std::string("knotwise: ") +
            (reml ? "restricted log-likelihood (REML)" : "log-likelihood (ML)") +
            " not available: unbounded, the residual variance is 0\n";
        EXPECT_EQ(r.err.find(closing) != std::string::npos, c.unbounded) << r.err;
        if (c.unbounded) {
            const std::string why = like["not_available"].get<std::string>();
            EXPECT_EQ(why.rfind("the final model fits the responses to rounding (residual sum of "
                                "squares ",
                                0),
                      0u)
                << why;
        } else {
            EXPECT_TRUE(std::isfinite(like["log_likelihood"].get<double>()));
        }
    }
}
