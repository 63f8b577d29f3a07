// tests/knot_search_test.cpp: the exact knot search, checked against a brute-force search that
// forms the truncated candidate parent * (x - t)+ at each trial knot, whitens it and
// orthogonalises it against a basis built here, on small data sets with ties, several
// observations per subject and random whitening blocks; and its edge cases. Then the packed
// walk that the forward step runs (forward/knot_walk.h), held to the plain form bit for bit
// on random layouts under the covariance model.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "covariance/covariance.h"
#include "data/input.h"
#include "data/orderings.h"
#include "forward/knot_reference.h"
#include "forward/knot_walk.h"
#include "numeric/arrays.h"
#include "numeric/thread_pool.h"
#include "test_support.h"

namespace {

constexpr int kMaxTerms = 8;

using ObsVector = std::vector<double>;  // indexed by observation number 1..nObs

// Everything one knot search reads, built independently of the forward step: whitening
// blocks W_i and invV_i = W_i W_i, an orthonormal basis of the whitened space, a whitened
// residual orthogonal to it, the covariate's orderings and the candidate's inputs.
class Problem {
   public:
    explicit Problem(const std::vector<int>& sizes) : layout_(sizes), nObs(layout_.nObs) {
        x = myMatrix2(test_layout().n_sub, test_layout().ntime);
        p = myMatrix2(test_layout().n_sub, test_layout().ntime);
        q = myMatrix2(test_layout().n_sub, test_layout().ntime);
        Wr = myMatrix2(test_layout().n_sub, test_layout().ntime);
        Qnew = myMatrix2(test_layout().n_sub, test_layout().ntime);
        Qold = myMatrix2(test_layout().n_sub, test_layout().ntime);
        Pnew = myMatrix2(test_layout().n_sub, test_layout().ntime);
        Pold = myMatrix2(test_layout().n_sub, test_layout().ntime);
        W = myMatrix3(test_layout().n_sub, test_layout().ntime);
        invV = myMatrix3(test_layout().n_sub, test_layout().ntime);
        termWork = myMatrix(kMaxTerms + 4, nObs);
        pairs = myIvector(2 * nObs);
        sortIdx = myIvector(nObs);
        tieCount = myIvector(nObs);
        set_identity();
    }
    ~Problem() {
        deleteVector(tieCount);
        deleteVector(sortIdx);
        deleteVector(pairs);
        deleteMatrix(termWork, kMaxTerms + 4);
        deleteMatrix3(invV, test_layout().n_sub, test_layout().ntime);
        deleteMatrix3(W, test_layout().n_sub, test_layout().ntime);
        for (double** a : {Pold, Pnew, Qold, Qnew, Wr, q, p, x}) {
            deleteMatrix(a, test_layout().n_sub);
        }
    }
    Problem(const Problem&) = delete;
    Problem& operator=(const Problem&) = delete;

    void set_identity() {
        for (int i = 1; i <= test_layout().n_sub; i++) {
            for (int j = 1; j <= test_layout().ntime[i]; j++) {
                for (int k = 1; k <= test_layout().ntime[i]; k++) {
                    W[i][j][k] = j == k ? 1.0 : 0.0;
                    invV[i][j][k] = W[i][j][k];
                }
            }
        }
    }

    // W_i and invV_i from the program's covariance model (covmat, then get_sqrt_mat) with the
    // current test_covariance().var_inclusion, times[k] the time of observation k.
    void set_covariance(const ObsVector& times, const double* sigmas) {
        double** dataMat = myMatrix(test_layout().n_covs + 1, nObs);
        for (int k = 1; k <= nObs; k++) {
            dataMat[test_layout().n_covs][k] = times[k];
        }
        get_sqrt_mat(test_layout(), test_covariance(), dataMat, W, invV, sigmas);
        deleteMatrix(dataMat, test_layout().n_covs + 1);
    }

    // set_covariance with sigma0 and the three components drawn from rng, each large enough
    // to matter.
    void set_random_covariance(const ObsVector& times, Random& rng) {
        const double sigmas[4] = {rng.uniform(0.3, 2.0),
                                  rng.uniform(0.1, 1.0),
                                  rng.uniform(0.01, 0.3),
                                  rng.uniform(0.001, 0.05)};
        set_covariance(times, sigmas);
    }

    // W_i = M M' + 0.4 I, a symmetric positive definite inverse square root of the
    // covariance V_i = W_i^-2; invV_i = W_i W_i.
    void set_random_whitening(Random& rng) {
        for (int i = 1; i <= test_layout().n_sub; i++) {
            const int n = test_layout().ntime[i];
            std::vector<std::vector<double>> M(n + 1, std::vector<double>(n + 1));
            for (int j = 1; j <= n; j++) {
                for (int k = 1; k <= n; k++) {
                    M[j][k] = rng.uniform(-1.0, 1.0);
                }
            }
            for (int j = 1; j <= n; j++) {
                for (int k = 1; k <= n; k++) {
                    double s = j == k ? 0.4 : 0.0;
                    for (int l = 1; l <= n; l++) {
                        s += M[j][l] * M[k][l];
                    }
                    W[i][j][k] = s;
                }
            }
            for (int j = 1; j <= n; j++) {
                for (int k = 1; k <= n; k++) {
                    double s = 0.0;
                    for (int l = 1; l <= n; l++) {
                        s += W[i][j][l] * W[i][l][k];
                    }
                    invV[i][j][k] = s;
                }
            }
        }
    }

    ObsVector whiten(const ObsVector& raw) const {
        ObsVector w(nObs + 1, 0.0);
        for (int i = 1; i <= test_layout().n_sub; i++) {
            for (int j = 1; j <= test_layout().ntime[i]; j++) {
                double s = 0.0;
                for (int k = 1; k <= test_layout().ntime[i]; k++) {
                    s += W[i][j][k] * raw[test_layout().maps[i][k]];
                }
                w[test_layout().maps[i][j]] = s;
            }
        }
        return w;
    }

    // Removes the basis directions from v, twice for a clean orthogonal remainder.
    void orthogonalise(ObsVector& v) const {
        for (int pass = 0; pass < 2; pass++) {
            for (const ObsVector& b : basis) {
                double a = 0.0;
                for (int k = 1; k <= nObs; k++) {
                    a += b[k] * v[k];
                }
                for (int k = 1; k <= nObs; k++) {
                    v[k] -= a * b[k];
                }
            }
        }
    }

    // Whitens each raw vector, orthogonalises it against the earlier ones and normalises it.
    void set_basis(const std::vector<ObsVector>& raws) {
        basis.clear();
        for (const ObsVector& raw : raws) {
            ObsVector b = whiten(raw);
            orthogonalise(b);
            double s = 0.0;
            for (int k = 1; k <= nObs; k++) {
                s += b[k] * b[k];
            }
            for (int k = 1; k <= nObs; k++) {
                b[k] /= std::sqrt(s);
            }
            basis.push_back(b);
        }
    }

    // r: the whitened residual, made orthogonal to the basis here.
    void set_residual(ObsVector whitened) {
        orthogonalise(whitened);
        r = whitened;
    }

    // x and p from observation vectors; then q = p x, Wr = W r, termWork rows W b_l and the
    // covariate's orderings (stable sort: the order inside a tie group does not matter).
    void finish(const ObsVector& xs, const ObsVector& ps) {
        xv = xs;
        pv = ps;
        for (int i = 1; i <= test_layout().n_sub; i++) {
            for (int j = 1; j <= test_layout().ntime[i]; j++) {
                const int u = test_layout().maps[i][j];
                x[i][j] = xs[u];
                p[i][j] = ps[u];
                q[i][j] = ps[u] * xs[u];
            }
        }
        const ObsVector wr = whiten(r);
        for (int i = 1; i <= test_layout().n_sub; i++) {
            for (int j = 1; j <= test_layout().ntime[i]; j++) {
                Wr[i][j] = wr[test_layout().maps[i][j]];
            }
        }
        for (int l = 1; l <= static_cast<int>(basis.size()); l++) {
            const ObsVector wb = whiten(basis[l - 1]);
            for (int k = 1; k <= nObs; k++) {
                termWork[l][k] = wb[k];
            }
        }
        std::vector<int> order(nObs);
        for (int k = 0; k < nObs; k++) {
            order[k] = k + 1;
        }
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return xs[a] < xs[b]; });
        nDistinct = 0;
        for (int pos = 1; pos <= nObs; pos++) {
            sortIdx[pos] = order[pos - 1];
            if (pos > 1 && xs[order[pos - 1]] != xs[order[pos - 2]]) {
                nDistinct++;
            } else if (pos == 1) {
                nDistinct = 1;
            }
            tieCount[nDistinct] = pos;
        }
        distinctValues.assign(1, 0.0);
        for (int d = 1; d <= nDistinct; d++) {
            distinctValues.push_back(xs[sortIdx[tieCount[d]]]);
        }
    }

    // The search's inputs and scratch, as the forward step hands them over.
    KnotCandidate candidate(double F) const {
        return KnotCandidate{x,
                             p,
                             q,
                             F,
                             kClassicalCollinearShare,
                             CovariateOrder{sortIdx, nDistinct, tieCount, nObs}};
    }
    KnotBasis against() const {
        return KnotBasis{invV, termWork, Wr, static_cast<int>(basis.size()), kMaxTerms};
    }
    KnotScratch scratch() const {
        return KnotScratch{Pnew, Qnew, Pold, Qold, pairs};
    }

    struct Result {
        double knot;
        double gain;
    };
    Result search(double F, double h0 = 0.375) {
        double h = h0;
        const double knot = bestKnot(test_layout(), h, candidate(F), against(), scratch());
        return {knot, h - h0};
    }

    // The gain of parent * (x - t)+ formed directly: whitened, orthogonalised against the
    // basis, squared inner product with r over its squared length, with the collinearity
    // rule of the search (orthogonal share at most 0.015 F of the whole: no gain).
    double brute_gain(double t, double F) const {
        ObsVector c(nObs + 1, 0.0);
        for (int k = 1; k <= nObs; k++) {
            c[k] = xv[k] - t > 0.0 ? pv[k] * (xv[k] - t) : 0.0;
        }
        ObsVector w = whiten(c);
        double tot = 0.0;
        for (int k = 1; k <= nObs; k++) {
            tot += w[k] * w[k];
        }
        orthogonalise(w);
        double orth = 0.0;
        double dot = 0.0;
        for (int k = 1; k <= nObs; k++) {
            orth += w[k] * w[k];
            dot += w[k] * r[k];
        }
        if (tot <= 0.0 || orth <= 0.0 || orth <= tot * 0.015 * F) {
            return 0.0;
        }
        return dot * dot / orth;
    }

    // True when the covariate takes one value on all the records of each subject.
    bool covariate_is_subject_level() const {
        for (int i = 1; i <= test_layout().n_sub; i++) {
            for (int j = 1; j <= test_layout().ntime[i]; j++) {
                if (xv[test_layout().maps[i][j]] != xv[test_layout().maps[i][1]]) {
                    return false;
                }
            }
        }
        return true;
    }

    // Interval k = [v_k, v_{k+1}] leaves enough observations on each side: five among all of
    // them (the classical rule), or, with whereNonzero, span_records(N) among the N where the
    // parent is not zero; for a subject-level covariate N and each side's count are subjects,
    // those with a record where the parent is not zero.
    bool admissible(int k, bool whereNonzero) const {
        if (!whereNonzero) {
            return tieCount[k] >= 5 && nObs - tieCount[k] >= 5;
        }
        if (!countRecords && covariate_is_subject_level()) {
            std::set<int> below;
            std::set<int> above;
            for (int i = 1; i <= test_layout().n_sub; i++) {
                for (int j = 1; j <= test_layout().ntime[i]; j++) {
                    const int u = test_layout().maps[i][j];
                    if (pv[u] != 0.0 && xv[u] <= distinctValues[k]) {
                        below.insert(i);
                    }
                    if (pv[u] != 0.0 && xv[u] >= distinctValues[k + 1]) {
                        above.insert(i);
                    }
                }
            }
            const int nb = static_cast<int>(below.size());
            const int na = static_cast<int>(above.size());
            const int need = span_records(nb + na, test_layout().n_covs);
            return nb >= need && na >= need;
        }
        int below = 0;
        int above = 0;
        for (int u = 1; u <= nObs; u++) {
            if (pv[u] != 0.0) {
                below += xv[u] <= distinctValues[k] ? 1 : 0;
                above += xv[u] >= distinctValues[k + 1] ? 1 : 0;
            }
        }
        const int need = span_records(below + above, test_layout().n_covs);
        return below >= need && above >= need;
    }
    bool admissible(int k) const {
        return admissible(k, runSettings.spanWhereNonzero);
    }

    // The end span 3 - log2(0.05 / p) and the minimum span log2(p N / -ln 0.95) / 2.5 of the
    // classical rules, the larger rounded up, and at least five: the records a knot needs on
    // each side among the N where its parent is not zero.
    static int span_records(int N, int p) {
        const double end = 3.0 + std::log2(p / 0.05);
        const double span = std::log2(p * static_cast<double>(N) / -std::log(0.95)) / 2.5;
        return std::max(5, static_cast<int>(std::ceil(std::max(end, span))));
    }

    double residual_ss() const {
        double s = 0.0;
        for (int k = 1; k <= nObs; k++) {
            s += r[k] * r[k];
        }
        return s;
    }

   private:
    Layout layout_;

   public:
    const int nObs;
    double** x;
    double** p;
    double** q;
    double** Wr;
    double** Qnew;
    double** Qold;
    double** Pnew;
    double** Pold;
    double*** W;
    double*** invV;
    double** termWork;
    int* pairs;
    int* sortIdx;
    int* tieCount;
    int nDistinct = 0;
    std::vector<ObsVector> basis;
    ObsVector r;
    ObsVector xv;
    ObsVector pv;
    std::vector<double> distinctValues;  // v_1 < ... < v_D, index 0 unused
    bool countRecords = false;  // admissible counts records even for a subject-level covariate
};

// Subjects of 1 to 4 observations until there are at least total observations.
std::vector<int> random_sizes(Random& rng, int total) {
    std::vector<int> sizes;
    int n = 0;
    while (n < total) {
        sizes.push_back(rng.integer(1, 4));
        n += sizes.back();
    }
    return sizes;
}

ObsVector random_vector(int nObs, Random& rng, double lo, double hi) {
    ObsVector v(nObs + 1, 0.0);
    for (int k = 1; k <= nObs; k++) {
        v[k] = rng.uniform(lo, hi);
    }
    return v;
}

ObsVector constant_vector(int nObs, double value) {
    ObsVector v(nObs + 1, value);
    v[0] = 0.0;
    return v;
}

// Largest brute-force gain over the admissible intervals: every end, 48 points inside each
// interval, then a golden-section refinement around the best point of its interval. Also
// returns the interval of that best point.
double brute_best(const Problem& P, double F, bool whereNonzero) {
    double best = 0.0;
    for (int k = 1; k < P.nDistinct; k++) {
        if (!P.admissible(k, whereNonzero)) {
            continue;
        }
        const double lo = P.distinctValues[k];
        const double hi = P.distinctValues[k + 1];
        constexpr int kPoints = 48;
        int bestPoint = 0;
        double bestHere = -1.0;
        for (int s = 0; s <= kPoints + 1; s++) {
            const double t = s == kPoints + 1 ? hi : lo + (hi - lo) * s / (kPoints + 1);
            const double g = P.brute_gain(t, F);
            if (g > bestHere) {
                bestHere = g;
                bestPoint = s;
            }
        }
        double a = lo + (hi - lo) * std::max(0, bestPoint - 1) / (kPoints + 1);
        double b = lo + (hi - lo) * std::min(kPoints + 1, bestPoint + 1) / (kPoints + 1);
        const double phi = 0.6180339887498949;
        for (int it = 0; it < 80; it++) {
            const double t1 = b - phi * (b - a);
            const double t2 = a + phi * (b - a);
            if (P.brute_gain(t1, F) > P.brute_gain(t2, F)) {
                b = t2;
            } else {
                a = t1;
            }
        }
        bestHere = std::max(bestHere, P.brute_gain(0.5 * (a + b), F));
        best = std::max(best, bestHere);
    }
    return best;
}

// The best gain under the rule in force.
double brute_best(const Problem& P, double F) {
    return brute_best(P, F, runSettings.spanWhereNonzero);
}

}  // namespace

TEST(BestKnot, MatchesBruteForceOverEveryAdmissibleKnot) {
    int positiveCases = 0;
    int interiorKnots = 0;
    for (int seed = 1; seed <= 48; seed++) {
        SCOPED_TRACE(seed);
        Random rng(static_cast<std::uint64_t>(seed) * 7919u);
        Problem P(random_sizes(rng, 36));
        const int n = P.nObs;
        if (seed % 4 != 0) {
            P.set_random_whitening(rng);
        }

        // Basis: the intercept and up to three random terms.
        const int m = 1 + seed % 4;
        std::vector<ObsVector> raws = {constant_vector(n, 1.0)};
        while (static_cast<int>(raws.size()) < m) {
            raws.push_back(random_vector(n, rng, -1.0, 2.0));
        }
        P.set_basis(raws);

        // Covariate: few distinct values (many ties) for most seeds, all distinct for some.
        ObsVector xs(n + 1, 0.0);
        for (int k = 1; k <= n; k++) {
            xs[k] = seed % 3 == 0 ? rng.uniform(-1.0, 2.5)
                                  : 0.1 + 0.37 * static_cast<double>(rng.integer(0, 8));
        }
        // Parent: the intercept, a random positive term, or a hinge that is 0 on part of
        // the data.
        ObsVector ps(n + 1, 0.0);
        double F = 1.0;
        for (int k = 1; k <= n; k++) {
            const double z = rng.uniform(-1.0, 1.0);
            switch (seed % 3) {
                case 0:
                    ps[k] = 1.0;
                    break;
                case 1:
                    ps[k] = 0.5 + z * z;
                    F = 2.0;
                    break;
                default:
                    ps[k] = z > -0.3 ? z + 0.3 : 0.0;
                    F = 3.0;
                    break;
            }
        }
        // Residual: partly a true hinge in x, partly noise, so that the best knot is
        // sometimes inside an interval and sometimes at a data value.
        const double trueKnot = rng.uniform(0.3, 2.0);
        ObsVector y(n + 1, 0.0);
        for (int k = 1; k <= n; k++) {
            const double hinge = xs[k] > trueKnot ? ps[k] * (xs[k] - trueKnot) : 0.0;
            y[k] = 2.0 * hinge + 0.6 * rng.normal();
        }
        P.set_residual(P.whiten(y));
        P.finish(xs, ps);

        const Problem::Result got = P.search(F);
        const double best = brute_best(P, F);
        const double tol = 1e-9 * P.residual_ss();
        EXPECT_NEAR(got.gain, best, tol);
        // The gain belongs to the knot returned, which lies in an admissible interval.
        EXPECT_NEAR(P.brute_gain(got.knot, F), got.gain, tol);
        if (got.gain > 0.0) {
            positiveCases++;
            bool inside = false;
            bool atValue = false;
            for (int k = 1; k < P.nDistinct; k++) {
                if (P.admissible(k) && got.knot >= P.distinctValues[k] &&
                    got.knot <= P.distinctValues[k + 1]) {
                    inside = true;
                }
            }
            for (int d = 1; d <= P.nDistinct; d++) {
                atValue = atValue || got.knot == P.distinctValues[d];
            }
            EXPECT_TRUE(inside) << "knot " << got.knot;
            interiorKnots += atValue ? 0 : 1;
        } else {
            EXPECT_EQ(got.knot, P.distinctValues[P.nDistinct]);
        }
    }
    // The cases must exercise both kinds of knot.
    EXPECT_GT(positiveCases, 40);
    EXPECT_GT(interiorKnots, 10);
    EXPECT_LT(interiorKnots, positiveCases);
}

TEST(BestKnot, SpanRuleCountsTheRecordsWhereTheParentIsNotZero) {
    // Parents that are zero on most records: a hinge of another covariate that is non-zero on
    // a share of the records, down to too few for any interval. Under the rule the search
    // must match a brute force over the intervals with the end span of non-zero records on
    // each side; the classical count must still match the classical brute force on the same
    // data.
    SettingsGuard settings;
    int refused = 0;
    for (int seed = 1; seed <= 24; seed++) {
        SCOPED_TRACE(seed);
        Random rng(static_cast<std::uint64_t>(seed) * 104729u);
        Problem P(random_sizes(rng, 40));
        const int n = P.nObs;
        if (seed % 3 != 0) {
            P.set_random_whitening(rng);
        }
        P.set_basis({constant_vector(n, 1.0), random_vector(n, rng, -1.0, 2.0)});
        // The parent's threshold leaves about 10 % to 60 % of the records non-zero.
        const double cut = 0.4 + 0.5 * (seed % 6) / 5.0;
        ObsVector xs(n + 1, 0.0);
        ObsVector ps(n + 1, 0.0);
        ObsVector y(n + 1, 0.0);
        for (int k = 1; k <= n; k++) {
            xs[k] = seed % 2 == 0 ? rng.uniform(-1.0, 2.5)
                                  : 0.1 + 0.37 * static_cast<double>(rng.integer(0, 8));
            const double z = rng.uniform(0.0, 1.0);
            ps[k] = z > cut ? z - cut : 0.0;
            y[k] = 4.0 * (xs[k] > 0.9 ? ps[k] * (xs[k] - 0.9) : 0.0) + 0.3 * rng.normal();
        }
        P.set_residual(P.whiten(y));
        P.finish(xs, ps);
        const double tol = 1e-9 * P.residual_ss();

        runSettings.spanWhereNonzero = false;
        const Problem::Result classical = P.search(2.0);
        EXPECT_NEAR(classical.gain, brute_best(P, 2.0, false), tol);

        runSettings.spanWhereNonzero = true;
        const Problem::Result counted = P.search(2.0);
        const double want = brute_best(P, 2.0, true);
        EXPECT_NEAR(counted.gain, want, tol);
        EXPECT_NEAR(P.brute_gain(counted.knot, 2.0), counted.gain, tol);
        EXPECT_LE(counted.gain, classical.gain + tol);
        if (want == 0.0) {
            EXPECT_EQ(counted.knot, P.distinctValues[P.nDistinct]);
        }
        refused += classical.gain > 0.0 && want == 0.0 ? 1 : 0;
    }
    // Some parents must be non-zero on too few records for the rule, not for the classical one.
    EXPECT_GE(refused, 3);
}

TEST(BestKnot, SpanWhereNonzeroChangesNothingForAParentThatIsNowhereZero) {
    SettingsGuard settings;
    Problem P({2, 3, 1, 4, 3, 2, 4, 1, 3, 2});
    const int n = P.nObs;
    Random rng(29);
    P.set_random_whitening(rng);
    P.set_basis({constant_vector(n, 1.0)});
    const ObsVector xs = random_vector(n, rng, 0.0, 3.0);
    ObsVector y(n + 1, 0.0);
    for (int k = 1; k <= n; k++) {
        y[k] = (xs[k] > 1.2 ? xs[k] - 1.2 : 0.0) + 0.2 * rng.normal();
    }
    P.set_residual(P.whiten(y));
    P.finish(xs, random_vector(n, rng, 0.5, 1.5));
    runSettings.spanWhereNonzero = false;
    const Problem::Result classical = P.search(2.0);
    runSettings.spanWhereNonzero = true;
    const Problem::Result counted = P.search(2.0);
    EXPECT_GT(classical.gain, 0.0);
    EXPECT_EQ(counted.gain, classical.gain);
    EXPECT_EQ(counted.knot, classical.knot);
}

TEST(BestKnot, SpanRuleCountsTheSubjectsOfASubjectLevelCovariate) {
    // A covariate with one value per subject (ties across subjects for some seeds) on 22 to
    // 40 subjects of 1 to 7 records: the search must match the brute force that counts, on
    // each side, the subjects with a record where the parent is not zero, for a parent that is
    // the intercept, a within-subject hinge or a subject-level hinge.
    SettingsGuard settings;
    runSettings.spanWhereNonzero = true;
    int refusedBySubjects = 0;
    int positive = 0;
    for (int seed = 1; seed <= 30; seed++) {
        SCOPED_TRACE(seed);
        Random rng(static_cast<std::uint64_t>(seed) * 15485863u);
        std::vector<int> sizes(static_cast<std::size_t>(rng.integer(22, 40)));
        for (int& size : sizes) {
            size = rng.integer(1, 7);
        }
        Problem P(sizes);
        const int n = P.nObs;
        if (seed % 3 != 0) {
            P.set_random_whitening(rng);
        }
        P.set_basis({constant_vector(n, 1.0), random_vector(n, rng, -1.0, 2.0)});
        ObsVector xs(n + 1, 0.0);
        ObsVector ps(n + 1, 0.0);
        ObsVector y(n + 1, 0.0);
        double F = 1.0;
        const double knot = rng.uniform(0.5, 0.95);
        for (int i = 1; i <= test_layout().n_sub; i++) {
            const double xi = seed % 2 == 0 ? rng.uniform(0.0, 1.0) : 0.1 * rng.integer(0, 10);
            const double zi = rng.uniform(0.0, 1.0);
            for (int j = 1; j <= test_layout().ntime[i]; j++) {
                const int u = test_layout().maps[i][j];
                xs[u] = xi;
                const double z = rng.uniform(0.0, 1.0);
                switch (seed % 3) {
                    case 0:
                        ps[u] = 1.0;
                        break;
                    case 1:
                        ps[u] = z > 0.5 ? z - 0.5 : 0.0;
                        F = 2.0;
                        break;
                    default:
                        ps[u] = zi > 0.3 ? zi - 0.3 : 0.0;
                        F = 2.0;
                        break;
                }
                y[u] = 3.0 * (xi > knot ? ps[u] * (xi - knot) : 0.0) + 0.2 * rng.normal();
            }
        }
        P.set_residual(P.whiten(y));
        P.finish(xs, ps);
        ASSERT_TRUE(P.covariate_is_subject_level());
        const double tol = 1e-9 * P.residual_ss();

        const Problem::Result got = P.search(F);
        const double want = brute_best(P, F, true);
        EXPECT_NEAR(got.gain, want, tol);
        EXPECT_NEAR(P.brute_gain(got.knot, F), got.gain, tol);
        if (want == 0.0) {
            EXPECT_EQ(got.knot, P.distinctValues[P.nDistinct]);
        } else {
            positive++;
        }
        P.countRecords = true;
        const double byRecords = brute_best(P, F, true);
        P.countRecords = false;
        EXPECT_LE(got.gain, byRecords + tol);
        refusedBySubjects += got.gain < byRecords - tol ? 1 : 0;
    }
    // Knots must be found, and the count of subjects must refuse some that records would admit.
    EXPECT_GE(positive, 15);
    EXPECT_GE(refusedBySubjects, 5);
}

TEST(BestKnot, AKnotOnTwoSubjectsIsRefusedAndOneOnTenIsFound) {
    // 40 subjects of five records, x = i / 40 for subject i, a residual that is exactly a hinge
    // (after the intercept and x). Each side of a knot needs end_records(40, 1) = 8 subjects:
    // a hinge above subject 38 rests on two subjects (ten records, which a count of records
    // would admit: it needs eight of 200); a hinge above subject 30 rests on ten.
    SettingsGuard settings;
    runSettings.spanWhereNonzero = true;
    ASSERT_EQ(end_records(40, 1), 8);
    ASSERT_EQ(end_records(200, 1), 8);
    const std::vector<int> sizes(40, 5);
    const auto fit = [&sizes](double hingeAt, double jitter) {
        Problem P(sizes);
        const int n = P.nObs;
        P.set_basis({constant_vector(n, 1.0)});
        ObsVector xs(n + 1, 0.0);
        ObsVector y(n + 1, 0.0);
        for (int i = 1; i <= 40; i++) {
            for (int j = 1; j <= 5; j++) {
                const int u = test_layout().maps[i][j];
                xs[u] = i / 40.0 + jitter * j;
                y[u] = xs[u] > hingeAt ? xs[u] - hingeAt : 0.0;
            }
        }
        std::vector<ObsVector> raws = {constant_vector(n, 1.0), xs};
        P.set_basis(raws);
        P.set_residual(P.whiten(y));
        P.finish(xs, constant_vector(n, 1.0));
        const Problem::Result got = P.search(1.0);
        return std::vector<double>{got.knot, got.gain, P.residual_ss()};
    };
    // Two subjects: refused; the knot found leaves at least eight subjects above it.
    const std::vector<double> two = fit(38.5 / 40.0, 0.0);
    EXPECT_GT(two[1], 0.0);
    EXPECT_LT(two[1], 0.9 * two[2]);
    EXPECT_LE(two[0], 33.0 / 40.0);
    // The same records with x varying a little within each subject: records are counted, the
    // ten above the hinge are enough, and the hinge is found with the whole residual.
    const std::vector<double> jittered = fit(38.5 / 40.0, 1e-5);
    EXPECT_NEAR(jittered[0], 38.5 / 40.0, 1e-6);
    EXPECT_NEAR(jittered[1], jittered[2], 1e-9 * jittered[2]);
    // Ten subjects: admitted, the hinge found with the whole residual.
    const std::vector<double> ten = fit(30.5 / 40.0, 0.0);
    EXPECT_NEAR(ten[0], 30.5 / 40.0, 1e-9);
    EXPECT_NEAR(ten[1], ten[2], 1e-9 * ten[2]);
}

TEST(EndRecords, GrowWithTheCovariatesAndTheRecordsAsTheClassicalSpans) {
    // Worked by hand: end span 3 + log2(20 p), minimum span log2(p N / 0.051293) / 2.5.
    const struct {
        int records;
        int covariates;
        int need;
    } cases[] = {
        {1000, 1, 8},      // end span 7.32
        {1000, 3, 9},      // 8.91
        {300, 10, 11},     // 10.64
        {99999, 1, 9},     // minimum span 8.36 passes the end span
        {1000000, 1, 10},  // 9.69
        {1000000, 2, 11},  // 10.09
        {10, 1, 8},        // a small parent: the end span alone
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.records) + " records, " + std::to_string(c.covariates));
        EXPECT_EQ(end_records(c.records, c.covariates), c.need);
        EXPECT_EQ(Problem::span_records(c.records, c.covariates), c.need);
    }
}

TEST(BestKnot, WithoutFiveObservationsOnEachSideReturnsTheLargestValueAndNoGain) {
    const struct {
        const char* what;
        std::vector<int> sizes;
        std::vector<double> xs;  // by observation number
    } cases[] = {
        {"nine observations", {2, 3, 1, 3}, {0.3, 1.7, 2.9, 0.8, 2.2, 1.1, 0.5, 2.6, 1.4}},
        {"two values, four at the top",
         {3, 1, 4, 2, 2},
         {0.4, 0.4, 1.9, 0.4, 0.4, 1.9, 0.4, 0.4, 1.9, 0.4, 1.9, 0.4}},
        {"two values, four at the bottom",
         {3, 1, 4, 2, 2},
         {1.9, 1.9, 0.4, 1.9, 1.9, 0.4, 1.9, 1.9, 0.4, 1.9, 0.4, 1.9}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Problem P(c.sizes);
        const int n = P.nObs;
        ASSERT_EQ(n, static_cast<int>(c.xs.size()));
        Random rng(11);
        P.set_random_whitening(rng);
        P.set_basis({constant_vector(n, 1.0)});
        ObsVector xs(n + 1, 0.0);
        for (int k = 1; k <= n; k++) {
            xs[k] = c.xs[k - 1];
        }
        // A residual that a hinge would fit well, had any knot been admissible.
        ObsVector y(n + 1, 0.0);
        for (int k = 1; k <= n; k++) {
            y[k] = xs[k] > 1.0 ? 3.0 * (xs[k] - 1.0) : 0.0;
        }
        P.set_residual(P.whiten(y));
        P.finish(xs, constant_vector(n, 1.0));
        ASSERT_GT(P.brute_gain(1.0, 1.0), 0.0);
        const Problem::Result got = P.search(1.0);
        EXPECT_EQ(got.gain, 0.0);
        EXPECT_EQ(got.knot, *std::max_element(c.xs.begin(), c.xs.end()));
    }
}

TEST(BestKnot, OneDistinctValueLeavesTheGainAlone) {
    Problem P({2, 3, 1});
    const int n = P.nObs;
    P.set_basis({constant_vector(n, 1.0)});
    Random rng(5);
    P.set_residual(random_vector(n, rng, -1.0, 1.0));
    P.finish(constant_vector(n, 2.385), constant_vector(n, 1.0));
    const Problem::Result got = P.search(1.0);
    EXPECT_EQ(got.gain, 0.0);
    EXPECT_EQ(got.knot, 2.385);
}

TEST(BestKnot, ExactHingeAtATiedDataValueIsFoundWithTheWholeResidual) {
    // The residual is exactly the (orthogonalised) hinge at a data value held by several
    // observations: the search must find that value and a gain equal to the whole residual
    // sum of squares. Exact fits put the interior stationary point within rounding of the
    // interval end, in both intervals that meet at the value.
    // Seed 286 rounds the stationary point exactly onto the value; it must not stop the
    // search.
    std::vector<int> seeds = {286};
    for (int seed = 1; seed <= 24; seed++) {
        seeds.push_back(seed);
    }
    for (const int seed : seeds) {
        SCOPED_TRACE(seed);
        Random rng(static_cast<std::uint64_t>(seed) + 100u);
        std::vector<int> sizes;
        int total = 0;
        while (total < 30) {
            sizes.push_back(rng.integer(1, 3));
            total += sizes.back();
        }
        Problem P(sizes);
        const int n = P.nObs;
        if (seed % 2 == 0) {
            P.set_random_whitening(rng);
        }
        P.set_basis({constant_vector(n, 1.0)});
        ObsVector xs(n + 1, 0.0);
        for (int k = 1; k <= n; k++) {
            xs[k] = 0.25 + 0.5 * static_cast<double>(rng.integer(0, 6));
        }
        const double v = 1.25;  // a value held by about a seventh of the observations
        ObsVector hinge(n + 1, 0.0);
        for (int k = 1; k <= n; k++) {
            hinge[k] = xs[k] > v ? 1.5 * (xs[k] - v) : 0.0;
        }
        P.set_residual(P.whiten(hinge));
        P.finish(xs, constant_vector(n, 1.0));
        const Problem::Result got = P.search(1.0);
        EXPECT_NEAR(got.knot, v, 1e-9);
        EXPECT_NEAR(got.gain, P.residual_ss(), 1e-9 * P.residual_ss());
    }
}

namespace {

// Fifteen single observations with x = 1, 2, 3 five times each and a parent that is 0 where
// x = 2, residuals of short binary fractions, and one basis vector on the first observation,
// never active, so no projection enters: every t in [1, 3) gives the same gain to the last bit.
void finish_equal_gains(Problem& P) {
    const int n = P.nObs;
    ObsVector xs(n + 1, 0.0);
    ObsVector ps(n + 1, 1.0);
    for (int k = 1; k <= n; k++) {
        xs[k] = 1.0 + static_cast<double>((k - 1) / 5);
        if (xs[k] == 2.0) {
            ps[k] = 0.0;
        }
    }
    ObsVector e1(n + 1, 0.0);
    e1[1] = 1.0;
    P.basis = {e1};
    P.r = {
        0.0, 0.0, 0.5, -1.0, 0.25, 0.75, 1.5, -0.5, 2.0, 0.125, -0.25, 1.0, 0.5, -0.25, 2.0, 0.75};
    P.finish(xs, ps);
}

}  // namespace

TEST(BestKnot, EqualGainsInTwoIntervalsGoToTheHigherOne) {
    // Fifteen single observations with x = 1, 2, 3 five times each and a parent that is 0
    // where x = 2: for every t in [1, 3) the candidate is (3 - t) times the parent on the
    // top group, one direction, and the gain is the same in both intervals. All numbers
    // are short binary fractions, so the two gains are equal to the last bit. Five records a
    // side: the classical count, among every record.
    SettingsGuard settings;
    runSettings.spanWhereNonzero = false;
    Problem P(std::vector<int>(15, 1));
    finish_equal_gains(P);
    const double a = 1.0 + 0.5 - 0.25 + 2.0 + 0.75;  // sum of r over the top group
    const Problem::Result got = P.search(1.0);
    EXPECT_EQ(got.knot, 2.0);
    EXPECT_EQ(got.gain, a * a / 5.0);
    EXPECT_EQ(P.brute_gain(1.0, 1.0), P.brute_gain(2.0, 1.0));
}

TEST(BestKnot, CandidateInTheSpanOfTheBasisAtEveryKnotHasNoGain) {
    // The parent is nonzero only where x holds its largest value, so parent * (x - t)+ is a
    // multiple of the parent for every knot below it, and the whitened parent is in the
    // basis. Numerator and squared length are then rounding noise; only the collinearity
    // rule keeps their ratio from posing as a gain.
    Random rng(3);
    Problem P({2, 3, 1, 4, 2, 3, 1, 2, 3, 2});
    const int n = P.nObs;
    P.set_random_whitening(rng);
    ObsVector xs(n + 1, 0.0);
    ObsVector ps(n + 1, 0.0);
    for (int k = 1; k <= n; k++) {
        xs[k] = k % 4 == 0 ? 2.75 : rng.uniform(0.0, 2.0);
        ps[k] = k % 4 == 0 ? rng.uniform(0.5, 1.5) : 0.0;
    }
    P.set_basis({constant_vector(n, 1.0), ps});
    P.set_residual(random_vector(n, rng, -1.0, 1.0));
    P.finish(xs, ps);
    const Problem::Result got = P.search(2.0);
    EXPECT_EQ(got.gain, 0.0);
    EXPECT_EQ(got.knot, 2.75);
}

TEST(CandiateKnot, PicksTheBestOfBothEndsAndTheStationaryPointWithTheTieOrder) {
    // ci[1..8] = c1..c8; the gain is (c1 - c2 t)^2 / (c3 - 2 c4 t + c5 t^2) while the
    // orthogonal share exceeds 0.015 F of c8 - 2 c7 t + c6 t^2.
    const struct {
        const char* what;
        double c[9];
        double lower, upper, F;
        double knot, gain;
    } cases[] = {
        // 1 / ((t - 2)^2 + 1): the interior point wins.
        {"interior", {0, 1, 0, 5, 2, 1, 0, 0, 50}, 1.0, 3.0, 1.0, 2.0, 1.0},
        // 1 / (4t - t^2): equal ends, a dip inside; the lower end wins the tie.
        {"equal ends", {0, 1, 0, 0, -2, -1, 0, 0, 100}, 1.0, 3.0, 1.0, 1.0, 1.0 / 3.0},
        // 1 / (10 - 4t): rising, no stationary point.
        {"upper end", {0, 1, 0, 10, 2, 0, 0, 0, 100}, 1.0, 2.0, 1.0, 2.0, 0.5},
        // The same with a whole squared length that makes every t collinear: no gain, and
        // the knot is the lower end.
        {"collinear", {0, 1, 0, 10, 2, 0, 0, 0, 1000}, 1.0, 2.0, 1.0, 1.0, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        double knot = -7.0;
        const double gain =
            candiateKnot(c.c, c.lower, c.upper, knot, kClassicalCollinearShare, c.F);
        EXPECT_EQ(knot, c.knot);
        EXPECT_DOUBLE_EQ(gain, c.gain);
    }
}

TEST(Ht, OrthogonalShareExactlyAtTheCollinearityLimitGivesNoGain) {
    // fl(100 * 0.015) is exactly 1.5, so an orthogonal squared length of 1.5 against a
    // whole squared length of 100 sits on the limit, which rejects.
    double c[9] = {0, 2.0, 0, 1.5, 0, 0, 0, 0, 100.0};
    ASSERT_EQ(100.0 * 0.015 * 1.0, 1.5);
    EXPECT_EQ(ht(c, 0.7, kClassicalCollinearShare, 1.0), 0.0);
    c[3] = std::nextafter(1.5, 2.0);
    EXPECT_DOUBLE_EQ(ht(c, 0.7, kClassicalCollinearShare, 1.0), 4.0 / 1.5);
    // Two factors double the limit.
    c[3] = 2.9;
    EXPECT_EQ(ht(c, 0.7, kClassicalCollinearShare, 2.0), 0.0);
    c[3] = 3.1;
    EXPECT_DOUBLE_EQ(ht(c, 0.7, kClassicalCollinearShare, 2.0), 4.0 / 3.1);
}

TEST(Recurrence, IsTheGrowthOfTheQuadraticForm) {
    // U = U1 + U0, V = V1 + V0 with U1, V1 on the entering observations: the increment
    // must equal (U1 + U0)' A (V1 + V0) - U0' A V0 formed directly.
    Problem P({3, 2, 4});
    Random rng(17);
    P.set_random_whitening(rng);
    double** U1 = P.Pnew;
    double** U0 = P.Pold;
    double** V1 = P.Qnew;
    double** V0 = P.Qold;
    const int entering[][2] = {{1, 2}, {3, 1}, {3, 4}};
    for (int i = 1; i <= test_layout().n_sub; i++) {
        for (int j = 1; j <= test_layout().ntime[i]; j++) {
            U1[i][j] = V1[i][j] = 0.0;
            U0[i][j] = rng.uniform(-1.0, 1.0);
            V0[i][j] = rng.uniform(-1.0, 1.0);
        }
    }
    int g = 0;
    for (const auto& e : entering) {
        g++;
        P.pairs[2 * g - 1] = e[0];
        P.pairs[2 * g] = e[1];
        U1[e[0]][e[1]] = rng.uniform(-1.0, 1.0);
        V1[e[0]][e[1]] = rng.uniform(-1.0, 1.0);
        U0[e[0]][e[1]] = V0[e[0]][e[1]] = 0.0;
    }
    double before = 0.0;
    double after = 0.0;
    for (int i = 1; i <= test_layout().n_sub; i++) {
        for (int j = 1; j <= test_layout().ntime[i]; j++) {
            for (int k = 1; k <= test_layout().ntime[i]; k++) {
                before += U0[i][j] * P.invV[i][j][k] * V0[i][k];
                after += (U0[i][j] + U1[i][j]) * P.invV[i][j][k] * (V0[i][k] + V1[i][k]);
            }
        }
    }
    EXPECT_NEAR(
        recurrence(test_layout(), P.invV, U1, U0, V1, V0, P.pairs, g), after - before, 1e-13);
}

TEST(KnotSearchDeathTest, InconsistentOrderingsStopWithTheirChecks) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Problem P({2, 3, 1});
    P.set_basis({constant_vector(P.nObs, 1.0)});
    P.set_residual(constant_vector(P.nObs, 0.0));
    P.finish({0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0}, constant_vector(P.nObs, 1.0));

    // A group that ends past the last observation.
    int badCount[] = {0, 1, 7};
    EXPECT_DEATH(nonZeroIndex(test_layout(), P.sortIdx, badCount, 1, P.pairs, P.nObs),
                 "entire111101:[0-9]+: failed assertion `ni\\[i\\] >= 1 && ni\\[i\\+1\\] <= nT'");
    // An entering occasion beyond its subject's observations.
    P.pairs[1] = 1;
    P.pairs[2] = 3;
    EXPECT_DEATH(recurrence_3to5(test_layout(), P.termWork[1], P.Qnew, P.pairs, 1),
                 "entire111101:[0-9]+: failed assertion "
                 "`j <= ntime\\[i\\] && j>=1 && i <= n_sub && i>=1'");
    EXPECT_DEATH(recurrence(test_layout(), P.invV, P.Pnew, P.Pold, P.Qnew, P.Qold, P.pairs, 1),
                 "entire111101:[0-9]+: failed assertion "
                 "`j <= ntime\\[i\\] && j>=1 && i <= n_sub && i>=1'");
    // An observation whose layout entry names a subject that does not exist.
    EXPECT_DEATH(
        {
            test_layout().rowANDcol[2 * (P.nObs - 1) - 1] =
                test_layout().n_sub + 1;  // the lower end of the top interval
            P.search(1.0);
        },
        "entire111101:[0-9]+: failed assertion "
        "`i1 >= 1 && i1 <= n_sub && j1 >= 1 && j1 <= ntime\\[i1\\]'");
}

namespace {

// What a search leaves: the knot, h, the four candidate arrays and pairs.
struct Outcome {
    double knot = 0.0;
    double h = 0.0;
    std::vector<double> arrays;  // Pnew, Qnew, Pold, Qold, subject by subject
    std::vector<int> pairs;      // pairs[1 .. 2 nObs]
};

bool same_bits(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Fills the candidate arrays and pairs with values no search leaves, so that an entry a
// search forgets to write shows up as a difference.
void spoil(Problem& P) {
    for (double** a : {P.Pnew, P.Qnew, P.Pold, P.Qold}) {
        set_A_to_a3(a, -7.25, test_layout().n_sub, test_layout().ntime);
    }
    for (int g = 1; g <= 2 * P.nObs; g++) {
        P.pairs[g] = -3;
    }
}

Outcome collect(const Problem& P, double knot, double h) {
    Outcome o;
    o.knot = knot;
    o.h = h;
    for (const double* const* a : {P.Pnew, P.Qnew, P.Pold, P.Qold}) {
        for (int i = 1; i <= test_layout().n_sub; i++) {
            for (int j = 1; j <= test_layout().ntime[i]; j++) {
                o.arrays.push_back(a[i][j]);
            }
        }
    }
    o.pairs.assign(P.pairs + 1, P.pairs + 2 * P.nObs + 1);
    return o;
}

Outcome run_plain(Problem& P, double F, double h0) {
    spoil(P);
    double h = h0;
    const double knot = bestKnot(test_layout(), h, P.candidate(F), P.against(), P.scratch());
    return collect(P, knot, h);
}

// With sortedCount > 0 the search reads termWork rows 1..sortedCount from copies in the
// covariate's sorted order, made here from each position's subject and occasion. With
// shareOrder, on a layout of one observation per subject, it reads the covariate's order from a
// SortedSubjects made beforehand, as the forward step shares it. Without arrays the search is
// handed no candidate arrays (as the forward step hands it none) and leaves them as spoil left
// them.
Outcome run_packed(Problem& P,
                   KnotWorkspace& ws,
                   double F,
                   double h0,
                   int sortedCount = 0,
                   bool shareOrder = false,
                   bool arrays = true,
                   int chunkPositions = kChunkPositions) {
    std::vector<ObsVector> copies(static_cast<std::size_t>(sortedCount) + 1);
    std::vector<const double*> rows(static_cast<std::size_t>(sortedCount) + 1, nullptr);
    for (int l = 1; l <= sortedCount; l++) {
        copies[l].assign(P.nObs + 1, 0.0);
        for (int pos = 1; pos <= P.nObs; pos++) {
            const int obs = P.sortIdx[pos];
            copies[l][pos] = P.termWork[l][test_layout().maps[test_layout().rowANDcol[2 * obs - 1]]
                                                             [test_layout().rowANDcol[2 * obs]]];
        }
        rows[l] = copies[l].data();
    }
    SortedSubjects order;
    if (shareOrder) {
        sorted_subjects_make(test_layout(), order, P.candidate(F), P.invV, nullptr, chunkPositions);
    }
    spoil(P);
    double h = h0;
    KnotScratch scratch = P.scratch();
    if (!arrays) {
        scratch = KnotScratch{nullptr, nullptr, nullptr, nullptr, P.pairs};
    }
    const double knot = bestKnotPacked(test_layout(),
                                       test_covariance(),
                                       ws,
                                       h,
                                       P.candidate(F),
                                       P.against(),
                                       scratch,
                                       SortedRows{rows.data(), sortedCount},
                                       shareOrder ? &order : nullptr);
    return collect(P, knot, h);
}

}  // namespace

TEST(KnotWalk, GivesThePlainSearchsResultsToTheBitOnRandomLayouts) {
    // With either count of the five-observation rule. Layouts of 1 to 40 occasions per subject
    // (every other layout holds a subject of more than 16, whose block the walk reads in place
    // instead of from its copy), the covariance of each of the eight choices of components, times
    // and covariates on coarse grids (heavy ties, within and across subjects), the program's own
    // orderings, parents that are 0 on part of the data, 0 to 6 basis vectors. One workspace is
    // kept over every search of the test (made by the first, grown for larger layouts, larger than
    // needed for smaller ones) and every other search also runs on a fresh one. Each search also
    // runs with termWork rows read from copies in the covariate's sorted order, all of them or
    // the first half. Twelve layouts of one observation per subject, which the walk reads in
    // sorted order alone, also run with the covariate's order made beforehand and shared.
    KnotWorkspace kept;
    int positive = 0;
    int interior = 0;
    int largeSubjects = 0;
    int singleSearches = 0;
    for (int layoutNo = 0; layoutNo < 52; layoutNo++) {
        Random rng(static_cast<std::uint64_t>(layoutNo) * 104729u + 17u);
        std::vector<int> sizes;
        const int subjects = rng.integer(2, 24);
        for (int i = 0; i < subjects; i++) {
            sizes.push_back(rng.uniform() < 0.2 ? rng.integer(7, 40) : rng.integer(1, 6));
        }
        if (layoutNo >= 40) {
            // One observation per subject: the walk reads the sorted positions alone.
            sizes.assign(static_cast<std::size_t>(rng.integer(20, 160)), 1);
        } else if (layoutNo % 2 == 0) {
            sizes[rng.integer(0, subjects - 1)] = rng.integer(17, 40);
        }
        for (const int n : sizes) {
            largeSubjects += n > 16 ? 1 : 0;
        }
        const int choice = layoutNo % 8;
        const int inc[3] = {choice & 1, (choice >> 1) & 1, (choice >> 2) & 1};
        const InclusionGuard inclusion(inc);
        Problem P(sizes);
        const int n = P.nObs;
        SCOPED_TRACE(testing::Message()
                     << "layout " << layoutNo << ", " << test_layout().n_sub << " subjects, " << n
                     << " observations, components " << layoutNo % 8);

        // Times ascending within a subject on a grid of 0.5, repeated now and then.
        ObsVector times(n + 1, 0.0);
        for (int i = 1; i <= test_layout().n_sub; i++) {
            double t = 0.5 * rng.integer(1, 4);
            for (int j = 1; j <= test_layout().ntime[i]; j++) {
                times[test_layout().maps[i][j]] = t;
                t += 0.5 * rng.integer(0, 2);
            }
        }
        P.set_random_covariance(times, rng);

        for (int search = 0; search < 6; search++) {
            SCOPED_TRACE(testing::Message() << "search " << search);
            const int m = search % 7;
            std::vector<ObsVector> raws = {constant_vector(n, 1.0)};
            while (static_cast<int>(raws.size()) < m) {
                raws.push_back(random_vector(n, rng, -1.0, 2.0));
            }
            raws.resize(m);
            P.set_basis(raws);

            ObsVector xs(n + 1, 0.0);
            for (int k = 1; k <= n; k++) {
                switch (search % 4) {
                    case 0:
                        xs[k] = times[k];
                        break;
                    case 1:
                        xs[k] = 0.1 + 0.37 * rng.integer(0, 8);
                        break;
                    case 2:
                        xs[k] = rng.uniform(-1.0, 2.5);
                        break;
                    default:
                        xs[k] = rng.uniform() < 0.5 ? 0.25 : 1.75;
                        break;
                }
            }
            if (layoutNo == 3 && search == 1) {
                xs = constant_vector(n, 2.385);  // one distinct value
            }
            ObsVector ps(n + 1, 1.0);
            double F = 1.0;
            if (search % 3 == 1) {
                for (int k = 1; k <= n; k++) {
                    ps[k] = rng.uniform(0.5, 1.5);
                }
                F = 2.0;
            } else if (search % 3 == 2) {
                for (int k = 1; k <= n; k++) {
                    const double z = rng.uniform(-1.0, 1.0);
                    ps[k] = z > -0.3 ? z + 0.3 : 0.0;
                }
                F = 3.0;
            }
            const double trueKnot = rng.uniform(0.3, 2.0);
            ObsVector y(n + 1, 0.0);
            for (int k = 1; k <= n; k++) {
                y[k] = (xs[k] > trueKnot ? 2.0 * ps[k] * (xs[k] - trueKnot) : 0.0) +
                       0.6 * rng.normal();
            }
            P.set_residual(P.whiten(y));
            P.finish(xs, ps);
            // The program's orderings: heap-sorted, so a tie group is not in subject order.
            P.nDistinct = distinct_x(P.xv.data(), P.sortIdx, P.tieCount, n);

            const double h0 = rng.uniform(0.0, 3.0);
            // Under the five-observation rule counted where the parent is not zero too.
            SettingsGuard settings;
            runSettings.spanWhereNonzero = true;
            const Outcome spanPlain = run_plain(P, F, h0);
            const Outcome spanPacked = run_packed(P, kept, F, h0);
            EXPECT_TRUE(same_bits(spanPacked.knot, spanPlain.knot));
            EXPECT_TRUE(same_bits(spanPacked.h, spanPlain.h));
            runSettings.spanWhereNonzero = false;

            const Outcome plain = run_plain(P, F, h0);
            // Sorted copies of every row, or of the first rows only (the rest read in place).
            std::vector<Outcome> packed = {run_packed(P, kept, F, h0),
                                           run_packed(P, kept, F, h0, search % 2 == 0 ? m : m / 2)};
            if (search % 2 == 0) {
                KnotWorkspace fresh;
                packed.push_back(run_packed(P, fresh, F, h0));
                knot_workspace_release(fresh);
            }
            if (layoutNo >= 40) {
                singleSearches++;
                packed.push_back(run_packed(P, kept, F, h0, m, true));
            }
            // Handed no candidate arrays: the same knot and gain, and the arrays not touched.
            const Outcome bare = run_packed(P, kept, F, h0, m, layoutNo >= 40, false);
            EXPECT_TRUE(same_bits(bare.knot, plain.knot));
            EXPECT_TRUE(same_bits(bare.h, plain.h));
            EXPECT_TRUE(std::all_of(
                bare.arrays.begin(), bare.arrays.end(), [](double v) { return v == -7.25; }));
            for (const Outcome& o : packed) {
                EXPECT_TRUE(same_bits(o.knot, plain.knot)) << o.knot << " vs " << plain.knot;
                EXPECT_TRUE(same_bits(o.h, plain.h)) << o.h << " vs " << plain.h;
                ASSERT_EQ(o.arrays.size(), plain.arrays.size());
                bool arraysSame = true;
                for (std::size_t e = 0; e < o.arrays.size(); e++) {
                    arraysSame = arraysSame && same_bits(o.arrays[e], plain.arrays[e]);
                }
                EXPECT_TRUE(arraysSame) << "the candidate arrays differ";
                // pairs is scratch past the last group entered (that of v_2), which both leave.
                const int last = P.nDistinct >= 2 ? P.tieCount[2] - P.tieCount[1] : 0;
                EXPECT_TRUE(
                    std::equal(o.pairs.begin(), o.pairs.begin() + 2 * last, plain.pairs.begin()));
            }
            if (plain.h > h0) {
                positive++;
                bool atValue = false;
                for (int k = 1; k <= n; k++) {
                    atValue = atValue || xs[k] == plain.knot;
                }
                interior += atValue ? 0 : 1;
            }
        }
    }
    knot_workspace_release(kept);
    // The searches must find gains, at data values and inside intervals, with large subjects.
    EXPECT_GT(positive, 100);
    EXPECT_GT(interior, 20);
    EXPECT_LT(interior, positive);
    EXPECT_GT(largeSubjects, 20);
    EXPECT_EQ(singleSearches, 72);
}

TEST(KnotWalk, InChunksOnAnyNumberOfWorkersGivesThePlainSearchsBits) {
    // One observation per subject, the walk cut into chunks of 1, 13 and 256 positions and run
    // on 1, 2, 3 and 8 workers, outside any loop (every worker takes items) and inside one of
    // two items (the workers without an item help): the plain search's knot and gain to the
    // bit, with covariates of many distinct values, of a few, and of both, 0 to 9 basis vectors
    // read from sorted copies, in place, or half and half, and an order that is not one to one.
    SettingsGuard settings;
    int positive = 0;
    for (int layoutNo = 0; layoutNo < 4; layoutNo++) {
        Random rng(static_cast<std::uint64_t>(layoutNo) * 7919u + 5u);
        Problem P(std::vector<int>(static_cast<std::size_t>(rng.integer(600, 1400)), 1));
        const int n = P.nObs;
        P.set_random_covariance(random_vector(n, rng, 0.0, 3.0), rng);
        for (int search = 0; search < 4; search++) {
            const int m = (3 * layoutNo + 2 * search) % 10;
            SCOPED_TRACE(testing::Message() << "layout " << layoutNo << ", " << n
                                            << " observations, search " << search << ", m " << m);
            std::vector<ObsVector> raws = {constant_vector(n, 1.0)};
            while (static_cast<int>(raws.size()) < m) {
                raws.push_back(random_vector(n, rng, -1.0, 2.0));
            }
            raws.resize(m);
            P.set_basis(raws);
            ObsVector xs(n + 1, 0.0);
            ObsVector ps(n + 1, 1.0);
            for (int k = 1; k <= n; k++) {
                const double u = rng.uniform(0.0, 2.5);
                xs[k] = search % 2 == 0 ? u : std::floor(u * 4.0) / 4.0;
                if (search == 3 && k % 3 == 0) {
                    xs[k] = 1.25;  // a large group among many small ones
                }
                ps[k] = search >= 2 ? rng.uniform(0.5, 1.5) : 1.0;
            }
            const double trueKnot = rng.uniform(0.5, 2.0);
            ObsVector y(n + 1, 0.0);
            for (int k = 1; k <= n; k++) {
                y[k] = (xs[k] > trueKnot ? 1.5 * ps[k] * (xs[k] - trueKnot) : 0.0) +
                       0.5 * rng.normal();
            }
            P.set_residual(P.whiten(y));
            P.finish(xs, ps);
            P.nDistinct = distinct_x(P.xv.data(), P.sortIdx, P.tieCount, n);
            if (search == 1) {
                // An order that names one observation at two positions (and another at none),
                // which the walk reads as the plain search does.
                const int pos = P.tieCount[1] + 2;
                P.sortIdx[pos] = P.sortIdx[pos + 1];
            }
            const double F = search >= 2 ? 2.0 : 1.0;
            runSettings.threads = 1;
            const Outcome plain = run_plain(P, F, 0.5);
            positive += plain.h > 0.5 ? 1 : 0;
            for (const int workers : {1, 2, 3, 8}) {
                runSettings.threads = workers;
                for (const int chunk : {1, 13, 256}) {
                    SCOPED_TRACE(testing::Message() << workers << " workers, chunks of " << chunk);
                    const int sortedCount = chunk == 13 ? m / 2 : (chunk == 1 ? m : 0);
                    KnotWorkspace ws;
                    const Outcome o = run_packed(P, ws, F, 0.5, sortedCount, true, false, chunk);
                    EXPECT_TRUE(same_bits(o.knot, plain.knot)) << o.knot << " vs " << plain.knot;
                    EXPECT_TRUE(same_bits(o.h, plain.h)) << o.h << " vs " << plain.h;
                }
                // Inside an item of a loop of two, each search on a workspace and pairs of its
                // own (the order shared, as the forward step shares it).
                SortedSubjects order;
                sorted_subjects_make(test_layout(), order, P.candidate(F), P.invV, nullptr, 7);
                std::vector<double> knots(3, 0.0);
                std::vector<double> gains(3, 0.0);
                parallel_for(1, 2, [&](int item, int) {
                    KnotWorkspace ws;
                    std::vector<int> pairs(2 * static_cast<std::size_t>(n) + 1, 0);
                    const KnotScratch bare{nullptr, nullptr, nullptr, nullptr, pairs.data()};
                    gains[item] = 0.5;
                    knots[item] = bestKnotPacked(test_layout(),
                                                 test_covariance(),
                                                 ws,
                                                 gains[item],
                                                 P.candidate(F),
                                                 P.against(),
                                                 bare,
                                                 SortedRows(),
                                                 &order);
                });
                for (int item = 1; item <= 2; item++) {
                    EXPECT_TRUE(same_bits(knots[item], plain.knot)) << "item " << item;
                    EXPECT_TRUE(same_bits(gains[item], plain.h)) << "item " << item;
                }
            }
        }
    }
    EXPECT_GT(positive, 8);
}

TEST(KnotWalk, EqualGainsInTwoChunksGoToTheHigherInterval) {
    // The fixture of BestKnot.EqualGainsInTwoIntervalsGoToTheHigherOne, each group a chunk
    // of its own: the upper of the two intervals with the same gain, as the plain search.
    SettingsGuard settings;
    runSettings.spanWhereNonzero = false;
    Problem P(std::vector<int>(15, 1));
    finish_equal_gains(P);
    const Outcome plain = run_plain(P, 1.0, 0.0);
    ASSERT_EQ(plain.knot, 2.0);
    for (const int workers : {1, 3}) {
        runSettings.threads = workers;
        KnotWorkspace ws;
        const Outcome o = run_packed(P, ws, 1.0, 0.0, 0, true, false, 1);
        EXPECT_TRUE(same_bits(o.knot, plain.knot)) << o.knot;
        EXPECT_TRUE(same_bits(o.h, plain.h)) << o.h;
    }
}

TEST(KnotWalk, CountsTheSubjectsOfASubjectLevelCovariateAsThePlainSearchDoes) {
    // Subject-level covariates (one value per subject, ties across subjects) on layouts of 1
    // to 30 records per subject under each choice of covariance components, with parents that
    // are zero on part of the records: the walk gives the plain search's knot and gain to the
    // bit, on a kept workspace and on a fresh one.
    SettingsGuard settings;
    runSettings.spanWhereNonzero = true;
    KnotWorkspace kept;
    int positive = 0;
    for (int layoutNo = 0; layoutNo < 16; layoutNo++) {
        Random rng(static_cast<std::uint64_t>(layoutNo) * 7877u + 3u);
        std::vector<int> sizes(static_cast<std::size_t>(rng.integer(10, 40)));
        for (int& size : sizes) {
            size = rng.uniform() < 0.1 ? rng.integer(13, 30) : rng.integer(1, 6);
        }
        const int choice = layoutNo % 8;
        const int inc[3] = {choice & 1, (choice >> 1) & 1, (choice >> 2) & 1};
        const InclusionGuard inclusion(inc);
        Problem P(sizes);
        const int n = P.nObs;
        SCOPED_TRACE(testing::Message() << "layout " << layoutNo);
        ObsVector times(n + 1, 0.0);
        for (int i = 1; i <= test_layout().n_sub; i++) {
            for (int j = 1; j <= test_layout().ntime[i]; j++) {
                times[test_layout().maps[i][j]] = 0.5 * j;
            }
        }
        P.set_random_covariance(times, rng);
        for (int search = 0; search < 3; search++) {
            SCOPED_TRACE(testing::Message() << "search " << search);
            P.set_basis({constant_vector(n, 1.0), random_vector(n, rng, -1.0, 2.0)});
            ObsVector xs(n + 1, 0.0);
            ObsVector ps(n + 1, 1.0);
            ObsVector y(n + 1, 0.0);
            for (int i = 1; i <= test_layout().n_sub; i++) {
                const double xi = search == 1 ? 0.25 * rng.integer(0, 4) : rng.uniform(0.0, 1.0);
                for (int j = 1; j <= test_layout().ntime[i]; j++) {
                    const int u = test_layout().maps[i][j];
                    xs[u] = xi;
                    const double z = rng.uniform(-1.0, 1.0);
                    ps[u] = search == 0 ? 1.0 : (z > 0.0 ? z : 0.0);
                    y[u] = 2.0 * (xi > 0.6 ? ps[u] * (xi - 0.6) : 0.0) + 0.3 * rng.normal();
                }
            }
            P.set_residual(P.whiten(y));
            P.finish(xs, ps);
            P.nDistinct = distinct_x(P.xv.data(), P.sortIdx, P.tieCount, n);
            const double F = search == 0 ? 1.0 : 2.0;
            const double h0 = rng.uniform(0.0, 3.0);
            const Outcome plain = run_plain(P, F, h0);
            KnotWorkspace fresh;
            for (const Outcome& o : {run_packed(P, kept, F, h0), run_packed(P, fresh, F, h0)}) {
                EXPECT_TRUE(same_bits(o.knot, plain.knot)) << o.knot << " vs " << plain.knot;
                EXPECT_TRUE(same_bits(o.h, plain.h)) << o.h << " vs " << plain.h;
            }
            knot_workspace_release(fresh);
            positive += plain.h > h0 ? 1 : 0;
        }
    }
    knot_workspace_release(kept);
    EXPECT_GT(positive, 20);
}

TEST(KnotWalkDeathTest, InconsistentOrderingsStopOnThePlainSearchsChecks) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Subjects of several observations, and one observation each (read in sorted order alone).
    for (const std::vector<int>& sizes : {std::vector<int>{2, 3, 1, 4}, std::vector<int>(9, 1)}) {
        SCOPED_TRACE(sizes.size());
        Problem P(sizes);
        P.set_basis({constant_vector(P.nObs, 1.0)});
        P.set_residual(constant_vector(P.nObs, 0.0));
        // Distinct values but for the two largest observations, which form the top group.
        ObsVector xs(P.nObs + 1, 0.0);
        for (int k = 1; k <= P.nObs; k++) {
            xs[k] = 0.5 * std::min(k, P.nObs - 1);
        }
        P.finish(xs, constant_vector(P.nObs, 1.0));
        KnotWorkspace ws;
        // The lowest group said to start before the first sorted position: the walk runs every
        // higher group first.
        EXPECT_DEATH(
            {
                P.tieCount[1] = 0;
                run_packed(P, ws, 1.0, 0.0);
            },
            "entire111101:[0-9]+: failed assertion `ni\\[i\\] >= 1 && ni\\[i\\+1\\] <= nT'");
        // An observation whose layout entry names a subject that does not exist: in the top
        // group as it enters, and at the lower end of the top interval.
        for (const int position : {P.nObs - 1, P.nObs - 2}) {
            SCOPED_TRACE(position);
            EXPECT_DEATH(
                {
                    test_layout().rowANDcol[2 * P.sortIdx[position] - 1] = test_layout().n_sub + 1;
                    run_packed(P, ws, 1.0, 0.0);
                },
                "entire111101:[0-9]+: failed assertion "
                "`i1 >= 1 && i1 <= n_sub && j1 >= 1 && j1 <= ntime\\[i1\\]'");
        }
    }
}
