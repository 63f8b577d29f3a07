// forward/projections.cpp: projections onto the current basis (projections.h).
//
// Reads the observation layout it is handed (n_sub, ntime, maps). Every sum over the
// observations walks subjects in order and occasions in order with a counter k from 1, which
// visits the observation numbers 1..nObs in turn; the gains that decide the forward step are
// compared exactly, so the order of these sums is part of the results.
#include "forward/projections.h"

#include <cmath>
#include <iostream>
#include <string>
#include <vector>

#include "covariance/covariance.h"
#include "covariance/low_rank.h"
#include "data/input.h"
#include "numeric/arrays.h"
#include "numeric/check.h"
#include "numeric/fit_context.h"
#include "numeric/products.h"
#include "numeric/thread_pool.h"

namespace {

// Subjects per range of the work shared among the workers (share_ranges): every subject's
// values are computed alone, so the ranges change no value.
constexpr int kSubjectsPerRange = 16384;
// Observations per range of the shared elementwise work.
constexpr int kObservationsPerRange = 32768;
// Observations of the Gram-Schmidt remainders taken a row at a time (a block of 4 KB).
constexpr int kRemainderBlock = 512;

// The observation number of subject i's first occasion (that of the next subject with one
// when i has none).
int first_observation(const ObservationLayout& layout, int i) {
    for (; i <= layout.n_sub; i++) {
        if (layout.ntime[i] > 0) {
            return layout.maps[i][1];
        }
    }
    return layout.nObs + 1;
}

// Runs body(i, j, k) for every occasion j of every subject i, k its observation number,
// ranges of subjects shared among the workers: for work where each observation's value is
// its own.
template <typename Body>
void share_observations(const ObservationLayout& layout, const Body& body) {
    share_ranges(
        1,
        layout.n_sub,
        [&](int first, int last) {
            int k = first_observation(layout, first);
            for (int i = first; i <= last; i++) {
                for (int j = 1; j <= layout.ntime[i]; j++) {
                    body(i, j, k);
                    k++;
                }
            }
        },
        kSubjectsPerRange);
}

}  // namespace

// One classical Gram-Schmidt pass; S0 receives the squared length of w (0 when not positive).
static double gram_schmidt(const ObservationLayout& layout,
                           const double* const* basis,
                           int n,
                           const double* const* w,
                           double* d,
                           double& S0,
                           double* termVec,
                           int nObs) {
    // Every coefficient is taken from w itself before anything is subtracted: each is its
    // own sum over the observations, so the rows are shared out four by four (one pass
    // over w for four rows).
    share_ranges(
        1,
        n,
        [&](int first, int last) {
            mat_mult_mat3(basis + (first - 1),
                          last - first + 1,
                          w,
                          termVec + (first - 1),
                          layout.n_sub,
                          layout.ntime);
        },
        4);
    // Each observation's remainder is its own; the two squared lengths are then summed in
    // the observations' order. A range of subjects takes its observations a block at a time,
    // and each row in turn over the block: every remainder loses its rows' parts in increasing
    // row as before, while the block stays in the cache and each row is read in sequence
    // (reading every row at each observation in turn kept n streams waiting at once).
    share_ranges(
        1,
        layout.n_sub,
        [&](int first, int last) {
            const int kFirst = first_observation(layout, first);
            int k = kFirst;
            for (int i = first; i <= last; i++) {
                for (int j = 1; j <= layout.ntime[i]; j++) {
                    d[k] = w[i][j];
                    k++;
                }
            }
            const int kLast = k - 1;
            for (int begin = kFirst; begin <= kLast; begin += kRemainderBlock) {
                const int end =
                    begin + kRemainderBlock - 1 < kLast ? begin + kRemainderBlock - 1 : kLast;
                for (int l = 1; l <= n; l++) {
                    const double* row = basis[l];
                    const double t = termVec[l];
                    for (int m = begin; m <= end; m++) {
                        d[m] = d[m] - row[m] * t;
                    }
                }
            }
        },
        kSubjectsPerRange);
    S0 = 0.0;
    double S1 = 0.0;
    int k = 1;
    for (int i = 1; i <= layout.n_sub; i++) {
        for (int j = 1; j <= layout.ntime[i]; j++) {
            S0 += w[i][j] * w[i][j];
            S1 += d[k] * d[k];
            k++;
        }
    }
    if (S0 <= 0) {
        S0 = 0;
    }
    // Written as negations so that a NaN length also rejects the candidate. A remainder of at
    // most 1e-10 of the squared length is rounding error: the candidate lies in the span of
    // the basis and has no direction of its own.
    if (!(S0 > 0) || !(S1 > S0 * 1e-10)) {
        return 0;
    }
    const double L = std::sqrt(S1);
    share_ranges(
        1,
        nObs,
        [&](int first, int last) {
            for (int m = first; m <= last; m++) {
                d[m] = d[m] / L;
            }
        },
        kObservationsPerRange);
    return L;
}

// work_i = W_i raw_i for every subject.
static void whiten(const ObservationLayout& layout,
                   const CovarianceModel& cov,
                   const double* const* const* sqrtInvV,
                   const double* const* raw,
                   double** work) {
    share_ranges(
        1,
        layout.n_sub,
        [&](int first, int last) {
            for (int i = first; i <= last; i++) {
                whiten_subject(layout, cov, sqrtInvV, i, raw[i], work[i]);
            }
        },
        kSubjectsPerRange);
}

double proVecToMat(const ObservationLayout& layout,
                   const double* const* basis,
                   int n,
                   const double* const* w,
                   double* d,
                   double* termVec,
                   int nObs) {
    double S0 = 0.0;
    return gram_schmidt(layout, basis, n, w, d, S0, termVec, nObs);
}

double proVecToMat1(const ObservationLayout& layout,
                    const double* const* basis,
                    int n,
                    const double* const* w,
                    double* d,
                    double& S0,
                    double* termVec,
                    int nObs) {
    return gram_schmidt(layout, basis, n, w, d, S0, termVec, nObs);
}

double proMatToMat(const Whitening& whitening,
                   double** basis,
                   int n,
                   const double* const* raw,
                   double** work,
                   double* termVec,
                   int nObs) {
    const ObservationLayout& layout = *whitening.layout;
    const CovarianceModel& cov = *whitening.cov;
    const double* const* const* sqrtInvV = whitening.sqrtInvV;
    whiten(layout, cov, sqrtInvV, raw, work);
    return proVecToMat(layout, basis, n, work, basis[n + 1], termVec, nObs);
}

double proMatToMat1(const Whitening& whitening,
                    double** basis,
                    int n,
                    const double* const* raw,
                    double** work,
                    double& S0,
                    double* termVec,
                    int nObs) {
    const ObservationLayout& layout = *whitening.layout;
    const CovarianceModel& cov = *whitening.cov;
    const double* const* const* sqrtInvV = whitening.sqrtInvV;
    whiten(layout, cov, sqrtInvV, raw, work);
    return proVecToMat1(layout, basis, n, work, basis[n + 1], S0, termVec, nObs);
}

double linearTerm(const Whitening& whitening,
                  double** basis,
                  int n,
                  const TermArrays& term,
                  const double* const* yMat,
                  double& S0,
                  double& L,
                  int nObs) {
    const ObservationLayout& layout = *whitening.layout;
    const CovarianceModel& cov = *whitening.cov;
    const double* const* const* sqrtInvV = whitening.sqrtInvV;
    L = proMatToMat1(Whitening{&layout, &cov, sqrtInvV},
                     basis,
                     n,
                     term.raw,
                     term.whitened,
                     S0,
                     term.termVec,
                     nObs);
    if (L == 0) {
        return 0;
    }
    // The residual is orthogonal to basis[1..n], so its squared inner product with the new
    // unit vector is exactly what a refit with the candidate would remove.
    return matVecNorm(yMat, basis[n + 1], layout.n_sub, layout.ntime);
}

void update_resid_with_oneVec(const ObservationLayout& layout, double** r, const double* b) {
    double a = 0.0;
    int k = 1;
    for (int i = 1; i <= layout.n_sub; i++) {
        for (int j = 1; j <= layout.ntime[i]; j++) {
            a += r[i][j] * b[k];
            k++;
        }
    }
    share_observations(layout, [&](int i, int j, int m) { r[i][j] = r[i][j] - a * b[m]; });
}

// Low-rank runs: termWork rows first..last = W b_l per observation, W applied through the
// low-rank blocks (covariance/low_rank.h) subject by subject.
static void whiten_basis_rows(const ObservationLayout& layout,
                              const CovarianceModel& cov,
                              const double* const* basis,
                              double** termWork,
                              int first,
                              int last) {
    const int maxN = largest_block(layout);
    share_ranges(
        1,
        layout.n_sub,
        [&](int from, int to) {
            std::vector<double> x(static_cast<std::size_t>(maxN) + 1);
            std::vector<double> y(static_cast<std::size_t>(maxN) + 1);
            for (int i = from; i <= to; i++) {
                const int* map = layout.maps[i];
                for (int l = first; l <= last; l++) {
                    for (int k = 1; k <= layout.ntime[i]; k++) {
                        x[k] = basis[l][map[k]];
                    }
                    whiten_subject(layout, cov, nullptr, i, x.data(), y.data());
                    for (int j = 1; j <= layout.ntime[i]; j++) {
                        termWork[l][map[j]] = y[j];
                    }
                }
            }
        },
        kSubjectsPerRange);
}

void refresh_termWork(const Whitening& whitening,
                      const double* const* basis,
                      double** termWork,
                      int first,
                      int last) {
    const ObservationLayout& layout = *whitening.layout;
    const CovarianceModel& cov = *whitening.cov;
    const double* const* const* sqrtInvV = whitening.sqrtInvV;
    if (sqrtInvV == nullptr) {
        // Low-rank blocks: products with W_i, never W_i itself.
        whiten_basis_rows(layout, cov, basis, termWork, first, last);
        return;
    }
    // Each entry is its own sum over the subject's occasions k, from 0 in increasing k; the
    // rows and the subjects are independent of each other, so their order does not touch a
    // value.
    share_ranges(
        1,
        layout.n_sub,
        [&](int from, int to) {
            for (int i = from; i <= to; i++) {
                const double* const* W = sqrtInvV[i];
                for (int j = 1; j <= layout.ntime[i]; j++) {
                    const int u = layout.maps[i][j];
                    for (int l = first; l <= last; l++) {
                        termWork[l][u] = 0.0;
                    }
                    for (int k = 1; k <= layout.ntime[i]; k++) {
                        const double wjk = W[j][k];
                        const int v = layout.maps[i][k];
                        for (int l = first; l <= last; l++) {
                            termWork[l][u] += wjk * basis[l][v];
                        }
                    }
                }
            }
        },
        kSubjectsPerRange);
}

void get_some_matrices(const Whitening& whitening,
                       const double* const* residual,
                       const double* const* basis,
                       double** output,
                       double** termWork,
                       int n,
                       int flag) {
    const ObservationLayout& layout = *whitening.layout;
    const CovarianceModel& cov = *whitening.cov;
    const double* const* const* sqrtInvV = whitening.sqrtInvV;
    whiten(layout, cov, sqrtInvV, residual, output);
    refresh_termWork(
        Whitening{&layout, &cov, sqrtInvV}, basis, termWork, n > 1 ? n - 1 : 1, n + flag);
}

// Evaluates, whitens and orthogonalises the term in slot m against basis[1..m-1] into
// basis[m], and removes its direction from yMat; stops when it has none.
static void enter_term(const Whitening& whitening,
                       int m,
                       const char* failure,
                       ForwardModel& model,
                       double** yMat,
                       const double* const* dataMat,
                       const TermArrays& term,
                       int nObs) {
    const ObservationLayout& layout = *whitening.layout;
    previous_basis(layout, model.descs[m], dataMat, term.raw);
    const double L =
        proMatToMat(whitening, model.basis, m - 1, term.raw, term.whitened, term.termVec, nObs);
    if (!(L > 0)) {
        transcript() << failure << m << std::endl;
        transcript() << "nP " << L << std::endl;
        stop_on_error_stream("must be positive");
    }
    update_resid_with_oneVec(layout, yMat, model.basis[m]);
}

void newRes_and_Proj(const Whitening& whitening,
                     int n,
                     int code,
                     ForwardModel& model,
                     double** yMat,
                     const double* const* dataMat,
                     const TermArrays& term,
                     int nObs) {
    const ObservationLayout& layout = *whitening.layout;
    if (code > 0) {
        // The wording names a linear term whatever the kind of the term entered.
        enter_term(whitening, n + 1, "cannot add linear term ", model, yMat, dataMat, term, nObs);
        if (code == 3) {
            enter_term(whitening, n + 2, "cannot add term ", model, yMat, dataMat, term, nObs);
        }
    }
    double sum = 0.0;
    for (int i = 1; i <= layout.n_sub; i++) {
        for (int j = 1; j <= layout.ntime[i]; j++) {
            sum += yMat[i][j] * yMat[i][j];
        }
    }
    model.rss = sum;
    transcript() << std::string(16, ' ') << "the current RSS " << model.rss << std::endl;
}
