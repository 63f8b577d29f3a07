// tests/projections_test.cpp: Gram-Schmidt projections, the gain of a linear candidate, the
// whitened residual with the termWork rows, and the entry of chosen terms, all checked
// against a generalised least-squares refit solved from the normal equations.
#include "forward/projections.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "forward/start_model.h"
#include "forward/term_store.h"
#include "numeric/arrays.h"
#include "test_support.h"

namespace {

using Column = std::vector<double>;  // one value per observation, index 0 unused

// Solves G beta = rhs (p by p, zero-based) by Gaussian elimination with partial pivoting.
std::vector<double> solve(std::vector<std::vector<double>> G, std::vector<double> rhs) {
    const size_t p = rhs.size();
    for (size_t c = 0; c < p; c++) {
        size_t piv = c;
        for (size_t r = c + 1; r < p; r++) {
            if (std::fabs(G[r][c]) > std::fabs(G[piv][c])) {
                piv = r;
            }
        }
        std::swap(G[c], G[piv]);
        std::swap(rhs[c], rhs[piv]);
        for (size_t r = c + 1; r < p; r++) {
            const double f = G[r][c] / G[c][c];
            for (size_t q = c; q < p; q++) {
                G[r][q] -= f * G[c][q];
            }
            rhs[r] -= f * rhs[c];
        }
    }
    std::vector<double> beta(p);
    for (size_t c = p; c-- > 0;) {
        double s = rhs[c];
        for (size_t q = c + 1; q < p; q++) {
            s -= G[c][q] * beta[q];
        }
        beta[c] = s / G[c][c];
    }
    return beta;
}

// Shared state: a layout of unequal subjects, three covariates, a symmetric non-identity
// whitening, and the model started by setup_1st_term. Terms are entered through the term
// store; their raw columns are kept here, formed independently of the store.
class Projections : public testing::Test {
   protected:
    static constexpr int kMaxTerms = 8;
    static constexpr int kMaxInteraction = 3;

    Projections() : layout_({2, 3, 1, 4, 3, 2}, 3), nObs_(layout_.nObs), rng_(17) {}

    void SetUp() override {
        dataMat_ = myMatrix(test_layout().n_covs + 1, nObs_ + 1);
        for (int k = 1; k <= nObs_; k++) {
            dataMat_[1][k] = rng_.uniform(-2.0, 3.0);
            dataMat_[2][k] = rng_.uniform(0.0, 4.0);
            dataMat_[3][k] = rng_.uniform(0.5, 5.0);
            const double hinge = std::max(dataMat_[2][k] - 1.7, 0.0);
            dataMat_[4][k] = 1.5 + 2.0 * dataMat_[1][k] - 1.3 * hinge + rng_.normal();
        }
        W_ = myMatrix3(test_layout().n_sub, test_layout().ntime);
        for (int i = 1; i <= test_layout().n_sub; i++) {
            for (int j = 1; j <= test_layout().ntime[i]; j++) {
                for (int m = j; m <= test_layout().ntime[i]; m++) {
                    const double v = j == m ? rng_.uniform(1.2, 2.4) : rng_.uniform(-0.35, 0.35);
                    W_[i][j][m] = v;
                    W_[i][m][j] = v;
                }
            }
        }
        yMat_ = myMatrix2(test_layout().n_sub, test_layout().ntime);
        extends(test_layout(), dataMat_[test_layout().n_covs + 1], yMat_);
        scratch2_ = myMatrix2(test_layout().n_sub, test_layout().ntime);
        scratch4_ = myMatrix2(test_layout().n_sub, test_layout().ntime);
        termVec_ = myVector(kMaxTerms + 2);
        descs_.assign(kMaxTerms + 2, Term());
        basis_.assign(kMaxTerms + 2, nullptr);
        testing::internal::CaptureStdout();
        setup_1st_term(Whitening{&test_layout(), &test_covariance(), W_},
                       yMat_,
                       &rss_,
                       descs_.data(),
                       basis_.data(),
                       kMaxTerms,
                       nObs_);
        testing::internal::GetCapturedStdout();
        columns_.push_back(Column());  // term numbers start at 1
        columns_.push_back(Column(nObs_ + 1, 1.0));
    }

    void TearDown() override {
        for (int s = 0; s < kMaxTerms + 2; s++) {
            deleteVector(basis_[s]);
        }
        deleteVector(termVec_);
        deleteMatrix(scratch4_, test_layout().n_sub);
        deleteMatrix(scratch2_, test_layout().n_sub);
        deleteMatrix(yMat_, test_layout().n_sub);
        deleteMatrix3(W_, test_layout().n_sub, test_layout().ntime);
        deleteMatrix(dataMat_, test_layout().n_covs + 1);
    }

    // Raw column of parent x covariate (linear) or parent x (covariate - knot)+.
    Column product(const Column& parent, int covariate, bool truncated, double knot) const {
        Column c(nObs_ + 1);
        for (int k = 1; k <= nObs_; k++) {
            const double x = dataMat_[covariate][k];
            c[k] = parent[k] * (truncated ? std::max(x - knot, 0.0) : x);
        }
        return c;
    }

    // Enters terms through the store, as one forward step would, and checks the printed line.
    void enter(int parent, int covariate, double knot, int code) {
        allocate_mem_bases(nTerms_, &nAlloc_, basis_.data(), nObs_);
        update_varlist(descs_.data(), nTerms_, parent, covariate, knot, code);
        testing::internal::CaptureStdout();
        ForwardModel model;
        model.descs = descs_.data();
        model.basis = basis_.data();
        newRes_and_Proj(Whitening{&test_layout(), &test_covariance(), W_},
                        nTerms_,
                        code,
                        model,
                        yMat_,
                        dataMat_,
                        TermArrays{scratch2_, scratch4_, termVec_},
                        nObs_);
        rss_ = model.rss;
        const std::string printed = testing::internal::GetCapturedStdout();
        std::ostringstream want;
        want << std::string(16, ' ') << "the current RSS " << rss_ << "\n";
        EXPECT_EQ(printed, want.str());
        const Column p = columns_[parent];
        if (code == 1 || code == 3) {
            columns_.push_back(product(p, covariate, false, knot));
        }
        if (code == 2 || code == 3) {
            columns_.push_back(product(p, covariate, true, knot));
        }
        nTerms_ += code == 3 ? 2 : (code > 0 ? 1 : 0);
    }

    // Whitens an observation column subject by subject.
    Column whiten(const Column& c) const {
        Column w(nObs_ + 1, 0.0);
        for (int i = 1; i <= test_layout().n_sub; i++) {
            for (int j = 1; j <= test_layout().ntime[i]; j++) {
                for (int m = 1; m <= test_layout().ntime[i]; m++) {
                    w[test_layout().maps[i][j]] += W_[i][j][m] * c[test_layout().maps[i][m]];
                }
            }
        }
        return w;
    }

    // Whitened residual of the generalised least-squares fit of the response on the columns.
    Column refit_residual(const std::vector<Column>& cols) const {
        Column yraw(nObs_ + 1);
        for (int k = 1; k <= nObs_; k++) {
            yraw[k] = dataMat_[test_layout().n_covs + 1][k];
        }
        const Column wy = whiten(yraw);
        std::vector<Column> wx;
        for (const Column& c : cols) {
            wx.push_back(whiten(c));
        }
        const size_t p = wx.size();
        std::vector<std::vector<double>> G(p, std::vector<double>(p, 0.0));
        std::vector<double> rhs(p, 0.0);
        for (size_t a = 0; a < p; a++) {
            for (int k = 1; k <= nObs_; k++) {
                rhs[a] += wx[a][k] * wy[k];
                for (size_t b = 0; b < p; b++) {
                    G[a][b] += wx[a][k] * wx[b][k];
                }
            }
        }
        const std::vector<double> beta = solve(G, rhs);
        Column r = wy;
        for (size_t a = 0; a < p; a++) {
            for (int k = 1; k <= nObs_; k++) {
                r[k] -= beta[a] * wx[a][k];
            }
        }
        return r;
    }

    static double sum_of_squares(const Column& r) {
        double s = 0.0;
        for (size_t k = 1; k < r.size(); k++) {
            s += r[k] * r[k];
        }
        return s;
    }

    std::vector<Column> model_columns() const {
        return std::vector<Column>(columns_.begin() + 1, columns_.end());
    }

    double inner(const double* a, const double* b) const {
        double s = 0.0;
        for (int k = 1; k <= nObs_; k++) {
            s += a[k] * b[k];
        }
        return s;
    }

    double inner_y(const double* b) const {
        double s = 0.0;
        for (int i = 1; i <= test_layout().n_sub; i++) {
            for (int j = 1; j <= test_layout().ntime[i]; j++) {
                s += yMat_[i][j] * b[test_layout().maps[i][j]];
            }
        }
        return s;
    }

    void to_subjects(const Column& c, double** out) const {
        extends(test_layout(), c.data(), out);
    }

    // linearTerm of the candidate raw (SubjectVectors) against the first n basis vectors, on
    // the fixture's blocks, residual and termVec; work is its scratch.
    double linear_term(int n, double** raw, double** work, double& S0, double& L) {
        return linearTerm(Whitening{&test_layout(), &test_covariance(), W_},
                          basis_.data(),
                          n,
                          TermArrays{raw, work, termVec_},
                          yMat_,
                          S0,
                          L,
                          nObs_);
    }

    Layout layout_;
    const int nObs_;
    Random rng_;
    double** dataMat_ = nullptr;
    double*** W_ = nullptr;
    double** yMat_ = nullptr;
    double** scratch2_ = nullptr;
    double** scratch4_ = nullptr;
    double* termVec_ = nullptr;
    std::vector<Term> descs_;
    std::vector<double*> basis_;
    double rss_ = 0.0;
    int nTerms_ = 1;
    int nAlloc_ = 1;
    std::vector<Column> columns_;
};

// Scale of the data: whitened responses are a few tens at most; 1e-10 relative leaves room
// for the rounding of a dozen observations and a handful of terms, far below any real fault.
constexpr double kTol = 1e-10;

}  // namespace

TEST_F(Projections, EnteredTermsMatchAGeneralisedLeastSquaresRefit) {
    const double knot3 = 2.6;
    const struct {
        int parent, covariate;
        double knot;
        int code;
    } steps[] = {
        {1, 1, 0.0, 1},    // x1
        {1, 2, 1.7, 2},    // (x2 - 1.7)+
        {2, 3, knot3, 3},  // x1 x3 and x1 (x3 - 2.6)+
        {3, 1, 0.0, 1},    // (x2 - 1.7)+ x1
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(testing::Message() << "entering at nTerms " << nTerms_);
        const double rssBefore = rss_;
        std::vector<double> yBefore;
        for (int i = 1; i <= test_layout().n_sub; i++) {
            for (int j = 1; j <= test_layout().ntime[i]; j++) {
                yBefore.push_back(yMat_[i][j]);
            }
        }
        const int nBefore = nTerms_;
        enter(s.parent, s.covariate, s.knot, s.code);

        // basis[1..nTerms] orthonormal, the residual orthogonal to it.
        for (int a = 1; a <= nTerms_; a++) {
            for (int b = 1; b <= a; b++) {
                EXPECT_NEAR(inner(basis_[a], basis_[b]), a == b ? 1.0 : 0.0, kTol);
            }
            EXPECT_NEAR(inner_y(basis_[a]), 0.0, kTol * std::sqrt(rssBefore));
        }
        // rss is |yMat|^2, and it fell by the squared inner products of the old residual
        // with the new directions.
        double gains = 0.0;
        for (int a = nBefore + 1; a <= nTerms_; a++) {
            double g = 0.0;
            for (int k = 1; k <= nObs_; k++) {
                g += yBefore[k - 1] * basis_[a][k];
            }
            gains += g * g;
        }
        EXPECT_NEAR(rssBefore - rss_, gains, kTol * rssBefore);

        // The residual is that of a refit of the response on the raw columns of every term.
        const Column r = refit_residual(model_columns());
        for (int i = 1; i <= test_layout().n_sub; i++) {
            for (int j = 1; j <= test_layout().ntime[i]; j++) {
                EXPECT_NEAR(yMat_[i][j], r[test_layout().maps[i][j]], kTol * std::sqrt(rssBefore));
            }
        }
        EXPECT_NEAR(rss_, sum_of_squares(r), kTol * rssBefore);
    }
    EXPECT_EQ(nTerms_, 6);
}

TEST_F(Projections, LinearGainIsTheDropOfARefitWithTheCandidate) {
    enter(1, 1, 0.0, 1);
    enter(1, 2, 1.7, 2);
    allocate_mem_bases(nTerms_, &nAlloc_, basis_.data(), nObs_);
    const int n = nTerms_;
    const double rssNow = sum_of_squares(refit_residual(model_columns()));
    const Column candidates[] = {
        product(columns_[1], 3, false, 0.0),  // x3
        product(columns_[2], 2, false, 0.0),  // x1 x2
        product(columns_[3], 3, true, 2.6),   // (x2 - 1.7)+ (x3 - 2.6)+
    };
    double** raw = myMatrix2(test_layout().n_sub, test_layout().ntime);
    double** work = myMatrix2(test_layout().n_sub, test_layout().ntime);
    for (const Column& c : candidates) {
        to_subjects(c, raw);
        double S0 = -1.0;
        double L = -1.0;
        const double g = linear_term(n, raw, work, S0, L);

        std::vector<Column> with = model_columns();
        with.push_back(c);
        const double rssWith = sum_of_squares(refit_residual(with));
        EXPECT_NEAR(g, rssNow - rssWith, kTol * rssNow);
        EXPECT_GT(g, 0.0);

        // S0 is |W x|^2; the coefficients are <b_l, W x>; L^2 is what they leave of S0.
        const Column wx = whiten(c);
        const double s0 = sum_of_squares(wx);
        EXPECT_NEAR(S0, s0, kTol * s0);
        double projected = 0.0;
        for (int l = 1; l <= n; l++) {
            EXPECT_NEAR(termVec_[l], inner(basis_[l], wx.data()), kTol * std::sqrt(s0));
            projected += termVec_[l] * termVec_[l];
        }
        EXPECT_NEAR(L * L, s0 - projected, kTol * s0);
        // basis[n + 1] is the unit component orthogonal to the basis.
        EXPECT_NEAR(inner(basis_[n + 1], basis_[n + 1]), 1.0, kTol);
        for (int l = 1; l <= n; l++) {
            EXPECT_NEAR(inner(basis_[l], basis_[n + 1]), 0.0, kTol);
        }

        // The variants without S0 give the same direction to the last bit.
        const std::vector<double> unit(basis_[n + 1], basis_[n + 1] + nObs_ + 1);
        EXPECT_EQ(proMatToMat(Whitening{&test_layout(), &test_covariance(), W_},
                              basis_.data(),
                              n,
                              raw,
                              work,
                              termVec_,
                              nObs_),
                  L);
        double S0again = -1.0;
        EXPECT_EQ(
            proVecToMat1(
                test_layout(), basis_.data(), n, work, basis_[n + 1], S0again, termVec_, nObs_),
            L);
        EXPECT_EQ(S0again, S0);
        for (int k = 1; k <= nObs_; k++) {
            EXPECT_EQ(basis_[n + 1][k], unit[k]);
        }
    }
    deleteMatrix(work, test_layout().n_sub);
    deleteMatrix(raw, test_layout().n_sub);
}

TEST_F(Projections, CandidateInTheSpanOrZeroHasNoGain) {
    enter(1, 1, 0.0, 1);
    allocate_mem_bases(nTerms_, &nAlloc_, basis_.data(), nObs_);
    Column inSpan(nObs_ + 1);
    for (int k = 1; k <= nObs_; k++) {
        inSpan[k] = 1.5 - 2.385 * dataMat_[1][k];
    }
    const struct {
        const char* name;
        Column values;
        bool zero;
    } cases[] = {
        {"1.5 - 2.385 x1", inSpan, false},
        {"x1 again", columns_[2], false},
        {"zero", Column(nObs_ + 1, 0.0), true},
    };
    double** raw = myMatrix2(test_layout().n_sub, test_layout().ntime);
    double** work = myMatrix2(test_layout().n_sub, test_layout().ntime);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        to_subjects(c.values, raw);
        double S0 = -1.0;
        double L = -1.0;
        const double g = linear_term(nTerms_, raw, work, S0, L);
        EXPECT_EQ(g, 0.0);
        EXPECT_EQ(L, 0.0);
        if (c.zero) {
            EXPECT_EQ(S0, 0.0);
        } else {
            EXPECT_GT(S0, 0.0);
        }
    }
    deleteMatrix(work, test_layout().n_sub);
    deleteMatrix(raw, test_layout().n_sub);
}

TEST_F(Projections, EnteringATermWithNoNewDirectionStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    enter(1, 1, 0.0, 1);
    enter(1, 2, 1.7, 2);
    // The messages go to two streams; sending standard output to the error stream lets one
    // pattern check both, in order.
    auto enter_merged = [this](int parent, int covariate, double knot, int code) {
        std::cout.rdbuf(std::cerr.rdbuf());
        allocate_mem_bases(nTerms_, &nAlloc_, basis_.data(), nObs_);
        update_varlist(descs_.data(), nTerms_, parent, covariate, knot, code);
        ForwardModel model;
        model.descs = descs_.data();
        model.basis = basis_.data();
        newRes_and_Proj(Whitening{&test_layout(), &test_covariance(), W_},
                        nTerms_,
                        code,
                        model,
                        yMat_,
                        dataMat_,
                        TermArrays{scratch2_, scratch4_, termVec_},
                        nObs_);
        rss_ = model.rss;
    };
    // The same covariate again on the intercept.
    EXPECT_EXIT(enter_merged(1, 1, 0.0, 1),
                testing::ExitedWithCode(255),
                "^cannot add linear term 4\nnP 0\nmust be positive\n$");
    // A truncated term whose words still say linear: (x2 - 1.7)+ again.
    EXPECT_EXIT(enter_merged(1, 2, 1.7, 2),
                testing::ExitedWithCode(255),
                "^cannot add linear term 4\nnP 0\nmust be positive\n$");
    // A pair whose truncated half lies below every value of x3, so (x3 - knot)+ = x3 - knot
    // is in the span of the intercept and the linear half.
    EXPECT_EXIT(enter_merged(1, 3, 0.25, 3),
                testing::ExitedWithCode(255),
                "^cannot add term 5\nnP 0\nmust be positive\n$");
}

TEST_F(Projections, WhitenedResidualAndTheHighestTermWorkRows) {
    enter(1, 1, 0.0, 1);
    enter(1, 2, 1.7, 2);
    allocate_mem_bases(nTerms_, &nAlloc_, basis_.data(), nObs_);
    for (int k = 1; k <= nObs_; k++) {
        basis_[4][k] = rng_.uniform(-1.0, 1.0);  // a provisional fourth direction
    }
    Column resid(nObs_ + 1);
    for (int k = 1; k <= nObs_; k++) {
        resid[k] = rng_.uniform(-2.0, 2.0);
    }
    double** residual = myMatrix2(test_layout().n_sub, test_layout().ntime);
    to_subjects(resid, residual);
    double** out = myMatrix2(test_layout().n_sub, test_layout().ntime);
    // Row 0 of termWork holds no row: with n = 1 a write to row n - 1 would crash.
    double** termWork = myMatrix(kMaxTerms + 4, nObs_);
    const double untouched = 9.75;

    // The sums in the same order as the program forms them, so equality is exact.
    auto direct = [&](const double* v, int i, int j) {
        double s = 0.0;
        for (int m = 1; m <= test_layout().ntime[i]; m++) {
            s += W_[i][j][m] * v[test_layout().maps[i][m]];
        }
        return s;
    };
    const struct { int n, flag; } cases[] = {{1, 0}, {1, 1}, {3, 0}, {3, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "n " << c.n << ", flag " << c.flag);
        set_A_to_a(termWork, untouched, kMaxTerms + 4, nObs_);
        get_some_matrices(Whitening{&test_layout(), &test_covariance(), W_},
                          residual,
                          basis_.data(),
                          out,
                          termWork,
                          c.n,
                          c.flag);
        for (int i = 1; i <= test_layout().n_sub; i++) {
            for (int j = 1; j <= test_layout().ntime[i]; j++) {
                const int u = test_layout().maps[i][j];
                EXPECT_EQ(out[i][j], direct(resid.data(), i, j));
                for (int l = 1; l <= kMaxTerms + 4; l++) {
                    const bool refreshed =
                        l == c.n || l == c.n - 1 || (c.flag == 1 && l == c.n + 1);
                    if (refreshed) {
                        EXPECT_EQ(termWork[l][u], direct(basis_[l], i, j)) << "row " << l;
                    } else {
                        EXPECT_EQ(termWork[l][u], untouched) << "row " << l;
                    }
                }
            }
        }
    }
    // Row l gives <b_l, W x> from raw values: sum_k termWork[l][k] x_k (W symmetric).
    const Column wr = whiten(resid);
    double viaRow = 0.0;
    for (int k = 1; k <= nObs_; k++) {
        viaRow += termWork[3][k] * resid[k];
    }
    EXPECT_NEAR(viaRow, inner(basis_[3], wr.data()), kTol * std::sqrt(sum_of_squares(wr)));

    deleteMatrix(termWork, kMaxTerms + 4);
    deleteMatrix(out, test_layout().n_sub);
    deleteMatrix(residual, test_layout().n_sub);
}

TEST(UpdateResidWithOneVec, RemovesTheComponentAlongTheUnitVector) {
    Layout layout({3, 1, 2});
    // b = (2, 0, 1, 0, 2, 4) / 5 has unit length; r = -1.75 b + a part orthogonal to b.
    const double b[] = {0.0, 0.4, 0.0, 0.2, 0.0, 0.4, 0.8};
    const double orth[] = {0.0, 1.0, 6.5, -2.0, 3.0, 2.0, -1.0};  // <orth, b> = 0
    double** r = myMatrix2(test_layout().n_sub, test_layout().ntime);
    int k = 1;
    for (int i = 1; i <= test_layout().n_sub; i++) {
        for (int j = 1; j <= test_layout().ntime[i]; j++) {
            r[i][j] = -1.75 * b[k] + orth[k];
            k++;
        }
    }
    update_resid_with_oneVec(test_layout(), r, b);
    k = 1;
    for (int i = 1; i <= test_layout().n_sub; i++) {
        for (int j = 1; j <= test_layout().ntime[i]; j++) {
            EXPECT_NEAR(r[i][j], orth[k], 1e-14);
            k++;
        }
    }
    deleteMatrix(r, test_layout().n_sub);
}

TEST(ProVecToMat, RejectsARemainderOfAtMostOneTenBillionthOfTheLength) {
    Layout layout({2, 2});
    const int nObs = layout.nObs;
    // b1 and u are orthonormal; w = 2.385 b1 + delta u leaves the remainder delta u.
    const double b1[] = {0.0, 0.5, 0.5, 0.5, 0.5};
    const double u[] = {0.0, 0.5, -0.5, 0.5, -0.5};
    const double* basis[] = {nullptr, b1};
    const struct {
        double ratio;  // delta^2 relative to 2.385^2
        bool accepted;
    } cases[] = {{0.5e-10, false}, {2e-10, true}, {1e-4, true}};
    double** w = myMatrix2(test_layout().n_sub, test_layout().ntime);
    double* d = myVector(nObs);
    double termVec[3];
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ratio);
        const double delta = 2.385 * std::sqrt(c.ratio);
        int k = 1;
        for (int i = 1; i <= test_layout().n_sub; i++) {
            for (int j = 1; j <= test_layout().ntime[i]; j++) {
                w[i][j] = 2.385 * b1[k] + delta * u[k];
                k++;
            }
        }
        double S0 = -1.0;
        const double L = proVecToMat1(test_layout(), basis, 1, w, d, S0, termVec, nObs);
        EXPECT_NEAR(S0, 2.385 * 2.385 + delta * delta, 1e-14);
        EXPECT_NEAR(termVec[1], 2.385, 1e-14);
        // Rejected, d keeps the remainder itself; accepted, it is the unit vector u.
        const double scale = c.accepted ? delta : 1.0;
        if (c.accepted) {
            EXPECT_NEAR(L, delta, 1e-14);
        } else {
            EXPECT_EQ(L, 0.0);
        }
        for (int m = 1; m <= nObs; m++) {
            EXPECT_NEAR(d[m] * scale, delta * u[m], 1e-15);
        }
        EXPECT_EQ(proVecToMat(test_layout(), basis, 1, w, d, termVec, nObs), L);
    }
    deleteVector(d);
    deleteMatrix(w, test_layout().n_sub);
}
