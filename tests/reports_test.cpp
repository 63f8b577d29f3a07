// tests/reports_test.cpp: the residual file and the TeX formula.
#include "backward/reports.h"

#include <fstream>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "io/report_files.h"
#include "numeric/arrays.h"
#include "test_support.h"

namespace {

// Runs a test inside a fresh directory (the report files go to the working directory) and
// returns to the previous one afterwards.
class InDir {
   public:
    explicit InDir(const std::string& name) : dir_(fresh_dir(name)) {
        char buf[4096];
        saved_ = getcwd(buf, sizeof buf) != nullptr ? buf : ".";
        EXPECT_EQ(chdir(dir_.c_str()), 0);
    }
    ~InDir() {
        EXPECT_EQ(chdir(saved_.c_str()), 0);
    }
    InDir(const InDir&) = delete;
    InDir& operator=(const InDir&) = delete;

   private:
    std::string dir_;
    std::string saved_;
};

unsigned mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777u;
}

// A term of linear factors (covariates alone) and hinges ({covariate, knot}).
Term linear(int covariate) {
    return Term().times(Factor::linear(covariate));
}
Term hinge(int covariate, double knot) {
    return Term().times(Factor::hinge(covariate, knot));
}

// Terms in slots 1..n; descs()[t] is term t.
class Terms {
   public:
    explicit Terms(std::vector<Term> terms) : terms_(std::move(terms)) {
        terms_.insert(terms_.begin(), Term());
    }
    const Term* descs() const {
        return terms_.data();
    }

   private:
    std::vector<Term> terms_;
};

std::string formula(const std::vector<int>& terms,
                    const std::vector<double>& beta,
                    const Terms& store,
                    const std::string& before = "") {
    InDir here("formula");
    if (!before.empty()) {
        std::ofstream("out.txt") << before;
    }
    std::vector<int> t = {0};
    t.insert(t.end(), terms.begin(), terms.end());
    std::vector<double> b = {0.0};
    b.insert(b.end(), beta.begin(), beta.end());
    EXPECT_EQ(
        Final_formula(static_cast<int>(terms.size()), "out.txt", t.data(), b.data(), store.descs()),
        0);
    commit_reports();
    return read_file("out.txt");
}

}  // namespace

TEST(OutputResiduals, WritesSizesThenTimeAndResidualPerObservation) {
    Layout layout({2, 3, 1});
    InDir here("residuals");
    const double time[] = {0, 0.5, 1.25, 0.25, 2, 3.5, 7};
    const std::vector<std::vector<double>> r = {{-0.125, 2.5}, {3.5e-07, 12345678, -1}, {0}};
    double** oriR = myMatrix2(test_layout().n_sub, test_layout().ntime);
    for (int i = 1; i <= test_layout().n_sub; i++) {
        for (int j = 1; j <= test_layout().ntime[i]; j++) {
            oriR[i][j] = r[i - 1][j - 1];
        }
    }
    const mode_t saved = umask(0);
    // The directory of the output file is dropped: fit.res lands in the working directory.
    output_residuals(test_layout(), "runs/fit.old.txt", time, oriR);
    commit_reports();
    umask(saved);
    EXPECT_EQ(read_file("fit.res"),
              "2 3 1 \n"
              "0.5 -0.125\n"
              "1.25 2.5\n"
              "0.25 3.5e-07\n"
              "2 1.23457e+07\n"
              "3.5 -1\n"
              "7 0\n");
    EXPECT_EQ(mode_of("fit.res"), 0664u);

    // A later iteration's file replaces the earlier one, whatever its length.
    std::ofstream("fit.res", std::ios::app) << std::string(500, 'x');
    oriR[2][2] = 4;
    output_residuals(test_layout(), "fit.txt", time, oriR);
    commit_reports();
    EXPECT_EQ(read_file("fit.res"),
              "2 3 1 \n0.5 -0.125\n1.25 2.5\n0.25 3.5e-07\n2 4\n3.5 -1\n7 0\n");
    deleteMatrix(oriR, test_layout().n_sub);
}

TEST(OutputResidualsDeathTest, FileThatCannotReplaceItsNameStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Layout layout({1});
    InDir here("residuals_fail");
    // A file cannot be renamed over a directory of the residual file's name.
    ASSERT_EQ(mkdir("fit.res", 0775), 0);
    const double time[] = {0, 1};
    double** oriR = myMatrix2(test_layout().n_sub, test_layout().ntime);
    oriR[1][1] = 0.5;
    EXPECT_EXIT(
        {
            output_residuals(test_layout(), "fit.out", time, oriR);
            commit_reports();
        },
        testing::ExitedWithCode(255),
        "^cannot replace fit.res: Is a directory\n$");
    deleteMatrix(oriR, test_layout().n_sub);
}

TEST(FinalFormula, WritesTheTexLinesWithTheInterceptSharingTheSecondLine) {
    // Terms 1, 3 and 4 retained; slot 2 is a deleted term that must not be read.
    Terms store({Term(), hinge(9, 99), hinge(2, 3.5), linear(1).times(Factor::hinge(2, -1))});
    EXPECT_EQ(formula({1, 3, 4}, {2.5, -0.75, 1.2}, store, "1: \n"),
              "1: \n"
              "Final model in TeX format:\n"
              "2.5 -0.75(x_{2}-3.5)^+\n"
              " + 1.2x_{1}(x_{2}+1)^+\n");
}

TEST(FinalFormula, SignTextsAndKnotsAtZeroOrBelow) {
    Terms store({Term(),
                 hinge(3, -2.25),
                 hinge(3, 0.0),
                 hinge(3, -0.0),
                 linear(12).times(Factor::hinge(1, 1e-7)),
                 linear(2)});
    EXPECT_EQ(formula({1, 2, 3, 4, 5, 6},
                      {-0.125, 0.0, -3.1, std::numeric_limits<double>::quiet_NaN(), 1e6, -0.0},
                      store),
              "Final model in TeX format:\n"
              "-0.125 0(x_{3}+2.25)^+\n"  // zero coefficient: one blank, not " + "
              " -3.1(x_{3}+0)^+\n"        // a knot of 0 is written as its magnitude
              " + nan(x_{3}+0)^+\n"       // -0.0 too; a coefficient that is not a number gets +
              " + 1e+06x_{12}(x_{1}-1e-07)^+\n"
              " -0x_{2}\n");
}

TEST(FinalFormula, InterceptAloneEndsItsLine) {
    // The next iteration's term list starts a line of its own after it.
    Terms store({Term()});
    EXPECT_EQ(formula({1}, {7.25}, store, "1: \n"), "1: \nFinal model in TeX format:\n7.25\n");
}

TEST(FinalFormula, CreatesTheOutputFileReadableByTheGroup) {
    Terms store({Term()});
    InDir here("formula_mode");
    const int terms[] = {0, 1};
    const double beta[] = {0, 1.5};
    const mode_t saved = umask(0);
    Final_formula(1, "new.out", terms, beta, store.descs());
    commit_reports();
    umask(saved);
    EXPECT_EQ(mode_of("new.out"), 0664u);
}

TEST(FinalFormulaDeathTest, FileThatWillNotOpenStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Terms store({Term()});
    InDir here("formula_fail");
    const int terms[] = {0, 1};
    const double beta[] = {0, 1.5};
    EXPECT_EXIT(
        {
            Final_formula(1, "missing/out.txt", terms, beta, store.descs());
            commit_reports();
        },
        testing::ExitedWithCode(255),
        "^cannot open missing/out.txt: No such file or directory\n$");
}
