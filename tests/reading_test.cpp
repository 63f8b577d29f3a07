// tests/reading_test.cpp: the whole program on small data files that hold the layout mistakes
// of real exports: identifiers that are not whole numbers, a wrong column count, records not
// grouped by subject, repeated or constant forced covariates, huge or out-of-range tokens. A
// refusal ends with status 255 and a message naming the place before any report file is
// touched; a warning lets the run go on. The reader's summary is checked against counts made
// here from the text of the file.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <iomanip>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

// Lines of a study of nSub subjects with `visits` records each: identifier, x1, x2, the time
// and the response, with a random intercept per subject.
std::vector<std::string> study(int nSub, int visits, std::uint64_t seed) {
    Random rng(seed);
    std::vector<std::string> lines;
    for (int s = 1; s <= nSub; s++) {
        const double u = 0.7 * rng.normal();
        for (int v = 1; v <= visits; v++) {
            const double x1 = rng.uniform(0.0, 10.0);
            const double x2 = rng.uniform(0.0, 1.0);
            const double t = v + rng.uniform(0.0, 0.5);
            const double y =
                1.0 + 0.4 * x1 + std::max(x1 - 5.0, 0.0) + x2 + 0.3 * t + u + 0.4 * rng.normal();
            std::ostringstream line;
            line << s << ' ' << x1 << ' ' << x2 << ' ' << t << ' ' << y;
            lines.push_back(line.str());
        }
    }
    return lines;
}

std::string join(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) {
        text += l + "\n";
    }
    return text;
}

// The study with the first field of line n (from 1) replaced.
std::string with_identifier(const std::string& id, int n) {
    std::vector<std::string> lines = study(12, 3, 1);
    std::string& l = lines[n - 1];
    l = id + l.substr(l.find(' '));
    return join(lines);
}

// The study with field `field` of line n replaced.
std::string with_field(const std::string& value, int n, int field) {
    std::vector<std::string> lines = study(12, 3, 1);
    std::istringstream in(lines[n - 1]);
    std::vector<std::string> fields;
    for (std::string f; in >> f;) {
        fields.push_back(f);
    }
    fields[field - 1] = value;
    std::string l;
    for (const std::string& f : fields) {
        l += (l.empty() ? "" : " ") + f;
    }
    lines[n - 1] = l;
    return join(lines);
}

// The study with line n's last field dropped, or a field added at its end.
std::string with_line_end(int n, bool addField) {
    std::vector<std::string> lines = study(12, 3, 1);
    std::string& l = lines[n - 1];
    l = addField ? l + " 3" : l.substr(0, l.rfind(' '));
    return join(lines);
}

// The study with text after the record of line n, on the same line.
std::string with_text_after(int n, const std::string& text) {
    std::vector<std::string> lines = study(12, 3, 1);
    lines[n - 1] += " " + text;
    return join(lines);
}

// Every line's fields but the last: lines of four fields.
std::string without_last_field() {
    std::vector<std::string> lines = study(12, 3, 1);
    for (std::string& l : lines) {
        l = l.substr(0, l.rfind(' '));
    }
    return join(lines);
}

// Two records on every line: lines of ten fields.
std::string two_records_a_line() {
    const std::vector<std::string> lines = study(12, 4, 2);
    std::string text;
    for (std::size_t k = 0; k < lines.size(); k += 2) {
        text += lines[k] + " " + lines[k + 1] + "\n";
    }
    return text;
}

// The records sorted by visit, as an export sorted by day: identifiers 1..12, 1..12, 1..12.
std::string sorted_by_visit() {
    const std::vector<std::string> lines = study(12, 3, 3);
    std::vector<std::string> sorted;
    for (int v = 0; v < 3; v++) {
        for (int s = 0; s < 12; s++) {
            sorted.push_back(lines[3 * s + v]);
        }
    }
    return join(sorted);
}

// Covariate 2 is 3.25 in every record.
std::string constant_x2() {
    std::vector<std::string> lines = study(12, 3, 4);
    for (std::string& l : lines) {
        std::istringstream in(l);
        std::string id, x1, x2, t, y;
        in >> id >> x1 >> x2 >> t >> y;
        l = id + " " + x1 + " 3.25 " + t + " " + y;
    }
    return join(lines);
}

// Subject "017" (the second, from line 4) has a negative time.
std::string negative_time_of_017() {
    return "5 1 0.5 1 3\n5 2 0.5 2 4\n5 3 0.1 3 5\n017 1 0.3 -1 6\n017 2 0.2 2 7\n";
}

const char* const kAnswers = "5 2 5 1 0 0 0\n";

struct Case {
    const char* name;
    std::string data;
    std::string args;  // besides the two file names
    std::string answers;
    int status;
    std::vector<std::string> words;  // in the error stream
};

}  // namespace

TEST(Reading, RefusalsAndWarningsNameThePlace) {
    const std::string bigToken(100000, 'x');
    const Case cases[] = {
        // Identifiers written as numbers that are not whole numbers in the range of int.
        {"fraction",
         with_identifier("16.0", 7),
         "",
         kAnswers,
         255,
         {"line 7, field 1 (record 7, column 1): the identifier \"16.0\" is not a whole number"}},
        {"exponent", with_identifier("1e3", 7), "", kAnswers, 255, {"\"1e3\" is not a whole"}},
        {"eleven digits",
         with_identifier("99999999999", 7),
         "",
         kAnswers,
         255,
         {"\"99999999999\" is not a whole number in the range of int"}},
        {"no-break space",
         with_identifier("3\xC2\xA0", 7),
         "",
         kAnswers,
         255,
         {"\"3\\xC2\\xA0\" is not a whole number"}},
        // A stray or a missing field shifts every record after it: the first identifier that
        // is then not a whole number is refused, with the lines where the shift began.
        {"stray field",
         with_line_end(10, true),
         "",
         kAnswers,
         255,
         {"line 11, field 5 (record 12, column 1)",
          "records began their lines up to record 10: a field too many or too few on line 9 or "
          "10"}},
        {"missing field",
         with_line_end(10, false),
         "",
         kAnswers,
         255,
         {"line 11, field 2 (record 11, column 1)",
          "records began their lines up to record 10: a field too many or too few on line 10 "
          "or 11"}},
        // Text ends the data, and the summary says where.
        {"NA ends the data",
         with_identifier("NA", 19),
         "",
         kAnswers,
         0,
         {": 18 records, 6 subjects with 3 occasions each",
          "the data end at line 19, field 1: \"NA\" is not a whole-number identifier; 18 lines "
          "are left unread"}},
        // Text after a record on its line is a field too many, not the end of the data: in
        // the middle of the file the records after it would be lost.
        {"text after a record",
         with_text_after(10, "NA"),
         "",
         kAnswers,
         255,
         {"data file data.txt, line 10, field 6 (record 11, column 1): \"NA\" follows record 10 "
          "on its line: a record has 5 fields, and text after them on the same line is a field "
          "too many, not the end of the data"}},
        {"text after the last record",
         with_text_after(36, "end"),
         "",
         kAnswers,
         255,
         {"line 36, field 6 (record 37, column 1): \"end\" follows record 36 on its line"}},
        // Column answers that cannot fit lines that all hold the same number of fields.
        {"four fields answered 5",
         without_last_field(),
         "",
         kAnswers,
         255,
         {"each of its 36 lines holds 4 fields, and the answer 5",
          "neither a multiple nor a divisor of 4"}},
        {"five fields, --columns 4",
         join(study(12, 3, 1)),
         " --columns 4",
         "5 2 1 0 0 0\n",
         255,
         {"holds 5 fields, and the answer 4 to option --columns is neither a multiple nor a "
          "divisor of 5"}},
        {"five fields answered 4",
         join(study(12, 3, 1)),
         "",
         "5 2 4 1 0 0 0\n",
         255,
         {"holds 5 fields, and the answer 4"}},
        {"five fields answered 3",
         join(study(12, 3, 1)),
         "",
         "5 2 3 1 0 0 0\n",
         255,
         {"holds 5 fields, and the answer 3"}},
        {"two records a line",
         two_records_a_line(),
         "",
         kAnswers,
         0,
         {": 48 records, 12 subjects"}},
        // Forced covariates.
        {"forced twice",
         join(study(12, 3, 1)),
         "",
         "5 2 5 1 0 0 1 2 1 1\n",
         255,
         {"forced covariate number 2 is 1, which forced covariate number 1 already is"}},
        {"forced constant",
         constant_x2(),
         "",
         "5 2 5 1 0 0 1 1 2\n",
         255,
         {"warning: forced covariate 2 has the same value, 3.25, in every record",
          "must be positive"}},
        // Records not grouped by subject: every record its own subject, and a warning.
        {"sorted by visit",
         sorted_by_visit(),
         "",
         "5 2 5 0\n",
         0,
         {": 36 records, 36 subjects with 1 occasion each",
          "warning: data file data.txt: 12 identifiers come back after other identifiers, in 24 "
          "later runs of records; the first is 1 at line 13, first seen at line 1",
          "sort the file by identifier"}},
        // Tokens quoted at most 40 characters long; single precision's range.
        {"huge value",
         with_field(bigToken, 5, 3),
         "",
         kAnswers,
         255,
         {"line 5, field 3 (record 5, column 3): \"" + bigToken.substr(0, 40) +
          "\"... (100000 characters) is not a number"}},
        {"huge answer",
         join(study(12, 3, 1)),
         "",
         bigToken + "\n",
         255,
         {"the answer \"" + bigToken.substr(0, 40) + "\"... (100000 characters) to"}},
        {"beyond single precision",
         with_field("-4e38", 8, 5),
         "",
         kAnswers,
         255,
         {"line 8, field 5 (record 8, column 5): \"-4e38\" is beyond the range of single "
          "precision"}},
        // A subject is named by its identifier as written, its number and its first line.
        {"subject by identifier",
         negative_time_of_017(),
         "",
         "5 2 5 0 1 0\n",
         255,
         {"subject 017 (number 2, from line 4), occasion 1 has time -1"}},
    };
    const std::string dir = fresh_dir("reading");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(dir + "/data.txt", std::ios::binary) << c.data;
        const std::string earlier = "results of an earlier run\n";
        std::ofstream(dir + "/out.txt") << earlier;
        for (const char* file : {"/out.res", "/out.uve", "/out.s"}) {
            std::remove((dir + file).c_str());
        }
        const RunResult r = run_knotwise(dir, "data.txt out.txt" + c.args, c.answers);
        EXPECT_EQ(r.status, c.status) << r.err;
        for (const std::string& w : c.words) {
            EXPECT_NE(r.err.find(w), std::string::npos) << "missing: " << w << "\nin: " << r.err;
        }
        EXPECT_LT(r.err.size(), 1000u) << "a message quotes too much";
        if (c.status != 0) {
            EXPECT_EQ(read_file(dir + "/out.txt"), earlier);
            EXPECT_EQ(read_file(dir + "/out.res"), "");
            EXPECT_EQ(read_file(dir + "/out.uve"), "");
        }
    }
}

TEST(Reading, AMissingDataFileIsRefusedBeforeTheNextQuestion) {
    const std::string dir = fresh_dir("reading_missing");
    for (const char* args : {"missing.txt", "missing.txt out.txt"}) {
        SCOPED_TRACE(args);
        const RunResult r = run_knotwise(dir, args, "out.txt\n5 2 5 1 0 0 0\n");
        EXPECT_EQ(r.status, 255);
        EXPECT_NE(r.err.find("cannot open missing.txt"), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("Enter output file name: "), std::string::npos);
        EXPECT_EQ(r.out.find("Choose the maximally allowed number of terms: "), std::string::npos);
    }
    // An empty name (an argument "") is said to be empty, not "cannot open " with nothing after.
    const RunResult empty = run_knotwise(dir, "'' out.txt", "5 2 5 1 0 0 0\n");
    EXPECT_EQ(empty.status, 255);
    EXPECT_NE(empty.err.find("the data file name is empty"), std::string::npos) << empty.err;
    // Asked for, the name is refused before the output file name is asked.
    const RunResult r = run_knotwise(dir, "", "missing.txt\nout.txt\n5 2 5 1 0 0 0\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find("Enter data file name: "), std::string::npos);
    EXPECT_EQ(r.out.find("Enter output file name: "), std::string::npos);
}

TEST(Reading, AFolderGivenAsTheDataFileIsRefusedAsAFolder) {
    const std::string dir = fresh_dir("reading_folder");
    ASSERT_EQ(mkdir((dir + "/data").c_str(), 0700), 0);
    const RunResult r = run_knotwise(dir, "data", "out.txt\n5 2 5 1 0 0 0\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("cannot open data: it is a folder, not a data file"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("Enter output file name: "), std::string::npos);
    EXPECT_TRUE(files_in(dir).empty());  // no file written
}

TEST(Reading, SummaryCountsWhatTheFileHolds) {
    // Subjects of 3, 1, 4, 1 and 5 records under identifiers written in several ways; blank
    // lines, two records on one line and one record broken over two lines; then the data end
    // at text, and the lines after it are left unread.
    const std::vector<std::string> ids = {"10", "-2", "+7", "0", "0010"};
    const std::vector<int> counts = {3, 1, 4, 1, 5};
    Random rng(9);
    std::ostringstream text;
    std::vector<double> times;
    long line = 1;
    int record = 0;
    for (std::size_t s = 0; s < ids.size(); s++) {
        for (int v = 0; v < counts[s]; v++) {
            const double t = rng.uniform(-3.0, 40.0);
            times.push_back(static_cast<double>(static_cast<float>(t)));
            text << ids[s] << ' ' << rng.uniform() << ' ' << t;
            record++;
            if (record % 5 == 0) {
                text << "\n\n" << rng.normal() << '\n';  // the response on a line of its own
                line += 3;
            } else if (record % 3 == 0) {
                text << ' ' << rng.normal() << ' ';  // the next record on the same line
            } else {
                text << ' ' << rng.normal() << '\n';
                line++;
            }
        }
    }
    const long endLine = line;  // the 14th and last record ends its line
    text << "END of the data\n\n1 2 3 4\nnotes\n";
    const long unread = 3;  // the lines from endLine on that hold a field
    const std::string dir = fresh_dir("reading_summary");
    std::ofstream(dir + "/data.txt") << text.str();
    const RunResult r = run_knotwise(dir, "data.txt out.txt", "5 2 4 1 0 0 0\n");
    ASSERT_EQ(r.status, 0) << r.err;

    ReadSummary s;
    ASSERT_TRUE(parse_read_summary(r.err, s)) << r.err;
    EXPECT_EQ(s.file, "data.txt");
    EXPECT_EQ(s.records, record);
    EXPECT_EQ(s.subjects, static_cast<long>(ids.size()));
    EXPECT_EQ(s.fewestOccasions, *std::min_element(counts.begin(), counts.end()));
    EXPECT_EQ(s.mostOccasions, *std::max_element(counts.begin(), counts.end()));
    EXPECT_EQ(s.covariates, 2);
    std::ostringstream first;
    std::ostringstream last;
    first << *std::min_element(times.begin(), times.end());
    last << *std::max_element(times.begin(), times.end());
    EXPECT_EQ(s.firstTime, first.str());
    EXPECT_EQ(s.lastTime, last.str());
    ASSERT_TRUE(s.ended) << r.err;
    EXPECT_EQ(s.endLine, endLine);
    EXPECT_EQ(s.endField, 1);
    EXPECT_EQ(s.unreadLines, unread);
    // "10" and "0010" are one identifier in two runs.
    EXPECT_NE(r.err.find("warning: data file data.txt: 1 identifier comes back"), std::string::npos)
        << r.err;
}

namespace {

// The study of 12 subjects with three records each, every record's fields handed to edit
// (line from 1, then identifier, x1, x2, the time and the response as text).
std::string edited_study(const std::function<void(int, std::vector<std::string>&)>& edit) {
    const std::vector<std::string> lines = study(12, 3, 1);
    std::string text;
    for (std::size_t n = 0; n < lines.size(); n++) {
        std::istringstream in(lines[n]);
        std::vector<std::string> fields;
        for (std::string f; in >> f;) {
            fields.push_back(f);
        }
        edit(static_cast<int>(n + 1), fields);
        std::string l;
        for (const std::string& f : fields) {
            l += (l.empty() ? "" : " ") + f;
        }
        text += l + "\n";
    }
    return text;
}

// Field `field` (from 1) of every record as f of its value.
std::string with_values(int field, const std::function<std::string(double)>& f) {
    return edited_study([field, &f](int, std::vector<std::string>& fields) {
        fields[field - 1] = f(std::strtod(fields[field - 1].c_str(), nullptr));
    });
}

std::string number(double x, int digits) {
    std::ostringstream text;
    text << std::setprecision(digits) << x;
    return text.str();
}

}  // namespace

TEST(Reading, DataTheFitCannotUseIsRefusedAndEveryFileStaysAsItWas) {
    const std::string allZero = with_values(4, [](double) { return std::string("0"); });
    const std::string allThree = with_values(4, [](double) { return std::string("3"); });
    const std::string constantY = with_values(5, [](double) { return std::string("4.5"); });
    const Case cases[] = {
        // Components the times cannot identify, by option and by answer.
        {"times 0, const2",
         allZero,
         " --covariance const2",
         "5 2 5 0\n",
         255,
         {"option --covariance: the time component [const2] is zero in every covariance block: "
          "every time in the data file is 0"}},
        {"times 0, const1 and const3 answered",
         allZero,
         "",
         "5 2 5 1 0 1 0\n",
         255,
         {"the time component [const3] is zero in every covariance block"}},
        {"times 0, const1", allZero, " --covariance const1", "5 2 5 0\n", 0, {}},
        {"times 3, const1 and const3",
         allThree,
         " --covariance const1,const3",
         "5 2 5 0\n",
         255,
         {"option --covariance: the covariance components [const1] and [const3] cannot be told "
          "apart on these times: every time in the data file is 3"}},
        {"times 3, const3 alone", allThree, " --covariance const3", "5 2 5 0\n", 0, {}},
        // A constant response leaves nothing for the components to describe.
        {"constant response, const1",
         constantY,
         " --covariance const1",
         "5 2 5 0\n",
         255,
         {"option --covariance: the response is constant, 4.5 in every record"}},
        {"constant response, no component", constantY, " --covariance none", "5 2 5 0\n", 0, {}},
        // Values that single precision cannot keep apart, or keeps only roughly.
        {"seconds since an epoch",
         with_values(4, [](double t) { return number(1.7e9 + t, 15); }),
         "",
         kAnswers,
         255,
         {"data file data.txt, column 4 (covariate 3, the time): the different values ",
          " are both read as 1700000000: values are read in single precision"}},
        {"response times 1e-46",
         with_values(5, [](double y) { return number(y, 6) + "e-46"; }),
         "",
         kAnswers,
         255,
         {"data file data.txt, column 5 (the response): the different values "}},
        // Two such columns: the first of them is named.
        {"seconds since an epoch and response times 1e-46",
         edited_study([](int line, std::vector<std::string>& f) {
             f[3] = number(1.7e9 + 0.25 * line, 15);
             f[4] = number(1.0 + 0.125 * line, 6) + "e-46";
         }),
         "",
         kAnswers,
         255,
         {"data file data.txt, column 4 (covariate 3, the time): the different values ",
          " are both read as 1700000000: values are read in single precision"}},
        // Draws of a continuous variable written with 17 digits meet within a float's spacing
        // once there are some thousands of them; what such a merge loses is far below the
        // column's range, and the fit goes on without a word.
        {"17 digits that single precision merges far below the range",
         edited_study([](int line, std::vector<std::string>& f) {
             if (line <= 2) {
                 f[1] = line == 1 ? "0.50000001000000003" : "0.50000002000000004";
             }
         }),
         "",
         kAnswers,
         0,
         {}},
        // Numbers either side of a rounding boundary are named with the digits that read as
        // their float (at 7 digits they would be 2.04268 and 2.042681).
        {"merged values on either side of a rounding boundary",
         edited_study([](int line, std::vector<std::string>& f) {
             f[2] = line == 1   ? "2.0426804"
                    : line == 2 ? "2.0426806"
                                : number(2.03 + 0.0005 * line, 10);
         }),
         "",
         kAnswers,
         255,
         {"column 3 (covariate 2): the different values 2.0426804 and 2.0426806 are both read "
          "as 2.0426805: values are read in single precision"}},
        {"covariate far from zero",
         edited_study([](int line, std::vector<std::string>& f) {
             f[2] = number(10000.0 + 0.01 * line, 10);
         }),
         "",
         kAnswers,
         0,
         {"warning: data file data.txt, column 3 (covariate 2): values are read in single "
          "precision, and ",
          "of the column's range (10000.01 to 10000.36)"}},
        // A no-break space or a byte order mark before a number makes no end marker.
        {"no-break space before the identifier",
         with_identifier("\xC2\xA0"
                         "7",
                         19),
         "",
         kAnswers,
         255,
         {"line 19, field 1 (record 19, column 1): the identifier \"\\xC2\\xA07\" is not a whole "
          "number",
          "begins with a character that looks like a space"}},
        {"byte order mark",
         "\xEF\xBB\xBF" + join(study(12, 3, 1)),
         "",
         kAnswers,
         255,
         {"line 1, field 1 (record 1, column 1): the identifier \"\\xEF\\xBB\\xBF1\""}},
        {"no-break space before NA",
         with_identifier("\xC2\xA0NA", 19),
         "",
         kAnswers,
         0,
         {": 18 records, 6 subjects", "the data end at line 19, field 1"}},
    };
    const std::string dir = fresh_dir("reading_refusals");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(dir + "/data.txt", std::ios::binary) << c.data;
        for (const char* file : {"out.txt", "out.res", "out.uve", "out.s", "out.json"}) {
            std::ofstream(dir + "/" + file) << "kept from an earlier run: " << file << "\n";
        }
        const std::map<std::string, std::string> before = snapshot(dir);
        const RunResult r = run_knotwise(dir, "data.txt out.txt" + c.args, c.answers);
        EXPECT_EQ(r.status, c.status) << r.err;
        for (const std::string& w : c.words) {
            EXPECT_NE(r.err.find(w), std::string::npos) << "missing: " << w << "\nin: " << r.err;
        }
        if (c.status != 0) {
            EXPECT_EQ(snapshot(dir), before);
        } else if (c.words.empty() || c.words[0].find("warning") == std::string::npos) {
            EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
        }
    }
}
