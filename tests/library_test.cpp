// tests/library_test.cpp: the fit as a library call (driver/library.h). Each fit through
// knotwise::fit must give the program's own bytes for the same command line (its transcript,
// its error stream and every file it writes); two different fits run at the same time on two
// threads of one process must each give the bytes of the same fit run alone, whatever their
// thread counts; and a stop inside a library fit throws with the program's message instead of
// ending the process.
#include "driver/library.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "driver/cross_validation.h"
#include "numeric/fit_context.h"
#include "test_support.h"

namespace {

const std::string kGrowth = std::string(KNOTWISE_SOURCE_DIR) + "/examples/growth.dat";
const std::string kVisits = std::string(KNOTWISE_SOURCE_DIR) + "/examples/acceptance/visits.dat";

std::vector<std::string> words_of(const std::string& text) {
    std::vector<std::string> words;
    std::string::size_type at = 0;
    while (at < text.size()) {
        const std::string::size_type end = text.find(' ', at);
        words.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return words;
}

// The two fits: different data, components, options and thread counts.
const std::string kFitA =
    "-t 15 -d 2 -c 6 --covariance const1,const3 --force none --gcv-df 3 -j 3 " + kGrowth +
    " growth.out";
const std::string kFitB =
    "-t 12 -d 2 -c 6 --covariance const1,const2,const3 --force 1 --cubic --select cv=3 -j 2 " +
    kVisits + " visits.out";

// What the program itself writes for args, run in a fresh directory: every file by name.
struct ProgramRun {
    RunResult run;
    std::map<std::string, std::string> files;
};

ProgramRun program_run(const std::string& name, const std::string& args) {
    ProgramRun p;
    const std::string dir = fresh_dir(name);
    p.run = run_knotwise(dir, args, "");
    for (const std::string& file : files_in(dir)) {
        p.files[file] = read_file(dir + "/" + file);
    }
    return p;
}

// The library fit gives the program's bytes: the files it would write are the files the
// program wrote into an empty directory (where the appended output file starts empty).
void expect_program_bytes(const knotwise::FitResult& fit, const ProgramRun& program) {
    ASSERT_EQ(program.run.status, 0) << program.run.err;
    EXPECT_EQ(fit.transcript, program.run.out);
    EXPECT_EQ(fit.errors, program.run.err);
    EXPECT_EQ(fit.files.size(), program.files.size());
    for (const auto& file : program.files) {
        const auto found = fit.files.find(file.first);
        ASSERT_NE(found, fit.files.end()) << file.first;
        EXPECT_EQ(found->second, file.second) << file.first;
    }
}

bool same_result(const knotwise::FitResult& a, const knotwise::FitResult& b) {
    return a.transcript == b.transcript && a.errors == b.errors && a.files == b.files &&
           a.model == b.model && a.output == b.output && a.residuals == b.residuals &&
           a.uve == b.uve && a.s == b.s;
}

TEST(LibraryFit, GivesTheProgramsBytes) {
    const knotwise::FitResult a = knotwise::fit(words_of(kFitA));
    expect_program_bytes(a, program_run("library_a", kFitA));
    EXPECT_EQ(a.model, a.files.at("growth.json"));
    EXPECT_EQ(a.output, a.files.at("growth.out"));
    EXPECT_EQ(a.residuals, a.files.at("growth.res"));
    EXPECT_EQ(a.uve, a.files.at("growth.uve"));
    EXPECT_EQ(a.s, a.files.at("growth.s"));
    const knotwise::FitResult b = knotwise::fit(words_of(kFitB));
    expect_program_bytes(b, program_run("library_b", kFitB));
    // The process's own settings are not the fits' settings.
    EXPECT_FALSE(runSettings.cubic);
    EXPECT_EQ(runSettings.threads, 0);
}

TEST(LibraryFit, TwoFitsSideBySideGiveTheBytesOfEachAlone) {
    const knotwise::FitResult aloneA = knotwise::fit(words_of(kFitA));
    const knotwise::FitResult aloneB = knotwise::fit(words_of(kFitB));
    ASSERT_FALSE(same_result(aloneA, aloneB));
    for (int round = 0; round < 3; round++) {
        knotwise::FitResult sideA;
        knotwise::FitResult sideB;
        std::thread first([&] { sideA = knotwise::fit(words_of(kFitA)); });
        std::thread second([&] { sideB = knotwise::fit(words_of(kFitB)); });
        first.join();
        second.join();
        EXPECT_TRUE(same_result(sideA, aloneA)) << "round " << round;
        EXPECT_TRUE(same_result(sideB, aloneB)) << "round " << round;
    }
}

TEST(LibraryFit, AStopThrowsTheProgramsMessageAndTheOtherFitGoesOn) {
    const std::string bad =
        "-t 15 -d 2 -c 6 --covariance const9 --force none " + kGrowth + " x.out";
    const ProgramRun program = program_run("library_bad", bad);
    ASSERT_EQ(program.run.status, 255);
    const knotwise::FitResult aloneA = knotwise::fit(words_of(kFitA));
    std::string message;
    knotwise::FitResult sideA;
    std::thread other([&] { sideA = knotwise::fit(words_of(kFitA)); });
    try {
        knotwise::fit(words_of(bad));
        ADD_FAILURE() << "the fit did not stop";
    } catch (const FitStopped& stop) {
        message = stop.what();
    }
    other.join();
    EXPECT_EQ(message, program.run.err);
    EXPECT_TRUE(same_result(sideA, aloneA));
    EXPECT_EQ(fit_context(), nullptr);
}

TEST(LibraryFit, AStopAfterTheWorkArraysExistReleasesThem) {
    // Stops after every work array of the run (and, with --select cv, of a fold's fit) is
    // made: responses constant within every subject drive sigma0 to zero in the first
    // iteration, and a forced covariate that copies another cannot enter the forward step.
    // The stop must release every array, which the suites under AddressSanitizer check with
    // leak detection.
    const std::string dir = fresh_dir("library_stop");
    std::ofstream(dir + "/step.dat") << constant_within_subjects();
    std::ofstream twins(dir + "/twins.dat");
    Random rng(3);
    for (int s = 1; s <= 8; s++) {
        for (int v = 1; v <= 3; v++) {
            const double x = rng.uniform();
            twins << s << ' ' << x << ' ' << x << ' ' << v << ' ' << x + rng.normal() << '\n';
        }
    }
    twins.close();
    const struct {
        std::string args;
        const char* message;
    } cases[] = {
        {"-t 6 -d 2 -c 4 --covariance const1 --force none step.dat",
         "iteration 1 ends with sigma0 = "},
        {"-t 6 -d 2 -c 4 --covariance const1 --force none --select cv=2 step.dat",
         "iteration 1 ends with sigma0 = "},
        {"-t 6 -d 2 -c 5 --covariance const1 --force 1,2 twins.dat", "must be positive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        std::vector<std::string> args = words_of(c.args);
        args.back() = dir + "/" + args.back();
        args.push_back(dir + "/fit.out");
        std::string message;
        try {
            knotwise::fit(args);
            ADD_FAILURE() << "the fit did not stop";
        } catch (const FitStopped& stop) {
            message = stop.what();
        }
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
        EXPECT_EQ(fit_context(), nullptr);
    }
}

}  // namespace

namespace {

// visits.dat as a caller holding the data would give them: the records of each subject in
// turn, every value the float the program's reader makes of its text (the file lists each
// subject's records in time order).
knotwise::FitData visits_data() {
    knotwise::FitData data;
    data.covariates = 4;
    data.columns.resize(5);
    std::istringstream in(read_file(kVisits));
    std::string id;
    std::string last;
    while (in >> id) {
        if (id != last) {
            data.sizes.push_back(0);
            last = id;
        }
        data.sizes.back()++;
        for (std::vector<double>& column : data.columns) {
            std::string text;
            in >> text;
            column.push_back(std::strtof(text.c_str(), nullptr));
        }
    }
    return data;
}

}  // namespace

TEST(LibraryFoldFit, FromTheCallersOwnDataIsTheFoldOfTheRun) {
    // kFitB's run chooses its size by three folds; each fold fitted from data held in memory,
    // with the run's folds, iterations and settings, gives the run's table of held-out errors
    // to the bit, and the same choice.
    const knotwise::FitResult run = knotwise::fit(words_of(kFitB));
    const nlohmann::json cv = nlohmann::json::parse(run.model).at("cross_validation");
    knotwise::FitData data = visits_data();
    data.maxTerms = 12;
    data.maxInteraction = 2;
    data.covariance = {{1, 1, 1}};
    data.forced = {1};
    RunSettings settings;
    settings.cubic = true;
    settings.cvFolds = 3;
    settings.cvFoldsGiven = true;
    settings.threads = 1;
    const std::vector<int> folds = cv.at("subject_folds").get<std::vector<int>>();
    std::vector<FoldErrors> errors;
    long records = 0;
    for (const int n : data.sizes) {
        records += n;
    }
    for (int k = 1; k <= 3; k++) {
        errors.push_back(knotwise::fit_fold(data, folds, k, 2, settings).errors);
    }
    const CvChoice choice = cv_choose(errors, records);
    const nlohmann::json& table = cv.at("errors");
    ASSERT_EQ(table.size(), choice.sizes.size());
    for (std::size_t m = 0; m < table.size(); m++) {
        SCOPED_TRACE(m);
        EXPECT_EQ(table[m].at("terms").get<int>(), choice.sizes[m]);
        EXPECT_EQ(table[m].at("hinges").get<double>(), choice.hingeError[m]);
        ASSERT_EQ(table[m].at("cubic").size(), choice.cubicError.size());
        for (std::size_t w = 0; w < choice.cubicError.size(); w++) {
            EXPECT_EQ(table[m].at("cubic")[w].get<double>(), choice.cubicError[w][m]);
        }
    }
    EXPECT_EQ(cv.at("terms").get<int>(), choice.size);
    EXPECT_EQ(cv.at("cubic").get<bool>(), choice.cubic);
    EXPECT_EQ(fit_context(), nullptr);
}

TEST(LibraryFoldFit, DataOrFoldsThatCannotBeFittedThrowTheReason) {
    knotwise::FitData good = visits_data();
    good.maxTerms = 12;
    good.maxInteraction = 2;
    good.covariance = {{1, 0, 0}};
    RunSettings settings;
    settings.cvFolds = 3;
    const std::vector<int> folds(good.sizes.size(), 1);
    std::vector<int> dealt(good.sizes.size());
    for (std::size_t i = 0; i < dealt.size(); i++) {
        dealt[i] = static_cast<int>(i % 3) + 1;
    }
    struct Case {
        const char* name;
        knotwise::FitData data;
        std::vector<int> folds;
        int k;
        const char* reason;
    };
    std::vector<Case> cases;
    cases.push_back({"fold out of range", good, dealt, 4, "fold 4 of 3"});
    cases.push_back({"every subject in the fold", good, folds, 1, "fold 1 leaves 0 subjects"});
    cases.push_back({"folds too few", good, {1, 2}, 1, "folds: 2 entries for "});
    Case column = {"short column", good, dealt, 1, "column 2 has "};
    column.data.columns[1].pop_back();
    cases.push_back(column);
    Case value = {"not finite", good, dealt, 1, "column 5, record 3: not a finite number"};
    value.data.columns[4][2] = std::numeric_limits<double>::infinity();
    cases.push_back(value);
    Case order = {"times out of order", good, dealt, 1, "subject 1: record 2 comes before"};
    std::swap(order.data.columns[3][0], order.data.columns[3][1]);
    cases.push_back(order);
    Case forced = {"forced twice", good, dealt, 1, "which forced covariate number 1 already is"};
    forced.data.forced = {2, 2};
    cases.push_back(forced);
    Case terms = {"no terms", good, dealt, 1, "got 0"};
    terms.data.maxTerms = 0;
    cases.push_back(terms);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string message;
        try {
            knotwise::fit_fold(c.data, c.folds, c.k, 2, settings);
            ADD_FAILURE() << "the fold fit did not stop";
        } catch (const FitStopped& stop) {
            message = stop.what();
        }
        EXPECT_EQ(message.rfind("knotwise: fold fit from data: ", 0), 0u) << message;
        EXPECT_NE(message.find(c.reason), std::string::npos) << message;
        EXPECT_EQ(fit_context(), nullptr);
    }
}
