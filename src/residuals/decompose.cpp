// residuals/decompose.cpp: residual decomposition (decompose.h).
//
// Splits each subject's residuals r_i into the best linear predictors of its random
// coefficients on 1, sqrt(t) and t and the remaining within-subject errors, and prints moment
// estimates of their variances. Relies on covariance/covariance.h (covmat, var_inclusion),
// numeric/svd.h, the toolkit of numeric/arrays.h, products.h and sort_stats.h, the layout of
// data/input.h and the per-subject work blocks of variance/variance_components.h.
// Allocates its work vectors and blocks here and releases them before returning.
#include "residuals/decompose.h"

#include <cmath>
#include <iostream>
#include <vector>

#include "covariance/covariance.h"
#include "covariance/low_rank.h"
#include "data/input.h"
#include "numeric/arrays.h"
#include "numeric/check.h"
#include "numeric/fit_context.h"
#include "numeric/products.h"
#include "numeric/run_settings.h"
#include "numeric/sort_stats.h"
#include "numeric/svd.h"
#include "numeric/thread_pool.h"
#include "variance/variance_components.h"

void decomposite_residuals(const ObservationLayout& layout,
                           const CovarianceModel& cov,
                           const double* const* resid,
                           const double* sigmas,
                           const double* const* dataMat,
                           const RandomParts& parts) {
    double* const ui = parts.ui;
    double** const vi = parts.vi;
    double** const errors = parts.errors;
    double* const moments = parts.moments;
    const int maxTime = layout.maxTime;
    const int nObs = layout.nObs;
    const double* const time = dataMat[layout.n_covs];
    // The flags enter the formulas as factors, but a component's term is evaluated only when
    // its flag is set: an excluded term times 0 is still not a number when sqrt(t) of a
    // negative time or an infinite parameter is, and it would spoil every sum it enters.
    const bool use1 = cov.var_inclusion[0] != 0;
    const bool use2 = cov.var_inclusion[1] != 0;
    const bool use3 = cov.var_inclusion[2] != 0;
    const double inc1 = cov.var_inclusion[0];
    const double inc2 = cov.var_inclusion[1];
    const double inc3 = cov.var_inclusion[2];

    // A subject whose first and last times are equal (always so for a single observation)
    // is not decomposed. Exact comparison on purpose: with a single time the random
    // coefficients cannot be told apart from each other, and the subject's first residual
    // stands for all of them.
    auto decomposed = [time, &layout](int i) {
        return time[layout.maps[i][1]] != time[layout.maps[i][layout.ntime[i]]];
    };
    // The inverse of each block class is made once, by the first of its subjects that is
    // decomposed, and shared by the others: the same bits each would have computed.
    std::vector<int> leader(static_cast<std::size_t>(layout.n_sub) + 1, 0);
    for (int i = 1; i <= layout.n_sub && !run_settings().lowRank; i++) {
        const int c = cov.block_class(i);
        if (leader[c] == 0 && decomposed(i)) {
            leader[c] = i;
        }
    }
    auto leader_of = [&leader, &decomposed, &cov](int i) {
        return decomposed(i) ? leader[cov.block_class(i)] : 0;
    };

    // The leaders whose block is held by its low-rank form (1).
    std::vector<char> standIn(static_cast<std::size_t>(layout.n_sub) + 1, 0);
    // w holds the singular values and, once D is formed from them, q = V_i^-1 r_i.
    DecompositionBlocks blocks(layout);
    PerWorker<BlockWork> work([maxTime] { return new BlockWork(maxTime); });
    const std::vector<ItemOutcome> outcomes = run_items(1, layout.n_sub, [&](int i, int worker) {
        if (leader_of(i) != i) {
            return;
        }
        BlockWork& ws = work[worker];
        subject_covariance(layout, cov, time, blocks.factored[i], sigmas, i);
        // blocks.factored[i] becomes V_i^-1 in place. A block too ill-conditioned for the
        // decomposition is held by its low-rank form instead, below.
        const BlockFault fault = decompose_and_invert(blocks.factored[i],
                                                      blocks.right[i],
                                                      blocks.factored[i],
                                                      layout.ntime[i],
                                                      ws,
                                                      "decomposite_residuals",
                                                      OnBlockFault::kReturn);
        if (fault.found()) {
            std::vector<double> u(3 * static_cast<std::size_t>(layout.ntime[i]));
            LowRankBlock block;
            block.u = u.data();
            if (!stand_in_block(layout, cov, time, sigmas, i, block)) {
                fail_on_output_stream("Inverse nearly singular matrix: decomposite_residuals",
                                      fault.detail());
                return;
            }
            standIn[i] = 1;
        }
    });
    deliver_per_subject(layout, outcomes, leader_of);

    // Low-rank blocks: q = V_i^-1 r_i from the factors, with the check on the smallest
    // eigenvalue in place of that on the singular values.
    PerWorker<std::vector<double>> rows(
        [maxTime] { return new std::vector<double>(4 * static_cast<std::size_t>(maxTime) + 1); });
    parallel_for(1, layout.n_sub, [&](int i, int worker) {
        const int n = layout.ntime[i];
        if (!decomposed(i)) {
            ui[i] = resid[i][1];
            vi[1][i] = 0.0;
            vi[2][i] = 0.0;
            return;
        }
        double* q = nullptr;
        if (run_settings().lowRank || standIn[leader_of(i)] != 0) {
            std::vector<double>& storage = rows[worker];
            LowRankBlock block;
            block.u = storage.data() + maxTime + 1;
            factor_low_rank(layout, cov, time, sigmas, i, block);
            // The smallest eigenvalue is reported as a block's smallest singular value is.
            if (!(block.smallest() > 0.)) {
                BlockFault fault;
                fault.kind = BlockFault::kSingular;
                fault.value = block.smallest();
                fail_on_output_stream("Inverse nearly singular matrix: decomposite_residuals",
                                      fault.detail());
                return;
            }
            q = storage.data();
            block.apply(BlockPower::kInverse, resid[i], q);
        } else {
            q = work[worker].w;
            A_mult_v(blocks.factored[leader_of(i)], resid[i], q, n, n);
        }
        ui[i] = 0.0;
        vi[1][i] = 0.0;
        vi[2][i] = 0.0;
        for (int j = 1; j <= n; j++) {
            const double t = time[layout.maps[i][j]];
            if (use1) {
                ui[i] += inc1 * sigmas[1] * q[j];
            }
            if (use2) {
                vi[1][i] += inc2 * sigmas[2] * std::sqrt(t) * q[j];
            }
            if (use3) {
                vi[2][i] += inc3 * sigmas[3] * t * q[j];
            }
        }
    });

    double S1 = 0.0;
    double S2 = 0.0;
    int c = 1;
    for (int i = 1; i <= layout.n_sub; i++) {
        for (int k = 1; k <= layout.ntime[i]; k++) {
            const double t = time[c];
            // Subtracted in this order, so that each included part is removed exactly as the
            // full formula r - inc1 ui - sqrt(t) vi1 inc2 - t vi2 inc3 would remove it.
            double e = resid[i][k];
            if (use1) {
                e -= inc1 * ui[i];
            }
            if (use2) {
                e -= std::sqrt(t) * vi[1][i] * inc2;
            }
            if (use3) {
                e -= t * vi[2][i] * inc3;
            }
            errors[i][k] = e;
            S1 += e;
            S2 += e * e;
            c++;
        }
    }

    transcript() << "moment estimates of the variances" << std::endl;
    // Population form for the error variance; nObs is squared in floating point, since the
    // integer square overflows from 46341 observations on.
    const double nd = nObs;
    double estimate[4] = {S2 / nObs - S1 * S1 / (nd * nd), 0.0, 0.0, 0.0};
    transcript() << estimate[0] << " ";
    // Written piece by piece: with a single subject the check in variance stops the program,
    // and the error variance is then already on the terminal (check_failed flushes it).
    if (use1) {
        estimate[1] = variance(ui, layout.n_sub);
        transcript() << estimate[1];
    }
    if (use2) {
        estimate[2] = variance(vi[1], layout.n_sub);
        transcript() << " " << estimate[2];
    }
    if (use3) {
        estimate[3] = variance(vi[2], layout.n_sub);
        transcript() << " " << estimate[3];
    }
    transcript() << std::endl;
    if (moments != nullptr) {
        moments[0] = estimate[0];
        for (int part = 1; part <= 3; part++) {
            if (cov.var_inclusion[part - 1] != 0) {
                moments[part] = estimate[part];
            }
        }
    }
}
