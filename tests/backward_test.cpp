// tests/backward_test.cpp: the rank-one deletion step, the GCV score and backward deletion,
// checked against refits from scratch computed here.
#include "backward/backward.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "forward/forward_step.h"
#include "io/report_files.h"
#include "numeric/arrays.h"
#include "numeric/fit_context.h"
#include "test_support.h"

namespace {

using Matrix = std::vector<std::vector<double>>;  // zero-based, rows of columns
using Vector = std::vector<double>;

const double kInf = std::numeric_limits<double>::infinity();

// Installs varNo = {count, 1, 2, ..} (the forced covariates' numbers do not matter here) and
// restores the previous list.
class Forced {
   public:
    explicit Forced(int count) : saved_(varNo) {
        varNo = myIvector(count);
        varNo[0] = count;
        for (int i = 1; i <= count; i++) {
            varNo[i] = i;
        }
    }
    ~Forced() {
        deleteVector(varNo);
        varNo = saved_;
    }
    Forced(const Forced&) = delete;
    Forced& operator=(const Forced&) = delete;

   private:
    int* saved_;
};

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

// Inverse by Gauss-Jordan elimination with partial pivoting, in long double.
Matrix inverse(const Matrix& a) {
    const size_t n = a.size();
    std::vector<std::vector<long double>> m(n, std::vector<long double>(2 * n, 0.0L));
    for (size_t i = 0; i < n; i++) {
        for (size_t j = 0; j < n; j++) {
            m[i][j] = a[i][j];
        }
        m[i][n + i] = 1.0L;
    }
    for (size_t c = 0; c < n; c++) {
        size_t piv = c;
        for (size_t r = c + 1; r < n; r++) {
            if (std::fabs(m[r][c]) > std::fabs(m[piv][c])) {
                piv = r;
            }
        }
        std::swap(m[c], m[piv]);
        const long double p = m[c][c];
        for (auto& e : m[c]) {
            e /= p;
        }
        for (size_t r = 0; r < n; r++) {
            if (r != c) {
                const long double f = m[r][c];
                for (size_t j = 0; j < 2 * n; j++) {
                    m[r][j] -= f * m[c][j];
                }
            }
        }
    }
    Matrix inv(n, Vector(n));
    for (size_t i = 0; i < n; i++) {
        for (size_t j = 0; j < n; j++) {
            inv[i][j] = static_cast<double>(m[i][n + j]);
        }
    }
    return inv;
}

struct Fit {
    Vector beta;
    double rss = 0.0;
    Vector residual;
};

// Least squares of y on the columns cols of x (x[k][c]: observation k, column c), through
// the normal equations in long double, with the RSS summed from the residuals themselves.
Fit refit(const Matrix& x, const Vector& y, const std::vector<int>& cols) {
    const size_t m = cols.size();
    Matrix g(m, Vector(m, 0.0));
    Vector xy(m, 0.0);
    for (size_t r = 0; r < m; r++) {
        for (size_t u = 0; u < m; u++) {
            long double s = 0.0L;
            for (size_t k = 0; k < y.size(); k++) {
                s += static_cast<long double>(x[k][cols[r]]) * x[k][cols[u]];
            }
            g[r][u] = static_cast<double>(s);
        }
        long double s = 0.0L;
        for (size_t k = 0; k < y.size(); k++) {
            s += static_cast<long double>(x[k][cols[r]]) * y[k];
        }
        xy[r] = static_cast<double>(s);
    }
    const Matrix gi = inverse(g);
    Fit fit;
    fit.beta.assign(m, 0.0);
    for (size_t r = 0; r < m; r++) {
        long double s = 0.0L;
        for (size_t u = 0; u < m; u++) {
            s += static_cast<long double>(gi[r][u]) * xy[u];
        }
        fit.beta[r] = static_cast<double>(s);
    }
    long double rss = 0.0L;
    for (size_t k = 0; k < y.size(); k++) {
        long double e = y[k];
        for (size_t r = 0; r < m; r++) {
            e -= static_cast<long double>(x[k][cols[r]]) * fit.beta[r];
        }
        fit.residual.push_back(static_cast<double>(e));
        rss += e * e;
    }
    fit.rss = static_cast<double>(rss);
    return fit;
}

double** one_based(const Matrix& a) {
    const int n = static_cast<int>(a.size());
    double** m = myMatrix(n, n);
    for (int i = 1; i <= n; i++) {
        for (int j = 1; j <= n; j++) {
            m[i][j] = a[i - 1][j - 1];
        }
    }
    return m;
}

// A random full-rank least-squares problem: column 0 the intercept.
struct Problem {
    Matrix x;
    Vector y;
    Matrix gram;
    Vector xy;
};

Problem random_problem(Random& rnd, int n, int m) {
    Problem p;
    p.x.assign(n, Vector(m));
    p.y.assign(n, 0.0);
    for (int k = 0; k < n; k++) {
        p.x[k][0] = 1.0;
        for (int c = 1; c < m; c++) {
            p.x[k][c] = rnd.normal() + 0.3 * c;
        }
        // Unequal true coefficients give well separated rises.
        p.y[k] = rnd.normal();
        for (int c = 0; c < m; c++) {
            p.y[k] += 0.35 * (c % 3) * c * p.x[k][c];
        }
    }
    p.gram.assign(m, Vector(m, 0.0));
    p.xy.assign(m, 0.0);
    for (int r = 0; r < m; r++) {
        for (int u = 0; u < m; u++) {
            for (int k = 0; k < n; k++) {
                p.gram[r][u] += p.x[k][r] * p.x[k][u];
            }
        }
        for (int k = 0; k < n; k++) {
            p.xy[r] += p.x[k][r] * p.y[k];
        }
    }
    return p;
}

// Relative closeness for values computed along different paths.
::testing::AssertionResult near_rel(double got, double want, double tol) {
    if (std::fabs(got - want) <= tol * std::max(1.0, std::fabs(want))) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << got << " vs " << want;
}

}  // namespace

TEST(RssDelOne, DeletesTheTermWhoseRefitRaisesTheRssLeastAndDowndatesTheInverse) {
    Random rnd(20240611);
    for (int f = 0; f <= 2; f++) {
        for (int trial = 0; trial < 4; trial++) {
            SCOPED_TRACE(testing::Message() << "forced " << f << " trial " << trial);
            Forced forced(f);
            const int m = 5 + trial;
            const Problem p = random_problem(rnd, 40, m);
            double** ixx = one_based(inverse(p.gram));
            double* xy = myVector(m);
            for (int r = 1; r <= m; r++) {
                xy[r] = p.xy[r - 1];
            }
            double* x1 = myVector(m);
            // Delete down to f + 2 terms, checking every step against fresh refits.
            std::vector<int> cols;
            for (int c = 0; c < m; c++) {
                cols.push_back(c);
            }
            for (int M = m; M > f + 2; M--) {
                const double rssNow = refit(p.x, p.y, cols).rss;
                std::vector<double> rise(M + 1, kInf);
                for (int q = f + 2; q <= M; q++) {
                    std::vector<int> less = cols;
                    less.erase(less.begin() + (q - 1));
                    rise[q] = refit(p.x, p.y, less).rss - rssNow;
                }
                const int want =
                    static_cast<int>(std::min_element(rise.begin() + 1, rise.end()) - rise.begin());
                double delta = -1.0;
                const int d = RSS_del_one(varNo, ixx, xy, x1, M, delta);
                ASSERT_EQ(d, want) << "M " << M;
                EXPECT_TRUE(near_rel(delta, rise[d], 1e-9));
                const int removed = cols[d - 1];
                cols.erase(cols.begin() + (d - 1));
                // The cross products only move down: exact.
                for (int r = 1; r <= M - 1; r++) {
                    double s = 0.0;
                    for (size_t k = 0; k < p.y.size(); k++) {
                        s += p.x[k][cols[r - 1]] * p.y[k];
                    }
                    EXPECT_EQ(xy[r], s) << r;
                }
                Matrix g(M - 1, Vector(M - 1));
                for (int r = 0; r < M - 1; r++) {
                    for (int u = 0; u < M - 1; u++) {
                        g[r][u] = p.gram[cols[r]][cols[u]];
                    }
                }
                const Matrix gi = inverse(g);
                double scale = 0.0;
                for (const auto& row : gi) {
                    for (double v : row) {
                        scale = std::max(scale, std::fabs(v));
                    }
                }
                for (int r = 1; r <= M - 1; r++) {
                    for (int u = 1; u <= M - 1; u++) {
                        EXPECT_NEAR(ixx[r][u], gi[r - 1][u - 1], 1e-10 * scale)
                            << r << "," << u << " after removing column " << removed;
                    }
                }
            }
            deleteVector(x1);
            deleteVector(xy);
            deleteMatrix(ixx, m);
        }
    }
}

TEST(RssDelOne, EqualRisesDeleteTheEarlierPositionAndForcedTermsStay) {
    // A diagonal inverse makes every rise exact: rise p = ixx[p][p] xy[p]^2. The intercept's
    // and the forced term's rises (positions 1, 2) are the smallest but never candidates.
    const double diag[] = {0, 2, 2, 2, 2, 2, 2};
    const double cross[] = {0, 0.125, 0.25, 1.5, 3, 1.5, 2.5};
    const struct {
        int forced;
        int want;
    } cases[] = {{1, 3}, {0, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.forced);
        Forced forced(c.forced);
        const int n = 6;
        double** ixx = myMatrix(n, n);
        double* xy = myVector(n);
        double* x1 = myVector(n);
        for (int r = 1; r <= n; r++) {
            for (int u = 1; u <= n; u++) {
                ixx[r][u] = r == u ? diag[r] : 0.0;
            }
            xy[r] = cross[r];
        }
        double delta = 0.0;
        // Positions 3 and 5 rise by 4.5 each: the earlier one goes.
        EXPECT_EQ(RSS_del_one(varNo, ixx, xy, x1, n, delta), c.want);
        EXPECT_EQ(delta, 2 * cross[c.want] * cross[c.want]);
        deleteVector(x1);
        deleteVector(xy);
        deleteMatrix(ixx, n);
    }
}

TEST(RssDelOneDeathTest, ZeroDiagonalOfACandidateStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        int zeroAt;
        const char* text;
    } cases[] = {
        {3,
         "entire111101:[0-9]+: failed assertion `ixx\\[ 2\\+varNo\\[0\\] \\]\\[ 2\\+varNo\\[0\\] "
         "\\]'"},
        {4, "entire111101:[0-9]+: failed assertion `ixx\\[i\\]\\[i\\]'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zeroAt);
        Forced forced(1);
        const int n = 4;
        double** ixx = myMatrix(n, n);
        double* xy = myVector(n);
        double* x1 = myVector(n);
        for (int r = 1; r <= n; r++) {
            for (int u = 1; u <= n; u++) {
                ixx[r][u] = r == u ? 1.5 : 0.25;
            }
            xy[r] = 0.75 * r;
        }
        ixx[c.zeroAt][c.zeroAt] = 0.0;
        double delta = 0.0;
        EXPECT_DEATH(RSS_del_one(varNo, ixx, xy, x1, n, delta), c.text);
        deleteVector(x1);
        deleteVector(xy);
        deleteMatrix(ixx, n);
    }
}

TEST(Gcv, ChargesFiveDegreesPerTermBeyondTheIntercept) {
    // n = 32 keeps a = 1 - penalty / n exact in binary, so an exact comparison is fair.
    const struct {
        int nterm;
        int n;
        double want;
    } cases[] = {
        {1, 32, 2.385 / (0.96875 * 0.96875)},                          // penalty 1
        {3, 32, 2.385 / (0.65625 * 0.65625)},                          // penalty 11
        {7, 32, 2.385 / (0.03125 * 0.03125)},                          // penalty 31, one below n
        {20, 101, 2.385 / ((1.0 - 96.0 / 101) * (1.0 - 96.0 / 101))},  // a = 5/101
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nterm);
        EXPECT_DOUBLE_EQ(Gcv(2.385, c.nterm, c.n), c.want);
    }
    // Bit for bit the formula itself.
    for (int nterm = 1; nterm <= 20; nterm++) {
        const double a = 1.0 - (5.0 * (nterm - 1) + 1.0) / 101;
        EXPECT_EQ(Gcv(0.8125, nterm, 101), 0.8125 / (a * a)) << nterm;
    }
}

TEST(EquilibrateTerms, ScalesByPowersOfTwoOnlyWhenTheSquaredLengthsSpanMoreThan2To30) {
    // Rows of two observations with the squared lengths of the table; the first is 1.
    const double justAbove = std::nextafter(0x1p15, 1.0e300);
    const struct {
        std::vector<double> second;  // the other rows' first entries; their second is 0
        bool scaled;
    } cases[] = {
        {{0x1p15}, false},                // a span of exactly 2^30
        {{std::ldexp(1.0, -15)}, false},  // the same below
        {{justAbove}, true},              // just past it
        {{1.0 / justAbove}, true},        // and below
        {{3.0, 0x1p15 * 1.5, 0x1p-9 * 1.7}, true},
        {{0x1p15 * 1.5, 0.0}, false},  // a row of length 0 scales nothing
    };
    for (const auto& c : cases) {
        const int n = 1 + static_cast<int>(c.second.size());
        SCOPED_TRACE(testing::Message() << n << " rows, second " << c.second[0]);
        double** basis = myMatrix(n, 2);
        double* xy = myVector(n);
        int* exponent = myIvector(n);
        std::vector<double> first = {0.0, 1.0};
        first.insert(first.end(), c.second.begin(), c.second.end());
        for (int t = 1; t <= n; t++) {
            basis[t][1] = first[t];
            basis[t][2] = 0.0;
            xy[t] = 0.375 * first[t];
            exponent[t] = 99;
        }
        EXPECT_EQ(equilibrate_terms(basis, xy, exponent, n, 2), c.scaled);
        for (int t = 1; t <= n; t++) {
            SCOPED_TRACE(t);
            if (!c.scaled) {
                EXPECT_EQ(exponent[t], 0);
            }
            // Exact powers of two: the row and its cross product by the same one, and a row
            // with length brought to within a factor of 2 of 1 (squared: [1/2, 4)).
            EXPECT_EQ(basis[t][1], std::ldexp(first[t], exponent[t]));
            EXPECT_EQ(xy[t], std::ldexp(0.375 * first[t], exponent[t]));
            const double square = basis[t][1] * basis[t][1];
            if (c.scaled && first[t] != 0.0) {
                EXPECT_GE(square, 0.5);
                EXPECT_LT(square, 4.0);
            }
        }
        deleteVector(exponent);
        deleteVector(xy);
        deleteMatrix(basis, n);
    }
}

TEST(Gcv, PenaltyAtOrPastTheObservationsScoresInfinity) {
    // 21 terms on 101 observations: penalty 101 = n would divide by zero; past it the squared
    // negative factor would make an over-fitted model look good (penalty 41 on 32: a^2 ~ 0.08).
    EXPECT_EQ(Gcv(2.385, 21, 101), kInf);
    EXPECT_EQ(Gcv(2.385, 9, 32), kInf);
    EXPECT_EQ(Gcv(0.0, 8, 32), kInf);    // penalty 36
    EXPECT_EQ(Gcv(0.0, 21, 101), kInf);  // penalty n with an exact fit: not 0 / 0
    EXPECT_EQ(Gcv(2.385, 1, 1), kInf);
    EXPECT_LT(Gcv(2.385, 7, 32), kInf);
}

namespace {

// A small longitudinal data set with hand-built terms and symmetric positive definite
// whitening blocks W_i (so that V_i^-1 = W_i^2), and an independent GLS computation.
class Backward {
   public:
    // terms: terms 1..m; coef: the response's coefficients on them; noise scale.
    Backward(const std::vector<int>& sizes,
             std::vector<Term> terms,
             const Vector& coef,
             double noise,
             std::uint64_t seed)
        : layout_(sizes, 2), terms_(std::move(terms)), rnd_(seed) {
        nObs_ = layout_.nObs;
        m_ = static_cast<int>(terms_.size());
        dataMat_ = myMatrix(3, nObs_);
        int k = 1;
        for (int i = 1; i <= test_layout().n_sub; i++) {
            double t = rnd_.uniform(0.1, 0.5);
            for (int j = 1; j <= test_layout().ntime[i]; j++) {
                dataMat_[1][k] = rnd_.uniform(-1.0, 3.0);
                dataMat_[2][k] = t;
                t += rnd_.uniform(0.4, 1.2);
                k++;
            }
        }
        x_.assign(nObs_, Vector(m_));
        for (int kk = 1; kk <= nObs_; kk++) {
            for (int t = 0; t < m_; t++) {
                x_[kk - 1][t] = value(terms_[t], kk);
            }
            double y = noise * rnd_.normal();
            for (int t = 0; t < m_; t++) {
                y += coef[t] * x_[kk - 1][t];
            }
            dataMat_[3][kk] = y;
        }
        W_ = myMatrix3(test_layout().n_sub, test_layout().ntime);
        for (int i = 1; i <= test_layout().n_sub; i++) {
            const int n = test_layout().ntime[i];
            std::vector<double> u(n + 1);
            for (int j = 1; j <= n; j++) {
                u[j] = rnd_.uniform(-0.6, 0.6);
            }
            const double c = rnd_.uniform(0.7, 1.4);
            for (int j = 1; j <= n; j++) {
                for (int l = 1; l <= n; l++) {
                    W_[i][j][l] = (j == l ? c : 0.0) + u[j] * u[l];
                }
            }
        }
        descs_ = terms_;
        descs_.insert(descs_.begin(), Term());
        basis_ = myMatrix(m_, nObs_);
        residuals_ = myMatrix2(test_layout().n_sub, test_layout().ntime);
        responses_ = myMatrix2(test_layout().n_sub, test_layout().ntime);
        scratch2_ = myMatrix2(test_layout().n_sub, test_layout().ntime);
        k = 1;
        for (int i = 1; i <= test_layout().n_sub; i++) {
            for (int j = 1; j <= test_layout().ntime[i]; j++) {
                responses_[i][j] = dataMat_[3][k];
                k++;
            }
        }
        // The whitened design and responses of the reference fit.
        xw_ = whiten_columns(x_);
        yw_ = whiten(raw_y());
    }
    ~Backward() {
        deleteMatrix(scratch2_, test_layout().n_sub);
        deleteMatrix(responses_, test_layout().n_sub);
        deleteMatrix(residuals_, test_layout().n_sub);
        deleteMatrix(basis_, m_);
        deleteMatrix3(W_, test_layout().n_sub, test_layout().ntime);
        deleteMatrix(dataMat_, 3);
    }
    Backward(const Backward&) = delete;
    Backward& operator=(const Backward&) = delete;

    // Runs backward on outFile in the working directory; keeps its terminal text.
    void run(const std::string& outFile = "fit.out") {
        std::ostringstream text;
        std::streambuf* saved = std::cout.rdbuf(text.rdbuf());
        deletion(outFile);
        std::cout.rdbuf(saved);
        terminal_ = text.str();
        commit_reports();
        report_ = read_file(outFile);
    }

    // Runs backward as a library fit does, in a fit context of its own, where a stop throws
    // FitStopped; returns the stop's message ("" when the deletion ran to its end).
    std::string stop_in_library_fit() {
        FitContext context;
        set_fit_context(&context);
        std::string message;
        try {
            deletion("fit.out");
        } catch (const FitStopped& stop) {
            message = stop.what();
        }
        set_fit_context(nullptr);
        terminal_ = context.transcript.str();
        return message;
    }

    void deletion(const std::string& outFile) {
        {
            BackwardInputs deletion;
            deletion.layout = &test_layout();
            deletion.cov = &test_covariance();
            deletion.varNo = varNo;
            deletion.dataMat = dataMat_;
            deletion.sqrtInvV = W_;
            deletion.responses = responses_;
            deletion.descs = descs_.data();
            deletion.nTerms = m_;
            deletion.nObs = nObs_;
            deletion.outFile = outFile;
            BackwardWorkspace deletionWork;
            deletionWork.basis = basis_;
            deletionWork.scratch2 = scratch2_;
            BackwardResult retained;
            retained.residuals = residuals_;
            backward(deletion, deletionWork, retained);
        }
    }

    Vector raw_y() const {
        Vector y(nObs_);
        for (int k = 1; k <= nObs_; k++) {
            y[k - 1] = dataMat_[3][k];
        }
        return y;
    }
    // Block-wise W_i v over the observations.
    Vector whiten(const Vector& v) const {
        Vector out(nObs_, 0.0);
        int base = 0;
        for (int i = 1; i <= test_layout().n_sub; i++) {
            for (int j = 1; j <= test_layout().ntime[i]; j++) {
                for (int l = 1; l <= test_layout().ntime[i]; l++) {
                    out[base + j - 1] += W_[i][j][l] * v[base + l - 1];
                }
            }
            base += test_layout().ntime[i];
        }
        return out;
    }
    Matrix whiten_columns(const Matrix& x) const {
        Matrix out(nObs_, Vector(m_));
        for (int t = 0; t < m_; t++) {
            Vector col(nObs_);
            for (int k = 0; k < nObs_; k++) {
                col[k] = x[k][t];
            }
            col = whiten(col);
            for (int k = 0; k < nObs_; k++) {
                out[k][t] = col[k];
            }
        }
        return out;
    }

    // The deletion path and GCV choice computed from scratch: each step refits every model
    // with one candidate less. gcvOf scores a model of the given size.
    struct Path {
        std::vector<double> rss;  // rss[s]: the model after the s-th deletion (0: full)
        std::vector<int> retained;
    };
    template <typename Score>
    Path reference_path(int forced, Score gcvOf) const {
        std::vector<int> cols(m_);
        for (int t = 0; t < m_; t++) {
            cols[t] = t;
        }
        Path path;
        path.rss.push_back(refit(xw_, yw_, cols).rss);
        double best = gcvOf(path.rss[0], m_);
        path.retained = cols;
        for (int M = m_; M > forced + 2; M--) {
            double least = kInf;
            int at = -1;
            for (int q = forced + 1; q < M; q++) {
                std::vector<int> less = cols;
                less.erase(less.begin() + q);
                const double r = refit(xw_, yw_, less).rss;
                if (r < least) {
                    least = r;
                    at = q;
                }
            }
            cols.erase(cols.begin() + at);
            path.rss.push_back(least);
            const double g = gcvOf(least, M - 1);
            if (g <= best) {
                best = g;
                path.retained = cols;
            }
        }
        return path;
    }

    // Lines of the report file and numbers of one of them after its label.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(report_);
        std::string line;
        while (std::getline(in, line)) {
            out.push_back(line);
        }
        return out;
    }
    static Vector numbers(const std::string& line, const std::string& label) {
        EXPECT_EQ(line.substr(0, label.size()), label);
        std::istringstream in(line.substr(label.size()));
        Vector v;
        double d;
        while (in >> d) {
            v.push_back(d);
        }
        return v;
    }

    int m_ = 0;
    int nObs_ = 0;
    std::string terminal_;
    std::string report_;
    double** basis_ = nullptr;
    double** residuals_ = nullptr;
    Matrix x_, xw_;
    Vector yw_;

   private:
    double value(const Term& term, int k) const {
        double v = 1.0;
        for (const Factor& f : term.factors) {
            const double x = dataMat_[f.covariate][k];
            v *= f.truncated ? std::max(x - f.knot, 0.0) : x;
        }
        return v;
    }

    Layout layout_;
    std::vector<Term> terms_;
    Random rnd_;
    double** dataMat_ = nullptr;
    double*** W_ = nullptr;
    double** responses_ = nullptr;
    double** scratch2_ = nullptr;
    std::vector<Term> descs_;  // slot 0 unused, as in the forward step's store
};

// Unequal subject sizes (1 to 4 observations), 44 observations in all.
const std::vector<int> kSizes = {2, 3, 1, 4, 2, 3, 1, 2, 3, 2, 4, 3, 1, 2, 3, 4, 2, 2};

// Intercept, x1, t, (x1 - 0.8)+, (t - 1.5)+, x1 (t - 1.5)+, (x1 - 2.1)+.
Term linear(int covariate) {
    return Term().times(Factor::linear(covariate));
}
Term hinge(int covariate, double knot) {
    return Term().times(Factor::hinge(covariate, knot));
}
const Term kX1T = linear(1).times(Factor::linear(2));  // x1 t
const std::vector<Term> kTerms = {Term(),
                                  linear(1),
                                  linear(2),
                                  hinge(1, 0.8),
                                  hinge(2, 1.5),
                                  linear(1).times(Factor::hinge(2, 1.5)),
                                  hinge(1, 2.1)};

double gcv_with_guard(double rss, int size, int n) {
    const double penalty = 5.0 * (size - 1) + 1.0;
    if (penalty >= n) {
        return kInf;
    }
    return rss / ((1.0 - penalty / n) * (1.0 - penalty / n));
}

// The "beta's" line holds fit's coefficients and the residuals are y - X beta of fit, in the
// units of the responses, X being the columns cols of x (raw terms by observation).
void expect_fit_reported(const Backward& b,
                         const std::string& betaLine,
                         const Fit& fit,
                         const Matrix& x,
                         const std::vector<int>& cols) {
    const Vector beta = b.numbers(betaLine, "beta's ");
    ASSERT_EQ(beta.size(), fit.beta.size());
    for (size_t p = 0; p < beta.size(); p++) {
        EXPECT_TRUE(near_rel(beta[p], fit.beta[p], 2e-5)) << p;
    }
    const Vector y = b.raw_y();
    int k = 0;
    for (int i = 1; i <= test_layout().n_sub; i++) {
        for (int j = 1; j <= test_layout().ntime[i]; j++) {
            double e = y[k];
            for (size_t p = 0; p < fit.beta.size(); p++) {
                e -= x[k][cols[p]] * fit.beta[p];
            }
            EXPECT_NEAR(b.residuals_[i][j], e, 1e-9) << k;
            k++;
        }
    }
}

}  // namespace

TEST(BackwardDeletion, RetainsTheGcvChoiceOfRefitsAndItsGlsFit) {
    const Vector coef = {1.3, 0.8, -0.5, 1.7, 0.0, 0.9, 0.0};
    for (int f = 0; f <= 2; f++) {
        SCOPED_TRACE(testing::Message() << "forced " << f);
        Forced forced(f);
        Backward b(kSizes, kTerms, coef, 0.4, 77 + f);
        InDir here("backward");
        std::ofstream("fit.out") << "term list\n";
        b.run("fit.out");
        const int n = b.nObs_;
        const auto path =
            b.reference_path(f, [n](double r, int s) { return gcv_with_guard(r, s, n); });

        // One terminal line per deletion, down to f + 2 terms.
        std::istringstream term(b.terminal_);
        std::string line;
        int M = b.m_;
        size_t step = 1;
        while (std::getline(term, line)) {
            std::ostringstream head;
            head << "    " << M << " terms with RSS ";
            ASSERT_EQ(line.substr(0, head.str().size()), head.str());
            const double r = std::stod(line.substr(head.str().size()));
            EXPECT_TRUE(near_rel(r, path.rss[step], 1e-5)) << line;
            const size_t at = line.find(" and GCV ");
            ASSERT_NE(at, std::string::npos);
            EXPECT_TRUE(near_rel(
                std::stod(line.substr(at + 9)), gcv_with_guard(path.rss[step], M - 1, n), 1e-5));
            M--;
            step++;
        }
        EXPECT_EQ(M, f + 2);

        const auto lines = b.lines();
        ASSERT_EQ(lines.size(), 5u + path.retained.size());
        EXPECT_EQ(lines[0], "term list");
        // "initial RSS <full> best RSS <retained>" on one line.
        const size_t bestAt = lines[1].find(" best RSS ");
        ASSERT_NE(bestAt, std::string::npos);
        EXPECT_TRUE(
            near_rel(b.numbers(lines[1].substr(0, bestAt), "initial RSS ")[0], path.rss[0], 1e-5));
        const Fit fit = refit(b.xw_, b.yw_, path.retained);
        EXPECT_TRUE(near_rel(b.numbers(lines[1].substr(bestAt), " best RSS ")[0], fit.rss, 1e-5));

        // Term numbers in increasing order with a trailing blank; the intercept and the
        // forced terms always among them.
        std::string want;
        for (int c : path.retained) {
            want += std::to_string(c + 1) + " ";
        }
        EXPECT_EQ(lines[2], want);
        for (int t = 0; t <= f; t++) {
            EXPECT_EQ(path.retained[t], t);
        }

        EXPECT_EQ(lines[3].back(), ' ');
        expect_fit_reported(b, lines[3], fit, b.x_, path.retained);

        // SE_p = sqrt((X'V^-1 X)^-1_pp RSS / (nObs - size)).
        Matrix g(fit.beta.size(), Vector(fit.beta.size(), 0.0));
        for (size_t r = 0; r < g.size(); r++) {
            for (size_t u = 0; u < g.size(); u++) {
                for (int kk = 0; kk < n; kk++) {
                    g[r][u] += b.xw_[kk][path.retained[r]] * b.xw_[kk][path.retained[u]];
                }
            }
        }
        const Matrix gi = inverse(g);
        const Vector se = b.numbers(lines[4], "SE: ");
        ASSERT_EQ(se.size(), g.size());
        const double dof = n - static_cast<double>(g.size());
        for (size_t p = 0; p < se.size(); p++) {
            EXPECT_TRUE(near_rel(se[p], std::sqrt(gi[p][p] * fit.rss / dof), 2e-5)) << p;
        }
        EXPECT_EQ(lines[5], "Final model in TeX format:");

        // basis rows come back as the whitened terms of the full model.
        for (int t = 1; t <= b.m_; t++) {
            for (int kk = 1; kk <= n; kk++) {
                EXPECT_NEAR(b.basis_[t][kk], b.xw_[kk - 1][t - 1], 1e-12) << t << "," << kk;
            }
        }
        // The residual file holds the raw residuals.
        const std::string res = read_file("fit.res");
        EXPECT_EQ(std::count(res.begin(), res.end(), '\n'), n + 1);
    }
}

TEST(BackwardDeletion, NoDeletionWhenOnlyTheForcedTermsAndOneMoreRemain) {
    Forced forced(1);
    Backward b(kSizes, {kTerms[0], kTerms[1], kTerms[3]}, {0.5, 1.25, -0.75}, 0.3, 5);
    InDir here("backward_full");
    b.run();
    EXPECT_EQ(b.terminal_, "");
    const auto lines = b.lines();
    ASSERT_GE(lines.size(), 4u);
    const size_t bestAt = lines[0].find(" best RSS ");
    ASSERT_NE(bestAt, std::string::npos);
    EXPECT_EQ(lines[0].substr(0, bestAt).substr(12), lines[0].substr(bestAt + 10));
    EXPECT_EQ(lines[1], "1 2 3 ");
}

TEST(BackwardDeletion, OverFittedModelPastThePenaltyLimitIsNotRetained) {
    // Ten observations, four terms: the full model (penalty 16 > 10) fits the response far
    // better, and the unguarded formula, squaring a = -0.6, would retain it.
    Forced forced(0);
    const std::vector<Term> terms = {kTerms[0], kTerms[1], kTerms[2], kX1T};
    Backward b({3, 2, 3, 2}, terms, {0.5, 0.2, 2.5, -1.75}, 0.05, 11);
    InDir here("backward_guard");
    b.run();
    const int n = b.nObs_;
    const auto unguarded = b.reference_path(0, [n](double r, int s) {
        const double a = 1.0 - (5.0 * (s - 1) + 1.0) / n;
        return r / (a * a);
    });
    ASSERT_EQ(unguarded.retained.size(), 4u) << "the data must tempt the unguarded score";
    const auto guarded =
        b.reference_path(0, [n](double r, int s) { return gcv_with_guard(r, s, n); });
    ASSERT_EQ(guarded.retained.size(), 2u);
    std::string want;
    for (int c : guarded.retained) {
        want += std::to_string(c + 1) + " ";
    }
    EXPECT_EQ(b.lines()[1], want);
    // The three-term model (penalty 11 > 10) is scored infinite on the terminal.
    EXPECT_NE(b.terminal_.find("    4 terms with RSS "), std::string::npos);
    EXPECT_NE(b.terminal_.find(" and GCV inf\n    3 terms"), std::string::npos);
}

TEST(BackwardDeletion, EqualGcvRetainsTheSmallerModel) {
    // Six observations: every model scored has penalty >= 6, so all score infinity and the
    // tie rule takes each smaller model in turn, down to the last one scored.
    Forced forced(0);
    Backward b({2, 3, 1}, {kTerms[0], kTerms[1], kTerms[2], kX1T}, {1, 2, 3, 4}, 0.5, 3);
    InDir here("backward_tie");
    b.run();
    const auto lines = b.lines();
    ASSERT_GE(lines.size(), 4u);
    std::istringstream in(lines[1]);
    std::vector<int> kept;
    int t;
    while (in >> t) {
        kept.push_back(t);
    }
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0], 1);
    const auto path = b.reference_path(0, [](double, int) { return kInf; });
    EXPECT_EQ(kept[1], path.retained[1] + 1);
    // Four residual degrees of freedom remain: finite standard errors.
    const Vector se = b.numbers(lines[3], "SE: ");
    ASSERT_EQ(se.size(), 2u);
    EXPECT_TRUE(std::isfinite(se[0]) && std::isfinite(se[1]));
}

TEST(BackwardDeletionDeathTest, ExactFitIsNotTakenForInconsistentDowndates) {
    // A noise-free response: the downdated and the recomputed RSS of the retained model are
    // both rounding noise, and their ratio says nothing. The run must go on to the report.
    Forced forced(0);
    Backward b(
        kSizes, {kTerms[0], kTerms[1], kTerms[2], kTerms[3]}, {0.5, 1.25, -0.75, 2.0}, 0.0, 9);
    InDir here("backward_exact");
    EXPECT_EXIT(
        {
            b.run();
            const auto lines = b.lines();
            const bool reported = lines.size() >= 4 && lines[3].rfind("SE: ", 0) == 0;
            std::exit(reported && b.terminal_.find("not consistent") == std::string::npos ? 0 : 1);
        },
        testing::ExitedWithCode(0),
        "");
}

TEST(BackwardDeletion, NoResidualDegreeOfFreedomWritesNotAvailableErrors) {
    // Two observations and two terms: the only model leaves nothing to estimate the error
    // variance from. A zero response keeps the fit exact, so the RSS check passes.
    Forced forced(0);
    Backward b({2}, {kTerms[0], kTerms[1]}, {0, 0}, 0.0, 8);
    InDir here("backward_na");
    b.run();
    const auto lines = b.lines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[3], "SE: NA NA ");
}

TEST(BackwardDeletion, OneResidualDegreeOfFreedomIsEnoughForStandardErrors) {
    // Three observations and two terms: one degree of freedom is left, and the errors are
    // sqrt((X'V^-1 X)^-1_pp RSS / 1), from a GLS fit computed here.
    Forced forced(0);
    Backward b({3}, {kTerms[0], kTerms[1]}, {1.5, -0.75}, 0.3, 8);
    InDir here("backward_one_dof");
    b.run();
    const Fit fit = refit(b.xw_, b.yw_, {0, 1});
    ASSERT_GT(fit.rss, 0.0);
    Matrix g(2, Vector(2, 0.0));
    for (int r = 0; r < 2; r++) {
        for (int u = 0; u < 2; u++) {
            for (int k = 0; k < 3; k++) {
                g[r][u] += b.xw_[k][r] * b.xw_[k][u];
            }
        }
    }
    const Matrix gi = inverse(g);
    const Vector se = b.numbers(b.lines()[3], "SE: ");
    ASSERT_EQ(se.size(), 2u);
    for (int p = 0; p < 2; p++) {
        EXPECT_TRUE(near_rel(se[p], std::sqrt(gi[p][p] * fit.rss), 2e-5)) << p;
    }
}

TEST(BackwardDeletion, AStopInALibraryFitThrowsAndReleasesWhatTheDeletionMade) {
    // A library fit's stop unwinds through backward deletion, which must release every array
    // it has made by then (the suites under AddressSanitizer detect leaks): at the start, a
    // term entered twice leaves the Gram matrix singular; in the report, a hinge 1e-5 above the
    // smallest x1, nearly the line x1 - k, leaves an inverse too poor for its RSS to be
    // recomputed from the coefficients.
    Forced forced(1);
    double smallest = kInf;
    const Backward line(kSizes, {kTerms[0], kTerms[1]}, {0.5, 1.0}, 0.3, 12);
    for (const Vector& row : line.x_) {
        smallest = std::min(smallest, row[1]);
    }
    const struct {
        const char* name;
        std::vector<Term> terms;
        const char* message;
    } cases[] = {
        {"start", {kTerms[0], kTerms[1], kTerms[1]}, "stopped: Inverse nearly singular matrix"},
        {"report",
         {kTerms[0], kTerms[1], hinge(1, smallest + 1e-5)},
         "stopped: RSS is not consistent "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Backward b(kSizes, c.terms, {0.5, 1.0, 2.0}, 0.3, 12);
        InDir here("backward_library_stop");
        const std::string message = b.stop_in_library_fit();
        EXPECT_NE(message.find(c.message), std::string::npos) << message << b.terminal_;
        EXPECT_EQ(fit_context(), nullptr);
    }
}

TEST(BackwardDeletion, CreatesTheOutputFileReadableByTheGroup) {
    Forced forced(0);
    Backward b(kSizes, {kTerms[0], kTerms[1], kTerms[2]}, {1, 2, 3}, 0.5, 9);
    InDir here("backward_mode");
    const mode_t saved = umask(0);
    b.run("new.out");
    umask(saved);
    struct stat st {};
    ASSERT_EQ(stat("new.out", &st), 0);
    EXPECT_EQ(st.st_mode & 0777u, 0664u);
    EXPECT_EQ(b.report_.substr(0, 12), "initial RSS ");
}

TEST(BackwardDeletionDeathTest, OutputFileThatWillNotOpenStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Forced forced(0);
    Backward b(kSizes, {kTerms[0], kTerms[1], kTerms[2]}, {1, 2, 3}, 0.5, 9);
    InDir here("backward_fail");
    // The lines wait in memory; the file is opened when the run commits its files.
    EXPECT_EXIT(b.run("missing/fit.out"),
                testing::ExitedWithCode(255),
                "^cannot open missing/fit.out: No such file or directory\n$");
}

TEST(Gcv, ChargesTheRunsDegreesOfFreedomPerTerm) {
    // n = 32 again, and charges that keep the penalty a short binary fraction.
    SettingsGuard settings;
    const struct {
        double df;
        int nterm;
        double want;
    } cases[] = {
        {3.0, 3, 2.385 / (0.78125 * 0.78125)},  // penalty 7
        {2.5, 5, 2.385 / (0.65625 * 0.65625)},  // penalty 11
        {0.0, 9, 2.385 / (0.96875 * 0.96875)},  // penalty 1 whatever the size
        {7.75, 5, kInf},                        // penalty 32 = n
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.df);
        runSettings.gcvDf = c.df;
        EXPECT_EQ(Gcv(2.385, c.nterm, 32), c.want);
    }
}

namespace {

// The deletion path computed from scratch when every term t (column index) has a GCV charge
// charge[t]: each step refits every model with one candidate less and deletes the one whose
// model scores the lowest GCV (ties to the earlier position), down to smallest terms.
struct ChargedPath {
    std::vector<double> rss;
    std::vector<double> gcv;
    std::vector<int> retained;
};
ChargedPath charged_path(const Backward& b, const Vector& charge, int forced, int smallest) {
    const int n = b.nObs_;
    const auto score = [&](double r, const std::vector<int>& cols) {
        double penalty = 1.0;
        for (size_t p = 1; p < cols.size(); p++) {
            penalty += charge[cols[p]];
        }
        return penalty >= n ? kInf : r / ((1.0 - penalty / n) * (1.0 - penalty / n));
    };
    std::vector<int> cols(b.m_);
    for (int t = 0; t < b.m_; t++) {
        cols[t] = t;
    }
    ChargedPath path;
    double best = score(refit(b.xw_, b.yw_, cols).rss, cols);
    path.retained = cols;
    for (int M = b.m_; M > smallest; M--) {
        double lowest = kInf;
        double rssAt = 0.0;
        int at = -1;
        for (int q = forced + 1; q < M; q++) {
            std::vector<int> less = cols;
            less.erase(less.begin() + q);
            const double r = refit(b.xw_, b.yw_, less).rss;
            const double g = score(r, less);
            if (at < 0 || g < lowest) {
                lowest = g;
                rssAt = r;
                at = q;
            }
        }
        cols.erase(cols.begin() + at);
        path.rss.push_back(rssAt);
        path.gcv.push_back(lowest);
        if (lowest <= best) {
            best = lowest;
            path.retained = cols;
        }
    }
    return path;
}

// The terminal lines of a deletion: (M, RSS, GCV) per line.
struct DeletionLine {
    int M;
    double rss;
    double gcv;
};
std::vector<DeletionLine> deletion_lines(const std::string& terminal) {
    std::vector<DeletionLine> out;
    std::istringstream in(terminal);
    std::string line;
    while (std::getline(in, line)) {
        DeletionLine d{};
        if (std::sscanf(line.c_str(), " %d terms with RSS %lf and GCV %lf", &d.M, &d.rss, &d.gcv) ==
            3) {
            out.push_back(d);
        }
    }
    return out;
}

std::string term_numbers(const std::vector<int>& cols) {
    std::string s;
    for (int c : cols) {
        s += std::to_string(c + 1) + " ";
    }
    return s;
}

}  // namespace

TEST(BackwardDeletion, TermsWithoutAHingeChargedApartAreDeletedByTheLowestGcv) {
    // kTerms: the intercept, x1 and t have no hinge; the other four have one. The response
    // leans on the linear terms, whose small charge must keep them against hinges whose
    // removal costs more RSS but saves more charge.
    SettingsGuard settings;
    const struct { double df, linearDf; } cases[] = {{5.0, 1.5}, {3.0, 0.5}, {4.0, 4.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.df << " " << c.linearDf);
        runSettings.gcvDf = c.df;
        runSettings.gcvLinearDf = c.linearDf;
        Forced forced(0);
        Backward b(kSizes, kTerms, {1.3, 0.12, -0.1, 1.7, 0.25, 0.9, 0.3}, 0.4, 91);
        InDir here("backward_charges");
        b.run();
        const Vector charge = {0.0, c.linearDf, c.linearDf, c.df, c.df, c.df, c.df};
        const ChargedPath path = charged_path(b, charge, 0, 2);
        const ChargedPath alike = charged_path(b, Vector(7, c.df), 0, 2);
        // Unequal charges must change the order of the deletions here, equal ones not.
        EXPECT_EQ(path.rss != alike.rss, c.df != c.linearDf);
        const auto got = deletion_lines(b.terminal_);
        ASSERT_EQ(got.size(), path.rss.size());
        for (size_t s = 0; s < got.size(); s++) {
            SCOPED_TRACE(s);
            EXPECT_EQ(got[s].M, b.m_ - static_cast<int>(s));
            EXPECT_TRUE(near_rel(got[s].rss, path.rss[s], 1e-5));
            EXPECT_TRUE(near_rel(got[s].gcv, path.gcv[s], 1e-5));
        }
        EXPECT_EQ(b.lines()[1], term_numbers(path.retained));
    }
}

TEST(BackwardDeletion, ChargedFullModelIsScoredWithItsOwnChargesAndCanBeRetained) {
    // With terms charged apart the full model is scored by its own charges, 0.5 for the
    // intercept's two companions without a hinge against the classical 5: a GCV far below the
    // classical one, which a smaller model must beat to be retained. Every term carries enough
    // signal here for the charged GCV to keep them all.
    SettingsGuard settings;
    runSettings.gcvDf = 5.0;
    runSettings.gcvLinearDf = 0.5;
    Forced forced(0);
    Backward b(kSizes, kTerms, {1.3, 0.8, -0.5, 1.7, 0.6, 0.9, 0.5}, 0.05, 29);
    InDir here("backward_charged_full");
    b.run();
    const ChargedPath path = charged_path(b, {0.0, 0.5, 0.5, 5.0, 5.0, 5.0, 5.0}, 0, 2);
    ASSERT_EQ(path.retained.size(), kTerms.size()) << "the data must need every term";
    EXPECT_EQ(b.lines()[1], term_numbers(path.retained));
}

TEST(BackwardDeletion, GrownModelsAreDeletedDownToTheInterceptAlone) {
    // A response of noise around a constant: after a forward step that grew to the limit,
    // the deletion must score the intercept alone (and the forced term with it) and may
    // retain it; the classical deletion stops one term above.
    SettingsGuard settings;
    for (int f = 0; f <= 1; f++) {
        SCOPED_TRACE(f);
        Forced forced(f);
        for (const bool grow : {false, true}) {
            runSettings.grow = grow;
            Backward b(kSizes, kTerms, {2.385, 0, 0, 0, 0, 0, 0}, 0.5, 17);
            InDir here("backward_grow");
            b.run();
            const int smallest = f + (grow ? 1 : 2);
            const Vector charge(7, 5.0);
            const ChargedPath path = charged_path(b, charge, f, smallest);
            const auto got = deletion_lines(b.terminal_);
            ASSERT_EQ(got.size(), path.rss.size());
            EXPECT_EQ(got.back().M, smallest + 1);
            EXPECT_TRUE(near_rel(got.back().rss, path.rss.back(), 1e-5));
            EXPECT_EQ(b.lines()[1], term_numbers(path.retained));
            if (grow) {
                EXPECT_EQ(path.retained.size(), static_cast<size_t>(f + 1));
            }
        }
    }
}

TEST(BackwardDeletion, CubicRefitIsTheGlsFitOfTheRetainedTermsWithCubicsForHinges) {
    SettingsGuard settings;
    runSettings.cubic = true;
    Forced forced(0);
    Backward b(kSizes, kTerms, {1.3, 0.8, -0.5, 1.7, 0.6, 0.9, 1.1}, 0.3, 23);
    InDir here("backward_cubic");
    b.run();
    const int n = b.nObs_;
    const auto path = b.reference_path(0, [n](double r, int s) { return gcv_with_guard(r, s, n); });
    ASSERT_GT(path.retained.size(), 3u);

    // Side knots from the retained hinges: per covariate the sorted distinct knots, midway to
    // the neighbours or to the covariate's range. Columns 1 and 2 of x_ are x1 and t.
    std::map<int, std::vector<double>> knots;
    for (int c : path.retained) {
        for (const Factor& f : kTerms[c].factors) {
            if (f.truncated) {
                knots[f.covariate].push_back(f.knot);
            }
        }
    }
    const auto side = [&](int v, double t, double& lo, double& hi) {
        std::vector<double> k = knots[v];
        std::sort(k.begin(), k.end());
        k.erase(std::unique(k.begin(), k.end()), k.end());
        double mn = kInf;
        double mx = -kInf;
        for (int kk = 0; kk < n; kk++) {
            mn = std::min(mn, b.x_[kk][v]);
            mx = std::max(mx, b.x_[kk][v]);
        }
        const size_t at = std::find(k.begin(), k.end(), t) - k.begin();
        lo = 0.5 * ((at == 0 ? mn : k[at - 1]) + t);
        hi = 0.5 * (t + (at + 1 == k.size() ? mx : k[at + 1]));
    };
    Matrix xc(n, Vector(b.m_, 0.0));
    for (int kk = 0; kk < n; kk++) {
        for (int c : path.retained) {
            double v = 1.0;
            for (const Factor& f : kTerms[c].factors) {
                const int cov = f.covariate;
                const double x = b.x_[kk][cov];
                if (!f.truncated) {
                    v *= x;
                } else {
                    double lo = 0.0;
                    double hi = 0.0;
                    side(cov, f.knot, lo, hi);
                    v *= hermite_cubic(x, lo, f.knot, hi);
                }
            }
            xc[kk][c] = v;
        }
    }
    const Fit fit = refit(b.whiten_columns(xc), b.yw_, path.retained);

    const auto lines = b.lines();
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[1], term_numbers(path.retained));
    EXPECT_TRUE(near_rel(b.numbers(lines[2], "cubic RSS ")[0], fit.rss, 1e-5));
    // The residuals left for the variance components are the cubic model's.
    expect_fit_reported(b, lines[3], fit, xc, path.retained);
    // The formula writes each retained hinge as its cubic with both side knots.
    std::string formula;
    for (size_t l = 6; l < lines.size(); l++) {
        formula += lines[l] + "\n";
    }
    EXPECT_EQ(formula.find(")^+"), std::string::npos) << formula;
    double lo = 0.0;
    double hi = 0.0;
    side(1, 0.8, lo, hi);
    std::ostringstream want;
    want << "C(x_{1};" << lo << ",0.8," << hi << ")";
    EXPECT_NE(formula.find(want.str()), std::string::npos) << formula << want.str();
    EXPECT_NE(b.terminal_.find("    cubic refit of " + std::to_string(path.retained.size()) +
                               " terms with RSS "),
              std::string::npos);
}
