// covariance/low_rank.cpp: covariance blocks in low-rank form (low_rank.h).
#include "covariance/low_rank.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "covariance/covariance.h"
#include "data/input.h"
#include "numeric/products.h"
#include "numeric/thread_pool.h"

namespace {

// A column whose part orthogonal to the columns before it is at most this fraction of its
// length lies in their span to rounding (the times are all equal, or t = 0 makes sqrt(t)
// vanish): it adds no direction, and its coefficients on the earlier columns carry all of it.
constexpr double kDependent = 1e-13;

// Eigen-decomposition of the symmetric r by r matrix a (r <= 3) by cyclic Jacobi rotations:
// a = E diag(d) E^T, E's columns the eigenvectors. Jacobi is accurate in every eigenvalue,
// the small ones included, which the inverse needs.
void symmetric_eigen(double a[3][3], int r, double e[3][3], double d[3]) {
    for (int p = 0; p < r; p++) {
        for (int q = 0; q < r; q++) {
            e[p][q] = p == q ? 1.0 : 0.0;
        }
    }
    for (int sweep = 0; sweep < 60; sweep++) {
        double off = 0.0;
        double diag = 0.0;
        for (int p = 0; p < r; p++) {
            diag += a[p][p] * a[p][p];
            for (int q = p + 1; q < r; q++) {
                off += a[p][q] * a[p][q];
            }
        }
        // Off-diagonal entries below rounding of the diagonal change no eigenvalue.
        if (!(off > 1e-36 * diag)) {
            break;
        }
        for (int p = 0; p < r; p++) {
            for (int q = p + 1; q < r; q++) {
                if (a[p][q] == 0.0) {
                    continue;
                }
                const double theta = (a[q][q] - a[p][p]) / (2.0 * a[p][q]);
                // The smaller root of t^2 + 2 theta t - 1 = 0, the rotation by at most 45
                // degrees; for a huge theta, 1 / (2 theta) without squaring it.
                const double t = std::fabs(theta) > 1e150
                                     ? 0.5 / theta
                                     : (theta >= 0.0 ? 1.0 : -1.0) /
                                           (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
                const double c = 1.0 / std::sqrt(t * t + 1.0);
                const double s = t * c;
                for (int k = 0; k < r; k++) {
                    const double akp = a[k][p];
                    const double akq = a[k][q];
                    a[k][p] = c * akp - s * akq;
                    a[k][q] = s * akp + c * akq;
                }
                for (int k = 0; k < r; k++) {
                    const double apk = a[p][k];
                    const double aqk = a[q][k];
                    a[p][k] = c * apk - s * aqk;
                    a[q][k] = s * apk + c * aqk;
                }
                for (int k = 0; k < r; k++) {
                    const double ekp = e[k][p];
                    const double ekq = e[k][q];
                    e[k][p] = c * ekp - s * ekq;
                    e[k][q] = s * ekp + c * ekq;
                }
            }
        }
    }
    for (int p = 0; p < r; p++) {
        d[p] = a[p][p];
    }
}

}  // namespace

void factor_low_rank(const ObservationLayout& layout,
                     const CovarianceModel& cov,
                     const double* times,
                     const double* sigmas,
                     int i,
                     LowRankBlock& block) {
    const int n = layout.ntime[i];
    const int* map = layout.maps[i];
    block.n = n;
    block.rank = 0;
    if (n == 1) {
        // The block's own diagonal entry, summed as subject_covariance sums it.
        const double t = times[map[1]];
        double value = sigmas[0];
        if (cov.var_inclusion[0] != 0) {
            value += sigmas[1];
        }
        if (cov.var_inclusion[1] != 0) {
            value += sigmas[2] * t;
        }
        if (cov.var_inclusion[2] != 0) {
            value += sigmas[3] * t * t;
        }
        block.base = value;
        return;
    }
    block.base = sigmas[0];

    // The included columns with a parameter that is not zero (a zero one adds nothing):
    // z = 1, sqrt(t), t, and their parameters d.
    int kinds[3];
    double d[3];
    int columns = 0;
    for (int k = 1; k <= 3; k++) {
        if (cov.var_inclusion[k - 1] != 0 && sigmas[k] != 0.0) {
            kinds[columns] = k;
            d[columns] = sigmas[k];
            columns++;
        }
    }
    auto z = [times, map, &kinds](int k, int j) {
        const double t = times[map[j]];
        return kinds[k] == 1 ? 1.0 : (kinds[k] == 2 ? std::sqrt(t) : t);
    };

    // Z = Q R by Gram-Schmidt, each column orthogonalised twice (once more repairs what
    // rounding leaves of the earlier columns); Q's columns into u, R[m][k] the coefficient of
    // column m of Q in column k of Z.
    double* u = block.u;
    double R[3][3] = {{0.0}};
    int kept = 0;
    for (int k = 0; k < columns; k++) {
        double length = 0.0;
        for (int j = 1; j <= n; j++) {
            const double value = z(k, j);
            u[3 * (j - 1) + kept] = value;
            length += value * value;
        }
        for (int pass = 0; pass < 2; pass++) {
            for (int m = 0; m < kept; m++) {
                double c = 0.0;
                for (int j = 1; j <= n; j++) {
                    c += u[3 * (j - 1) + m] * u[3 * (j - 1) + kept];
                }
                for (int j = 1; j <= n; j++) {
                    u[3 * (j - 1) + kept] -= c * u[3 * (j - 1) + m];
                }
                R[m][k] += c;
            }
        }
        double rest = 0.0;
        for (int j = 1; j <= n; j++) {
            rest += u[3 * (j - 1) + kept] * u[3 * (j - 1) + kept];
        }
        if (!(rest > kDependent * kDependent * length)) {
            continue;
        }
        const double norm = std::sqrt(rest);
        for (int j = 1; j <= n; j++) {
            u[3 * (j - 1) + kept] /= norm;
        }
        R[kept][k] = norm;
        kept++;
    }
    if (kept == 0) {
        return;
    }

    // Z D Z^T = Q (R D R^T) Q^T, and R D R^T = E diag(lambda) E^T.
    double S[3][3];
    for (int p = 0; p < kept; p++) {
        for (int q = 0; q < kept; q++) {
            double s = 0.0;
            for (int k = 0; k < columns; k++) {
                s += R[p][k] * d[k] * R[q][k];
            }
            S[p][q] = s;
        }
    }
    double E[3][3];
    symmetric_eigen(S, kept, E, block.lambda);
    // U = Q E, row by row.
    for (int j = 1; j <= n; j++) {
        double* row = u + 3 * (j - 1);
        double q[3] = {row[0], row[1], row[2]};
        for (int c = 0; c < kept; c++) {
            double s = 0.0;
            for (int m = 0; m < kept; m++) {
                s += q[m] * E[m][c];
            }
            row[c] = s;
        }
    }
    block.rank = kept;
}

double LowRankBlock::smallest() const {
    // base is an eigenvalue whenever U has fewer columns than V has rows.
    double low = rank < n ? base : base + lambda[0];
    for (int k = 0; k < rank; k++) {
        if (base + lambda[k] < low) {
            low = base + lambda[k];
        }
    }
    return low;
}

double LowRankBlock::scale(BlockPower power) const {
    switch (power) {
        case BlockPower::kInverse:
            return 1.0 / base;
        case BlockPower::kInverseRoot:
            return std::sqrt(1.0 / base);
        case BlockPower::kRoot:
            break;
    }
    // The inverse of the inverse root, as the inverse of a whitening block is formed.
    return 1.0 / std::sqrt(1.0 / base);
}

double LowRankBlock::correction(BlockPower power, int k) const {
    // f(base + lambda) - f(base) in forms without cancellation: lambda may be far smaller
    // than base.
    const double l = lambda[k];
    const double rootBase = std::sqrt(base);
    const double rootAll = std::sqrt(base + l);
    switch (power) {
        case BlockPower::kInverse:
            return -l / (base * (base + l));
        case BlockPower::kInverseRoot:
            return -l / (rootBase * rootAll * (rootBase + rootAll));
        case BlockPower::kRoot:
            break;
    }
    return l / (rootAll + rootBase);
}

void LowRankBlock::apply(BlockPower power, const double* x, double* out) const {
    const double a = scale(power);
    if (rank == 0) {
        for (int j = 1; j <= n; j++) {
            out[j] = a * x[j];
        }
        return;
    }
    double t[3] = {0.0, 0.0, 0.0};
    for (int j = 1; j <= n; j++) {
        const double* row = u + 3 * (j - 1);
        for (int k = 0; k < rank; k++) {
            t[k] += row[k] * x[j];
        }
    }
    for (int k = 0; k < rank; k++) {
        t[k] *= correction(power, k);
    }
    for (int j = 1; j <= n; j++) {
        const double* row = u + 3 * (j - 1);
        double value = a * x[j];
        for (int k = 0; k < rank; k++) {
            value += row[k] * t[k];
        }
        out[j] = value;
    }
}

double LowRankBlock::inverse_form(const double* x) const {
    double sum = 0.0;
    double t[3] = {0.0, 0.0, 0.0};
    for (int j = 1; j <= n; j++) {
        sum += x[j] * x[j];
        if (rank > 0) {
            const double* row = u + 3 * (j - 1);
            for (int k = 0; k < rank; k++) {
                t[k] += row[k] * x[j];
            }
        }
    }
    double form = sum / base;
    for (int k = 0; k < rank; k++) {
        form += correction(BlockPower::kInverse, k) * t[k] * t[k];
    }
    return form;
}

double LowRankBlock::log_det() const {
    double value = n * std::log(base);
    for (int k = 0; k < rank; k++) {
        value += std::log1p(lambda[k] / base);
    }
    return value;
}

void LowRankBlock::dense(BlockPower power, double** out) const {
    const double a = scale(power);
    double c[3] = {0.0, 0.0, 0.0};
    for (int k = 0; k < rank; k++) {
        c[k] = correction(power, k);
    }
    for (int j = 1; j <= n; j++) {
        const double* rj = u + 3 * (j - 1);
        for (int l = j; l <= n; l++) {
            const double* rl = u + 3 * (l - 1);
            double value = j == l ? a : 0.0;
            for (int k = 0; k < rank; k++) {
                value += rj[k] * c[k] * rl[k];
            }
            out[j][l] = value;
            out[l][j] = value;
        }
    }
}

bool stand_in_block(const ObservationLayout& layout,
                    const CovarianceModel& cov,
                    const double* times,
                    const double* sigmas,
                    int i,
                    LowRankBlock& block) {
    // The form holds the block only where every column it is made of is a number: a column
    // that is not (sqrt(t) of a negative time) would be dropped as dependent, and the form
    // would hold another matrix than the block.
    for (int k = 1; k <= 3; k++) {
        if (cov.var_inclusion[k - 1] == 0 || sigmas[k] == 0.0) {
            continue;
        }
        if (!std::isfinite(sigmas[k])) {
            return false;
        }
        for (int j = 1; j <= layout.ntime[i]; j++) {
            const double t = times[layout.maps[i][j]];
            // The column of const1 is 1 whatever the time.
            if (k > 1 && !std::isfinite(k == 2 ? std::sqrt(t) : t)) {
                return false;
            }
        }
    }
    factor_low_rank(layout, cov, times, sigmas, i, block);
    if (!std::isfinite(block.base)) {
        return false;
    }
    for (int k = 0; k < block.rank; k++) {
        if (!std::isfinite(block.lambda[k])) {
            return false;
        }
    }
    return block.smallest() > 0.;
}

BlockConditioning block_conditioning(const ObservationLayout& layout,
                                     const CovarianceModel& cov,
                                     const double* times,
                                     const double* sigmas) {
    BlockConditioning worst;
    int maxN = 1;
    for (int i = 1; i <= layout.n_sub; i++) {
        maxN = std::max(maxN, layout.ntime[i]);
    }
    std::vector<double> rows(3 * static_cast<std::size_t>(maxN));
    for (int i = 1; i <= layout.n_sub; i++) {
        if (layout.ntime[i] < 2) {
            continue;
        }
        LowRankBlock block;
        block.u = rows.data();
        factor_low_rank(layout, cov, times, sigmas, i, block);
        double largest = block.base;
        for (int k = 0; k < block.rank; k++) {
            largest = std::max(largest, block.base + block.lambda[k]);
        }
        const double ratio = block.base / largest;
        if (ratio < worst.ratio) {
            worst.ratio = ratio;
            worst.largest = largest;
            worst.subject = i;
        }
    }
    return worst;
}

void LowRankBlocks::factor(const ObservationLayout& layout,
                           const CovarianceModel& cov,
                           const double* times,
                           const double* sigmas) {
    blocks_.assign(static_cast<std::size_t>(layout.n_sub) + 1, LowRankBlock());
    long long rows = 0;
    for (int i = 1; i <= layout.n_sub; i++) {
        if (layout.ntime[i] >= 2) {
            rows += layout.ntime[i];
        }
    }
    u_.resize(static_cast<std::size_t>(3 * rows));
    long long offset = 0;
    for (int i = 1; i <= layout.n_sub; i++) {
        if (layout.ntime[i] >= 2) {
            blocks_[i].u = u_.data() + offset;
            offset += 3LL * layout.ntime[i];
        }
    }
    parallel_for(1, layout.n_sub, [&](int i, int) {
        factor_low_rank(layout, cov, times, sigmas, i, blocks_[i]);
    });
}

long long LowRankBlocks::bytes_for_layout(const ObservationLayout& layout) {
    long long rows = 0;
    for (int i = 1; i <= layout.n_sub; i++) {
        if (layout.ntime[i] >= 2) {
            rows += layout.ntime[i];
        }
    }
    return static_cast<long long>(sizeof(LowRankBlock)) * (layout.n_sub + 1) +
           static_cast<long long>(sizeof(double)) * 3 * rows;
}

void whiten_subject(const ObservationLayout& layout,
                    const CovarianceModel& cov,
                    const double* const* const* sqrtInvV,
                    int i,
                    const double* x,
                    double* out) {
    if (sqrtInvV != nullptr) {
        A_mult_v(sqrtInvV[i], x, out, layout.ntime[i], layout.ntime[i]);
        return;
    }
    cov.lowRankBlocks->apply(i, BlockPower::kInverseRoot, x, out);
}
