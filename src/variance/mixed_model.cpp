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

// Subject i's block in low-rank form for the parameters, in storage the caller keeps; a
// block that is not positive definite stops, naming the routine.
void factor_subject(const ObservationLayout& layout,
                    const CovarianceModel& cov,
                    const double* times,
                    const double* sigmas,
                    int i,
                    std::vector<double>& storage,
                    LowRankBlock& block,
                    const char* routine) {
    storage.resize(3 * static_cast<std::size_t>(layout.ntime[i]));
    block.u = storage.data();
    factor_low_rank(layout, cov, times, sigmas, i, block);
    const double smallest = block.smallest();
    if (!(smallest > 0.0)) {
        std::ostringstream detail;
        detail << "smallest eigenvalue: " << smallest << " (" << layout.subject_label(i) << ")";
        stop_on_output_stream(std::string("Inverse nearly singular matrix: ") + routine,
                              detail.str());
    }
}

// One subject's rows of the design, laid out as DesignRows fills them, with the work of the
// products with V_i^-1.
struct SubjectRows {
    int n = 0;
    std::vector<double> x;   // x[c * (n + 1) + j]
    std::vector<double> y;   // y[j]
    std::vector<double> vx;  // V_i^-1 times each column, laid out as x
    std::vector<double> factors;
    LowRankBlock block;

    void load(const ObservationLayout& layout,
              const CovarianceModel& cov,
              const DesignRows& design,
              int i,
              const double* times,
              const double* sigmas,
              const char* routine) {
        n = layout.ntime[i];
        const std::size_t size = static_cast<std::size_t>(design.columns) * (n + 1);
        x.assign(size, 0.0);
        vx.assign(size, 0.0);
        y.assign(static_cast<std::size_t>(n) + 1, 0.0);
        design.subject(i, x.data(), y.data());
        factor_subject(layout, cov, times, sigmas, i, factors, block, routine);
    }
    const double* column(int c) const {
        return x.data() + static_cast<std::size_t>(c) * (n + 1);
    }
};

std::size_t at(int row, int col, int p) {
    return static_cast<std::size_t>(row) * static_cast<std::size_t>(p) +
           static_cast<std::size_t>(col);
}

}  // namespace

DesignRows design_rows(const ObservationLayout& layout,
                       const Design& design,
                       int responseExponent) {
    DesignRows rows;
    rows.columns = static_cast<int>(design.columns.size());
    rows.subject = [&layout, &design, responseExponent](int i, double* x, double* y) {
        const int n = layout.ntime[i];
        for (int j = 1; j <= n; j++) {
            const std::size_t k = static_cast<std::size_t>(layout.maps[i][j] - 1);
            y[j] = std::ldexp(design.response[k], responseExponent);
            for (std::size_t c = 0; c < design.columns.size(); c++) {
                x[c * static_cast<std::size_t>(n + 1) + static_cast<std::size_t>(j)] =
                    design.columns[c][k];
            }
        }
    };
    return rows;
}

double GlsFit::ml_log_likelihood() const {
    return -0.5 * (records * kLogTwoPi + logDet + quadratic);
}

double GlsFit::reml_log_likelihood() const {
    const int p = static_cast<int>(coefficients.size());
    return -0.5 * ((records - p) * kLogTwoPi + logDet + logDetGram + quadratic);
}

int included_components(const CovarianceModel& cov) {
    return (cov.var_inclusion[0] != 0) + (cov.var_inclusion[1] != 0) + (cov.var_inclusion[2] != 0);
}

void sigmas_from_variables(const CovarianceModel& cov, const double* x, double* sigmas) {
    sigmas[0] = x[1] * x[1];
    int next = 1;
    for (int k = 1; k <= 3; k++) {
        if (cov.var_inclusion[k - 1] != 0) {
            next++;
            sigmas[k] = x[next] * x[next];
        } else {
            sigmas[k] = 0.0;
        }
    }
}

GlsFit gls_fit(const ObservationLayout& layout,
               const CovarianceModel& cov,
               const DesignRows& design,
               const double* times,
               const double* sigmas,
               const char* routine,
               bool withEffects) {
    const int p = design.columns;
    GlsFit fit;
    // First pass: X^T V^-1 X (lower triangle), X^T V^-1 y and the log-determinants.
    std::vector<double> G(static_cast<std::size_t>(p) * p, 0.0);
    std::vector<double> b(static_cast<std::size_t>(p), 0.0);
    SubjectRows s;
    for (int i = 1; i <= layout.n_sub; i++) {
        s.load(layout, cov, design, i, times, sigmas, routine);
        const int n = s.n;
        fit.records += n;
        fit.logDet += s.block.log_det();
        for (int c = 0; c < p; c++) {
            s.block.apply(BlockPower::kInverse,
                          s.column(c),
                          s.vx.data() + static_cast<std::size_t>(c) * (n + 1));
        }
        for (int c = 0; c < p; c++) {
            const double* v = s.vx.data() + static_cast<std::size_t>(c) * (n + 1);
            for (int d = 0; d <= c; d++) {
                const double* xd = s.column(d);
                double sum = 0.0;
                for (int j = 1; j <= n; j++) {
                    sum += xd[j] * v[j];
                }
                G[at(c, d, p)] += sum;
            }
            double sum = 0.0;
            for (int j = 1; j <= n; j++) {
                sum += s.y[static_cast<std::size_t>(j)] * v[j];
            }
            b[static_cast<std::size_t>(c)] += sum;
        }
    }

    // Equilibrated by powers of two: G~ = S G S with S = diag(2^-e_c), e_c about half the
    // binary exponent of G_cc, exact in every entry.
    std::vector<int> e(static_cast<std::size_t>(p), 0);
    for (int c = 0; c < p; c++) {
        const double d = G[at(c, c, p)];
        if (!(d > 0.0) || !std::isfinite(d)) {
            std::ostringstream detail;
            detail << "term " << c + 1 << " has squared length " << d << " under the covariance";
            fit.failure = detail.str();
            return fit;
        }
        e[static_cast<std::size_t>(c)] = std::ilogb(d) / 2;
    }
    auto ex = [&e](int c) { return e[static_cast<std::size_t>(c)]; };
    std::vector<double> L(static_cast<std::size_t>(p) * p, 0.0);
    for (int c = 0; c < p; c++) {
        for (int d = 0; d <= c; d++) {
            L[at(c, d, p)] = std::ldexp(G[at(c, d, p)], -ex(c) - ex(d));
        }
    }
    // Cholesky, lower triangle in place. A pivot at or below 1e-13 of the equilibrated
    // diagonal (between 1 and 4) means terms dependent to rounding.
    double logDetScaled = 0.0;
    for (int c = 0; c < p; c++) {
        for (int d = 0; d <= c; d++) {
            double sum = L[at(c, d, p)];
            for (int k = 0; k < d; k++) {
                sum -= L[at(c, k, p)] * L[at(d, k, p)];
            }
            if (d < c) {
                L[at(c, d, p)] = sum / L[at(d, d, p)];
            } else {
                if (!(sum > 1e-13)) {
                    std::ostringstream detail;
                    detail << "term " << c + 1
                           << " is a linear combination of the terms before it, to rounding";
                    fit.failure = detail.str();
                    return fit;
                }
                L[at(c, c, p)] = std::sqrt(sum);
                logDetScaled += std::log(sum);
            }
        }
    }
    int exponents = 0;
    for (int c = 0; c < p; c++) {
        exponents += ex(c);
    }
    fit.logDetGram = logDetScaled + 2.0 * exponents * std::log(2.0);
    // The inverse of G~, column by column from L L^T, scaled back: G^-1 = S G~^-1 S.
    fit.covariance.assign(static_cast<std::size_t>(p),
                          std::vector<double>(static_cast<std::size_t>(p), 0.0));
    std::vector<double> z(static_cast<std::size_t>(p));
    for (int col = 0; col < p; col++) {
        for (int c = 0; c < p; c++) {
            double sum = c == col ? 1.0 : 0.0;
            for (int k = 0; k < c; k++) {
                sum -= L[at(c, k, p)] * z[static_cast<std::size_t>(k)];
            }
            z[static_cast<std::size_t>(c)] = sum / L[at(c, c, p)];
        }
        for (int c = p - 1; c >= 0; c--) {
            double sum = z[static_cast<std::size_t>(c)];
            for (int k = c + 1; k < p; k++) {
                sum -= L[at(k, c, p)] * z[static_cast<std::size_t>(k)];
            }
            z[static_cast<std::size_t>(c)] = sum / L[at(c, c, p)];
        }
        for (int c = 0; c < p; c++) {
            fit.covariance[static_cast<std::size_t>(c)][static_cast<std::size_t>(col)] =
                std::ldexp(z[static_cast<std::size_t>(c)], -ex(c) - ex(col));
        }
    }
    // Exactly symmetric: one value for both entries.
    for (int c = 0; c < p; c++) {
        for (int d = 0; d < c; d++) {
            fit.covariance[static_cast<std::size_t>(d)][static_cast<std::size_t>(c)] =
                fit.covariance[static_cast<std::size_t>(c)][static_cast<std::size_t>(d)];
        }
    }
    fit.coefficients.assign(static_cast<std::size_t>(p), 0.0);
    for (int c = 0; c < p; c++) {
        double sum = 0.0;
        for (int d = 0; d < p; d++) {
            sum += fit.covariance[static_cast<std::size_t>(c)][static_cast<std::size_t>(d)] *
                   b[static_cast<std::size_t>(d)];
        }
        fit.coefficients[static_cast<std::size_t>(c)] = sum;
        fit.standardErrors.push_back(
            std::sqrt(fit.covariance[static_cast<std::size_t>(c)][static_cast<std::size_t>(c)]));
    }

    // Second pass: r_i = y_i - X_i beta, r_i^T V_i^-1 r_i and the random effects from
    // q = V_i^-1 r_i.
    const bool effects = withEffects && included_components(cov) > 0;
    std::vector<double> r;
    std::vector<double> q;
    for (int i = 1; i <= layout.n_sub; i++) {
        s.load(layout, cov, design, i, times, sigmas, routine);
        const int n = s.n;
        r.assign(static_cast<std::size_t>(n) + 1, 0.0);
        q.assign(static_cast<std::size_t>(n) + 1, 0.0);
        for (int j = 1; j <= n; j++) {
            double m = 0.0;
            for (int c = 0; c < p; c++) {
                m += fit.coefficients[static_cast<std::size_t>(c)] * s.column(c)[j];
            }
            r[static_cast<std::size_t>(j)] = s.y[static_cast<std::size_t>(j)] - m;
        }
        s.block.apply(BlockPower::kInverse, r.data(), q.data());
        for (int j = 1; j <= n; j++) {
            fit.quadratic += r[static_cast<std::size_t>(j)] * q[static_cast<std::size_t>(j)];
        }
        if (!effects) {
            continue;
        }
        std::vector<double> b_i;
        for (int k = 1; k <= 3; k++) {
            if (cov.var_inclusion[k - 1] == 0) {
                continue;
            }
            double sum = 0.0;
            for (int j = 1; j <= n; j++) {
                const double t = times[layout.maps[i][j]];
                const double zk = k == 1 ? 1.0 : (k == 2 ? std::sqrt(t) : t);
                sum += zk * q[static_cast<std::size_t>(j)];
            }
            b_i.push_back(sigmas[k] * sum);
        }
        fit.effects.push_back(std::move(b_i));
    }
    return fit;
}

double reml_criterion(const ObservationLayout& layout,
                      const CovarianceModel& cov,
                      const double* x,
                      double* sigmas,
                      const DesignRows& design,
                      const double* times) {
    progress_tick();
    sigmas_from_variables(cov, x, sigmas);
    const GlsFit fit = gls_fit(layout, cov, design, times, sigmas, "reml_criterion", false);
    if (!fit.failure.empty()) {
        stop_on_output_stream("Singular Gram matrix: reml_criterion", fit.failure);
    }
    return fit.logDet + fit.logDetGram + fit.quadratic;
}
