// variance/mixed_model.cpp: the GLS fit, the likelihoods and the predicted random effects
// (mixed_model.h).
#include "variance/mixed_model.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <sstream>
#include <string>

#include "covariance/covariance.h"
#include "covariance/low_rank.h"
#include "data/input.h"
#include "numeric/check.h"
#include "numeric/progress.h"
#include "numeric/thread_pool.h"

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

// What a subject's rows are made from: its records and design rows, and its covariance block
// at the parameters sigmas (a block that is not positive definite stops, naming routine).
struct SubjectInputs {
    const ObservationLayout& layout;
    const CovarianceModel& cov;
    const DesignRows& design;
    const double* times;
    const double* sigmas;
    const char* routine;
};

// One subject's rows of the design, laid out as DesignRows fills them, with the work of the
// products with V_i^-1.
struct SubjectRows {
    int n = 0;
    std::vector<double> x;   // x[c * (n + 1) + j]
    std::vector<double> y;   // y[j]
    std::vector<double> vx;  // V_i^-1 times each column, laid out as x
    std::vector<double> factors;
    LowRankBlock block;

    void load(const SubjectInputs& in, int i) {
        n = in.layout.ntime[i];
        const std::size_t size = static_cast<std::size_t>(in.design.columns) * (n + 1);
        x.assign(size, 0.0);
        vx.assign(size, 0.0);
        y.assign(static_cast<std::size_t>(n) + 1, 0.0);
        in.design.subject(i, x.data(), y.data());
        factor_subject(in.layout, in.cov, in.times, in.sigmas, i, factors, block, in.routine);
    }
    const double* column(int c) const {
        return x.data() + static_cast<std::size_t>(c) * (n + 1);
    }
};

// Subjects whose parts of the refit's sums are held at once.
constexpr int kSubjectsPerBlock = 4096;

// Takes the subjects a block of kSubjectsPerBlock at a time: runs part(s, i, slot) for each
// subject i of the block concurrently, with s (the entry of rows of the worker that runs it)
// holding i's rows and slot = i - from its place in the block; then gather(from, to) on the
// calling thread.
template <typename Part, typename Gather>
void in_subject_blocks(const SubjectInputs& in,
                       std::vector<SubjectRows>& rows,
                       const Part& part,
                       const Gather& gather) {
    for (int from = 1; from <= in.layout.n_sub; from += kSubjectsPerBlock) {
        const int to = std::min(in.layout.n_sub, from + kSubjectsPerBlock - 1);
        parallel_for(
            from,
            to,
            [&](int i, int worker) {
                SubjectRows& s = rows[static_cast<std::size_t>(worker)];
                s.load(in, i);
                part(s, i, static_cast<std::size_t>(i - from));
            },
            256);
        gather(from, to);
    }
}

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
    // First pass: X^T V^-1 X (lower triangle), X^T V^-1 y and the log-determinants. Each
    // subject's part is computed on its own, a block of subjects at a time concurrently, and
    // each sum then adds the block's parts in the subjects' order.
    std::vector<double> G(static_cast<std::size_t>(p) * p, 0.0);
    std::vector<double> b(static_cast<std::size_t>(p), 0.0);
    // A subject's part: its log-determinant, G's lower triangle row by row, then b.
    const std::size_t per = 1 + static_cast<std::size_t>(p) * (p + 1) / 2 + p;
    std::vector<double> part(per * kSubjectsPerBlock);
    const SubjectInputs inputs{layout, cov, design, times, sigmas, routine};
    std::vector<SubjectRows> rows(static_cast<std::size_t>(worker_count()));
    in_subject_blocks(
        inputs,
        rows,
        [&](SubjectRows& s, int, std::size_t slot) {
            const int n = s.n;
            double* out = part.data() + per * slot;
            *out++ = s.block.log_det();
            for (int c = 0; c < p; c++) {
                s.block.apply(BlockPower::kInverse,
                              s.column(c),
                              s.vx.data() + static_cast<std::size_t>(c) * (n + 1));
            }
            double* bOut = out + static_cast<std::size_t>(p) * (p + 1) / 2;
            for (int c = 0; c < p; c++) {
                const double* v = s.vx.data() + static_cast<std::size_t>(c) * (n + 1);
                for (int d = 0; d <= c; d++) {
                    const double* xd = s.column(d);
                    double sum = 0.0;
                    for (int j = 1; j <= n; j++) {
                        sum += xd[j] * v[j];
                    }
                    *out++ = sum;
                }
                double sum = 0.0;
                for (int j = 1; j <= n; j++) {
                    sum += s.y[static_cast<std::size_t>(j)] * v[j];
                }
                bOut[c] = sum;
            }
        },
        [&](int from, int to) {
            for (int i = from; i <= to; i++) {
                fit.records += layout.ntime[i];
            }
            // Every sum its own, over the block's subjects in order.
            std::vector<double*> sums;
            sums.reserve(per);
            sums.push_back(&fit.logDet);
            for (int c = 0; c < p; c++) {
                for (int d = 0; d <= c; d++) {
                    sums.push_back(&G[at(c, d, p)]);
                }
            }
            for (int c = 0; c < p; c++) {
                sums.push_back(&b[static_cast<std::size_t>(c)]);
            }
            share_ranges(
                0,
                static_cast<int>(per) - 1,
                [&](int first, int last) {
                    for (int e = first; e <= last; e++) {
                        double& sum = *sums[static_cast<std::size_t>(e)];
                        for (int i = from; i <= to; i++) {
                            sum += part[per * static_cast<std::size_t>(i - from) +
                                        static_cast<std::size_t>(e)];
                        }
                    }
                },
                8);
        });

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
    std::vector<std::vector<double>> quadratic(kSubjectsPerBlock);
    std::vector<std::vector<double>> effectsOf(kSubjectsPerBlock);
    std::vector<std::array<double, 2>> squares(kSubjectsPerBlock);
    in_subject_blocks(
        inputs,
        rows,
        [&](SubjectRows& s, int i, std::size_t slot) {
            const int n = s.n;
            std::vector<double> r(static_cast<std::size_t>(n) + 1, 0.0);
            std::vector<double> q(static_cast<std::size_t>(n) + 1, 0.0);
            for (int j = 1; j <= n; j++) {
                double m = 0.0;
                for (int c = 0; c < p; c++) {
                    m += fit.coefficients[static_cast<std::size_t>(c)] * s.column(c)[j];
                }
                r[static_cast<std::size_t>(j)] = s.y[static_cast<std::size_t>(j)] - m;
            }
            std::array<double, 2>& sq = squares[slot];
            sq = {0.0, 0.0};
            for (int j = 1; j <= n; j++) {
                sq[0] += r[static_cast<std::size_t>(j)] * r[static_cast<std::size_t>(j)];
                sq[1] += s.y[static_cast<std::size_t>(j)] * s.y[static_cast<std::size_t>(j)];
            }
            s.block.apply(BlockPower::kInverse, r.data(), q.data());
            // The quadratic form is one running sum over every record: the products are
            // kept, and added in order below.
            std::vector<double>& terms = quadratic[slot];
            terms.resize(static_cast<std::size_t>(n));
            for (int j = 1; j <= n; j++) {
                terms[static_cast<std::size_t>(j - 1)] =
                    r[static_cast<std::size_t>(j)] * q[static_cast<std::size_t>(j)];
            }
            std::vector<double>& b_i = effectsOf[slot];
            b_i.clear();
            if (!effects) {
                return;
            }
            for (int k = 1; k <= 3; k++) {
                if (cov.var_inclusion[k - 1] == 0) {
                    continue;
                }
                double effect = 0.0;
                for (int j = 1; j <= n; j++) {
                    const double t = times[layout.maps[i][j]];
                    const double zk = k == 1 ? 1.0 : (k == 2 ? std::sqrt(t) : t);
                    effect += zk * q[static_cast<std::size_t>(j)];
                }
                b_i.push_back(sigmas[k] * effect);
            }
        },
        [&](int from, int to) {
            for (int i = from; i <= to; i++) {
                for (const double term : quadratic[static_cast<std::size_t>(i - from)]) {
                    fit.quadratic += term;
                }
                fit.residualSquares += squares[static_cast<std::size_t>(i - from)][0];
                fit.responseSquares += squares[static_cast<std::size_t>(i - from)][1];
                if (effects) {
                    fit.effects.push_back(std::move(effectsOf[static_cast<std::size_t>(i - from)]));
                }
            }
        });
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
