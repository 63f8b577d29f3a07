// tests/predict_test.cpp: knotwise predict end to end. On the training data its means are the
// fitted values of the final model computed here from the model file alone, and the
// responses less the residual file's residuals; the record order, the CSV form, records
// without the response and the -o file (written in place into a device or a FIFO, a link or
// a folder refused); bad data, bad options and model files with a missing or wrong field are
// refused with a message naming what is wrong, and nothing is written.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "driver/driver.h"
#include "test_support.h"

namespace {

using Json = nlohmann::json;

struct Record {
    int id = 0;
    std::vector<double> x;  // x[1..covariates]
    double y = 0.0;
};

// The data file's records in file order, every value in single precision as the reader
// reads it.
std::vector<Record> read_records(const std::string& path, int covariates) {
    std::vector<Record> records;
    std::ifstream in(path);
    Record r;
    while (in >> r.id) {
        r.x.assign(covariates + 1, 0.0);
        std::string token;
        for (int c = 1; c <= covariates + 1; c++) {
            in >> token;
            const double v = static_cast<double>(std::strtof(token.c_str(), nullptr));
            (c <= covariates ? r.x[c] : r.y) = v;
        }
        records.push_back(r);
    }
    return records;
}

// The final model's mean at x, from the model file's terms: each factor x_v, (x_v - knot)+
// or, with side knots, its cubic; the terms weighted by their coefficients.
// The mean of the model file's final model at covariates x, with its coefficients or, when
// given, with coefficients (one per term).
double model_mean(const Json& model,
                  const std::vector<double>& x,
                  const std::vector<double>& coefficients = {}) {
    double mean = 0.0;
    std::size_t t = 0;
    for (const Json& term : model.at("model").at("terms")) {
        double value = 1.0;
        for (const Json& f : term.at("factors")) {
            const double v = x[f.at("covariate").get<int>()];
            if (f.at("knot").is_null()) {
                value *= v;
            } else if (f.contains("side_knots")) {
                value *= hermite_cubic(v,
                                       f.at("side_knots")[0].get<double>(),
                                       f.at("knot").get<double>(),
                                       f.at("side_knots")[1].get<double>());
            } else {
                value *= std::max(v - f.at("knot").get<double>(), 0.0);
            }
        }
        mean +=
            (coefficients.empty() ? term.at("coefficient").get<double>() : coefficients[t]) * value;
        t++;
    }
    return mean;
}

std::vector<std::vector<std::string>> rows(const std::string& text, char sep) {
    std::vector<std::vector<std::string>> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> fields;
        std::istringstream in(line);
        std::string f;
        while (std::getline(in, f, sep)) {
            fields.push_back(f);
        }
        out.push_back(fields);
    }
    return out;
}

// Half a unit in the sixth significant digit of a printed number.
double half_unit(const std::string& s) {
    const double v = std::fabs(std::strtod(s.c_str(), nullptr));
    return v == 0.0 ? 0.0 : 0.5 * std::pow(10.0, std::floor(std::log10(v)) - 5.0);
}

// A fit of visits.dat (random intercept, two iterations) in a fresh folder, shared by the
// tests: fit.json, fit.res and the data files.
class Predict : public ::testing::Test {
   protected:
    static void SetUpTestSuite() {
        dir_ = new std::string(fresh_dir("predict"));
        for (const char* name : {"visits.dat", "shuffled.dat"}) {
            std::ofstream(*dir_ + "/" + name)
                << read_file(std::string(KNOTWISE_SOURCE_DIR) + "/examples/acceptance/" + name);
        }
        const RunResult fit = run_knotwise(
            *dir_, "-t 10 -d 2 -c 6 --covariance const1 --force none visits.dat fit.out", "");
        ASSERT_EQ(fit.status, 0) << fit.err;
    }
    static void TearDownTestSuite() {
        delete dir_;
    }
    static const std::string& dir() {
        return *dir_;
    }

   private:
    static std::string* dir_;
};

std::string* Predict::dir_ = nullptr;

// Predict on the training data from BASE.json: per record the identifier, the time, the
// model file's mean computed here and the response less it, and the mean is the fit's (the
// response less BASE.res's residual).
void expect_fitted_values(const std::string& dir, const std::string& base) {
    const Json model = Json::parse(read_file(dir + "/" + base + ".json"));
    const std::vector<Record> data = read_records(dir + "/visits.dat", 4);
    const RunResult r = run_knotwise(dir, "predict " + base + ".json visits.dat", "");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto lines = rows(r.out, ' ');
    ASSERT_EQ(lines.size(), data.size());
    // visits.dat holds every subject's records in time order, the order of the residual file.
    std::istringstream res(read_file(dir + "/" + base + ".res"));
    std::string counts;
    std::getline(res, counts);
    const std::vector<double> iterationCoefficients =
        model.at("iterations").back().at("coefficients").get<std::vector<double>>();
    for (std::size_t k = 0; k < data.size(); k++) {
        SCOPED_TRACE("record " + std::to_string(k + 1));
        ASSERT_EQ(lines[k].size(), 4u);
        EXPECT_EQ(lines[k][0], std::to_string(data[k].id));
        EXPECT_EQ(std::strtof(lines[k][1].c_str(), nullptr), static_cast<float>(data[k].x[4]));
        const double mean = std::strtod(lines[k][2].c_str(), nullptr);
        const double residual = std::strtod(lines[k][3].c_str(), nullptr);
        const double want = model_mean(model, data[k].x);
        EXPECT_NEAR(mean, want, 1e-12 * std::max(std::fabs(want), 1.0));
        EXPECT_EQ(residual, data[k].y - mean);
        std::string time;
        std::string printed;
        res >> time >> printed;
        EXPECT_EQ(time, lines[k][1]);
        // The residual file holds the last iteration's fit, whose coefficients the final
        // refit under the reported components replaces: the terms evaluated here with the
        // iteration's coefficients give its fitted value, within the residual's six digits
        // and the round trip from the whitened space.
        const double fitted = model_mean(model, data[k].x, iterationCoefficients);
        EXPECT_NEAR(fitted,
                    data[k].y - std::strtod(printed.c_str(), nullptr),
                    half_unit(printed) + 1e-12 * std::fabs(data[k].y));
    }
}

}  // namespace

TEST_F(Predict, MeansOnTheTrainingDataAreTheFittedValuesOfTheModelFile) {
    expect_fitted_values(dir(), "fit");
}

TEST_F(Predict, CubicModelMeansAreTheFittedValuesOfTheCubicRefit) {
    // The refit with cubics for hinges: the model file's side knots, the cubic formed here in
    // its Hermite form, and the fit's own residuals.
    const RunResult fit = run_knotwise(
        dir(), "-t 10 -d 2 -c 6 --covariance const1 --force none --cubic visits.dat cubic.out", "");
    ASSERT_EQ(fit.status, 0) << fit.err;
    const Json model = Json::parse(read_file(dir() + "/cubic.json"));
    int cubic = 0;
    for (const Json& term : model.at("model").at("terms")) {
        for (const Json& f : term.at("factors")) {
            cubic += f.contains("side_knots") ? 1 : 0;
        }
    }
    ASSERT_GT(cubic, 0) << "the retained model must have a hinge to replace";
    expect_fitted_values(dir(), "cubic");

    // Side knots that are not two numbers around the knot are refused, naming the field.
    std::string path;
    std::string name;
    double knot = 0.0;
    const Json& terms = model.at("model").at("terms");
    for (std::size_t t = 0; t < terms.size() && path.empty(); t++) {
        const Json& fs = terms[t].at("factors");
        for (std::size_t f = 0; f < fs.size() && path.empty(); f++) {
            if (fs[f].contains("side_knots")) {
                const std::string tt = std::to_string(t);
                const std::string ff = std::to_string(f);
                path = "/model/terms/" + tt + "/factors/" + ff + "/side_knots";
                name = "model.terms[" + tt + "].factors[" + ff + "].side_knots";
                knot = fs[f].at("knot").get<double>();
            }
        }
    }
    const struct {
        Json value;
        std::string message;
    } cases[] = {
        {3, name + " must be a list of two numbers"},
        {Json::array({knot - 1.0}), name + " must be a list of two numbers"},
        {Json::array({knot - 1.0, "x"}), name + "[1] must be a finite number"},
        {Json::array({knot + 0.5, knot + 1.0}), name + " must be two numbers on either side"},
        {Json::array({knot - 1.0, knot - 0.5}), name + " must be two numbers on either side"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Json bad = model;
        bad[Json::json_pointer(path)] = c.value;
        std::ofstream(dir() + "/bad_sides.json") << bad.dump(1);
        const RunResult r = run_knotwise(dir(), "predict bad_sides.json visits.dat", "");
        EXPECT_EQ(r.status, 255);
        EXPECT_NE(r.err.find("model file bad_sides.json: the field " + c.message),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(Predict, RunInTheProcessPrintsWhatTheProgramPrintsAlone) {
    // predict needs nothing of a fit: called in the process, with no layout anywhere, it
    // prints what the program run on its own prints.
    const RunResult alone = run_knotwise(dir(), "predict fit.json visits.dat", "");
    ASSERT_EQ(alone.status, 0) << alone.err;
    std::string model = dir() + "/fit.json";
    std::string data = dir() + "/visits.dat";
    std::string name = "knotwise";
    std::string command = "predict";
    char* argv[] = {&name[0], &command[0], &model[0], &data[0], nullptr};
    std::ostringstream out;
    std::streambuf* const saved = std::cout.rdbuf(out.rdbuf());
    const int status = run_program(4, argv);
    std::cout.rdbuf(saved);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out.str(), alone.out);
}

TEST_F(Predict, RecordOrderCsvRecordsWithoutTheResponseAndTheOutputFile) {
    const RunResult plain = run_knotwise(dir(), "predict fit.json visits.dat", "");
    ASSERT_EQ(plain.status, 0) << plain.err;
    const auto lines = rows(plain.out, ' ');

    // Records out of time order come out in file order, each with the same numbers.
    const RunResult shuffled = run_knotwise(dir(), "predict fit.json shuffled.dat", "");
    ASSERT_EQ(shuffled.status, 0) << shuffled.err;
    auto a = lines;
    auto b = rows(shuffled.out, ' ');
    EXPECT_NE(a, b);
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b);

    const RunResult csv = run_knotwise(dir(), "predict --csv fit.json visits.dat", "");
    ASSERT_EQ(csv.status, 0) << csv.err;
    auto table = rows(csv.out, ',');
    ASSERT_EQ(table.size(), lines.size() + 1);
    EXPECT_EQ(table[0], (std::vector<std::string>{"id", "time", "mean", "residual"}));
    table.erase(table.begin());
    EXPECT_EQ(table, lines);

    // Without the response: five fields per record, and no residual.
    std::string noResponse;
    for (const Record& rec : read_records(dir() + "/visits.dat", 4)) {
        std::ostringstream line;
        line << rec.id;
        for (int c = 1; c <= 4; c++) {
            line << " " << static_cast<float>(rec.x[c]);
        }
        noResponse += line.str() + "\n";
    }
    std::ofstream(dir() + "/new.dat") << noResponse;
    const RunResult bare = run_knotwise(dir(), "predict --columns 5 --csv fit.json new.dat", "");
    ASSERT_EQ(bare.status, 0) << bare.err;
    const auto bareRows = rows(bare.out, ',');
    ASSERT_EQ(bareRows.size(), lines.size() + 1);
    EXPECT_EQ(bareRows[0], (std::vector<std::string>{"id", "time", "mean"}));
    for (std::size_t k = 0; k < lines.size(); k++) {
        EXPECT_EQ(bareRows[k + 1],
                  (std::vector<std::string>{lines[k][0], lines[k][1], lines[k][2]}));
    }

    const RunResult toFile =
        run_knotwise(dir(), "predict -o predicted.txt fit.json visits.dat", "");
    ASSERT_EQ(toFile.status, 0) << toFile.err;
    EXPECT_EQ(toFile.out, "");
    EXPECT_EQ(read_file(dir() + "/predicted.txt"), plain.out);

    // A line of notes in the middle ends the data, as in a fit: the records before it are
    // predicted, and the error stream says where the data end and how much is left unread.
    std::istringstream visits(read_file(dir() + "/visits.dat"));
    std::string head;
    std::string tail;
    long lineCount = 0;
    for (std::string line; std::getline(visits, line); lineCount++) {
        (lineCount < 3 ? head : tail) += line + "\n";
    }
    std::ofstream(dir() + "/noted.dat") << head << "# later visits\n" << tail;
    const RunResult noted = run_knotwise(dir(), "predict fit.json noted.dat", "");
    ASSERT_EQ(noted.status, 0) << noted.err;
    EXPECT_EQ(rows(noted.out, ' '),
              std::vector<std::vector<std::string>>(lines.begin(), lines.begin() + 3));
    EXPECT_EQ(noted.err,
              "knotwise: data file noted.dat: the data end at line 4, field 1: \"#\" is not a "
              "whole-number identifier; " +
                  std::to_string(lineCount - 2) + " lines are left unread\n");
}

TEST_F(Predict, BadDataAndBadOptionsAreRefusedAndNothingIsWritten) {
    std::ofstream(dir() + "/short.dat") << "1 0.5 0.5 0.5 1 2\n1 0.5 0.5 0.5 2\n";
    std::ofstream(dir() + "/word.dat") << "1 0.5 0.5 0.5 1 2\n2 0.5 x 0.5 2 3\n";
    // A field too many on one line: a number shifts the records after it, text would end
    // the data in the middle of the file, and on the last line a number starts a record cut
    // short; on every line, the lines cannot hold whole records.
    const std::string row = "0.5 0.25 0.75 1.5 2.5";
    std::ofstream(dir() + "/extra.dat")
        << "1 " << row << "\n1 " << row << " 3\n2 " << row << "\n2 " << row << "\n";
    std::ofstream(dir() + "/extra_text.dat")
        << "1 " << row << "\n1 " << row << " NA\n2 " << row << "\n2 " << row << "\n";
    std::ofstream(dir() + "/extra_last.dat") << "1 " << row << "\n1 " << row << " 3\n";
    std::ofstream(dir() + "/extra_every.dat") << "1 " << row << " 3\n2 " << row << " 3\n";
    // Without the response the last column is the time.
    std::ofstream(dir() + "/epoch_bare.dat")
        << "1 0.5 0.5 0.5 1700000001\n1 0.5 0.5 0.5 1700000002\n";
    mkdir((dir() + "/folder").c_str(), 0700);
    const struct {
        std::string args;
        const char* message;
    } cases[] = {
        {"predict -o out.txt fit.json short.dat",
         "data file short.dat, record 2, column 6: the file ends inside the record"},
        {"predict -o out.txt fit.json word.dat",
         "data file word.dat, line 2, field 3 (record 2, column 3): \"x\" is not a number"},
        {"predict -o out.txt fit.json extra.dat",
         "data file extra.dat, line 3, field 6 (record 4, column 1): the identifier \"2.5\" is "
         "not a whole number in the range of int (-2147483648 to 2147483647); records began "
         "their lines up to record 2: a field too many or too few on line 1 or 2"},
        {"predict -o out.txt fit.json extra_text.dat",
         "data file extra_text.dat, line 2, field 7 (record 3, column 1): \"NA\" follows record "
         "2 on its line: a record has 6 fields"},
        {"predict -o out.txt fit.json extra_last.dat",
         "data file extra_last.dat, record 3, column 2: the file ends inside the record, after "
         "line 2"},
        {"predict -o out.txt fit.json extra_every.dat",
         "data file extra_every.dat: each of its 2 lines holds 7 fields, and a record of 6 fields "
         "(the model's covariates and the response) is neither a multiple nor a divisor of 7"},
        {"predict -o out.txt --columns 5 fit.json extra_every.dat",
         "data file extra_every.dat: each of its 2 lines holds 7 fields, and a record of 5 fields "
         "(option --columns) is neither a multiple nor a divisor of 7"},
        {"predict -o out.txt --columns 5 fit.json epoch_bare.dat",
         "data file epoch_bare.dat, column 5 (covariate 4, the time): the different values "
         "1700000001 and 1700000002 are both read as 1700000000"},
        {"predict -o out.txt fit.json missing.dat", "cannot open missing.dat"},
        {"predict -o out.txt fit.json ''", "the data file name is empty"},
        {"predict -o out.txt '' visits.dat", "the model file name is empty"},
        {"predict -o out.txt missing.json visits.dat", "cannot open missing.json"},
        {"predict -o out.txt fit.json folder",
         "cannot open folder: it is a folder, not a data file"},
        {"predict -o out.txt folder visits.dat",
         "cannot open folder: it is a folder, not a model file"},
        {"predict -o out.txt --columns 4 fit.json visits.dat",
         "option --columns: the model has 4 covariates, so a record has 6 fields with the "
         "response or 5 without it; got 4"},
        {"predict -o out.txt --columns 1 fit.json visits.dat",
         "option --columns: the number of columns must be at least 2"},
        {"predict -o out.txt --columns 2 fit.json visits.dat",
         "option --columns: the model has 4 covariates, so a record has 6 fields with the "
         "response or 5 without it; got 2"},
        {"predict -o out.txt fit.json", "predict needs a model file and a data file"},
        {"predict -o out.txt -t 5 fit.json visits.dat", "unknown option \"-t\""},
        {"predict -o ./visits.dat fit.json visits.dat", "the predictions would replace visits.dat"},
        {"predict -o fit.json fit.json visits.dat", "the predictions would replace fit.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const RunResult r = run_knotwise(dir(), c.args, "");
        EXPECT_EQ(r.status, 255);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read_file(dir() + "/out.txt"), "");
    }
}

TEST_F(Predict, ModelFilesWithAMissingOrWrongFieldAreRefusedNamingTheField) {
    const Json good = Json::parse(read_file(dir() + "/fit.json"));
    ASSERT_GE(good.at("model").at("terms").size(), 2u);
    ASSERT_FALSE(good.at("model").at("terms")[1].at("factors").empty());
    const struct {
        std::string field;  // a JSON pointer
        bool remove;
        Json value;
        const char* message;
    } cases[] = {
        {"/format", true, nullptr, "the field format is missing"},
        {"/format", false, "other-model", "the field format must be \"knotwise-model\""},
        {"/format_version", false, 2, "the field format_version must be 1"},
        {"/data", true, nullptr, "the field data is missing"},
        {"/data/covariates", false, "four", "the field data.covariates must be a whole number"},
        {"/data/columns",
         false,
         7,
         "the field data.columns must be a whole number between 6 and 6"},
        {"/model", true, nullptr, "the field model is missing"},
        {"/model/terms",
         false,
         Json::array(),
         "the field model.terms must be a list of at least one term"},
        {"/model/terms/1/coefficient",
         true,
         nullptr,
         "the field model.terms[1].coefficient is missing"},
        {"/model/terms/1/coefficient",
         false,
         "1.5",
         "the field model.terms[1].coefficient must be a finite number"},
        {"/model/terms/1/factors", false, 3, "the field model.terms[1].factors must be a list"},
        {"/model/terms/1/factors/0/covariate",
         false,
         5,
         "the field model.terms[1].factors[0].covariate must be a whole number between 1 and 4"},
        {"/model/terms/1/factors/0/covariate",
         false,
         1.5,
         "the field model.terms[1].factors[0].covariate must be a whole number"},
        {"/model/terms/1/factors/0/knot",
         false,
         "2",
         "the field model.terms[1].factors[0].knot must be a finite number"},
        {"/model/terms/1/factors/0/knot",
         true,
         nullptr,
         "the field model.terms[1].factors[0].knot is missing"},
        // Side knots with a null knot: the hinge's knot was lost, the factor is not linear.
        {"/model/terms/1/factors/0",
         false,
         Json::object({{"covariate", 1}, {"knot", nullptr}, {"side_knots", {0.5, 1.5}}}),
         "the field model.terms[1].factors[0].side_knots must be absent from a factor whose "
         "knot is null"},
        // Random parts of components the model does not include would be added at the wrong
        // function of the time.
        {"/model/random_effects/components",
         false,
         Json::array({"const3"}),
         "the field model.random_effects.components must be the components of "
         "model.covariance, [\"const1\"]"},
        {"/model/covariance", true, nullptr, "the field model.covariance is missing"},
        {"/model/not_refitted", false, 3, "the field model.not_refitted must be a text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        Json bad = good;
        const Json::json_pointer at(c.field);
        if (c.remove) {
            bad[at.parent_pointer()].erase(at.back());
        } else {
            bad[at] = c.value;
        }
        std::ofstream(dir() + "/bad.json") << bad.dump(1);
        const RunResult r = run_knotwise(dir(), "predict -o out.txt bad.json visits.dat", "");
        EXPECT_EQ(r.status, 255);
        EXPECT_NE(r.err.find("model file bad.json: " + std::string(c.message)), std::string::npos)
            << r.err;
        EXPECT_EQ(read_file(dir() + "/out.txt"), "");
    }
    std::ofstream(dir() + "/broken.json") << read_file(dir() + "/fit.json").substr(0, 200);
    const RunResult r = run_knotwise(dir(), "predict broken.json visits.dat", "");
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("model file broken.json is not JSON"), std::string::npos) << r.err;
}

TEST_F(Predict, OutputFilesThatAreNotRegularFilesAreWrittenInPlaceAndLinksAreRefused) {
    // -o names a device, a FIFO, a link, a folder or a regular file in a folder of its own.
    // A device or a FIFO gets the predictions written into it, checked, and stays what it
    // was; a link or a folder is refused, as a fit refuses them, and nothing changes. As
    // root the devices are nodes made in the folder (the system's own are never put at
    // risk); otherwise they are the system's /dev/null and /dev/full.
    const std::string predictions = run_knotwise(dir(), "predict fit.json visits.dat", "").out;
    ASSERT_FALSE(predictions.empty());
    const bool root = geteuid() == 0;
    // A device node made here, when it can be made and opened (not on a file system mounted
    // without devices, nor without the right to make nodes).
    auto device = [](const std::string& path, unsigned minorNumber) {
        if (mknod(path.c_str(), S_IFCHR | 0666, makedev(1, minorNumber)) != 0) {
            return false;
        }
        const int fd = open(path.c_str(), O_WRONLY);
        if (fd < 0) {
            unlink(path.c_str());
            return false;
        }
        close(fd);
        return true;
    };
    const struct {
        const char* name;
        std::function<bool(const std::string& at)> make;  // false: cannot be made here, skipped
        const char* target;                               // -o, relative to the folder
        int status;
        const char* message;  // the error stream's end, "" for none
        bool fifo;            // a reader takes what is written
    } cases[] = {
        {"null device",
         [root, device](const std::string& at) { return !root || device(at + "/null", 3); },
         root ? "null" : "/dev/null",
         0,
         "",
         false},
        {"full device",
         [root, device](const std::string& at) { return !root || device(at + "/full", 7); },
         root ? "full" : "/dev/full",
         255,
         ": No space left on device\n",
         false},
        {"fifo",
         [](const std::string& at) { return mkfifo((at + "/pipe").c_str(), 0664) == 0; },
         "pipe",
         0,
         "",
         true},
        {"symbolic link to a file",
         [](const std::string& at) {
             std::ofstream(at + "/kept.txt") << "the user's file\n";
             return symlink("kept.txt", (at + "/link.txt").c_str()) == 0;
         },
         "link.txt",
         255,
         "knotwise: the output file link.txt is a symbolic link; name the file it points to\n",
         false},
        {"dangling symbolic link",
         [](const std::string& at) {
             return symlink("absent.txt", (at + "/link.txt").c_str()) == 0;
         },
         "link.txt",
         255,
         "knotwise: the output file link.txt is a symbolic link; name the file it points to\n",
         false},
        {"folder",
         [](const std::string& at) { return mkdir((at + "/out.d").c_str(), 0775) == 0; },
         "out.d",
         255,
         "knotwise: the output file out.d is a directory\n",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string at = fresh_dir("predict_in_place");
        std::ofstream(at + "/fit.json") << read_file(dir() + "/fit.json");
        std::ofstream(at + "/visits.dat") << read_file(dir() + "/visits.dat");
        if (!c.make(at)) {
            std::cout << "skipped, the file cannot be made here: " << c.name << '\n';
            continue;
        }
        const auto before = snapshot(at);
        struct stat system {};
        const bool systemDevice = c.target[0] == '/';
        if (systemDevice) {
            ASSERT_EQ(stat(c.target, &system), 0);
        }
        // The reader of the FIFO: it ends when the writer closes, or when the test itself
        // opens and closes the FIFO once the run is over (the run never opened it).
        std::string read;
        std::thread reader;
        if (c.fifo) {
            reader = std::thread([&read, &at] {
                std::ifstream in(at + "/pipe", std::ios::binary);
                std::ostringstream text;
                text << in.rdbuf();
                read = text.str();
            });
        }
        const RunResult r =
            run_knotwise(at, std::string("predict -o ") + c.target + " fit.json visits.dat", "");
        if (c.fifo) {
            const int fd = open((at + "/pipe").c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                close(fd);
            }
            reader.join();
            EXPECT_EQ(read, predictions);
        }
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, "");
        const std::string message = c.message;
        EXPECT_EQ(r.err.size() >= message.size() &&
                      r.err.compare(r.err.size() - message.size(), message.size(), message) == 0,
                  true)
            << r.err;
        EXPECT_EQ(snapshot(at), before);
        if (systemDevice) {
            struct stat now {};
            ASSERT_EQ(stat(c.target, &now), 0);
            EXPECT_TRUE(S_ISCHR(now.st_mode) && now.st_rdev == system.st_rdev);
        }
    }

    // A regular file is replaced as a whole, and keeps nothing of what it held.
    const std::string at = fresh_dir("predict_replace");
    std::ofstream(at + "/fit.json") << read_file(dir() + "/fit.json");
    std::ofstream(at + "/visits.dat") << read_file(dir() + "/visits.dat");
    std::ofstream(at + "/out.txt") << std::string(100000, 'o');
    const RunResult r = run_knotwise(at, "predict -o out.txt fit.json visits.dat", "");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(at + "/out.txt"), predictions);
}

TEST_F(Predict, NumbersBeyondDoubleAndPredictionsThatOverflowAreRefused) {
    const std::string good = read_file(dir() + "/fit.json");
    Json overflowing = Json::parse(good);
    for (Json& term : overflowing.at("model").at("terms")) {
        term["coefficient"] = 1e308;  // finite, but the sum of the terms is not
    }
    const std::string key = "\"coefficient\": ";
    const std::size_t at = good.find(key) + key.size();
    const std::string hugeCoefficient =
        good.substr(0, at) + "1e400" + good.substr(good.find_first_of(",\n}", at));
    const std::string hugeAnywhere =
        "{\"note\": 2e999," + good.substr(good.find('{') + 1);  // in a field predict ignores
    std::ofstream(dir() + "/epoch.dat")
        << "1 0.5 0.5 0.5 1700000001 2\n1 0.5 0.5 0.5 1700000002 3\n";
    const struct {
        std::string model;
        std::string data;
        const char* message;
    } cases[] = {
        {hugeCoefficient,
         "visits.dat",
         "model file bad.json holds a number beyond the range of double: "},
        {hugeAnywhere,
         "visits.dat",
         "model file bad.json holds a number beyond the range of double"},
        {overflowing.dump(1),
         "visits.dat",
         "model file bad.json: on record 1 of data file visits.dat (identifier "},
        {good,
         "epoch.dat",
         "data file epoch.dat, column 5 (covariate 4, the time): the different values 1700000001 "
         "and 1700000002 are both read as 1700000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        std::ofstream(dir() + "/bad.json") << c.model;
        std::ofstream(dir() + "/out.txt") << "kept\n";
        const RunResult r = run_knotwise(dir(), "predict -o out.txt bad.json " + c.data, "");
        EXPECT_EQ(r.status, 255);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read_file(dir() + "/out.txt"), "kept\n");
        // Nor on standard output: the refusal comes before any prediction is written.
        const RunResult toStdout = run_knotwise(dir(), "predict bad.json " + c.data, "");
        EXPECT_EQ(toStdout.status, 255);
        EXPECT_EQ(toStdout.out, "");
    }
    std::remove((dir() + "/out.txt").c_str());
}
