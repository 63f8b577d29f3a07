// tests/options_test.cpp: the command line end to end. Options answer the dialogue's
// questions: the same answers given as options and through the dialogue give byte-identical
// report files, and the transcript is the dialogue's less exactly the questions answered.
// Bad options are refused at once, before anything is printed or any file is read; the
// usage and the version; "--" ends the options; every bound of an option's value is its own.
#include "driver/options.h"

#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "numeric/run_settings.h"
#include "test_support.h"

namespace {

// The prompts end in a space and no newline, and answers fed to the program are not part of its
// output, so consecutive prompts run together on one line of the transcript. These strings must
// match the program's text to the byte, because without() searches for them literally.
const char* const kTerms = "Choose the maximally allowed number of terms: ";
const char* const kInteractions = "Choose the maximally allowed number of interactions: ";
const char* const kColumns = "Enter the number of columns in your data: ";
const char* const kForce =
    "Do you want to enforce certain terms into the model? (0 for no, 1 for yes) ";
// Shown only after kForce has been answered with 1. A case that cuts it therefore needs a dialogue
// that forces terms; after the answer 0 it is not in the transcript and without() would report it.
const char* const kForcedList =
    "How many terms?\nPlease enter the corresponding covariate numbers\n";

// The five lines before the covariance questions, and the three questions.
std::string covariance_block() {
    // The two rows of stars are the first and last of the five lines. The three questions follow
    // each other without a line break, so the whole block is one contiguous string that can be cut
    // in a single step.
    const std::string stars(69, '*');
    return stars + "\n[The covariance is allowed to be a function of time as follows:\n" +
           std::string(11, ' ') + "\tconst1 + const2*time + const3*time^2.\n" +
           "You can choose to use one to three terms in the following selection.]\n" + stars +
           "\nInclude constant term for covariance [const1]? (0 for no, 1 for yes) "
           "Include linear time term for covariance [const2]? (0 for no, 1 for yes) "
           "Include square term for covariance [const3]? (0 for no, 1 for yes) ";
}

std::string copy_example(const std::string& dir, const std::string& name) {
    const std::string path = std::string(KNOTWISE_SOURCE_DIR) + "/examples/acceptance/" + name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, and a
    // program started afterwards sees the complete file.
    std::ofstream(dir + "/" + name) << read_file(path);
    return name;
}

// text with the first occurrence of each of cut removed, in turn; fails when one is missing.
std::string without(std::string text, const std::vector<std::string>& cut) {
    // Each search starts at the front of the text already shortened, so separate prompts may be
    // listed in any order, and a prompt listed twice would lose two occurrences.
    for (const std::string& c : cut) {
        const std::size_t at = text.find(c);
        // A non-fatal check, since gtest's ASSERT macros cannot be used in a function that returns
        // a value. The test below it is therefore still needed: erasing at npos would throw
        // std::out_of_range.
        EXPECT_NE(at, std::string::npos) << "not in the dialogue's transcript: " << c;
        if (at != std::string::npos) {
            text.erase(at, c.size());
        }
    }
    return text;
}

// The names follow from the output file fit.out, so a run that is to be compared through this list
// has to be given that name.
const char* const kReportFiles[] = {"fit.out", "fit.res", "fit.uve", "fit.s", "fit.json"};

}  // namespace

// Every case is run twice on the same data, once with all answers typed and once with some moved
// to options. Comparing standard error, the transcript less the cut prompts, and all report files
// shows that an option has no effect beyond answering its question.
TEST(Options, AnswerTheDialoguesQuestionsWithTheSameFilesAndWithoutThoseQuestions) {
    // In the third case the dialogue 7 2 6 1 0 1 1 2 3 1 means 7 terms, 2 interactions, 6 columns,
    // const1 and const3, then yes to forcing, 2 terms, covariates 3 and 1. The options supply the
    // 7, the 6 and the forced list, which leaves 2 1 0 1 to be typed. The rest must keep the
    // dialogue's order, whatever the order of the options. The first case names const2 before
    // const1 to show that the order within that list does not matter either.
    const struct {
        const char* data;
        std::string dialogueArgs;  // data file and output file
        std::string dialogue;      // every answer
        std::string optionArgs;
        std::string rest;              // the answers still asked for
        std::vector<std::string> cut;  // what the options leave out of the transcript
    } cases[] = {
        {"visits.dat",
         "visits.dat fit.out",
         "8 2 6 1 1 0 1 1 2",
         "-t 8 -d 2 -c 6 --covariance const2,const1 --force 2 visits.dat fit.out",
         "",
         {kTerms, kInteractions, kColumns, covariance_block(), kForce, kForcedList}},
        {"visits.dat",
         "visits.dat fit.out",
         "8 3 6 0 0 0 0",
         "--degree=3 visits.dat --covariance none fit.out",
         "8 6 0",
         {kInteractions, covariance_block()}},
        {"visits.dat",
         "visits.dat fit.out",
         "7 2 6 1 0 1 1 2 3 1",
         "--max-terms 7 -c6 --force 3,1 -o fit.out visits.dat",
         "2 1 0 1",
         {kTerms, kColumns, kForce, kForcedList}},
        {"visits.dat",
         "visits.dat fit.out",
         "6 2 6 0 0 1 0",
         "--columns 6 --output=fit.out -- visits.dat",
         "6 2 0 0 1 0",
         {kColumns}},
        // One record per subject: no covariance question to answer.
        {"single.dat",
         "single.dat fit.out",
         "6 2 6 0",
         "-t 6 --force none single.dat fit.out",
         "2 6",
         {kTerms, kForce}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.optionArgs);
        // Both runs write files of the same names, so each needs a directory of its own; otherwise
        // the second would overwrite what the first is compared by.
        const std::string byDialogue = fresh_dir("options_dialogue");
        const std::string byOptions = fresh_dir("options_options");
        copy_example(byDialogue, c.data);
        copy_example(byOptions, c.data);
        const RunResult d = run_knotwise(byDialogue, c.dialogueArgs, c.dialogue);
        const RunResult o = run_knotwise(byOptions, c.optionArgs, c.rest);
        ASSERT_EQ(d.status, 0) << d.err;
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.err, d.err);
        // The output file came from the command line both ways, so the stage line is the same.
        EXPECT_EQ(o.out, without(d.out, c.cut));
        for (const char* f : kReportFiles) {
            const std::string want = read_file(byDialogue + "/" + f);
            // Without this check two empty texts would compare equal below, and a report that
            // neither run had written could pass.
            EXPECT_FALSE(want.empty()) << f;
            EXPECT_EQ(read_file(byOptions + "/" + f), want) << f;
        }
    }
}

// Some rows set options against each other. With -c 6 the covariates are 1..4, so forcing 5 is
// refused. With -t 3 at most 3 - 1 = 2 terms can be forced, so a list of three is too long, and
// since --force stands before -t there, the check has to wait until both are known.
TEST(Options, BadOptionsAreRefusedBeforeAnythingIsPrintedOrRead) {
    const std::string dir = fresh_dir("options_bad");
    // The data file does not exist: a refusal that reached it would say "cannot open".
    const struct {
        std::string args;
        const char* message;
    } cases[] = {
        {"--max-terms", "option --max-terms: needs a value (N)"},
        {"--frobnicate missing.dat", "unknown option \"--frobnicate\""},
        {"-x missing.dat", "unknown option \"-x\""},
        {"-hV", "unknown option \"-hV\""},
        {"--help=yes", "option --help: takes no value"},
        {"-t 0 missing.dat",
         "option -t: the maximally allowed number of terms must be between 1 and 100000; got 0"},
        {"--max-terms=100001 missing.dat", "between 1 and 100000; got 100001"},
        {"-t 7.5 missing.dat", "option -t: \"7.5\" is not a whole number"},
        {"-t 99999999999 missing.dat", "\"99999999999\" is not a whole number"},
        {"-d 0 missing.dat",
         "option -d: the maximally allowed number of interactions must be at least 1; got 0"},
        {"-c 2 missing.dat", "option -c: the number of columns must be at least 3"},
        {"--covariance const4 missing.dat", "\"const4\" is not a covariance component"},
        {"--covariance const1, missing.dat", "\"\" is not a covariance component"},
        {"--covariance= missing.dat", "expected a comma-separated list"},
        {"--force 0 missing.dat", "forced covariate number 1 is 0; covariates are numbered from 1"},
        {"--force 2,x missing.dat", "option --force: \"x\" is not a covariate number"},
        {"--force 3,2,3 missing.dat",
         "option --force: forced covariate number 3 is 3, which forced covariate number 1 "
         "already is; each covariate can be forced once"},
        {"-c 6 --force 1,5 missing.dat", "forced covariate number 2 is 5, outside 1..4"},
        {"--force 1,2,3 -t 3 missing.dat",
         "option --force: the number of forced terms must be between 0 and 2"},
        {"-o a.out missing.dat b.out", "the output file is named twice"},
        {"--output= missing.dat", "option --output: the file name is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        // The answers would serve a whole dialogue, so a refusal cannot be put down to input that
        // ran out.
        const RunResult r = run_knotwise(dir, c.args, "5 2 6 0 0 0 0");
        EXPECT_EQ(r.status, 255);
        // Position 0 and not merely found: nothing may be written to standard error ahead of the
        // refusal.
        EXPECT_EQ(r.err.find("knotwise: "), 0u) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << "printed before the refusal";
        EXPECT_EQ(r.err.find("cannot open"), std::string::npos);
    }
}

TEST(Options, ChecksThatNeedTheDataOrAnAnswerComeAsSoonAsTheyAreKnown) {
    const std::string dir = fresh_dir("options_late");
    copy_example(dir, "visits.dat");
    // Five columns: subject, two covariates, time, response. The time -2 is on subject 1's second
    // line, while the message expected below calls it occasion 1.
    std::ofstream(dir + "/negative.txt")
        << "1 0.5 0.5 1 3\n1 0.5 0.5 -2 4\n2 0.1 0.2 1 5\n2 0.3 0.1 2 6\n";
    const struct {
        std::string args;
        // In the second case the input ends with the number of terms. Two terms allow 2 - 1 = 1
        // forced term and the option names two, so the refusal has to come on that answer, before
        // another question is asked.
        std::string answers;
        const char* message;
    } cases[] = {
        // Against the number of covariates that the data file's columns give.
        {"--force 2,5 visits.dat fit.out",
         "8 2 6 0 0 0",
         "option --force: forced covariate number 2 is 5, outside 1..4"},
        // Against the number of terms typed in the dialogue.
        {"--force 1,2 visits.dat fit.out",
         "2",
         "option --force: the number of forced terms must be between 0 and 1"},
        {"--covariance const2 negative.txt fit.out",
         "5 2 5",
         "option --covariance: the linear time component [const2] needs non-negative times; "
         "subject 1 (number 1, from line 1), occasion 1 has time -2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const RunResult r = run_knotwise(dir, c.args, c.answers);
        EXPECT_EQ(r.status, 255);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // These runs get as far as the dialogue before they are refused, yet no report text may
        // have been written by then.
        EXPECT_EQ(read_file(dir + "/fit.out"), "");
    }
}

TEST(Options, CovarianceComponentsForOneRecordPerSubjectAreIgnoredWithAWarning) {
    // No component can be fitted: the run is the one without components, with a warning.
    const std::string withOption = fresh_dir("options_single_cov");
    // This local variable hides the helper function without() for the rest of the test.
    const std::string without = fresh_dir("options_single_plain");
    copy_example(withOption, "single.dat");
    copy_example(without, "single.dat");
    const RunResult w =
        run_knotwise(withOption, "--covariance const1,const3 single.dat fit.out", "6 2 6 0");
    const RunResult p = run_knotwise(without, "single.dat fit.out", "6 2 6 0");
    ASSERT_EQ(w.status, 0) << w.err;
    ASSERT_EQ(p.status, 0) << p.err;
    // The warning comes before the closing summary, the last line.
    const std::size_t closing = p.err.rfind("knotwise: log-likelihood");
    // Has to be fatal: with closing at npos the substr calls below would throw instead of
    // reporting a failure.
    ASSERT_NE(closing, std::string::npos) << p.err;
    // The plain run's text is split at the summary and the warning put between the halves, so the
    // comparison is exact: any other difference in standard error, or a warning in another place,
    // fails.
    EXPECT_EQ(w.err,
              p.err.substr(0, closing) +
                  "knotwise: warning: every subject has one record, so no covariance component "
                  "is fitted (option --covariance is not used)\n" +
                  p.err.substr(closing));
    // Both runs were given the same four answers and must print the same, so the option neither
    // adds nor removes a question here.
    EXPECT_EQ(w.out, p.out);
    for (const char* f : kReportFiles) {
        EXPECT_EQ(read_file(withOption + "/" + f), read_file(without + "/" + f)) << f;
    }
}

TEST(Options, UsageVersionAndTheEndOfTheOptions) {
    const std::string dir = fresh_dir("options_usage");
    // The last form has another valid option in front, which must not keep the usage from being
    // shown. No answers are supplied, so none of these runs may depend on one.
    for (const char* help : {"-h", "--help", "-t 5 --help"}) {
        SCOPED_TRACE(help);
        const RunResult r = run_knotwise(dir, help, "");
        EXPECT_EQ(r.status, 0);
        // Found at position 0, so the usage is the first thing printed.
        EXPECT_EQ(r.out.find("usage: knotwise [options] [data-file [output-file]]"), 0u);
        for (const char* o : {"--max-terms",
                              "--degree",
                              "--columns",
                              "--covariance",
                              "--force",
                              "--output",
                              "--quiet",
                              "--progress",
                              "--version",
                              "--csv",
                              "Data file:",
                              "BASE.json"}) {
            EXPECT_NE(r.out.find(o), std::string::npos) << o;
        }
        EXPECT_EQ(r.err, "");
    }
    for (const char* version : {"-V", "--version"}) {
        const RunResult r = run_knotwise(dir, version, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "knotwise 1.0.0\n");
    }
    // After "--" a name that starts with a dash is a file name.
    copy_example(dir, "single.dat");
    // The same data under a name that is also an option. Read as the option, -t would take the
    // next word, fit.out, as its value.
    std::ofstream(dir + "/-t") << read_file(dir + "/single.dat");
    const RunResult dashed = run_knotwise(dir, "-- -t fit.out", "4 2 6 0");
    EXPECT_EQ(dashed.status, 0) << dashed.err;
    const std::string other = fresh_dir("options_usage_plain");
    copy_example(other, "single.dat");
    // The reference run: equal data under an ordinary name, with the same answers. The reports
    // compared next can only agree if -t was opened as the data file.
    ASSERT_EQ(run_knotwise(other, "single.dat fit.out", "4 2 6 0").status, 0);
    EXPECT_EQ(read_file(dir + "/fit.out"), read_file(other + "/fit.out"));
}

namespace {

// The command line of a fit made of the words of text, parsed in this process.
CommandLine parse_words(const std::string& text) {
    // The first word stands for the program name, which is why parsing is told to begin at index
    // 1.
    std::vector<std::string> words = {"knotwise"};
    std::istringstream in(text);
    // Words are split at white space, without any quoting, so an empty value or one with a space
    // cannot be passed through this helper.
    for (std::string w; in >> w;) {
        words.push_back(w);
    }
    std::vector<char*> argv;
    // A separate loop, run once words is complete: adding a word can move the strings in memory
    // and leave earlier pointers dangling. The reference matters as well, since a pointer into a
    // copy would not outlive its iteration.
    for (std::string& w : words) {
        argv.push_back(&w[0]);
    }
    return parse_command_line(static_cast<int>(argv.size()), argv.data(), 1, kFitOptions);
}

}  // namespace

TEST(OptionBounds, EveryBoundItselfIsAcceptedAndTheNextValuePastItRefused) {
    // In this style gtest starts the test program afresh for each death test instead of only
    // forking, so the child does not inherit a process in which threads may already be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SettingsGuard settings;
    const struct {
        const char* option;
        const char* lowest;
        // Where above is nullptr this is no limit, only a larger value that must still be
        // accepted: 50 for -d and 60 for -c.
        const char* highest;
        const char* below;
        const char* above;  // nullptr: no upper bound
        // Reads the parsed value back from where it is kept: the CommandLine for the first three
        // options, the global runSettings for the others. Multiplying by 1.0 turns the whole
        // numbers into doubles, so one function type serves all cases.
        double (*stored)(const CommandLine&);
    } cases[] = {
        {"-t", "1", "100000", "0", "100001", [](const CommandLine& l) { return 1.0 * l.maxTerms; }},
        {"-d",
         "1",
         "50",
         "0",
         nullptr,
         [](const CommandLine& l) { return 1.0 * l.maxInteraction; }},
        {"-c", "3", "60", "2", nullptr, [](const CommandLine& l) { return 1.0 * l.columns; }},
        {"--forward-gain",
         "0",
         "1",
         "-1e-9",
         "1.000000001",
         [](const CommandLine&) { return runSettings.forwardGain; }},
        {"--gcv-df",
         "0",
         "100",
         "-1e-9",
         "100.000001",
         [](const CommandLine&) { return runSettings.gcvDf; }},
        {"--gcv-linear-df",
         "0",
         "100",
         "-1e-9",
         "100.000001",
         [](const CommandLine&) { return runSettings.gcvLinearDf; }},
        {"--iterations",
         "1",
         "100",
         "0",
         "101",
         [](const CommandLine&) { return 1.0 * runSettings.iterations; }},
        {"--threads",
         "1",
         "1024",
         "0",
         "1025",
         [](const CommandLine&) { return 1.0 * runSettings.threads; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        // Each in a process of its own, since a refusal ends the process: 0 when the value
        // is accepted and stored as given.
        for (const char* value : {c.lowest, c.highest}) {
            // Status 3 tells a value that was accepted but stored differently from a refusal,
            // which ends with 255. For -t 100000 the child parses the words, reads maxTerms back
            // as 100000.0, compares it with stod's result and exits with 0. The bounds are whole
            // numbers, so exact comparison is sound.
            EXPECT_EXIT(
                {
                    const CommandLine line = parse_words(std::string(c.option) + " " + value);
                    std::exit(c.stored(line) == std::stod(value) ? 0 : 3);
                },
                testing::ExitedWithCode(0),
                "")
                << value;
        }
        // gtest searches standard error for this as a regular expression. The dashes are literal
        // there, and the option's name in it ensures that the refusal is about the option under
        // test.
        const std::string refused = std::string("option ") + c.option + ": ";
        EXPECT_EXIT(parse_words(std::string(c.option) + " " + c.below),
                    testing::ExitedWithCode(255),
                    refused);
        // Besides there being nothing to test, appending a null pointer to a std::string is
        // undefined behaviour.
        if (c.above != nullptr) {
            EXPECT_EXIT(parse_words(std::string(c.option) + " " + c.above),
                        testing::ExitedWithCode(255),
                        refused);
        }
    }
}

TEST(OptionBounds, ARealBeyondTheRangeOfADoubleIsNamedForWhatItIsAndRefused) {
    // 1e-400 reads as 0 and 1e-310 as a subnormal: finite numbers, refused as too small to be
    // represented; an infinity or a text that is no number is not a finite number.
    const struct {
        const char* value;
        const char* reason;
    } cases[] = {
        {"1e-400",
         "\"1e-400\" is a number too small to be represented in full precision (the smallest is "
         "2.22507e-308; write 0 for zero)"},
        {"-1e-400",
         "\"-1e-400\" is a number too small to be represented in full precision (the smallest "
         "is 2.22507e-308; write 0 for zero)"},
        {"1e-310",
         "\"1e-310\" is a number too small to be represented in full precision (the smallest is "
         "2.22507e-308; write 0 for zero)"},
        {"1e400",
         "\"1e400\" is a number too large to be represented (the largest is 1.79769e+308)"},
        {"-1e400",
         "\"-1e400\" is a number too large to be represented (the largest is 1.79769e+308)"},
        {"inf", "\"inf\" is not a finite number"},
        {"nan", "\"nan\" is not a finite number"},
        {"0.5x", "\"0.5x\" is not a finite number"},
        {"", "\"\" is not a finite number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // A value inside the bounds that no case spells, so that any write to target by a refused
        // text shows up below.
        double target = 0.25;
        // The bounds are -1 and 1, and 1e400 lies outside them too, yet the reason expected is the
        // one about the range of a double: that check has to come before the comparison with the
        // bounds.
        EXPECT_EQ(take_real(c.value, -1.0, 1.0, target), c.reason);
        EXPECT_EQ(target, 0.25);
    }
    // The smallest normal double is a number like any other.
    double target = 0.25;
    // An empty reason means accepted. Together with the refusal of 1e-310 above, this puts the
    // limit between the subnormal and the normal numbers.
    EXPECT_EQ(take_real("2.2250738585072014e-308", 0.0, 1.0, target), "");
    EXPECT_EQ(target, std::numeric_limits<double>::min());
}

TEST(OptionBounds, ADashAloneAndEverythingAfterTwoDashesAreFileNames) {
    // parse_words runs in this process here, not in a child, so the -q below changes the global
    // runSettings that later tests would see.
    SettingsGuard settings;
    const CommandLine line = parse_words("- -q -- -t5");
    // The two dashes themselves are dropped from the arguments, while the single dash is kept.
    EXPECT_EQ(line.arguments, (std::vector<std::string>{"-", "-t5"}));
    // Had -t5 been read as an option with its value attached, as -c6 is in a case above, this
    // would be 5.
    EXPECT_EQ(line.maxTerms, 0);
    EXPECT_EQ(runSettings.progress, 0);
}
