// variance/variance_components.cpp: maximum-likelihood estimation of the variance parameters
// (variance_components.h).
// Relies on the observation layout (data/input.h), var_inclusion and covmat
// (covariance/covariance.h), svdcmp (numeric/svd.h), the array toolkit and its products,
// and the direction-set minimiser (variance/powell.h).
#include "variance/variance_components.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "covariance/covariance.h"
#include "covariance/low_rank.h"
#include "data/input.h"
#include "numeric/arrays.h"
#include "numeric/check.h"
#include "numeric/fit_context.h"
#include "numeric/products.h"
#include "numeric/progress.h"
#include "numeric/run_settings.h"
#include "numeric/svd.h"
#include "numeric/thread_pool.h"
#include "variance/mixed_model.h"
#include "variance/powell.h"

DecompositionBlocks::DecompositionBlocks(const ObservationLayout& layout) : layout_(layout) {
    if (!run_settings().lowRank) {
        factored = myMatrix3(layout.n_sub, layout.ntime);
        right = myMatrix3(layout.n_sub, layout.ntime);
    }
}

DecompositionBlocks::~DecompositionBlocks() {
    if (factored != nullptr) {
        deleteMatrix3(right, layout_.n_sub, layout_.ntime);
        deleteMatrix3(factored, layout_.n_sub, layout_.ntime);
    }
}

namespace {

std::size_t observation_count(const ObservationLayout& layout) {
    std::size_t observations = 0;
    for (int s = 1; s <= layout.n_sub; s++) {
        observations += static_cast<std::size_t>(layout.ntime[s]);
    }
    return observations;
}

}  // namespace

SubjectRuns::SubjectRuns(int subjects)
    : subjects_(subjects),
      runs_((subjects + kRun - 1) / kRun),
      left_(new std::atomic<int>[static_cast<std::size_t>(runs_ > 0 ? runs_ : 1)]),
      ready_(new std::atomic<char>[static_cast<std::size_t>(runs_ > 0 ? runs_ : 1)]) {
    reset();
}

void SubjectRuns::reset() {
    for (int run = 0; run < runs_; run++) {
        left_[run].store(std::min(kRun, subjects_ - run * kRun), std::memory_order_relaxed);
        ready_[run].store(0, std::memory_order_relaxed);
    }
    next_ = 0;
    sum_ = 0.0;
}

LikelihoodWork::LikelihoodWork(const ObservationLayout& layout,
                               const CovarianceModel& cov,
                               int maxTime)
    : blocks(layout),
      logs(observation_count(layout) + 1),
      quadratic(static_cast<std::size_t>(layout.n_sub) + 1),
      standIn(static_cast<std::size_t>(layout.n_sub) + 1, 0),
      shared(static_cast<std::size_t>(layout.n_sub) + 1, 0),
      work([maxTime] { return new BlockWork(maxTime); }),
      rows([maxTime] { return new std::vector<double>(3 * static_cast<std::size_t>(maxTime)); }),
      pending([] { return new Pending(); }),
      runs(layout.n_sub) {
    for (int s = 1; s <= layout.n_sub; s++) {
        const int c = cov.block_class(s);
        if (c != s) {
            shared[static_cast<std::size_t>(c)] = 1;
            members.push_back(s);
        }
    }
}

// The search starts every variable with a unit step, which suits residual variances near 1
// only: with variances of 1e16 a unit trial on a component changes no likelihood value in
// double precision, and with variances of 1e-10 a unit trial on a component swamps sigma0.
// Residual variances far from 1 are therefore estimated on residuals scaled by a power of
// two, which scales every covariance block and its decomposition exactly; the estimates are
// scaled back just as exactly. Returns the exponent e of the scale 2^e, or 0 for residual
// variances within 2^-20..2^20, which are estimated as they are, to the last bit.
static int residual_scale_exponent(const ObservationLayout& layout,
                                   const double* const* residuals) {
    double sum = 0.0;
    int count = 0;
    for (int i = 1; i <= layout.n_sub; i++) {
        for (int j = 1; j <= layout.ntime[i]; j++) {
            sum += residuals[i][j] * residuals[i][j];
            count++;
        }
    }
    const double meanSquare = sum / count;
    if (!(meanSquare > 0.0) || !std::isfinite(meanSquare)) {
        return 0;
    }
    const int exponent = std::ilogb(meanSquare);
    if (exponent >= -20 && exponent <= 20) {
        return 0;
    }
    return exponent / 2;
}

// The search likewise takes unit steps in the square roots of const2 and const3, which suits
// times near 1 only: with times in hours (up to 35000, say) a unit step on const3 makes the
// covariance a near rank-one multiple of t t^T, too ill-conditioned to decompose. Times far
// from 1 are therefore searched on scaled by a power of two. Returns the even exponent f of
// the scale 2^f that brings the largest magnitude of a time into [1, 4), or 0 when that
// magnitude lies within 2^-8..2^9: such times are searched as they are, to the last bit.
static int time_scale_exponent(const ObservationLayout& layout, const double* time) {
    double largest = 0.0;
    int k = 1;
    for (int i = 1; i <= layout.n_sub; i++) {
        for (int j = 1; j <= layout.ntime[i]; j++) {
            largest = std::max(largest, std::fabs(time[k]));
            k++;
        }
    }
    if (!(largest > 0.0) || !std::isfinite(largest)) {
        return 0;
    }
    const int exponent = std::ilogb(largest);
    if (exponent >= -8 && exponent <= 8) {
        return 0;
    }
    return exponent - ((exponent % 2) + 2) % 2;
}

// One of estimate_sigmas' "begins with" and "ends with" lines (variance_components.h).
static void print_components(const char* label, const CovarianceModel& cov, const double* sigmas) {
    transcript() << label << sigmas[0] << ' ';
    for (int k = 1; k <= 3; k++) {
        if (cov.var_inclusion[k - 1] != 0) {
            transcript() << sigmas[k] << ' ';
        }
    }
    transcript() << std::endl;
}

void estimate_sigmas(const ObservationLayout& layout,
                     const CovarianceModel& cov,
                     double* sigmas,
                     int maxTime,
                     const double* const* dataMat,
                     const double* const* residuals,
                     const Design* design,
                     int iteration) {
    transcript() << "...........estimating the sigmas ..........." << std::endl;
    // A stop of the search names the iteration, as the stop of a vanishing sigma0 after it
    // does.
    std::unique_ptr<StopContextScope> named;
    if (iteration > 0) {
        named.reset(new StopContextScope("the variance-component search of iteration " +
                                         std::to_string(iteration)));
    }
    // Room for sqrt(sigma0) and the three optional components, the directions, and the
    // scaled copies below; released by a guard, also when a stop of the search unwinds (a
    // library fit).
    const std::unique_ptr<double[]> ownQ1(checked_allocation(new (std::nothrow) double[5], 5));
    double* const q1 = ownQ1.get();
    struct SearchArrays {
        const ObservationLayout& layout;
        double** xi;
        double** scaled;
        double* scaledTimes;
        ~SearchArrays() {
            deleteVector(scaledTimes);
            deleteMatrix(scaled, layout.n_sub);
            deleteMatrix(xi, 4);
        }
    } own{layout, myMatrix(4, 4), nullptr, nullptr};
    double** const xi = own.xi;

    print_components("    begins with ", cov, sigmas);

    // The variables are square roots (sigmas_from_variables).
    int n = 1;
    q1[1] = std::sqrt(sigmas[0]);
    for (int k = 1; k <= 3; k++) {
        if (cov.var_inclusion[k - 1] != 0) {
            n++;
            q1[n] = std::sqrt(sigmas[k]);
        }
    }
    // Residuals scaled by 2^-e and the starting values by 2^-2e; the objective reads the
    // residuals it is handed, the scaled copy then, and residuals itself is only read. Times
    // scaled by 2^-f as well: const2 sqrt(s t) and const3 s t keep their values when const2
    // is scaled by 2^f and const3 by 2^2f, so their variables by 2^(f/2) and 2^f, exactly
    // since f is even. shift[v] is the exponent of variable v's scale (0 leaves it as it is).
    const int e = residual_scale_exponent(layout, residuals);
    const int f = time_scale_exponent(layout, dataMat[layout.n_covs]);
    int shift[5] = {0, -e, -e, -e, -e};
    for (int k = 1, v = 1; k <= 3; k++) {
        if (cov.var_inclusion[k - 1] != 0) {
            v++;
            shift[v] += k == 2 ? f / 2 : (k == 3 ? f : 0);
        }
    }
    for (int v = 1; v <= n; v++) {
        q1[v] = std::ldexp(q1[v], shift[v]);
    }
    double**& scaled = own.scaled;
    if (e != 0) {
        scaled = myMatrix2(layout.n_sub, layout.ntime);
        for (int i = 1; i <= layout.n_sub; i++) {
            for (int j = 1; j <= layout.ntime[i]; j++) {
                scaled[i][j] = std::ldexp(residuals[i][j], -e);
            }
        }
        // A start of sigma0 as far from the residuals' scale (the fixed start of the first
        // iteration, 1 in the response's units) is no start at all: the scaled residuals
        // have a mean square near 1, and so does sigma0 then.
        const int startExponent = std::ilogb(q1[1] * q1[1]);
        if (!(q1[1] > 0.0) || startExponent < -20 || startExponent > 20) {
            q1[1] = 1.0;
        }
    }
    // The objective reads the times from row n_covs of the rows it is given.
    std::vector<const double*> rows;
    double*& scaledTimes = own.scaledTimes;
    if (f != 0) {
        const double* const time = dataMat[layout.n_covs];
        int nObs = 0;
        for (int i = 1; i <= layout.n_sub; i++) {
            nObs += layout.ntime[i];
        }
        scaledTimes = myVector(nObs);
        for (int k = 1; k <= nObs; k++) {
            scaledTimes[k] = std::ldexp(time[k], -f);
        }
        rows.assign(dataMat, dataMat + layout.n_covs + 2);
        rows[layout.n_covs] = scaledTimes;
    }
    progress_phase("variance components, evaluation");
    if (design != nullptr) {
        // The response scaled by 2^-e as the residuals are (the coefficients follow it
        // exactly), the columns as they are.
        const DesignRows designRows = design_rows(layout, *design, -e);
        const double* const searchTimes = f != 0 ? scaledTimes : dataMat[layout.n_covs];
        // The restricted likelihood is searched to a fractional 1e-10 rather than the
        // classical 1e-5: components that the data determine loosely (a flat likelihood)
        // then still reach the optimum to a relative 1e-4 or better.
        powell_from_identity(xi, q1, n, 1e-10, [&](const double* x) {
            return reml_criterion(layout, cov, x, sigmas, designRows, searchTimes);
        });
    } else {
        LikelihoodWork work(layout, cov, maxTime);
        const double* const* const searchRows = f != 0 ? rows.data() : dataMat;
        const double* const* const searchResid = e != 0 ? scaled : residuals;
        minization(xi, q1, n, [&](const double* x) {
            return neg_likelihood_for_sigma(
                layout, cov, x, sigmas, maxTime, searchRows, searchResid, work);
        });
    }
    progress_end();
    deleteVector(scaledTimes);
    deleteMatrix(scaled, layout.n_sub);
    scaledTimes = nullptr;
    scaled = nullptr;
    for (int v = 1; v <= n; v++) {
        q1[v] = std::ldexp(q1[v], -shift[v]);
    }

    // sigmas holds the last trial point now; replace it by the minimiser's result.
    sigmas_from_variables(cov, q1, sigmas);
    print_components("    ends with ", cov, sigmas);
}

void refuse_vanishing_sigma0(const ObservationLayout& layout,
                             const CovarianceModel& cov,
                             const double* const* dataMat,
                             const double* sigmas,
                             int iteration) {
    const BlockConditioning worst = block_conditioning(layout, cov, dataMat[layout.n_covs], sigmas);
    if (!(worst.ratio < kVanishingSigma0)) {
        return;
    }
    std::string names;
    for (int k = 1; k <= 3; k++) {
        if (cov.var_inclusion[k - 1] != 0) {
            names += (names.empty() ? "" : "+") +
                     std::string(k == 1 ? "const1" : (k == 2 ? "const2" : "const3"));
        }
    }
    std::ostringstream line;
    line << "iteration " << iteration << " ends with sigma0 = " << sigmas[0] << ", " << worst.ratio
         << " of the largest eigenvalue " << worst.largest << " of the covariance of "
         << layout.subject_label(worst.subject) << ": the components " << names
         << " account for the residuals within the subjects and the likelihood grows without "
            "bound as sigma0 goes to 0; try fewer components (--covariance)";
    if (iteration > 1) {
        line << " or fewer iterations (--iterations " << iteration - 1 << ")";
    }
    fail_on_output_stream("Inverse nearly singular matrix: neg_likelihood_for_sigma", line.str());
}

// The likelihood with the blocks in low-rank form (covariance/low_rank.h): per subject ln det
// V_s and r^T V_s^-1 r in O(n_s) without any n_s by n_s matrix, summed in subject order. A
// block whose smallest eigenvalue is not positive stops as a singular value does.
static double low_rank_likelihood(const ObservationLayout& layout,
                                  const CovarianceModel& cov,
                                  const double* times,
                                  const double* sigmas,
                                  int maxTime,
                                  const double* const* resid) {
    std::vector<double> logDet(static_cast<std::size_t>(layout.n_sub) + 1);
    std::vector<double> form(static_cast<std::size_t>(layout.n_sub) + 1);
    PerWorker<std::vector<double>> rows(
        [maxTime] { return new std::vector<double>(3 * static_cast<std::size_t>(maxTime)); });
    parallel_for(1, layout.n_sub, [&](int s, int worker) {
        LowRankBlock block;
        block.u = rows[worker].data();
        factor_low_rank(layout, cov, times, sigmas, s, block);
        const double smallest = block.smallest();
        if (!(smallest > 0.)) {
            std::ostringstream line;
            line << "singular value: " << smallest;
            fail_on_output_stream("Inverse nearly singular matrix: neg_likelihood_for_sigma",
                                  line.str());
            return;
        }
        logDet[s] = block.log_det();
        form[s] = block.inverse_form(resid[s]);
    });
    double sum = 0.0;
    for (int s = 1; s <= layout.n_sub; s++) {
        sum -= logDet[s];
        sum -= form[s];
    }
    return -sum;
}

double neg_likelihood_for_sigma(const ObservationLayout& layout,
                                const CovarianceModel& cov,
                                const double* x,
                                double* sigmas,
                                int maxTime,
                                const double* const* dataMat,
                                const double* const* resid) {
    LikelihoodWork work(layout, cov, maxTime);
    return neg_likelihood_for_sigma(layout, cov, x, sigmas, maxTime, dataMat, resid, work);
}

double neg_likelihood_for_sigma(const ObservationLayout& layout,
                                const CovarianceModel& cov,
                                const double* x,
                                double* sigmas,
                                int maxTime,
                                const double* const* dataMat,
                                const double* const* resid,
                                LikelihoodWork& storage) {
    progress_tick();
    sigmas_from_variables(cov, x, sigmas);
    const double* times = dataMat[layout.n_covs];
    if (run_settings().lowRank) {
        return low_rank_likelihood(layout, cov, times, sigmas, maxTime, resid);
    }

    // Each subject's terms are computed on the workers into slots of their own: the
    // logarithms of its block's singular values (one slot per observation, written for the
    // first subject of each block class) and its quadratic form r^T V^-1 r. The sum is then
    // formed in subject order, exactly as one running sum over the subjects would form it.
    DecompositionBlocks& blocks = storage.blocks;
    std::vector<double>& logs = storage.logs;
    std::vector<double>& quadratic = storage.quadratic;
    PerWorker<BlockWork>& work = storage.work;
    PerWorker<std::vector<double>>& rows = storage.rows;
    // The classes whose first subject's block is held by its low-rank form (1): its
    // decomposition failed the checks, and the form's sums stand in for the block's.
    std::vector<char>& standIn = storage.standIn;
    const long long evaluation = ++storage.evaluations;
    // Without classes of several subjects every subject's terms are complete at the end of its
    // own item, and the sum is formed while the loop runs; with them, after the members' loop.
    const bool sumInLoop = storage.members.empty();
    const auto addSubjects = [&layout, &logs, &quadratic](int first, int last, double& sum) {
        for (int s = first; s <= last; s++) {
            const int* map = layout.maps[s];
            for (int i = 1; i <= layout.ntime[s]; i++) {
                sum -= logs[map[i]];
            }
            sum -= quadratic[s];
        }
    };
    SubjectRuns& runs = storage.runs;
    runs.reset();

    const auto subjectTerms = [&](int s, int worker) {
        if (cov.block_class(s) != s) {
            return;
        }
        const int ni = layout.ntime[s];
        const double* r = resid[s];
        double* const subjectLogs = logs.data() + layout.maps[s][1] - 1;
        standIn[s] = 0;
        double** const keep = storage.shared[s] != 0 ? blocks.factored[s] : nullptr;
        // The block in one piece on the stack where it can be, decomposed beside the next
        // subject's where both can (the next subject's item, when it follows on this worker,
        // takes its terms from there); the inverse is kept only for a class's other members.
        LikelihoodWork::Pending& pending = storage.pending[worker];
        BlockLikelihood terms;
        const int next = s + 1;
        PairedLikelihood paired;
        if (pending.subject == s && pending.evaluation == evaluation) {
            say_iteration_limits(pending.limits);
            terms = pending.terms;
            if (!terms.fault.found()) {
                for (int i = 1; i <= ni; i++) {
                    subjectLogs[i] = pending.logs[i];
                }
            }
            pending.subject = 0;
        } else if (next <= layout.n_sub && cov.block_class(next) == next &&
                   storage.shared[next] == 0 &&
                   square_block_likelihood_pair(layout,
                                                cov,
                                                times,
                                                sigmas,
                                                s,
                                                BlockTerms{r, subjectLogs, keep},
                                                BlockTerms{resid[next], pending.logs, nullptr},
                                                paired)) {
            say_iteration_limits(paired.limits[0]);
            terms = paired.terms[0];
            pending.subject = next;
            pending.evaluation = evaluation;
            pending.limits = paired.limits[1];
            pending.terms = paired.terms[1];
        } else {
            terms = square_block_likelihood(layout, cov, times, sigmas, s, r, subjectLogs, keep);
        }
        if (!terms.handled) {
            BlockWork& ws = work[worker];
            double* w = ws.w;
            double** U = blocks.factored[s];
            subject_covariance(layout, cov, times, U, sigmas, s);
            // V_s is symmetric positive definite, so its singular values are its
            // eigenvalues: ln det V_s is the sum of their logarithms, and blocks.factored[s]
            // becomes V_s^-1 in place. A singular block comes from data, for instance
            // residuals that are equal within every subject, where the likelihood grows
            // without bound as sigma0 goes to 0.
            terms.fault = decompose_and_invert(U,
                                               blocks.right[s],
                                               U,
                                               ni,
                                               ws,
                                               "neg_likelihood_for_sigma",
                                               OnBlockFault::kReturn,
                                               subjectLogs);
            if (!terms.fault.found()) {
                A_mult_v(U, r, w, ni, ni);
                terms.quadratic = a_dot_b(w, r, ni);
            }
        }
        if (terms.fault.found()) {
            // A trial far from the estimate (sigma0 small against a component) can be too
            // ill-conditioned for the decomposition; the low-rank form holds it exactly.
            LowRankBlock block;
            block.u = rows[worker].data();
            if (!stand_in_block(layout, cov, times, sigmas, s, block)) {
                fail_on_output_stream("Inverse nearly singular matrix: neg_likelihood_for_sigma",
                                      terms.fault.detail());
                return;
            }
            for (int i = 1; i <= ni; i++) {
                logs[layout.maps[s][i]] = i == 1 ? block.log_det() : 0.0;
            }
            quadratic[s] = block.inverse_form(r);
            standIn[s] = 1;
            return;
        }
        quadratic[s] = terms.quadratic;
    };
    const std::vector<ItemOutcome> outcomes = run_items(1, layout.n_sub, [&](int s, int worker) {
        subjectTerms(s, worker);
        if (sumInLoop) {
            runs.finished(s, addSubjects);
        }
    });
    deliver_per_subject(layout, outcomes, [&cov](int s) { return cov.block_class(s); });

    // The other members of each class use its first subject's inverse.
    const std::vector<int>& members = storage.members;
    if (!members.empty()) {
        parallel_for(0, static_cast<int>(members.size()) - 1, [&](int m, int worker) {
            const int s = members[static_cast<std::size_t>(m)];
            const int c = cov.block_class(s);
            if (standIn[c] != 0) {
                // The same block as its class's first: the same factors.
                LowRankBlock block;
                block.u = rows[worker].data();
                factor_low_rank(layout, cov, times, sigmas, s, block);
                quadratic[s] = block.inverse_form(resid[s]);
                return;
            }
            double* v = work[worker].w;
            A_mult_v(blocks.factored[c], resid[s], v, layout.ntime[s], layout.ntime[s]);
            quadratic[s] = a_dot_b(v, resid[s], layout.ntime[s]);
        });
    }

    if (sumInLoop) {
        return -runs.total(addSubjects);
    }
    double sum = 0.0;
    for (int s = 1; s <= layout.n_sub; s++) {
        const int c = cov.block_class(s);
        for (int i = 1; i <= layout.ntime[s]; i++) {
            sum -= logs[layout.maps[c][i]];
        }
        sum -= quadratic[s];
    }
    return -sum;
}
