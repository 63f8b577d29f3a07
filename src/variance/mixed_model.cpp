// variance/mixed_model.cpp: the GLS fit, the likelihoods and the predicted random effects
// (mixed_model.h).
#include "variance/mixed_model.h"

#include <cmath>
#include <sstream>
#include <string>

#include "covariance/covariance.h"
#include "covariance/low_rank.h"
#include "data/input.h"
#include "numeric/check.h"
#include "numeric/progress.h"

namespace {

constexpr double kLogTwoPi = 1.8378770664093454836;

// Every subject's block in low-rank form for one set of parameters, with the sum of their
// log-determinants. The routine named in a failure is the caller's.
struct SubjectFactors {
    std::vector<double> storage;  // 3 doubles per observation
    std::vector<LowRankBlock> blocks;
    double logDet = 0.0;

    SubjectFactors(const double* times, const double* sigmas, const char* routine) {
        std::size_t observations = 0;
        for (int i = 1; i <= n_sub; i++) {
            observations += static_cast<std::size_t>(ntime[i]);
        }
        storage.assign(3 * observations, 0.0);
        blocks.resize(static_cast<std::size_t>(n_sub) + 1);
        std::size_t next = 0;
        for (int i = 1; i <= n_sub; i++) {
            LowRankBlock& block = blocks[static_cast<std::size_t>(i)];
            block.u = storage.data() + next;
            next += 3 * static_cast<std::size_t>(ntime[i]);
            factor_low_rank(times, sigmas, i, block);
            const double smallest = block.smallest();
            if (!(smallest > 0.0)) {
                std::ostringstream detail;
                detail << "smallest eigenvalue: " << smallest << " (" << subject_label(i) << ")";
                stop_on_output_stream(std::string("Inverse nearly singular matrix: ") + routine,
                                      detail.str());
            }
            logDet += block.log_det();
        }
    }
};

// X^T V^-1 X, X^T V^-1 y and the fit from them, for columns given as pointers to their values
// at observations 1..N (col[c][k - 1]) and the response likewise.
struct GramFit {
    int p = 0;
    std::vector<double> coefficients;
    std::vector<std::vector<double>> inverse;
    double logDetGram = 0.0;
};

GramFit fit_from_factors(const SubjectFactors& f,
                         const std::vector<const double*>& cols,
                         const double* y,
                         const char* routine) {
    const int p = static_cast<int>(cols.size());
    GramFit fit;
    fit.p = p;
    std::vector<double> G(static_cast<std::size_t>(p) * p, 0.0);
    std::vector<double> b(static_cast<std::size_t>(p), 0.0);
    std::vector<double> x;
    std::vector<double> vx;  // V^-1 times column c, for every c, over one subject
    int first = 0;           // the subject's first observation, less 1
    for (int i = 1; i <= n_sub; i++) {
        const int n = ntime[i];
        const LowRankBlock& block = f.blocks[static_cast<std::size_t>(i)];
        x.assign(static_cast<std::size_t>(n) + 1, 0.0);
        vx.assign(static_cast<std::size_t>(p) * (n + 1), 0.0);
        for (int c = 0; c < p; c++) {
            for (int j = 1; j <= n; j++) {
                x[j] = cols[c][first + j - 1];
            }
            block.apply(
                BlockPower::kInverse, x.data(), vx.data() + static_cast<std::size_t>(c) * (n + 1));
        }
        for (int c = 0; c < p; c++) {
            const double* v = vx.data() + static_cast<std::size_t>(c) * (n + 1);
            for (int d = 0; d <= c; d++) {
                double s = 0.0;
                for (int j = 1; j <= n; j++) {
                    s += cols[d][first + j - 1] * v[j];
                }
                G[static_cast<std::size_t>(c) * p + d] += s;
            }
            double s = 0.0;
            for (int j = 1; j <= n; j++) {
                s += y[first + j - 1] * v[j];
            }
            b[static_cast<std::size_t>(c)] += s;
        }
        first += n;
    }
    // Equilibrated by powers of two: G~ = S G S with S = diag(2^-e_c), e_c about half the
    // binary exponent of G_cc, exact in every entry.
    std::vector<int> e(static_cast<std::size_t>(p), 0);
    for (int c = 0; c < p; c++) {
        const double d = G[static_cast<std::size_t>(c) * p + c];
        if (!(d > 0.0) || !std::isfinite(d)) {
            std::ostringstream detail;
            detail << "term " << c + 1 << " has squared length " << d << " under the covariance";
            stop_on_output_stream(std::string("Singular Gram matrix: ") + routine, detail.str());
        }
        e[static_cast<std::size_t>(c)] = std::ilogb(d) / 2;
    }
    std::vector<double> L(static_cast<std::size_t>(p) * p, 0.0);
    for (int c = 0; c < p; c++) {
        for (int d = 0; d <= c; d++) {
            L[static_cast<std::size_t>(c) * p + d] =
                std::ldexp(G[static_cast<std::size_t>(c) * p + d],
                           -e[static_cast<std::size_t>(c)] - e[static_cast<std::size_t>(d)]);
        }
    }
    // Cholesky, lower triangle in place. A pivot at or below 1e-13 of the equilibrated diagonal
    // (between 1 and 4) means terms dependent to rounding.
    double logDetScaled = 0.0;
    for (int c = 0; c < p; c++) {
        for (int d = 0; d <= c; d++) {
            double s = L[static_cast<std::size_t>(c) * p + d];
            for (int k = 0; k < d; k++) {
                s -=
                    L[static_cast<std::size_t>(c) * p + k] * L[static_cast<std::size_t>(d) * p + k];
            }
            if (d < c) {
                L[static_cast<std::size_t>(c) * p + d] = s / L[static_cast<std::size_t>(d) * p + d];
            } else {
                if (!(s > 1e-13)) {
                    std::ostringstream detail;
                    detail << "term " << c + 1
                           << " is a linear combination of the terms before it, to rounding";
                    stop_on_output_stream(std::string("Singular Gram matrix: ") + routine,
                                          detail.str());
                }
                L[static_cast<std::size_t>(c) * p + c] = std::sqrt(s);
                logDetScaled += std::log(s);
            }
        }
    }
    int exponents = 0;
    for (int c = 0; c < p; c++) {
        exponents += e[static_cast<std::size_t>(c)];
    }
    fit.logDetGram = logDetScaled + 2.0 * exponents * std::log(2.0);
    // The inverse of G~, column by column from L L^T, then scaled back: G^-1 = S G~^-1 S.
    fit.inverse.assign(static_cast<std::size_t>(p),
                       std::vector<double>(static_cast<std::size_t>(p), 0.0));
    std::vector<double> z(static_cast<std::size_t>(p));
    for (int col = 0; col < p; col++) {
        for (int c = 0; c < p; c++) {
            double s = c == col ? 1.0 : 0.0;
            for (int k = 0; k < c; k++) {
                s -= L[static_cast<std::size_t>(c) * p + k] * z[static_cast<std::size_t>(k)];
            }
            z[static_cast<std::size_t>(c)] = s / L[static_cast<std::size_t>(c) * p + c];
        }
        for (int c = p - 1; c >= 0; c--) {
            double s = z[static_cast<std::size_t>(c)];
            for (int k = c + 1; k < p; k++) {
                s -= L[static_cast<std::size_t>(k) * p + c] * z[static_cast<std::size_t>(k)];
            }
            z[static_cast<std::size_t>(c)] = s / L[static_cast<std::size_t>(c) * p + c];
        }
        for (int c = 0; c < p; c++) {
            fit.inverse[static_cast<std::size_t>(c)][static_cast<std::size_t>(col)] =
                std::ldexp(z[static_cast<std::size_t>(c)],
                           -e[static_cast<std::size_t>(c)] - e[static_cast<std::size_t>(col)]);
        }
    }
    // Exactly symmetric: one value for both entries.
    for (int c = 0; c < p; c++) {
        for (int d = 0; d < c; d++) {
            fit.inverse[static_cast<std::size_t>(d)][static_cast<std::size_t>(c)] =
                fit.inverse[static_cast<std::size_t>(c)][static_cast<std::size_t>(d)];
        }
    }
    fit.coefficients.assign(static_cast<std::size_t>(p), 0.0);
    for (int c = 0; c < p; c++) {
        double s = 0.0;
        for (int d = 0; d < p; d++) {
            s += fit.inverse[static_cast<std::size_t>(c)][static_cast<std::size_t>(d)] *
                 b[static_cast<std::size_t>(d)];
        }
        fit.coefficients[static_cast<std::size_t>(c)] = s;
    }
    return fit;
}

// y - X beta at every observation, and sum_i r_i^T V_i^-1 r_i.
double residual_form(const SubjectFactors& f,
                     const std::vector<const double*>& cols,
                     const double* y,
                     const std::vector<double>& beta,
                     std::vector<double>& residuals) {
    int nObs = 0;
    for (int i = 1; i <= n_sub; i++) {
        nObs += ntime[i];
    }
    residuals.assign(static_cast<std::size_t>(nObs), 0.0);
    for (int k = 0; k < nObs; k++) {
        double m = 0.0;
        for (std::size_t c = 0; c < cols.size(); c++) {
            m += beta[c] * cols[c][k];
        }
        residuals[static_cast<std::size_t>(k)] = y[k] - m;
    }
    double sum = 0.0;
    std::vector<double> r;
    int first = 0;
    for (int i = 1; i <= n_sub; i++) {
        const int n = ntime[i];
        r.assign(static_cast<std::size_t>(n) + 1, 0.0);
        for (int j = 1; j <= n; j++) {
            r[static_cast<std::size_t>(j)] = residuals[static_cast<std::size_t>(first + j - 1)];
        }
        sum += f.blocks[static_cast<std::size_t>(i)].inverse_form(r.data());
        first += n;
    }
    return sum;
}

}  // namespace

double GlsFit::ml_log_likelihood() const {
    return -0.5 * (records * kLogTwoPi + logDet + quadratic);
}

double GlsFit::reml_log_likelihood() const {
    const int p = static_cast<int>(coefficients.size());
    return -0.5 * ((records - p) * kLogTwoPi + logDet + logDetGram + quadratic);
}

int included_components() {
    return (var_inclusion[0] != 0) + (var_inclusion[1] != 0) + (var_inclusion[2] != 0);
}

GlsFit gls_fit(const Design& design, const double* times, const double* sigmas) {
    const SubjectFactors f(times, sigmas, "gls_fit");
    std::vector<const double*> cols;
    for (const std::vector<double>& c : design.columns) {
        cols.push_back(c.data());
    }
    GramFit g = fit_from_factors(f, cols, design.response.data(), "gls_fit");
    GlsFit fit;
    fit.records = static_cast<int>(design.response.size());
    fit.coefficients = g.coefficients;
    fit.covariance = g.inverse;
    for (int c = 0; c < g.p; c++) {
        fit.standardErrors.push_back(
            std::sqrt(g.inverse[static_cast<std::size_t>(c)][static_cast<std::size_t>(c)]));
    }
    fit.logDet = f.logDet;
    fit.logDetGram = g.logDetGram;
    fit.quadratic = residual_form(f, cols, design.response.data(), fit.coefficients, fit.residuals);
    return fit;
}

std::vector<std::vector<double>> predicted_random_effects(const std::vector<double>& residuals,
                                                          const double* times,
                                                          const double* sigmas) {
    const SubjectFactors f(times, sigmas, "predicted_random_effects");
    std::vector<std::vector<double>> effects(static_cast<std::size_t>(n_sub));
    std::vector<double> r;
    std::vector<double> q;
    int first = 0;
    for (int i = 1; i <= n_sub; i++) {
        const int n = ntime[i];
        r.assign(static_cast<std::size_t>(n) + 1, 0.0);
        q.assign(static_cast<std::size_t>(n) + 1, 0.0);
        for (int j = 1; j <= n; j++) {
            r[static_cast<std::size_t>(j)] = residuals[static_cast<std::size_t>(first + j - 1)];
        }
        f.blocks[static_cast<std::size_t>(i)].apply(BlockPower::kInverse, r.data(), q.data());
        for (int k = 1; k <= 3; k++) {
            if (var_inclusion[k - 1] == 0) {
                continue;
            }
            double s = 0.0;
            for (int j = 1; j <= n; j++) {
                const double t = times[maps[i][j]];
                const double z = k == 1 ? 1.0 : (k == 2 ? std::sqrt(t) : t);
                s += z * q[static_cast<std::size_t>(j)];
            }
            effects[static_cast<std::size_t>(i - 1)].push_back(sigmas[k] * s);
        }
        first += n;
    }
    return effects;
}

double reml_criterion(const double* x,
                      double* sigmas,
                      int columns,
                      const double* const* dataMat,
                      const double* const* rows) {
    progress_tick();
    sigmas[0] = x[1] * x[1];
    int next = 1;
    for (int k = 1; k <= 3; k++) {
        if (var_inclusion[k - 1] != 0) {
            next++;
            sigmas[k] = x[next] * x[next];
        } else {
            sigmas[k] = 0.0;
        }
    }
    const SubjectFactors f(dataMat[n_covs], sigmas, "reml_criterion");
    std::vector<const double*> cols;
    for (int c = 1; c <= columns; c++) {
        cols.push_back(rows[c] + 1);
    }
    const GramFit g = fit_from_factors(f, cols, rows[0] + 1, "reml_criterion");
    std::vector<double> residuals;
    const double quadratic = residual_form(f, cols, rows[0] + 1, g.coefficients, residuals);
    return f.logDet + g.logDetGram + quadratic;
}
