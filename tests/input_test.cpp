// tests/input_test.cpp: the data file reader and the observation layout it sets.
#include "data/input.h"

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "numeric/arrays.h"
#include "test_support.h"

namespace {

// Runs input() on a data file holding text, answering the column question with columns.
// Keeps the layout until destruction.
class ReadData {
   public:
    ReadData(const std::string& text, int columns) {
        path_ = fresh_dir("input") + "/data.txt";
        std::ofstream(path_) << text;
        std::istringstream answers(std::to_string(columns) + "\n");
        std::streambuf* saved = std::cin.rdbuf(answers.rdbuf());
        std::ostringstream prompt;
        std::streambuf* savedOut = std::cout.rdbuf(prompt.rdbuf());
        dataMat = input(path_, layout, singleObs);
        maxTime = layout.maxTime;
        nObs = layout.nObs;
        std::cout.rdbuf(savedOut);
        std::cin.rdbuf(saved);
        prompt_ = prompt.str();
    }
    ~ReadData() {
        deleteMatrix(dataMat, layout.n_covs + 1);
    }
    std::vector<int> sizes() const {
        return std::vector<int>(layout.ntime + 1, layout.ntime + 1 + layout.n_sub);
    }
    // Row r of dataMat over observations 1..nObs.
    std::vector<double> row(int r) const {
        return std::vector<double>(dataMat[r] + 1, dataMat[r] + 1 + nObs);
    }

    ObservationLayout layout;
    double** dataMat = nullptr;
    int maxTime = 0;
    int nObs = 0;
    int singleObs = 0;
    std::string prompt_;

   private:
    std::string path_;
};

// Exits the way input() does on a bad file, for death tests.
void read_and_exit(const std::string& text, int columns) {
    ReadData data(text, columns);
    std::exit(0);
}

}  // namespace

TEST(ObservationLayout, NumbersObservationsSubjectBySubjectAndMovesWhole) {
    // Observation k of the layout is the k-th in the walk over subjects and their occasions:
    // maps and rowANDcol invert each other, counted here by that walk.
    const std::vector<int> sizes = {3, 1, 4, 2};
    ObservationLayout layout(sizes, 2);
    EXPECT_EQ(layout.n_sub, 4);
    EXPECT_EQ(layout.n_covs, 2);
    EXPECT_EQ(layout.nObs, 10);
    EXPECT_EQ(layout.maxTime, 4);
    int k = 0;
    for (int i = 1; i <= 4; i++) {
        ASSERT_EQ(layout.ntime[i], sizes[static_cast<std::size_t>(i - 1)]);
        for (int j = 1; j <= layout.ntime[i]; j++) {
            k++;
            EXPECT_EQ(layout.maps[i][j], k);
            EXPECT_EQ(layout.rowANDcol[2 * k - 1], i);
            EXPECT_EQ(layout.rowANDcol[2 * k], j);
        }
    }
    // Without identifiers a subject is named by its number, and a covariate has no range.
    EXPECT_EQ(layout.subject_label(3), "subject number 3");
    double lo = 1.0;
    double hi = 2.0;
    layout.covariate_range(1, lo, hi);
    EXPECT_EQ(lo, 0.0);
    EXPECT_EQ(hi, 0.0);

    // A move hands the arrays over and leaves an empty layout, which releases nothing twice.
    int* const occasions = layout.ntime;
    ObservationLayout moved(std::move(layout));
    EXPECT_EQ(moved.ntime, occasions);
    EXPECT_EQ(moved.nObs, 10);
    EXPECT_EQ(layout.ntime, nullptr);
    EXPECT_EQ(layout.maps, nullptr);
    EXPECT_EQ(layout.n_sub, 0);
    ObservationLayout other({1, 1}, 1);
    other = std::move(moved);
    EXPECT_EQ(other.ntime, occasions);
    EXPECT_EQ(other.n_sub, 4);
    EXPECT_EQ(moved.ntime, nullptr);
}

TEST(Input, ConsecutiveEqualIdentifiersFormOneSubject) {
    ReadData data("7 1 10\n7 2 20\n3 1 30\n3 2 40\n3 3 50\n7 1 60\n", 3);
    EXPECT_EQ(data.prompt_, "Enter the number of columns in your data: ");
    EXPECT_EQ(data.layout.n_sub, 3);
    EXPECT_EQ(data.layout.n_covs, 1);
    EXPECT_EQ(data.sizes(), (std::vector<int>{2, 3, 1}));
    EXPECT_EQ(data.nObs, 6);
    EXPECT_EQ(data.maxTime, 3);
    EXPECT_EQ(data.singleObs, 0);
    // rowANDcol is the subject and the occasion of every observation.
    const std::vector<int> want = {1, 1, 1, 2, 2, 1, 2, 2, 2, 3, 3, 1};
    for (int k = 1; k <= 12; k++) {
        EXPECT_EQ(data.layout.rowANDcol[k], want[k - 1]) << k;
    }
}

TEST(Input, RecordsOfASubjectAreSortedByTimeWithEveryValue) {
    // Covariate 1, time, response: each record's values travel with its time.
    ReadData data("1 0.5 3 30\n1 1.5 1 10\n1 2.5 2 20\n2 9 4 40\n", 4);
    EXPECT_EQ(data.row(2), (std::vector<double>{1, 2, 3, 4}));
    EXPECT_EQ(data.row(1), (std::vector<double>{1.5, 2.5, 0.5, 9}));
    EXPECT_EQ(data.row(3), (std::vector<double>{10, 20, 30, 40}));
}

TEST(Input, EqualTimesFollowTheHeapSortOrder) {
    // Two equal times end in reverse file order; three as the file's second, third and first.
    ReadData two("1 5 100\n1 5 200\n", 3);
    EXPECT_EQ(two.row(2), (std::vector<double>{200, 100}));
}

TEST(Input, ThreeEqualTimes) {
    ReadData three("4 2 1\n4 2 2\n4 2 3\n", 3);
    EXPECT_EQ(three.row(2), (std::vector<double>{2, 3, 1}));
}

TEST(Input, SingleRecordsAndSinglePrecision) {
    // Line breaks inside a record and two records on a line make no difference.
    ReadData data("1 0.1\n 2.5 2 0.3 7.25\n3\n1.234567891 -4e-2\n", 3);
    EXPECT_EQ(data.singleObs, 1);
    EXPECT_EQ(data.maxTime, 1);
    EXPECT_EQ(data.layout.n_sub, 3);
    EXPECT_EQ(data.dataMat[1][1], static_cast<double>(0.1f));
    EXPECT_EQ(data.dataMat[1][1], 0.100000001490116119384765625);
    EXPECT_EQ(data.dataMat[1][3], static_cast<double>(1.234567891f));
    EXPECT_EQ(data.dataMat[2][3], static_cast<double>(-4e-2f));
}

TEST(Input, DataEndAtTheFirstIdentifierThatIsNotAWholeNumber) {
    ReadData data("1 1 5\n1 2 6\n2 1 7\nend of data 1 2 3\n", 3);
    EXPECT_EQ(data.nObs, 3);
    EXPECT_EQ(data.sizes(), (std::vector<int>{2, 1}));
}

TEST(InputDeathTest, BadFilesStopWithAMessageNamingThePlace) {
    const struct {
        const char* text;
        int columns;
        const char* message;
    } cases[] = {
        {"1 2 3\n", 2, "number of columns must be at least 3"},
        {"", 3, "no complete first record"},
        {"x 1 2\n", 3, "no complete first record"},
        {"1 2 3\n2 4\n", 3, "record 2, column 3: the file ends inside the record, after line 2"},
        {"1 2 3\n2 4 abc\n",
         3,
         "line 2, field 3 \\(record 2, column 3\\): \"abc\" is not a number"},
        {"1 2 3\n2 nan 4\n",
         3,
         "line 2, field 2 \\(record 2, column 2\\): \"nan\" is not a number"},
        {"1 2 3 2 4 5\n2\n 4 x\n", 3, "line 3, field 2 \\(record 3, column 3\\): \"x\" is not"},
        {"1 2 1e39\n", 3, "\"1e39\" is beyond the range of single precision"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EXIT(read_and_exit(c.text, c.columns), testing::ExitedWithCode(255), c.message);
    }
}

// n records "i x y" of one subject each, x = i / 4 and y = i / 8, with the field of record
// bad (if any) in column badColumn replaced by badText.
static std::string long_file(int n,
                             int bad = 0,
                             int badColumn = 0,
                             const std::string& badText = "") {
    std::string text;
    for (int i = 1; i <= n; i++) {
        const std::string fields[3] = {
            std::to_string(i), std::to_string(i / 4.0), std::to_string(i / 8.0)};
        for (int c = 1; c <= 3; c++) {
            text += (i == bad && c == badColumn ? badText : fields[c - 1]) + (c < 3 ? " " : "\n");
        }
    }
    return text;
}

TEST(Input, FilesOfManyRecordsReadEveryValueInOrder) {
    // More value fields than one batch of the reading's parse holds.
    const int n = 50000;
    ReadData data(long_file(n).c_str(), 3);
    ASSERT_EQ(data.nObs, n);
    for (int i = 1; i <= n; i += 997) {
        EXPECT_EQ(data.dataMat[1][i], static_cast<double>(static_cast<float>(i / 4.0)));
        EXPECT_EQ(data.dataMat[2][i], static_cast<double>(static_cast<float>(i / 8.0)));
    }
}

TEST(InputDeathTest, InLongFilesTheFirstBadFieldIsNamedWhereverItIs) {
    const struct {
        std::string text;
        const char* message;
    } cases[] = {
        // Past the first batch of values.
        {long_file(40000, 30001, 3, "abc"),
         "line 30001, field 3 \\(record 30001, column 3\\): \"abc\" is not a number"},
        {long_file(40000, 16385, 2, "1e39"),
         "line 16385, field 2 \\(record 16385, column 2\\): \"1e39\" is beyond"},
        // A bad value before a bad identifier: the value is met first.
        {long_file(1000, 100, 2, "x") + "1.5 2 3\n",
         "line 100, field 2 \\(record 100, column 2\\): \"x\" is not a number"},
        // A bad value before the end of the data and before a record the file cuts short.
        {long_file(30000, 29999, 3, "y") + "END\n", "line 29999, field 3.*\"y\" is not a number"},
        {long_file(30000, 29999, 3, "y") + "7 1\n", "line 29999, field 3.*\"y\" is not a number"},
        // Good values, then the file ends inside a record.
        {long_file(30000) + "7 1\n", "record 30001, column 3: the file ends inside the record"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EXIT(read_and_exit(c.text.c_str(), 3), testing::ExitedWithCode(255), c.message);
    }
}

TEST(InputDeathTest, AFileThatWillNotOpenIsNamed) {
    EXPECT_EXIT(
        {
            ObservationLayout layout;
            int c = 0;
            input("/nonexistent/dir/data.txt", layout, c);
        },
        testing::ExitedWithCode(255),
        "cannot open /nonexistent/dir/data.txt");
}
