// tests/driver_test.cpp: the program's dialogue end to end, run on redirected input: the
// order of the questions, the iterations, and the refusal of bad answers.
#include "driver/driver.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

// 12 subjects with 2 or 3 visits (times 1..3), two covariates besides the time.
std::string longitudinal_data() {
    // Each record has five fields: subject, x1, x2, time and response. That is why the runs on
    // this data answer 5 to the question about columns.
    std::string text;
    // The fixed seed makes every call return the same text, so the tests that use it run on
    // identical data.
    Random rng(11);
    for (int s = 1; s <= 12; s++) {
        // Odd subjects get 3 visits and even ones 2, so the 12 subjects give 6 * 3 + 6 * 2 = 30
        // records.
        const int visits = 2 + s % 2;
        for (int v = 1; v <= visits; v++) {
            const double x1 = rng.uniform(0.0, 1.0);
            const double x2 = rng.uniform(0.0, 1.0);
            const double y = 1.0 + 2.0 * x1 - x2 + 0.3 * v + 0.1 * rng.normal();
            text += std::to_string(s) + " " + std::to_string(x1) + " " + std::to_string(x2) + " " +
                    std::to_string(v) + " " + std::to_string(y) + "\n";
        }
    }
    return text;
}

// The same covariates with one record per subject.
std::string single_data() {
    std::string text;
    Random rng(12);
    // As many records as the longitudinal set, 30, but each from a different subject, so no
    // subject has repeated measurements.
    for (int s = 1; s <= 30; s++) {
        const double x1 = rng.uniform(0.0, 1.0);
        const double x2 = rng.uniform(0.0, 1.0);
        // The time is drawn at random from 0 to 5 instead of counting visits, and the response is
        // x1 - x2 with no noise added.
        text += std::to_string(s) + " " + std::to_string(x1) + " " + std::to_string(x2) + " " +
                std::to_string(rng.uniform(0.0, 5.0)) + " " + std::to_string(x1 - x2) + "\n";
    }
    return text;
}

// Gives a test its own directory, named after the case, with the data in data.txt. The returned
// path is where run_knotwise then works and where further files can be put.
std::string make_case(const std::string& name, const std::string& data) {
    const std::string dir = fresh_dir(name);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the program is started on the file.
    std::ofstream(dir + "/data.txt") << data;
    return dir;
}

// Positions of the given texts in out, in order; fails when one is missing or out of order.
void expect_in_order(const std::string& out, const std::vector<std::string>& texts) {
    // The search position only moves forward, past each match, so a text listed twice must also
    // occur twice in the output.
    std::size_t at = 0;
    for (const std::string& t : texts) {
        const std::size_t found = out.find(t, at);
        // A fatal assertion returns from this helper alone. The calling test is marked as failed
        // but carries on with its next statement.
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << t;
        at = found + t.size();
    }
}

int count(const std::string& text, const std::string& what) {
    int n = 0;
    // The search resumes one character after the start of a match, so overlapping occurrences
    // count separately: "aa" is found twice in "aaa".
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        n++;
    }
    return n;
}

// The prompts are matched literally, including the trailing space, so a change of wording in the
// driver has to be repeated here. The refusal messages further down quote them without that space.
const char* const kTerms = "Choose the maximally allowed number of terms: ";
const char* const kInteractions = "Choose the maximally allowed number of interactions: ";
const char* const kColumns = "Enter the number of columns in your data: ";
const char* const kConst1 = "Include constant term for covariance [const1]? (0 for no, 1 for yes) ";
const char* const kConst2 =
    "Include linear time term for covariance [const2]? (0 for no, 1 for yes) ";
const char* const kConst3 = "Include square term for covariance [const3]? (0 for no, 1 for yes) ";
const char* const kForce =
    "Do you want to enforce certain terms into the model? (0 for no, 1 for yes) ";

}  // namespace

TEST(Banner, NineteenFramedLinesOfSeventyThreeCharacters) {
    const std::vector<std::string> lines = banner_lines();
    // Fatal, because the checks below index lines up to number 18.
    ASSERT_EQ(lines.size(), 19u);
    for (std::size_t i = 0; i < lines.size(); i++) {
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(lines[i].size(), 73u);
        // The first and last lines are solid rules; the 17 between them carry a two-character
        // frame at columns 0 and 71.
        if (i == 0 || i == 18) {
            EXPECT_EQ(lines[i], std::string(73, '='));
        } else {
            EXPECT_EQ(lines[i].substr(0, 2), "||");
            EXPECT_EQ(lines[i].substr(71), "||");
        }
    }
    // The widths add up to the full line: 14 characters of text, 57 dots and 2 of frame make 73.
    EXPECT_EQ(lines[1], "|| WELCOME TO " + std::string(57, '.') + "||");
    EXPECT_EQ(lines[2], "||" + std::string(69, ' ') + "||");
    EXPECT_EQ(lines[3].substr(0, 13), "||" + std::string(11, ' '));
    EXPECT_EQ(lines[9].substr(0, 49), "|| Please read and cite the following references:");
    EXPECT_EQ(lines[10].substr(0, 6), "|| 1. ");
    EXPECT_EQ(lines[12].substr(0, 6), "|| 2. ");
    EXPECT_EQ(lines[14].substr(0, 6), "|| 3. ");
    // A line between two numbered references starts with blanks where the number would stand, as a
    // continuation of the one above.
    EXPECT_EQ(lines[11].substr(0, 6), "||    ");
    EXPECT_NE(lines[17].find("December 2026  "), std::string::npos);
}

TEST(Dialogue, QuestionsComeInOrderWithEveryNumberOfArguments) {
    const std::string dir = make_case("args", longitudinal_data());
    // The answers in order: 5 terms, 2 interactions, 5 columns, then 1, 0, 0 for const1 to const3
    // and 0 for no forced terms.
    const std::string tail = "5\n2\n5\n1\n0\n0\n0\n";
    // A file name missing from the arguments is asked for and read from the input, so each case
    // puts the missing names ahead of the common answers.
    const struct {
        std::string args;
        std::string input;
        std::vector<std::string> questions;
        const char* stage;
    } cases[] = {
        {"data.txt out.txt", tail, {}, "..............backward step began ..............."},
        {"data.txt", "out.txt\n" + tail, {"Enter output file name: "}, "backward deletion"},
        {"",
         "data.txt\nout.txt\n" + tail,
         {"Enter data file name: ", "Enter output file name: "},
         "backward deletion"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const RunResult r = run_knotwise(dir, c.args, c.input);
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> order = c.questions;
        for (const char* q : {kTerms, kInteractions, kColumns}) {
            order.push_back(q);
        }
        order.push_back(std::string(69, '*'));
        for (const char* q : {kConst1, kConst2, kConst3, kForce}) {
            order.push_back(q);
        }
        order.push_back("*********** Iteration 1 ***********");
        // Placed between the two iteration headings, the backward stage must show up before
        // iteration 2 starts; the count below then requires exactly one more.
        order.push_back(c.stage);
        order.push_back("*********** Iteration 2 ***********");
        expect_in_order(r.out, order);
        EXPECT_EQ(count(r.out, "Enter data file name: "), c.args.empty() ? 1 : 0);
        EXPECT_EQ(count(r.out, c.stage), 2);
    }
}

TEST(Dialogue, OneRecordPerSubjectAsksNoCovarianceQuestionsAndRunsOnce) {
    const std::string dir = make_case("single", single_data());
    // Answers may be separated by spaces as well as line ends. These are 4 terms, 2 interactions,
    // 5 columns and no forced terms, with nothing supplied for the covariance questions.
    const RunResult r = run_knotwise(dir, "data.txt out.txt", "4 2 5 0");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("const1"), std::string::npos);
    // The iteration heading has shorter runs of asterisks, so this matches only the 69-character
    // line that precedes the covariance questions in the longitudinal dialogue.
    EXPECT_EQ(r.out.find(std::string(69, '*')), std::string::npos);
    EXPECT_EQ(count(r.out, "*********** Iteration "), 1);
    expect_in_order(r.out, {kColumns, kForce, "*********** Iteration 1 ***********"});
}

TEST(Dialogue, ForcedTermDialogueWithACountOfZeroReadsNoNumber) {
    const std::string dir = make_case("force0", single_data());
    // Any nonzero answer starts the dialogue; the count 0 still shows the second line.
    const RunResult r = run_knotwise(dir, "data.txt out.txt", "4 2 5 2 0");
    ASSERT_EQ(r.status, 0) << r.err;
    // The input ends after the count, so an attempt to read a covariate number would find no
    // answer. Reaching iteration 1 with status 0 shows that none was read.
    expect_in_order(r.out,
                    {kForce,
                     "How many terms?\n",
                     "Please enter the corresponding covariate numbers\n",
                     "*********** Iteration 1 ***********"});
}

TEST(Dialogue, LongFileNamesAreAcceptedWhole) {
    const std::string longName = std::string(260, 'd') + ".txt";
    const std::string dir = make_case("longname", "");
    std::ofstream(dir + "/" + longName.substr(0, 200) + ".txt") << single_data();
    // 204 characters: more than a 200-character buffer could hold.
    const RunResult r = run_knotwise(dir, "", longName.substr(0, 200) + ".txt out.txt 4 2 5 0");
    EXPECT_EQ(r.status, 0) << r.err;
    // This name has 264 characters and no such file was created, so the run has to fail, and the
    // message must repeat the name uncut.
    const RunResult missing = run_knotwise(dir, longName, "4 2 5 0");
    EXPECT_EQ(missing.status, 255);
    EXPECT_NE(missing.err.find("cannot open " + longName), std::string::npos);
}

TEST(Dialogue, BadAnswersStopWithAMessageNamingTheQuestion) {
    const std::string dir = make_case("bad", longitudinal_data());
    // The time -2 is on the subject's second record, yet the expected message calls it occasion 1,
    // its place in order of time.
    std::ofstream(dir + "/negative.txt")
        << "1 0.5 0.5 1 3\n1 0.5 0.5 -2 4\n2 0.1 0.2 1 5\n2 0.3 0.1 2 6\n";
    // One subject with two visits: the covariance questions are answered as for repeated
    // measurements, and the run is then refused for having a single subject.
    std::ofstream(dir + "/one.txt") << "1 0.5 0.5 1 3\n1 0.5 0.5 2 4\n";
    // The limits follow from the answers. Five columns less subject and response leave covariates
    // 1..3, the time included, and 5 terms allow at most 4 forced ones. In "5 2 5 0 0 0 1 2 1 4"
    // the last four numbers mean yes, two terms, covariates 1 and 4, so the second is refused.
    const struct {
        const char* args;
        const char* input;
        const char* message;
    } cases[] = {
        {"data.txt out.txt",
         "abc",
         "\"abc\" to \"Choose the maximally allowed number of terms:\" is not a whole number"},
        {"data.txt out.txt",
         "5 2.5",
         "\"2.5\" to \"Choose the maximally allowed number of interactions:\" is not a whole "
         "number"},
        {"data.txt out.txt",
         "5",
         "no answer to \"Choose the maximally allowed number of interactions:\""},
        {"data.txt", "", "no answer to \"Enter output file name:\""},
        {"data.txt out.txt", "0 2", "number of terms must be between 1 and"},
        {"data.txt out.txt", "5 0", "number of interactions must be at least 1; got 0"},
        {"data.txt out.txt", "5 2 2", "number of columns must be at least 3"},
        {"data.txt out.txt", "5 2 5 2", "[const1]? (0 for no, 1 for yes)\" must be 0 or 1; got 2"},
        {"data.txt out.txt",
         "5 2 5 0 0 -1",
         "[const3]? (0 for no, 1 for yes)\" must be 0 or 1; got -1"},
        {"data.txt out.txt", "5 2 5 0 0 0 1 -1", "number of forced terms must be between 0 and 4"},
        {"data.txt out.txt", "5 2 5 0 0 0 1 5", "number of forced terms must be between 0 and 4"},
        {"data.txt out.txt", "5 2 5 0 0 0 1 2 1 4", "forced covariate number 2 is 4, outside 1..3"},
        {"data.txt out.txt", "5 2 5 0 0 0 1 1 0", "forced covariate number 1 is 0, outside 1..3"},
        {"negative.txt out.txt",
         "5 2 5 0 1 0",
         "subject 1 (number 1, from line 1), occasion 1 has time -2"},
        {"one.txt out.txt", "5 2 5 1 0 0", "need at least two subjects"},
        {"data.txt out.txt", "5 2 5 0 0 0 x", "to \"(0 for no, 1 for yes)\" is not a whole number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const RunResult r = run_knotwise(dir, c.args, c.input);
        EXPECT_EQ(r.status, 255);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // The error is all that is written: no report file is started.
        EXPECT_EQ(read_file(dir + "/out.txt"), "");
        // All cases share one directory, so a report left behind by one of them would also fail
        // the cases after it.
        EXPECT_EQ(read_file(dir + "/out.res"), "");
    }
}
