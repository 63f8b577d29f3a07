// tests/term_store_test.cpp: term descriptors, slot growth, the extension rule, raw term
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

// A descriptor from its factors, {covariate, kind, knot} each.
struct Factor {
    int covariate;
    double kind;
    double knot;
};

double* make_desc(const std::vector<Factor>& factors, int capacity) {
    double* d = myVector(3 * capacity);
    d[0] = static_cast<double>(factors.size());
    for (size_t f = 1; f <= factors.size(); f++) {
        d[3 * f - 2] = factors[f - 1].covariate;
        d[3 * f - 1] = factors[f - 1].kind;
        // Written for a linear factor too, so that copies of it can be compared.
        d[3 * f] = factors[f - 1].knot;
    }
    return d;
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
    const int maxInteraction = 2;
    const int nObs = 5;
    const int slots = 6;
    TermDescriptor* descs = new TermDescriptor[slots + 1]();
    double** basis = new double*[slots + 1]();

    // nAlloc == n: both slots n + 1 and n + 2 are made.
    int nAlloc = 1;
    allocate_mem_bases(1, maxInteraction, &nAlloc, descs, basis, nObs);
    EXPECT_EQ(nAlloc, 3);
    ASSERT_NE(descs[2], nullptr);
    ASSERT_NE(descs[3], nullptr);
    ASSERT_NE(basis[2], nullptr);
    ASSERT_NE(basis[3], nullptr);
    // Full capacity is writable (AddressSanitizer would catch a short allocation).
    descs[2][3 * maxInteraction] = 2.385;
    basis[3][nObs] = 2.385;
    double* const keep3 = descs[3];

    // nAlloc == n + 1 (the step added one term): slot n + 1 is reused, only n + 2 is made.
    allocate_mem_bases(2, maxInteraction, &nAlloc, descs, basis, nObs);
    EXPECT_EQ(nAlloc, 4);
    EXPECT_EQ(descs[3], keep3);
    ASSERT_NE(descs[4], nullptr);
    ASSERT_NE(basis[4], nullptr);
    EXPECT_EQ(descs[5], nullptr);

    // nAlloc == n + 2 (the step added nothing): nothing changes.
    double* const keep4 = basis[4];
    allocate_mem_bases(2, maxInteraction, &nAlloc, descs, basis, nObs);
    EXPECT_EQ(nAlloc, 4);
    EXPECT_EQ(basis[4], keep4);
    EXPECT_EQ(basis[5], nullptr);

    for (int i = 1; i <= slots; i++) {
        deleteVector(descs[i]);
        deleteVector(basis[i]);
    }
    delete[] descs;
    delete[] basis;
}

TEST(UpdateVarlist, AppendsTheNewFactorAfterTheParentsFactors) {
    const int cap = 3;
    const double sentinel = -7.75;
    TermDescriptor descs[6] = {nullptr};
    descs[1] = make_desc({}, 0);
    descs[2] = make_desc({{4, 1.0, 1.25}, {2, 0.0, 0.0}}, cap);  // (x4 - 1.25)+ x2
    for (int s = 3; s <= 5; s++) {
        descs[s] = myVector(3 * cap);
        for (int e = 0; e <= 3 * cap; e++) {
            descs[s][e] = sentinel;
        }
    }

    update_varlist(descs, 2, 2, 3, 0.625, 3);
    // Slot 3: parent's factors in order, then x3 linear; its knot element stays unwritten.
    const std::vector<double> linear = {3.0, 4.0, 1.0, 1.25, 2.0, 0.0, 0.0, 3.0, 0.0, sentinel};
    // Slot 4: the same parent and covariate, truncated at the knot.
    const std::vector<double> truncated = {3.0, 4.0, 1.0, 1.25, 2.0, 0.0, 0.0, 3.0, 1.0, 0.625};
    for (int e = 0; e <= 3 * cap; e++) {
        SCOPED_TRACE(e);
        EXPECT_EQ(descs[3][e], linear[e]);
        EXPECT_EQ(descs[4][e], truncated[e]);
    }

    // Codes 1 and 2 write slot n + 1 only; the intercept as parent gives one factor.
    update_varlist(descs, 4, 1, 2, 3.5, 2);
    EXPECT_EQ(descs[5][0], 1.0);
    EXPECT_EQ(descs[5][1], 2.0);
    EXPECT_EQ(descs[5][2], 1.0);
    EXPECT_EQ(descs[5][3], 3.5);
    update_varlist(descs, 4, 1, 1, 3.5, 1);
    EXPECT_EQ(descs[5][0], 1.0);
    EXPECT_EQ(descs[5][1], 1.0);
    EXPECT_EQ(descs[5][2], 0.0);
    EXPECT_EQ(descs[5][3], 3.5);  // the previous knot, not overwritten by a linear factor

    for (int s = 1; s <= 5; s++) {
        deleteVector(descs[s]);
    }
}

TEST(UpdateVarlist, CodeZeroLeavesTheStoreUntouched) {
    const int cap = 2;
    TermDescriptor descs[5] = {nullptr};
    descs[1] = make_desc({}, 0);
    descs[2] = make_desc({{1, 0.0, 0.0}}, cap);
    descs[3] = myVector(3 * cap);
    descs[4] = myVector(3 * cap);
    for (int e = 0; e <= 3 * cap; e++) {
        descs[3][e] = 10.0 + e;
        descs[4][e] = 20.0 + e;
    }
    update_varlist(descs, 2, 2, 2, 1.5, 0);
    EXPECT_EQ(descs[1][0], 0.0);
    EXPECT_EQ(descs[2][0], 1.0);
    EXPECT_EQ(descs[2][1], 1.0);
    EXPECT_EQ(descs[2][2], 0.0);
    for (int e = 0; e <= 3 * cap; e++) {
        EXPECT_EQ(descs[3][e], 10.0 + e);
        EXPECT_EQ(descs[4][e], 20.0 + e);
    }
    for (int s = 1; s <= 4; s++) {
        deleteVector(descs[s]);
    }
}

TEST(UpdateVarlistDeathTest, UnknownCodeStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TermDescriptor descs[4] = {nullptr};
    descs[1] = make_desc({}, 0);
    descs[2] = myVector(3);
    descs[3] = myVector(3);
    EXPECT_EXIT(
        update_varlist(descs, 1, 1, 1, 0.0, 4), testing::ExitedWithCode(255), "^no such iter\n$");
    EXPECT_EXIT(
        update_varlist(descs, 1, 1, 1, 0.0, -1), testing::ExitedWithCode(255), "no such iter");
    for (int s = 1; s <= 3; s++) {
        deleteVector(descs[s]);
    }
}

TEST(CheckPreviousTerms, RefusesACovariateTheParentHoldsOfEitherKind) {
    double* intercept = make_desc({}, 0);
    double* linear2 = make_desc({{2, 0.0, 0.0}}, 3);
    double* trunc3 = make_desc({{3, 1.0, 0.5}}, 3);
    double* pair = make_desc({{2, 0.0, 0.0}, {3, 1.0, 0.5}}, 3);
    const struct {
        const double* parent;
        int covariate;
        int maxInteraction;
        int want;
    } cases[] = {
        {intercept, 1, 1, 1},  // maxInteraction 1: only the intercept can be extended
        {intercept, 3, 1, 1},
        {linear2, 1, 1, 0},
        {linear2, 2, 3, 0},  // linear factor held: no second factor in x2 of either kind
        {trunc3, 3, 3, 0},   // truncated factor held: no linear factor in x3
        {linear2, 3, 3, 1},
        {trunc3, 2, 3, 1},
        {pair, 1, 3, 1},
        {pair, 2, 3, 0},
        {pair, 3, 3, 0},
        {pair, 1, 2, 0},  // a parent with maxInteraction factors accepts nothing
        {pair, 4, 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "parent factors " << c.parent[0] << ", covariate "
                                        << c.covariate << ", maxInteraction " << c.maxInteraction);
        EXPECT_EQ(checkPreviousTerms(c.covariate, c.parent, c.maxInteraction), c.want);
    }
    deleteVector(intercept);
    deleteVector(linear2);
    deleteVector(trunc3);
    deleteVector(pair);
}

TEST(PreviousBasis, MultipliesTheFactorsOverTheObservationLayout) {
    Layout layout({2, 3, 1}, 3);
    Random rng(11);
    double** dataMat = make_data(3, layout.nObs, rng);
    // A knot equal to a data value: the truncated factor is 0 there, not a tiny number.
    const double knot = dataMat[1][4];
    dataMat[1][2] = knot;
    double* desc = make_desc({{3, 0.0, 0.0}, {1, 1.0, knot}, {2, 0.0, 0.0}}, 3);
    double** out = myMatrix2(n_sub, ntime);

    previous_basis(desc, dataMat, out);
    int k = 1;
    for (int i = 1; i <= n_sub; i++) {
        for (int l = 1; l <= ntime[i]; l++) {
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
    double* intercept = make_desc({}, 0);
    previous_basis(intercept, dataMat, out);
    for (int i = 1; i <= n_sub; i++) {
        for (int l = 1; l <= ntime[i]; l++) {
            EXPECT_EQ(out[i][l], 1.0);
        }
    }

    // extends lays the row out in the same order.
    extends(dataMat[2], out);
    k = 1;
    for (int i = 1; i <= n_sub; i++) {
        for (int l = 1; l <= ntime[i]; l++) {
            EXPECT_EQ(out[i][l], dataMat[2][k]);
            k++;
        }
    }

    deleteVector(intercept);
    deleteVector(desc);
    deleteMatrix(out, n_sub);
    deleteMatrix(dataMat, 4);
}

TEST(PreviousBasisDeathTest, CovariateOutsideTheDataStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Layout layout({2, 1}, 2);
    Random rng(3);
    double** dataMat = make_data(2, layout.nObs, rng);
    double** out = myMatrix2(n_sub, ntime);
    for (const int bad : {0, 3}) {
        double* desc = make_desc({{1, 0.0, 0.0}, {bad, 0.0, 0.0}}, 2);
        EXPECT_DEATH(previous_basis(desc, dataMat, out),
                     "entire111101:[0-9]+: failed assertion `varNo1 >= 1 && varNo1 <= n_covs'");
        deleteVector(desc);
    }
    deleteMatrix(out, n_sub);
    deleteMatrix(dataMat, 3);
}

class TermListFile : public testing::Test {
   protected:
    void SetUp() override {
        dir_ = fresh_dir(testing::UnitTest::GetInstance()->current_test_info()->name());
        ASSERT_FALSE(dir_.empty());
        descs_[1] = make_desc({}, 0);
        descs_[2] = make_desc({{2, 0.0, 0.0}}, 2);
        descs_[3] = make_desc({{2, 1.0, 3.5}}, 2);
        descs_[4] = make_desc({{2, 0.0, 0.0}, {4, 1.0, 1.25}}, 2);
    }
    void TearDown() override {
        for (int i = 1; i <= 4; i++) {
            deleteVector(descs_[i]);
        }
    }
    std::string dir_;
    TermDescriptor descs_[5] = {nullptr};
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
    double* d = make_desc({{1, 1.0, 0.1f}, {3, 1.0, 123456789.0}}, 2);
    TermDescriptor descs[3] = {nullptr, descs_[1], d};
    const std::string name = dir_ + "/format.out";
    output(2, name, descs);
    commit_reports();
    // 0.1 read in single precision prints as 0.1; a large knot switches to exponent form.
    EXPECT_EQ(read_file(name), "1: \n2: 1 0.1; 3 1.23457e+08; \n");
    deleteVector(d);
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
