// driver/model_file.cpp: the model file (model_file.h). Builds the tree with nlohmann-json's
// ordered_json, so that members keep the schema's order, and writes it with its own printer:
// nlohmann's writes the shortest text that reads back as the same double, and the file's
// promise is 17 significant digits for every real number.
#include "driver/model_file.h"

#include <cmath>
#include <limits>
#include <locale>
#include <nlohmann/json.hpp>
#include <sstream>

#include "io/report_files.h"
#include "numeric/check.h"
#include "numeric/fit_context.h"
#include "numeric/run_settings.h"

#ifndef KNOTWISE_VERSION
// A build that defines KNOTWISE_VERSION itself keeps its own value. It must be a string literal,
// since it goes straight into the tree as program_version. The reader does not look at it;
// format_version alone decides whether a file can be read.
#define KNOTWISE_VERSION "1.0.0"
#endif

using Json = nlohmann::ordered_json;

namespace {

// The position is the component's number: 0 for sigma0, 1 to 3 for the optional ones. Four-entry
// arrays use it directly, while three-entry inclusion arrays have no sigma0 and are shifted by
// one, so inclusion[c] goes with kComponentNames[c + 1]. The reader turns names back into numbers
// by the same positions.
const char* const kComponentNames[4] = {"sigma0", "const1", "const2", "const3"};

// A real number, or null when it is not finite (JSON has no infinity or NaN).
Json real(double v) {
    // A finite value stays a floating-point node even when it is whole, and inline_text relies on
    // that type to send it to full_precision.
    return std::isfinite(v) ? Json(v) : Json(nullptr);
}

// A value that is not finite still takes its place as null, so entry p of the list keeps matching
// term p.
Json reals(const std::vector<double>& values) {
    Json a = Json::array();
    for (double v : values) {
        a.push_back(real(v));
    }
    return a;
}

// All four components are written whether or not the model includes them; the caller leaves out
// parts where that matters, as iteration_json does for the moment estimates.
Json components(const std::array<double, 4>& values) {
    Json o = Json::object();
    for (int c = 0; c < 4; c++) {
        o[kComponentNames[c]] = real(values[c]);
    }
    return o;
}

// Inclusion {1, 0, 1} gives ["const1", "const3"], and no inclusion gives an empty list. The names
// come out in ascending order, which model_of demands when it reads random_effects.components.
Json included_names(const std::array<int, 3>& inclusion) {
    Json a = Json::array();
    for (int c = 0; c < 3; c++) {
        if (inclusion[c] != 0) {
            a.push_back(kComponentNames[c + 1]);
        }
    }
    return a;
}

// The knot's presence tells the kinds of factor apart: null for a linear factor, a number for a
// hinge, and a number with side_knots for the cubic of a hinge. model_of reads them back by the
// same rule and refuses side knots beside a null knot. A term without factors gives an empty list.
Json factors(const Term& term) {
    Json a = Json::array();
    for (const Factor& f : term.factors) {
        // nlohmann-json makes an object of a braced list only when each element is a pair that
        // starts with a string; otherwise it becomes an array. The nested braces in this file
        // depend on that.
        Json factor = {{"covariate", f.covariate}, {"knot", f.truncated ? real(f.knot) : Json()}};
        if (f.cubic) {
            factor["side_knots"] = reals({f.lower, f.upper});
        }
        a.push_back(factor);
    }
    return a;
}

// Every run setting that can change a result, defaults included; the collinearity share only
// when it is not the classical 1.5 %; the charge of terms without a hinge only when it has been
// set (without it every term is charged gcv_df), full_blocks only
// when set. low_rank is the form the run took, chosen by --low-rank or by a subject's size. The
// number of worker threads is not among them: every file is the same bytes for any number of them.
Json run_settings_json() {
    const RunSettings& s = run_settings();
    Json o = Json::object();
    o["span_where_nonzero"] = s.spanWhereNonzero;
    o["forward_gain"] = s.forwardGain;
    // A negative value stands for a setting that was not given, so 0 is still written.
    // gcv_linear_df below follows the same rule.
    if (s.forwardNoise >= 0.0) {
        o["forward_noise"] = s.forwardNoise;
    }
    // A width of 0.5 is left out. Another positive width is written as a number, and zero or less
    // as the text "data", so a consumer of this member has to expect either type.
    if (s.sideKnots != 0.5) {
        if (s.sideKnots > 0.0) {
            o["side_knots"] = s.sideKnots;
        } else {
            o["side_knots"] = "data";
        }
    }
    if (s.cvFolds > 0) {
        o["select"] = "cv";
        o["cv_folds"] = s.cvFolds;
        o["cv_seed"] = s.cvSeed;
    }
    if (s.interactionGain != 1.0) {
        o["interaction_gain"] = s.interactionGain;
    }
    if (s.collinearShare != kClassicalCollinearShare) {
        o["collinear_share"] = s.collinearShare;
    }
    o["grow"] = s.grow;
    o["gcv_df"] = s.gcvDf;
    if (s.gcvLinearDf >= 0.0) {
        o["gcv_linear_df"] = s.gcvLinearDf;
    }
    o["cubic"] = s.cubic;
    o["iterations"] = s.iterations;
    o["converge"] = s.converge;
    o["low_rank"] = s.lowRank;
    if (s.fullBlocks) {
        o["full_blocks"] = true;
    }
    if (s.reml) {
        o["reml"] = true;
    }
    // Progress has three states held in one integer: negative is auto, zero is off and positive is
    // on.
    o["progress"] = s.progress < 0 ? "auto" : s.progress == 0 ? "off" : "on";
    return o;
}

// The number is the iteration's position counted from 1, and inclusion decides which moment
// estimates are written. Members appear in the order they are inserted, so moving an entry changes
// the file.
Json iteration_json(const IterationRecord& it, int number, const std::array<int, 3>& inclusion) {
    Json forward = Json::array();
    for (std::size_t t = 0; t < it.forwardTerms.size(); t++) {
        // Terms are numbered from 1, and retained.terms refers to them by these numbers.
        // model_json takes 1 off again to index forwardTerms.
        forward.push_back({{"number", t + 1}, {"factors", factors(it.forwardTerms[t])}});
    }
    Json moments = Json::object();
    moments["sigma0"] = real(it.moments[0]);
    // Only included components have a moment estimate, so the others are left out here rather than
    // shown as 0, which would look like an estimate. sigma0 has no inclusion flag and is written
    // before the loop.
    for (int c = 1; c <= 3; c++) {
        if (inclusion[c - 1] != 0) {
            moments[kComponentNames[c]] = real(it.moments[c]);
        }
    }
    Json o = {{"iteration", number},
              {"sigmas_start", components(it.sigmasStart)},
              {"forward_terms", forward},
              {"initial_rss", real(it.retained.initialRss)},
              {"rss", real(it.retained.rss)},
              {"gcv", real(it.retained.gcv)},
              {"retained", it.retained.terms},
              {"coefficients", reals(it.retained.coefficients)},
              {"standard_errors", reals(it.retained.standardErrors)},
              {"sigmas", components(it.sigmas)},
              {"moment_estimates", moments}};
    if (!it.retained.cubic.empty()) {
        // The coefficients and standard errors are those of the cubic refit.
        Json cubic = Json::array();
        // cubic runs parallel to retained.terms: entry p is the cubic form of the term whose
        // number is terms[p].
        for (std::size_t p = 0; p < it.retained.cubic.size(); p++) {
            cubic.push_back(
                {{"number", it.retained.terms[p]}, {"factors", factors(it.retained.cubic[p])}});
        }
        Json withCubic = Json::object();
        // ordered_json puts a new key at the end, so the object is copied member by member to
        // place cubic_rss and cubic_terms directly after "retained". Renaming that key without
        // changing this test would drop both members silently.
        for (const auto& e : o.items()) {
            withCubic[e.key()] = e.value();
            if (e.key() == "retained") {
                withCubic["cubic_rss"] = real(it.retained.cubicRss);
                withCubic["cubic_terms"] = cubic;
            }
        }
        return withCubic;
    }
    return o;
}

Json model_json(const ModelRecord& r) {
    Json iterations = Json::array();
    for (std::size_t k = 0; k < r.iterations.size(); k++) {
        iterations.push_back(
            iteration_json(r.iterations[k], static_cast<int>(k + 1), r.covariance));
    }
    Json model = Json::object();
    // Without an iteration the model stays an empty object. read_model_file then stops on such a
    // file, because model.terms is missing.
    if (!r.iterations.empty()) {
        const IterationRecord& last = r.iterations.back();
        // The coefficients and standard errors of the GLS refit under the reported
        // components, when it was made; the last iteration's otherwise.
        const FinalFitRecord& fit = r.finalFit;
        // beta and se are indexed by the position p in last.retained.terms, so either source must
        // hold one entry per retained term, in that order.
        const std::vector<double>& beta =
            fit.fitted ? fit.coefficients : last.retained.coefficients;
        const std::vector<double>& se =
            fit.fitted ? fit.standardErrors : last.retained.standardErrors;
        Json terms = Json::array();
        for (std::size_t p = 0; p < last.retained.terms.size(); p++) {
            const int number = last.retained.terms[p];
            // Two ways of indexing meet here: forwardTerms by term number, cubic by position. With
            // retained terms {1, 4} and p = 1, number is 4, so the term is forwardTerms[3], or
            // cubic[1] after a cubic refit.
            const Term& term = last.retained.cubic.empty() ? last.forwardTerms[number - 1]
                                                           : last.retained.cubic[p];
            terms.push_back({{"number", number},
                             {"factors", factors(term)},
                             {"coefficient", real(beta[p])},
                             {"standard_error", real(se[p])}});
        }
        // This assignment replaces the whole object, so the optional members have to be added
        // after it. Their order below is their order in the file.
        model = {{"iteration", r.iterations.size()},
                 {"terms", terms},
                 {"sigmas", components(last.sigmas)},
                 {"covariance", included_names(r.covariance)}};
        if (run_settings().converge) {
            model["converged"] = r.converged;
        }
        if (!fit.notRefitted.empty()) {
            model["not_refitted"] = fit.notRefitted;
        }
        if (fit.fitted) {
            Json covariance = Json::array();
            for (const std::vector<double>& row : fit.covariance) {
                covariance.push_back(reals(row));
            }
            model["coefficient_covariance"] = covariance;
            const int total = fit.parameters();
            const double ll = fit.logLikelihood;
            // Both criteria count the coefficients and the variance components, under REML as
            // well, and BIC takes the logarithm of the number of records, not of subjects. With 5
            // coefficients, 2 components, a log-likelihood of -100 and 50 records, aic is 200 + 14
            // = 214 and bic about 200 + 3.912 * 7 = 227.4. An infinite log-likelihood makes both
            // null.
            model["likelihood"] = {
                {"method", fit.reml ? "REML" : "ML"},
                {"log_likelihood", real(ll)},
                {"ml_log_likelihood", real(fit.mlLogLikelihood)},
                {"parameters",
                 {{"coefficients", fit.coefficients.size()},
                  {"variance_components", fit.components},
                  {"total", total}}},
                {"aic", real(-2.0 * ll + 2.0 * total)},
                {"bic", real(-2.0 * ll + std::log(static_cast<double>(r.records)) * total)},
                {"records", r.records}};
            if (!fit.unbounded.empty()) {
                model["likelihood"]["not_available"] = fit.unbounded;
            }
            // subjectIds must have an entry for each entry of effects, as the two are paired by
            // position. The component names written with them give the meaning of each subject's
            // numbers, in the same order.
            if (!fit.effects.empty()) {
                Json subjects = Json::array();
                for (std::size_t i = 0; i < fit.effects.size(); i++) {
                    subjects.push_back(
                        {{"id", fit.subjectIds[i]}, {"effects", reals(fit.effects[i])}});
                }
                model["random_effects"] = {{"components", included_names(r.covariance)},
                                           {"subjects", subjects}};
            }
        }
    }
    // The number of columns is the covariates plus 2, and model_of refuses a file where
    // data.columns breaks that relation. A change to the layout that the reader cannot take needs
    // a new format_version here and in model_of together.
    Json root = {{"format", "knotwise-model"},
                 {"format_version", 1},
                 {"program_version", KNOTWISE_VERSION},
                 {"data_file", r.dataFile},
                 {"output_file", r.outFile},
                 {"data",
                  {{"records", r.records},
                   {"subjects", r.subjects},
                   {"covariates", r.covariates},
                   {"columns", r.covariates + 2}}},
                 {"answers",
                  {{"max_terms", r.maxTerms},
                   {"max_interactions", r.maxInteraction},
                   {"columns", r.covariates + 2},
                   {"covariance", included_names(r.covariance)},
                   {"forced", r.forced}}},
                 {"options", run_settings_json()},
                 {"iterations", iterations},
                 {"model", model}};
    const CvRecord& cv = r.crossValidation;
    if (cv.done) {
        Json table = Json::array();
        // The record holds cubic errors by width first and size second; the table turns them
        // round, one row per size. With two widths, row m has the cubic list [cubic[0][m],
        // cubic[1][m]], in the order of side_knot_widths.
        for (std::size_t m = 0; m < cv.sizes.size(); m++) {
            Json cubic = Json::array();
            for (const std::vector<double>& byWidth : cv.cubic) {
                cubic.push_back(real(byWidth[m]));
            }
            table.push_back(
                {{"terms", cv.sizes[m]}, {"hinges", real(cv.hinge[m])}, {"cubic", cubic}});
        }
        root["cross_validation"] = {{"folds", cv.folds},
                                    {"seed", cv.seed},
                                    {"subject_folds", cv.fold},
                                    {"error", "mean whitened squared held-out residual per record"},
                                    {"side_knot_widths", reals(cv.widths)},
                                    {"errors", table},
                                    {"terms", cv.size},
                                    {"cubic", cv.chosenCubic}};
        if (cv.chosenCubic) {
            root["cross_validation"]["side_knot_width"] = real(cv.width);
        }
    }
    return root;
}

// The arguments ask for one line, for UTF-8 kept as it is rather than escaped, and for invalid
// bytes to be replaced. With the library's default handling, a file name that is not valid UTF-8
// would throw here and the model file would be lost.
std::string string_text(const Json& v) {
    return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A value on one line.
std::string inline_text(const Json& v) {
    // Floating-point nodes must be caught before string_text, which would print the library's
    // shortest form. Integers, booleans, texts and null have no such need and go through it.
    if (v.is_number_float()) {
        return full_precision(v.get<double>());
    }
    if (!v.is_object() && !v.is_array()) {
        return string_text(v);
    }
    const bool object = v.is_object();
    std::string s(1, object ? '{' : '[');
    bool first = true;
    // For an array, items() gives the index as the key, so the key is written for objects alone.
    // An empty object or list comes out as {} or [].
    for (const auto& e : v.items()) {
        s += first ? "" : ", ";
        if (object) {
            s += string_text(Json(e.key())) + ": ";
        }
        s += inline_text(e.value());
        first = false;
    }
    return s + (object ? '}' : ']');
}

// A value that fits on the rest of its line (up to column 100; it starts at column) stands
// there; otherwise each member or element gets a line of its own, indented by two more.
void print(std::ostream& out, const Json& v, std::size_t indent, std::size_t column) {
    // The whole value is first rendered on one line to learn its length, and again for its parts
    // at each level that is split. At column 2, a list of 98 characters stays on the line and one
    // of 99 is split. A number or text is never split, however long, and a comma that follows is
    // not counted.
    const std::string one = inline_text(v);
    if (column + one.size() <= 100 || (!v.is_object() && !v.is_array())) {
        out << one;
        return;
    }
    const bool object = v.is_object();
    out << (object ? '{' : '[');
    bool first = true;
    for (const auto& e : v.items()) {
        out << (first ? "\n" : ",\n") << std::string(indent + 2, ' ');
        std::string key;
        if (object) {
            key = string_text(Json(e.key())) + ": ";
        }
        out << key;
        // The nested value starts after its indent and key, so the key's length is passed on as
        // part of the column; an array element has an empty key and starts at the indent.
        print(out, e.value(), indent + 2, indent + 2 + key.size());
        first = false;
    }
    out << '\n' << std::string(indent, ' ') << (object ? '}' : ']');
}

// Being noreturn, it lets the checks below carry on without an else or a return value: code after
// a call can rely on the field having passed.
[[noreturn]] void wrong_field(const std::string& fileName,
                              const std::string& path,
                              const std::string& expected) {
    stop_bad_input("model file " + fileName + ": the field " + path + " must be " + expected);
}

int whole_number(
    const Json& v, const std::string& fileName, const std::string& path, int lo, int hi) {
    // The type test refuses 3.0 as well as 3.5, since both are parsed as floating-point. The range
    // is compared in long long before narrowing, so 3000000000 is refused instead of being cut
    // down to an int. Both bounds are allowed values.
    if (!v.is_number_integer() || v.get<long long>() < lo || v.get<long long>() > hi) {
        wrong_field(fileName,
                    path,
                    "a whole number between " + std::to_string(lo) + " and " + std::to_string(hi));
    }
    return v.get<int>();
}

double finite_number(const Json& v, const std::string& fileName, const std::string& path) {
    // An integer such as 2 is accepted and read as 2.0. A null is refused, so a coefficient or
    // effect that was not finite when written stops the reading here.
    if (!v.is_number() || !std::isfinite(v.get<double>())) {
        wrong_field(fileName, path, "a finite number");
    }
    return v.get<double>();
}

// The model of a model file's tree, every field checked; a wrong one stops the program.
FittedModel model_of(const Json& root, const std::string& fileName) {
    // The test for the key comes first because operator[] on a const tree must not be given a
    // missing key. The result refers into root, which has to outlive it, and path serves the
    // message alone.
    const auto field =
        [&fileName](const Json& parent, const char* key, const std::string& path) -> const Json& {
        if (!parent.is_object() || !parent.contains(key)) {
            stop_bad_input("model file " + fileName + ": the field " + path + " is missing");
        }
        return parent[key];
    };
    if (field(root, "format", "format") != "knotwise-model") {
        wrong_field(fileName, "format", "\"knotwise-model\"");
    }
    // Format and version are checked before anything else, so that a file of another layout is
    // reported as such and not as a series of missing fields.
    if (field(root, "format_version", "format_version") != 1) {
        wrong_field(fileName, "format_version", "1 (the version this program reads)");
    }
    FittedModel model;
    const Json& data = field(root, "data", "data");
    // The upper bound of 2^30 keeps covariates + 2 within an int in the next check.
    model.covariates = whole_number(
        field(data, "covariates", "data.covariates"), fileName, "data.covariates", 1, 1 << 30);
    // The lower and upper bounds are equal, so one value passes: with 3 covariates, data.columns
    // must be 5.
    model.columns = whole_number(field(data, "columns", "data.columns"),
                                 fileName,
                                 "data.columns",
                                 model.covariates + 2,
                                 model.covariates + 2);
    const Json& terms = field(field(root, "model", "model"), "terms", "model.terms");
    if (!terms.is_array() || terms.empty()) {
        wrong_field(fileName, "model.terms", "a list of at least one term");
    }
    for (std::size_t t = 0; t < terms.size(); t++) {
        const std::string path = "model.terms[" + std::to_string(t) + "]";
        const Json& fs = field(terms[t], "factors", path + ".factors");
        if (!fs.is_array()) {
            wrong_field(fileName, path + ".factors", "a list");
        }
        Term term;
        for (std::size_t f = 0; f < fs.size(); f++) {
            const std::string fpath = path + ".factors[" + std::to_string(f) + "]";
            Factor factor;
            // The range depends on data.covariates, which is why that field is read first. A
            // factor can then name no covariate that the data lack.
            factor.covariate = whole_number(field(fs[f], "covariate", fpath + ".covariate"),
                                            fileName,
                                            fpath + ".covariate",
                                            1,
                                            model.covariates);
            // The knot has to be present even for a linear factor, where it is null; a factor
            // without the member stops the program.
            const Json& knot = field(fs[f], "knot", fpath + ".knot");
            factor.truncated = !knot.is_null();
            if (factor.truncated) {
                factor.knot = finite_number(knot, fileName, fpath + ".knot");
            } else if (fs[f].contains("side_knots")) {
                // Side knots belong to the cubic of a hinge: with them, a null knot is a
                // knot lost, not a linear factor.
                wrong_field(fileName,
                            fpath + ".side_knots",
                            "absent from a factor whose knot is null (a linear factor); the "
                            "cubic of a hinge has its knot between them");
            }
            if (factor.truncated && fs[f].contains("side_knots")) {
                const std::string spath = fpath + ".side_knots";
                const Json& sides = fs[f]["side_knots"];
                if (!sides.is_array() || sides.size() != 2) {
                    wrong_field(fileName, spath, "a list of two numbers");
                }
                factor.cubic = true;
                factor.lower = finite_number(sides[0], fileName, spath + "[0]");
                factor.upper = finite_number(sides[1], fileName, spath + "[1]");
                // Equality is allowed on both sides, so a side knot may coincide with the knot.
                // Sides [1.0, 3.0] accept a knot of 2.0 or 3.0 and refuse 3.5.
                if (!(factor.lower <= factor.knot && factor.knot <= factor.upper)) {
                    wrong_field(fileName, spath, "two numbers on either side of the knot");
                }
            }
            term.factors.push_back(factor);
        }
        model.terms.push_back(term);
        // Pushed once per term, so coefficients[t] belongs to terms[t].
        model.coefficients.push_back(
            finite_number(field(terms[t], "coefficient", path + ".coefficient"),
                          fileName,
                          path + ".coefficient"));
    }
    // The members read from here on are optional: an absent one leaves its part of FittedModel
    // empty, and one that is present must be complete and correct.
    const Json& final = root.at("model");
    if (final.contains("not_refitted")) {
        if (!final.at("not_refitted").is_string()) {
            wrong_field(fileName, "model.not_refitted", "a text");
        }
        model.notRefitted = final.at("not_refitted").get<std::string>();
    }
    if (final.contains("random_effects")) {
        const Json& re = final.at("random_effects");
        const Json& names = field(re, "components", "model.random_effects.components");
        if (!names.is_array()) {
            wrong_field(fileName, "model.random_effects.components", "a list of components");
        }
        for (std::size_t c = 0; c < names.size(); c++) {
            int k = 0;
            for (int m = 1; m <= 3; m++) {
                if (names[c] == kComponentNames[m]) {
                    k = m;
                }
            }
            // k stays 0 for an unknown name, and for sigma0, which the search skips. Comparing
            // with the last accepted number refuses repeats and wrong order at once: ["const1",
            // "const3"] gives 1, 3, while ["const3", "const1"] stops at entry 1.
            if (k == 0 || (!model.components.empty() && k <= model.components.back())) {
                wrong_field(fileName,
                            "model.random_effects.components[" + std::to_string(c) + "]",
                            "\"const1\", \"const2\" or \"const3\", in that order, each once");
            }
            model.components.push_back(k);
        }
        // The subjects' parts are those of the components the final model includes; parts
        // of others would be added at the wrong function of the time.
        if (field(final, "covariance", "model.covariance") != names) {
            wrong_field(
                fileName,
                "model.random_effects.components",
                "the components of model.covariance, " + inline_text(final.at("covariance")));
        }
        const Json& subjects = field(re, "subjects", "model.random_effects.subjects");
        if (!subjects.is_array()) {
            wrong_field(fileName, "model.random_effects.subjects", "a list of subjects");
        }
        for (std::size_t i = 0; i < subjects.size(); i++) {
            const std::string path = "model.random_effects.subjects[" + std::to_string(i) + "]";
            // An identifier is a label from the data, not an index, so the full range of int is
            // accepted, negative values included.
            model.subjectIds.push_back(whole_number(field(subjects[i], "id", path + ".id"),
                                                    fileName,
                                                    path + ".id",
                                                    std::numeric_limits<int>::min(),
                                                    std::numeric_limits<int>::max()));
            const Json& effects = field(subjects[i], "effects", path + ".effects");
            // The lengths must agree because effects[i][c] is the part of components[c]; a shorter
            // or longer list could not be matched to them.
            if (!effects.is_array() || effects.size() != model.components.size()) {
                wrong_field(fileName,
                            path + ".effects",
                            "a list of " + std::to_string(model.components.size()) +
                                " numbers, one per component");
            }
            std::vector<double> values;
            for (std::size_t c = 0; c < effects.size(); c++) {
                values.push_back(finite_number(
                    effects[c], fileName, path + ".effects[" + std::to_string(c) + "]"));
            }
            model.effects.push_back(values);
        }
    }
    return model;
}

}  // namespace

std::string model_file_text(const ModelRecord& record) {
    std::ostringstream out;
    print(out, model_json(record), 0, 0);
    out << '\n';
    return out.str();
}

std::string full_precision(double v) {
    std::ostringstream text;
    // The stream would otherwise take the global locale, which an embedding program may have set
    // to one with a decimal comma or grouped digits, and the result would no longer be JSON.
    text.imbue(std::locale::classic());
    text.precision(17);
    text << v;
    std::string s = text.str();
    // A "." keeps a whole-valued real from reading as an integer.
    if (s.find_first_of(".en") == std::string::npos) {
        s += ".0";
    }
    return s;
}

void write_model_file(const std::string& outFile, const std::string& text) {
    stage_report(report_base_name(outFile) + ".json", text);
}

FittedModel read_model_file(const std::string& text, const std::string& fileName) {
    Json root;
    try {
        // The two specific handlers come before the one for their base class, which would
        // otherwise catch their exceptions and hide which problem it was.
        root = Json::parse(text);
    } catch (const Json::parse_error& e) {
        stop_bad_input("model file " + fileName + " is not JSON: " + e.what());
    } catch (const Json::out_of_range& e) {
        stop_bad_input("model file " + fileName +
                       " holds a number beyond the range of double: " + e.what());
    } catch (const Json::exception& e) {
        stop_bad_input("model file " + fileName + " cannot be read: " + e.what());
    }
    // The text is valid JSON by now, so an exception here comes from a value used as the wrong
    // type and gets the general message. The FittedModel holds its own copies and does not depend
    // on root after the return.
    try {
        return model_of(root, fileName);
    } catch (const Json::exception& e) {
        stop_bad_input("model file " + fileName + " cannot be read: " + e.what());
    }
}
