// tests/uve_files_test.cpp: the decomposed-residual file, its plotting script, and the
// script run by a real S-language interpreter (R's Rscript, skipped when absent). Every test
// works in a fresh directory of its own and returns to the previous one.
#include "residuals/uve_files.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "covariance/covariance.h"
#include "data/input.h"
#include "io/report_files.h"
#include "numeric/arrays.h"
#include "test_support.h"
#include "variance/variance_components.h"

namespace {

// Enters a fresh empty directory and returns to the previous working directory at the end.
class InFreshDir : public WorkingDirectory {
   public:
    explicit InFreshDir(const std::string& name) : WorkingDirectory(fresh_dir(name)) {}
};

// The arrays handed to output_decp_residuals, over a layout of the given subject sizes, with
// the covariance answers installed (and restored afterwards). Values are set through the
// one-based accessors; yMat is derived so that yMat - resid is the wanted fitted value.
class Decomposed {
   public:
    Decomposed(const std::vector<int>& sizes, const int* inc) : layout_(sizes), inclusion_(inc) {
        resid = myMatrix2(test_layout().n_sub, test_layout().ntime);
        ui = myVector(test_layout().n_sub);
        vi = myMatrix(2, test_layout().n_sub + 1);
        scratch2 = myMatrix2(test_layout().n_sub, test_layout().ntime);
        yMat = myMatrix2(test_layout().n_sub, test_layout().ntime);
    }
    ~Decomposed() {
        deleteMatrix(yMat, test_layout().n_sub);
        deleteMatrix(scratch2, test_layout().n_sub);
        deleteMatrix(vi, 2);
        deleteVector(ui);
        deleteMatrix(resid, test_layout().n_sub);
    }
    Decomposed(const Decomposed&) = delete;
    Decomposed& operator=(const Decomposed&) = delete;

    // Observation-wise values in observation order: fitted values, errors and residuals.
    void set_pairs(const std::vector<double>& fitted,
                   const std::vector<double>& errors,
                   const std::vector<double>& residuals) {
        int k = 0;
        for (int i = 1; i <= test_layout().n_sub; i++) {
            for (int j = 1; j <= test_layout().ntime[i]; j++) {
                resid[i][j] = residuals[k];
                yMat[i][j] = fitted[k] + residuals[k];
                scratch2[i][j] = errors[k];
                k++;
            }
        }
    }
    void set_parts(const std::vector<double>& u,
                   const std::vector<double>& v1,
                   const std::vector<double>& v2) {
        for (int i = 1; i <= test_layout().n_sub; i++) {
            ui[i] = u[i - 1];
            vi[1][i] = v1[i - 1];
            vi[2][i] = v2[i - 1];
        }
    }
    // Runs the writer and returns what it printed.
    std::string write(const std::string& outFile) {
        std::ostringstream captured;
        std::streambuf* const old = std::cout.rdbuf(captured.rdbuf());
        output_decp_residuals(
            test_layout(), test_covariance(), outFile, ui, vi, scratch2, yMat, resid);
        commit_reports();
        std::cout.rdbuf(old);
        return captured.str();
    }
    int nObs() const {
        return layout_.nObs;
    }

    double* ui;
    double** vi;
    double** scratch2;
    double** yMat;
    double** resid;

   private:
    Layout layout_;
    InclusionGuard inclusion_;
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        out.push_back(line);
    }
    return out;
}

// Five subjects of 2, 1, 3, 1, 1 observations with values whose default format is known.
// Five is a multiple of 5, so every per-subject section ends with an empty line; subject 3
// is the one multiple of 3, so its pairs break the lines.
const std::vector<int> kFive = {2, 1, 3, 1, 1};
const char* const kUi = "0.25 -1.5 3 1e-07 123457 \n\n";
const char* const kVi1 = "1.125 2 -0.5 7.75 0.001 \n\n";
const char* const kVi2 = "-3.25 4.5 10 0.0625 -8 \n\n";
const char* const kPairs =
    "1.25 -0.5 2.5 0.25 3.75 -1 4 0.75 \n"
    "5.5 -0.125 \n"
    "6.125 2 \n"
    "7 -0.375 8.25 1.5 \n";

void fill_five(Decomposed& d) {
    d.set_parts({0.25, -1.5, 3, 1e-7, 123456.7},
                {1.125, 2, -0.5, 7.75, 0.001},
                {-3.25, 4.5, 10, 0.0625, -8});
    // Residuals and fitted values are multiples of 1/8, so yMat - resid is exact.
    d.set_pairs({1.25, 2.5, 3.75, 4, 5.5, 6.125, 7, 8.25},
                {-0.5, 0.25, -1, 0.75, -0.125, 2, -0.375, 1.5},
                {0.5, -0.75, 1.375, -2, 0.125, 3.5, -0.625, 0.25});
}

}  // namespace

TEST(UveFiles, SectionsAndScriptFollowTheComponentChoice) {
    for (int mask = 0; mask < 8; mask++) {
        const int inc[3] = {mask & 1, (mask >> 1) & 1, (mask >> 2) & 1};
        SCOPED_TRACE("components " + std::to_string(inc[0]) + std::to_string(inc[1]) +
                     std::to_string(inc[2]));
        InFreshDir here("uve_choice" + std::to_string(mask));
        ASSERT_TRUE(here.ok());
        Decomposed d(kFive, inc);
        fill_five(d);
        EXPECT_EQ(d.write("results.out"),
                  "output decomposited residuals to results.uve and Splus code to results.s\n");

        std::string uve;
        std::vector<std::string> script = {"all1 <- scan(\"results.uve\")"};
        const char* const sections[3] = {kUi, kVi1, kVi2};
        const char* const names[3] = {"ui1", "vi1", "vi2"};
        int K = 1;
        for (int p = 0; p < 3; p++) {
            if (inc[p]) {
                uve += sections[p];
                const std::string name = names[p];
                script.push_back(name + " <- all1[" + std::to_string(K) + ":" +
                                 std::to_string(K + 4) + "]");
                script.push_back("plot(" + name + ")");
                script.push_back("hist(" + name + ")");
                K += 5;
            }
        }
        uve += kPairs;
        // With no per-subject part the pairs are the whole stream: 1:0 would drop a number.
        script.push_back(K == 1 ? "ye <- matrix(all1, ncol=2, byrow=T)"
                                : "ye <- matrix(all1[-c(1:" + std::to_string(K - 1) +
                                      ")], ncol=2, byrow=T)");
        script.push_back("plot(ye)");
        script.push_back("hist(ye[,2])");
        EXPECT_EQ(read_file("results.uve"), uve);
        const std::string s = read_file("results.s");
        EXPECT_EQ(lines_of(s), script);
        EXPECT_EQ(s.back(), '\n');
    }
}

TEST(UveFiles, FewerThanThreeSubjectsPutAllPairsOnOneLine) {
    // Only const2: the file starts with row 1 of vi, named vi1 over 1..n_sub.
    InFreshDir here("uve_two");
    ASSERT_TRUE(here.ok());
    const int inc[3] = {0, 1, 0};
    Decomposed d({3, 2}, inc);
    d.set_parts({9.5, 9.25}, {0.375, -2.5}, {8.5, 8.25});
    d.set_pairs({1, 2, 3, 4, 5}, {-1, -2, -3, -4, -5}, {0.5, 0.5, 0.5, 0.5, 0.5});
    d.write("two");
    EXPECT_EQ(read_file("two.uve"), "0.375 -2.5 \n1 -1 2 -2 3 -3 4 -4 5 -5 \n");
    EXPECT_EQ(read_file("two.s"),
              "all1 <- scan(\"two.uve\")\n"
              "vi1 <- all1[1:2]\n"
              "plot(vi1)\n"
              "hist(vi1)\n"
              "ye <- matrix(all1[-c(1:2)], ncol=2, byrow=T)\n"
              "plot(ye)\n"
              "hist(ye[,2])\n");
}

TEST(UveFiles, FiftySubjectsWithAllComponentsGiveTheConsecutiveRanges) {
    InFreshDir here("uve_fifty");
    ASSERT_TRUE(here.ok());
    const int inc[3] = {1, 1, 1};
    Decomposed d(std::vector<int>(50, 1), inc);
    const std::vector<double> zeros(50, 0.0);
    d.set_parts(zeros, zeros, zeros);
    d.set_pairs(zeros, zeros, zeros);
    d.write("fifty.out");
    const std::vector<std::string> want = {
        "all1 <- scan(\"fifty.uve\")",
        "ui1 <- all1[1:50]",
        "plot(ui1)",
        "hist(ui1)",
        "vi1 <- all1[51:100]",
        "plot(vi1)",
        "hist(vi1)",
        "vi2 <- all1[101:150]",
        "plot(vi2)",
        "hist(vi2)",
        "ye <- matrix(all1[-c(1:150)], ncol=2, byrow=T)",
        "plot(ye)",
        "hist(ye[,2])",
    };
    EXPECT_EQ(lines_of(read_file("fifty.s")), want);
    // 150 per-subject numbers, ten full lines of five and an empty line per section.
    const std::vector<std::string> uve = lines_of(read_file("fifty.uve"));
    ASSERT_EQ(uve.size(), 3u * 11u + 17u);
    EXPECT_EQ(uve[0], "0 0 0 0 0 ");
    EXPECT_EQ(uve[10], "");
    EXPECT_EQ(uve[21], "");
    EXPECT_EQ(uve[32], "");
}

TEST(UveFiles, NoComponentScriptReadsTheWholeStreamAsPairs) {
    InFreshDir here("uve_none");
    ASSERT_TRUE(here.ok());
    const int inc[3] = {0, 0, 0};
    Decomposed d({1, 1, 1, 1}, inc);
    d.set_parts({5, 6, 7, 8}, {5, 6, 7, 8}, {5, 6, 7, 8});
    d.set_pairs({1.5, 2.5, 3.5, 4.5}, {0, -0.5, 0.25, 1}, {1, 1, 1, 1});
    d.write("none.out");
    EXPECT_EQ(read_file("none.uve"), "1.5 0 2.5 -0.5 3.5 0.25 \n4.5 1 \n");
    EXPECT_EQ(read_file("none.s"),
              "all1 <- scan(\"none.uve\")\n"
              "ye <- matrix(all1, ncol=2, byrow=T)\n"
              "plot(ye)\n"
              "hist(ye[,2])\n");
}

TEST(UveFiles, OutputNameInAnotherDirectoryWritesBareNamesHere) {
    InFreshDir here("uve_elsewhere");
    ASSERT_TRUE(here.ok());
    ASSERT_EQ(mkdir("runs.d", 0775), 0);
    const int inc[3] = {1, 0, 0};
    Decomposed d(kFive, inc);
    fill_five(d);
    EXPECT_EQ(d.write("runs.d/fit.old.txt"),
              "output decomposited residuals to fit.uve and Splus code to fit.s\n");
    EXPECT_EQ(read_file("fit.uve"), std::string(kUi) + kPairs);
    EXPECT_EQ(lines_of(read_file("fit.s")).at(0), "all1 <- scan(\"fit.uve\")");
    struct stat st;
    EXPECT_NE(stat("runs.d/fit.uve", &st), 0);
    EXPECT_NE(stat("runs.d/fit.s", &st), 0);
}

TEST(UveFiles, FilesAreCreatedRwRwRAndEmptiedWhenPresent) {
    InFreshDir here("uve_mode");
    ASSERT_TRUE(here.ok());
    const int inc[3] = {0, 0, 1};
    Decomposed d(kFive, inc);
    fill_five(d);
    {
        std::ofstream old("m.s");
        old << std::string(4000, 'Q') << '\n';
    }
    const mode_t savedMask = umask(0);
    d.write("m");
    umask(savedMask);
    struct stat st;
    ASSERT_EQ(stat("m.uve", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0664u);
    EXPECT_EQ(read_file("m.uve"), std::string(kVi2) + kPairs);
    EXPECT_EQ(read_file("m.s").find('Q'), std::string::npos);
    EXPECT_EQ(lines_of(read_file("m.s")).size(), 7u);
}

TEST(UveFilesDeathTest, FileThatCannotBeCreatedStops) {
    // Forked children share this directory, so the parent can look at what they left.
    GTEST_FLAG_SET(death_test_style, "fast");
    InFreshDir here("uve_fail");
    ASSERT_TRUE(here.ok());
    const int inc[3] = {1, 1, 1};
    Decomposed d(kFive, inc);
    fill_five(d);
    // A file cannot replace a directory of its name, even for root.
    ASSERT_EQ(mkdir("a.uve", 0775), 0);
    EXPECT_EXIT(
        d.write("a.out"), testing::ExitedWithCode(255), "cannot replace a\\.uve: Is a directory");

    ASSERT_EQ(mkdir("b.s", 0775), 0);
    EXPECT_EXIT(
        d.write("b.out"), testing::ExitedWithCode(255), "cannot replace b\\.s: Is a directory");
    // All or nothing: the data file does not appear without its script, and no temporary
    // file stays behind.
    EXPECT_EQ(entries_of("."), (std::set<std::string>{"a.uve", "b.s"}));
}

namespace {

// Runs the script of the current directory in R on a PNG device; R writes the pairs it read
// (ye) and each per-subject part it read, 17 significant digits, one number a line.
bool run_script_in_r(const std::string& base) {
    std::ofstream wrapper("wrapper.R");
    wrapper << "png(\"plot%d.png\")\n"
            << "source(\"" << base << ".s\")\n"
            << "write.table(format(ye, digits=17), \"ye.txt\", row.names=FALSE, "
               "col.names=FALSE, quote=FALSE)\n"
            << "for (v in c(\"ui1\", \"vi1\", \"vi2\")) if (exists(v)) "
               "writeLines(format(get(v), digits=17), paste0(v, \".txt\"))\n"
            << "invisible(dev.off())\n";
    wrapper.close();
    return std::system("Rscript wrapper.R > r.log 2>&1") == 0;
}

// The value as the file holds it: six significant digits, read back.
double as_written(double x) {
    std::ostringstream s;
    s << x;
    return std::stod(s.str());
}

std::vector<double> numbers_in(const std::string& path) {
    std::vector<double> out;
    std::istringstream in(read_file(path));
    double x;
    while (in >> x) {
        out.push_back(x);
    }
    return out;
}

}  // namespace

TEST(UveFilesInR, ScriptReadsTheFittedValuesAndErrorsTheProgramWrote) {
    if (std::system("command -v Rscript > /dev/null 2>&1") != 0) {
        GTEST_SKIP() << "Rscript is not installed (Debian package r-base-core)";
    }
    const std::vector<int> sizes = {2, 3, 1, 4, 2, 1, 3};
    for (int mask : {7, 0, 2}) {
        const int inc[3] = {mask & 1, (mask >> 1) & 1, (mask >> 2) & 1};
        SCOPED_TRACE("components " + std::to_string(inc[0]) + std::to_string(inc[1]) +
                     std::to_string(inc[2]));
        InFreshDir here("uve_r" + std::to_string(mask));
        ASSERT_TRUE(here.ok());
        Decomposed d(sizes, inc);
        Random rng(17 + mask);
        std::vector<double> parts[3];
        for (auto& p : parts) {
            for (std::size_t i = 0; i < sizes.size(); i++) {
                // Mixed magnitudes, so that some numbers are written in exponent form.
                p.push_back(rng.normal() * (i % 3 == 0 ? 1e-6 : 2.385));
            }
        }
        d.set_parts(parts[0], parts[1], parts[2]);
        std::vector<double> fitted;
        std::vector<double> errors;
        std::vector<double> resid;
        for (int k = 0; k < d.nObs(); k++) {
            fitted.push_back(rng.uniform(-50, 50));
            errors.push_back(rng.normal() * (k % 4 == 0 ? 1e-5 : 1.0));
            resid.push_back(rng.normal());
        }
        d.set_pairs(fitted, errors, resid);
        d.write("study.out");
        ASSERT_TRUE(run_script_in_r("study")) << read_file("r.log");
        struct stat st;
        EXPECT_EQ(stat("plot1.png", &st), 0);

        // R's pairs are the fitted value (yMat - resid) and the error of every observation,
        // in observation order, as the file holds them.
        const std::vector<double> ye = numbers_in("ye.txt");
        ASSERT_EQ(ye.size(), 2u * d.nObs()) << read_file("ye.txt");
        int k = 0;
        for (int i = 1; i <= test_layout().n_sub; i++) {
            for (int j = 1; j <= test_layout().ntime[i]; j++) {
                SCOPED_TRACE(k);
                EXPECT_DOUBLE_EQ(ye[2 * k], as_written(d.yMat[i][j] - d.resid[i][j]));
                EXPECT_DOUBLE_EQ(ye[2 * k + 1], as_written(d.scratch2[i][j]));
                k++;
            }
        }
        const char* const names[3] = {"ui1.txt", "vi1.txt", "vi2.txt"};
        for (int p = 0; p < 3; p++) {
            const std::vector<double> got = numbers_in(names[p]);
            if (!inc[p]) {
                EXPECT_TRUE(got.empty()) << names[p];
                continue;
            }
            ASSERT_EQ(got.size(), sizes.size()) << names[p];
            for (std::size_t i = 0; i < sizes.size(); i++) {
                EXPECT_DOUBLE_EQ(got[i], as_written(parts[p][i])) << names[p] << " " << i;
            }
        }
    }
}

TEST(UveFilesInR, AQuoteInTheBaseNameIsEscapedAndTheScriptRuns) {
    InFreshDir here("uve_quote");
    ASSERT_TRUE(here.ok());
    const int inc[3] = {1, 0, 0};
    Decomposed d(kFive, inc);
    fill_five(d);
    d.write("we\"ird.out");
    EXPECT_EQ(lines_of(read_file("we\"ird.s")).at(0), "all1 <- scan(\"we\\\"ird.uve\")");
    if (std::system("command -v Rscript > /dev/null 2>&1") != 0) {
        GTEST_SKIP() << "Rscript is not installed (Debian package r-base-core)";
    }
    std::ofstream wrapper("wrapper.R");
    wrapper << "png(\"plot%d.png\")\n"
            << "source(list.files(pattern = \"[.]s$\"))\n"
            << "writeLines(format(ui1, digits=17), \"ui1.txt\")\n"
            << "invisible(dev.off())\n";
    wrapper.close();
    ASSERT_EQ(std::system("Rscript wrapper.R > r.log 2>&1"), 0) << read_file("r.log");
    std::vector<double> written;
    std::istringstream ui(kUi);
    for (double x; ui >> x;) {
        written.push_back(x);
    }
    EXPECT_EQ(numbers_in("ui1.txt"), written);
}
