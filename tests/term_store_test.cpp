// tests/term_store_test.cpp: terms, slot growth, the extension rule, raw term
// values and the term-list file.
#include "forward/term_store.h"

#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "io/report_files.h"
#include "numeric/arrays.h"
#include "test_support.h"

namespace {

// A term from its factors: a covariate alone is linear, with a knot a hinge.
struct FactorOf {
    int covariate;
    bool truncated;
    double knot;
};

Term make_term(const std::vector<FactorOf>& factors) {
    Term t;
    for (const FactorOf& s : factors) {
        t.factors.push_back(s.truncated ? Factor::hinge(s.covariate, s.knot)
                                        : Factor::linear(s.covariate));
    }
    return t;
}

// Equal factor for factor, knots of hinges included.
void expect_same_term(const Term& got, const Term& want) {
    ASSERT_EQ(got.size(), want.size());
    for (int f = 0; f < want.size(); f++) {
        SCOPED_TRACE(f);
        const Factor& g = got.factors[f];
        const Factor& w = want.factors[f];
        EXPECT_EQ(g.covariate, w.covariate);
        EXPECT_EQ(g.truncated, w.truncated);
        EXPECT_EQ(g.cubic, w.cubic);
        if (w.truncated) {
            EXPECT_EQ(g.knot, w.knot);
        }
    }
}

// A dataMat of nCovs covariate rows (and a response row) over nObs observations, filled with
// values that have no simple relations.
double** make_data(int nCovs, int nObs, Random& rng) {
    double** dataMat = myMatrix(nCovs + 1, nObs + 1);
    for (int r = 1; r <= nCovs + 1; r++) {
        for (int k = 1; k <= nObs; k++) {
            dataMat[r][k] = rng.uniform(-2.5, 3.5);
        }
    }
    return dataMat;
}

}  // namespace

TEST(AllocateMemBases, MakesOnlyTheSlotsThatAreMissing) {
    const int nObs = 5;
    const int slots = 6;
    double** basis = new double*[slots + 1]();

    // nAlloc == n: both slots n + 1 and n + 2 are made.
    int nAlloc = 1;
    allocate_mem_bases(1, &nAlloc, basis, nObs);
    EXPECT_EQ(nAlloc, 3);
    ASSERT_NE(basis[2], nullptr);
    ASSERT_NE(basis[3], nullptr);
    // Full capacity is writable (AddressSanitizer would catch a short allocation).
    basis[3][nObs] = 2.385;
    double* const keep3 = basis[3];

    // nAlloc == n + 1 (the step added one term): slot n + 1 is reused, only n + 2 is made.
    allocate_mem_bases(2, &nAlloc, basis, nObs);
    EXPECT_EQ(nAlloc, 4);
    EXPECT_EQ(basis[3], keep3);
    ASSERT_NE(basis[4], nullptr);
    EXPECT_EQ(basis[5], nullptr);

    // nAlloc == n + 2 (the step added nothing): nothing changes.
    double* const keep4 = basis[4];
    allocate_mem_bases(2, &nAlloc, basis, nObs);
    EXPECT_EQ(nAlloc, 4);
    EXPECT_EQ(basis[4], keep4);
    EXPECT_EQ(basis[5], nullptr);

    for (int i = 1; i <= slots; i++) {
        deleteVector(basis[i]);
    }
    delete[] basis;
}

TEST(UpdateVarlist, AppendsTheNewFactorAfterTheParentsFactors) {
    Term descs[6];
    descs[2] = make_term({{4, true, 1.25}, {2, false, 0.0}});  // (x4 - 1.25)+ x2
    const Term sentinel = make_term({{9, true, -7.75}});
    descs[3] = descs[4] = descs[5] = sentinel;

    update_varlist(descs, 2, 2, 3, 0.625, 3);
    // Slot 3: parent's factors in order, then x3 linear; slot 4: the same parent and
    // covariate, truncated at the knot.
    expect_same_term(descs[3], make_term({{4, true, 1.25}, {2, false, 0.0}, {3, false, 0.0}}));
    expect_same_term(descs[4], make_term({{4, true, 1.25}, {2, false, 0.0}, {3, true, 0.625}}));
    // The parent stays as it was.
    expect_same_term(descs[2], make_term({{4, true, 1.25}, {2, false, 0.0}}));

    // Codes 1 and 2 write slot n + 1 only; the intercept as parent gives one factor.
    update_varlist(descs, 4, 1, 2, 3.5, 2);
    expect_same_term(descs[5], make_term({{2, true, 3.5}}));
    update_varlist(descs, 4, 1, 1, 3.5, 1);
    expect_same_term(descs[5], make_term({{1, false, 0.0}}));
    expect_same_term(descs[4], make_term({{4, true, 1.25}, {2, false, 0.0}, {3, true, 0.625}}));
}

TEST(UpdateVarlist, CodeZeroLeavesTheStoreUntouched) {
    Term descs[5];
    descs[2] = make_term({{1, false, 0.0}});
    descs[3] = make_term({{3, true, 10.0}});
    descs[4] = make_term({{4, true, 20.0}});
    update_varlist(descs, 2, 2, 2, 1.5, 0);
    expect_same_term(descs[1], Term());
    expect_same_term(descs[2], make_term({{1, false, 0.0}}));
    expect_same_term(descs[3], make_term({{3, true, 10.0}}));
    expect_same_term(descs[4], make_term({{4, true, 20.0}}));
}

TEST(UpdateVarlistDeathTest, UnknownCodeStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Term descs[4];
    EXPECT_EXIT(
        update_varlist(descs, 1, 1, 1, 0.0, 4), testing::ExitedWithCode(255), "^no such iter\n$");
    EXPECT_EXIT(
        update_varlist(descs, 1, 1, 1, 0.0, -1), testing::ExitedWithCode(255), "no such iter");
}

TEST(CheckPreviousTerms, RefusesACovariateTheParentHoldsOfEitherKind) {
    const Term intercept;
    const Term linear2 = make_term({{2, false, 0.0}});
    const Term trunc3 = make_term({{3, true, 0.5}});
    const Term pair = make_term({{2, false, 0.0}, {3, true, 0.5}});
    const struct {
        const Term* parent;
        int covariate;
        int maxInteraction;
        int want;
    } cases[] = {
        {&intercept, 1, 1, 1},  // maxInteraction 1: only the intercept can be extended
        {&intercept, 3, 1, 1},
        {&linear2, 1, 1, 0},
        {&linear2, 2, 3, 0},  // linear factor held: no second factor in x2 of either kind
        {&trunc3, 3, 3, 0},   // truncated factor held: no linear factor in x3
        {&linear2, 3, 3, 1},
        {&trunc3, 2, 3, 1},
        {&pair, 1, 3, 1},
        {&pair, 2, 3, 0},
        {&pair, 3, 3, 0},
        {&pair, 1, 2, 0},  // a parent with maxInteraction factors accepts nothing
        {&pair, 4, 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "parent factors " << c.parent->size() << ", covariate "
                                        << c.covariate << ", maxInteraction " << c.maxInteraction);
        EXPECT_EQ(checkPreviousTerms(c.covariate, *c.parent, c.maxInteraction), c.want);
    }
}

TEST(PreviousBasis, MultipliesTheFactorsOverTheObservationLayout) {
    Layout layout({2, 3, 1}, 3);
    Random rng(11);
    double** dataMat = make_data(3, layout.nObs, rng);
    // A knot equal to a data value: the truncated factor is 0 there, not a tiny number.
    const double knot = dataMat[1][4];
    dataMat[1][2] = knot;
    const Term term = make_term({{3, false, 0.0}, {1, true, knot}, {2, false, 0.0}});
    double** out = myMatrix2(test_layout().n_sub, test_layout().ntime);

    previous_basis(test_layout(), term, dataMat, out);
    int k = 1;
    for (int i = 1; i <= test_layout().n_sub; i++) {
        for (int l = 1; l <= test_layout().ntime[i]; l++) {
            SCOPED_TRACE(k);
            const double d = dataMat[1][k] - knot;
            // The same products in the same order: equal to the last bit.
            const double want = d > 0 ? 1.0 * dataMat[3][k] * d * dataMat[2][k] : 0.0;
            EXPECT_EQ(out[i][l], want);
            k++;
        }
    }
    EXPECT_EQ(out[1][2], 0.0);
    EXPECT_EQ(out[2][2], 0.0);

    // The intercept is 1 everywhere.
    previous_basis(test_layout(), Term(), dataMat, out);
    for (int i = 1; i <= test_layout().n_sub; i++) {
        for (int l = 1; l <= test_layout().ntime[i]; l++) {
            EXPECT_EQ(out[i][l], 1.0);
        }
    }

    // extends lays the row out in the same order.
    extends(test_layout(), dataMat[2], out);
    k = 1;
    for (int i = 1; i <= test_layout().n_sub; i++) {
        for (int l = 1; l <= test_layout().ntime[i]; l++) {
            EXPECT_EQ(out[i][l], dataMat[2][k]);
            k++;
        }
    }

    deleteMatrix(out, test_layout().n_sub);
    deleteMatrix(dataMat, 4);
}

TEST(PreviousBasisDeathTest, CovariateOutsideTheDataStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Layout layout({2, 1}, 2);
    Random rng(3);
    double** dataMat = make_data(2, layout.nObs, rng);
    double** out = myMatrix2(test_layout().n_sub, test_layout().ntime);
    for (const int bad : {0, 3}) {
        EXPECT_DEATH(
            previous_basis(
                test_layout(), make_term({{1, false, 0.0}, {bad, false, 0.0}}), dataMat, out),
            "entire111101:[0-9]+: failed assertion `varNo1 >= 1 && varNo1 <= n_covs'");
    }
    deleteMatrix(out, test_layout().n_sub);
    deleteMatrix(dataMat, 3);
}

class TermListFile : public testing::Test {
   protected:
    void SetUp() override {
        dir_ = fresh_dir(testing::UnitTest::GetInstance()->current_test_info()->name());
        ASSERT_FALSE(dir_.empty());
        descs_[2] = make_term({{2, false, 0.0}});
        descs_[3] = make_term({{2, true, 3.5}});
        descs_[4] = make_term({{2, false, 0.0}, {4, true, 1.25}});
    }
    std::string dir_;
    Term descs_[5];
};

TEST_F(TermListFile, WritesEveryLineWithItsTrailingBlank) {
    const std::string name = dir_ + "/terms.out";
    output(4, name, descs_);
    commit_reports();
    EXPECT_EQ(read_file(name), "1: \n2: 2 \n3: 2 3.5; \n4: 2 4 1.25; \n");
}

TEST_F(TermListFile, AppendsAfterWhatTheFileHeld) {
    const std::string name = dir_ + "/terms.out";
    output(1, name, descs_);
    commit_reports();
    EXPECT_EQ(read_file(name), "1: \n");
    // Two lists of one run reach the file together, in the order written.
    output(2, name, descs_);
    output(1, name, descs_);
    EXPECT_EQ(read_file(name), "1: \n");
    commit_reports();
    EXPECT_EQ(read_file(name), "1: \n1: \n2: 2 \n1: \n");
}

TEST_F(TermListFile, CreatesTheFileReadableAndWritableByTheGroup) {
    const std::string name = dir_ + "/mode.out";
    const mode_t mask = umask(0);
    umask(mask);
    output(1, name, descs_);
    commit_reports();
    struct stat st;
    ASSERT_EQ(stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0664u & ~mask);
}

TEST_F(TermListFile, KnotsInTheDefaultSixDigitFormat) {
    const Term descs[3] = {Term(), descs_[1], make_term({{1, true, 0.1f}, {3, true, 123456789.0}})};
    const std::string name = dir_ + "/format.out";
    output(2, name, descs);
    commit_reports();
    // 0.1 read in single precision prints as 0.1; a large knot switches to exponent form.
    EXPECT_EQ(read_file(name), "1: \n2: 1 0.1; 3 1.23457e+08; \n");
}

TEST_F(TermListFile, UnopenableFileStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The death test reruns the fixture in a new process with a new folder name.
    const std::string name = dir_ + "/no/such/dir/terms.out";
    EXPECT_EXIT(
        {
            output(1, name, descs_);
            commit_reports();
        },
        testing::ExitedWithCode(255),
        "^cannot open .*/no/such/dir/terms\\.out: No such file or directory\n$");
}
