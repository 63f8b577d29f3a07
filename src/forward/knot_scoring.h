// forward/knot_scoring.h: what the two forms of the knot search share: their inputs and
// scratch, the running sums' orthogonal parts, the span rule and the scoring of
// one interval in closed form.
//
// Both forms walk the covariate's distinct values from the largest down; each tie group
// enters the active set (x >= the group's value), a few running sums are updated, and the
// best knot inside each interval [v_k, v_{k+1}] is found in closed form. For a knot t in that
// interval the candidate parent * (x - t)+ is Q - t P exactly, P and Q being the parent and
// parent * x restricted to the active set. Running sums ci[1..8]:
//   c1 <WQ, r>   c2 <WP, r>   c3 |WQ_perp|^2   c4 <WQ_perp, WP_perp>   c5 |WP_perp|^2
//   c6 |WP|^2    c7 <WP, WQ>  c8 |WQ|^2
// with _perp the component orthogonal to b_1..b_m. Cost linear in nObs per search.
//
// The program runs the walk of forward/knot_walk.h; the plain form of
// forward/knot_reference.h is the reference it is tested against, bit for bit.
#ifndef FORWARD_KNOT_SCORING_H_
#define FORWARD_KNOT_SCORING_H_

#include "covariance/covariance.h"
#include "data/input.h"
#include "numeric/fit_context.h"
#include "numeric/run_settings.h"

// One covariate's orderings (data/orderings.h).
struct CovariateOrder {
    const int* sortIdx = nullptr;   // sortIdx[1..nObs]: observations by increasing value
    int nDistinct = 0;              // distinct values (tie groups)
    const int* tieCount = nullptr;  // tieCount[k]: sorted position of group k's last entry
    int nObs = 0;                   // observations of the layout
};

// The truncated candidate parent * (x - t)+ that a search measures.
struct KnotCandidate {
    const double* const* x = nullptr;  // SubjectVectors: the covariate
    const double* const* p = nullptr;  // SubjectVectors: the parent's raw values
    const double* const* q = nullptr;  // SubjectVectors: p * x
    double F = 0.0;                    // factors of the candidate term
    double share = 0.0;                // collinearity share per factor (collinear_with_basis)
    CovariateOrder order;
};

// What the candidate is measured against.
struct KnotBasis {
    const double* const* const* invV = nullptr;  // SubjectBlocks V_i^-1; null: low-rank blocks
    const double* const* termWork = nullptr;     // rows 1..m: W b_l per observation
    const double* const* Wr = nullptr;  // SubjectVectors: whitened residual, orthogonal to b_l
    int m = 0;                          // basis vectors to measure against, at most maxTerms
    int maxTerms = 0;
};

// The scratch of a search that the caller owns and reads afterwards: the four candidate
// arrays (SubjectVectors) and pairs (2 nObs + 1 ints). On return Pold and Qold hold p and q
// where x > v_1, Pnew and Qnew are 0, and pairs starts with the group of v_2 (when nDistinct
// >= 2) as subject (entry 2g - 1) and occasion (entry 2g).
struct KnotScratch {
    double** Pnew = nullptr;
    double** Qnew = nullptr;
    double** Pold = nullptr;
    double** Qold = nullptr;
    int* pairs = nullptr;
};

// Lists the observations at sorted positions tieCount[k] + 1 .. tieCount[k + 1] in pairs, as
// subject (entry 2g - 1) and occasion (entry 2g). Check "ni[i] >= 1 && ni[i+1] <= nT".
void nonZeroIndex(const ObservationLayout& layout,
                  const int* sortIdx,
                  const int* tieCount,
                  int k,
                  int* pairs,
                  int nObs);

// c3, c4 and c5 from the running sums and the squared projections onto the basis:
// ci[3] = c8 - inQ, ci[4] = c7 - inBoth, ci[5] = c6 - inP, where inQ, inBoth and inP are the
// sums over l of projSums[1][l]^2, projSums[1][l] projSums[2][l] and projSums[2][l]^2. A
// squared length that cancellation leaves at or below 0 is 0, and c4 with it.
inline void orthogonal_parts(double* ci, double inQ, double inBoth, double inP) {
    ci[3] = ci[8] - inQ;
    ci[4] = ci[7] - inBoth;
    ci[5] = ci[6] - inP;
    // Cancellation can leave a tiny negative squared length when the active part lies in
    // the span of the basis; such a part has no orthogonal component at all.
    if (!(ci[3] > 0.0)) {
        ci[4] = 0.0;
        ci[3] = 0.0;
    }
    if (!(ci[5] > 0.0)) {
        ci[4] = 0.0;
        ci[5] = 0.0;
    }
}

// The number of observations where the parent's raw values p (SubjectVectors) are not zero:
// with runSettings.spanWhereNonzero the span rule counts only those, so that a
// parent that is zero on most records cannot give a candidate resting on a handful of them,
// whose coefficient would be fitted to their noise alone.
int nonzero_records(const ObservationLayout& layout, const double* const* p);

// True when the covariate x (SubjectVectors) takes one value on all the records of every
// subject (a subject-level covariate: a treatment group, a baseline measurement).
bool subject_level(const ObservationLayout& layout, const double* const* x);

// The records of a subject share a subject-level covariate's value, so they lie on the same
// side of every knot of it together: ten such records can be two subjects, and a knot resting
// on them fits those subjects' random parts, not a change in the mean. For such a covariate the
// span rule (with runSettings.spanWhereNonzero) counts subjects, each subject where the parent
// p (SubjectVectors) is not zero on at least one record, at the first such record. Fills
// occasion[1..n_sub] with that record's occasion (0: the parent is zero on all of them) and
// returns the number of subjects counted.
int span_occasions(const ObservationLayout& layout, const double* const* p, int* occasion);

// The count the span rule uses on one side of an interval: all, the observations on that side,
// or, with runSettings.spanWhereNonzero, counted, those of them where the parent is not zero (or
// for a subject-level covariate the subjects of span_occasions).
inline int rule_count(int all, int counted) {
    return run_settings().spanWhereNonzero ? counted : all;
}

// The records (or subjects) a knot needs on each side when the parent is not zero on N = records
// records and the data have p = covariates covariates: the larger of the classical end span, 3 -
// log2(alpha / p), and minimum span, -log2(-ln(1 - alpha) / (p N)) / 2.5, with alpha = 0.05,
// rounded up, and at least five. The end span keeps a knot from
// resting on the few extreme records where a hinge fits noise (8 with one covariate, 9 with
// two or three, 11 with ten); the minimum span, the number of records between knots below
// which a run of one sign in the noise is likely somewhere, grows with N and passes the end
// span only for large studies (10 at a million records with one covariate).
int end_records(int records, int covariates);

// The records a knot needs on each side when the span rule counts counted records (or
// subjects) in all: end_records of them with runSettings.spanWhereNonzero, else the classical
// five.
int records_needed(const ObservationLayout& layout, int counted);

// The gain of one interval [lower, upper] as the walk scores it: candiateKnot's (knot
// receives its place), or 0 when too few observations lie at or above the interval's upper
// value (above) or at or below its lower value (below). With runSettings.spanWhereNonzero (the
// default) the caller counts them among those where the parent is not zero (subjects, for a
// subject-level covariate: span_occasions) and each side needs end_records(above + below,
// n_covs); otherwise among every observation, and each side needs five (the classical rule).
double interval_gain(const ObservationLayout& layout,
                     const double* ci,
                     double lower,
                     double upper,
                     double& knot,
                     double share,
                     double F,
                     int above,
                     int below);

// Best gain inside [lower, upper]; knot receives its place (lower end, upper end or the
// interior stationary point tau, ties in that order). A tau that rounding puts on or past an
// end is the end itself and is not measured again.
inline double candiateKnot(
    const double* ci, double lower, double upper, double& knot, double share, double F);

// The one collinearity rule of the forward step, for linear and truncated candidates alike: a
// candidate of F factors whose whitened squared length orthogonal to the basis is not above
// share F times its whole squared length is not a new direction (runSettings.collinearShare).
inline bool collinear_with_basis(double orthogonal, double whole, double share, double F) {
    return orthogonal <= whole * share * F;
}

// Gain of the candidate Q - t P; 0 when it is collinear with the basis (collinear_with_basis)
// or empty.
inline double ht(const double* ci, double t, double share, double F);

// The scoring is called once per group of every search: defined here so that it is inlined
// into the walk.
inline double ht(const double* ci, double t, double share, double F) {
    const double nOrth = ci[3] - (ci[4] + ci[4]) * t + ci[5] * t * t;
    const double nTot = ci[8] - (ci[7] + ci[7]) * t + ci[6] * t * t;
    if (nTot <= 0.0 || nOrth <= 0.0 || collinear_with_basis(nOrth, nTot, share, F)) {
        return 0.0;
    }
    const double a = ci[1] - ci[2] * t;
    return a * a / nOrth;
}

inline double candiateKnot(
    const double* ci, double lower, double upper, double& knot, double share, double F) {
    const double c1 = ci[1];
    const double c2 = ci[2];
    const double c3 = ci[3];
    const double c4 = ci[4];
    const double c5 = ci[5];

    // Ties: the lower end, then the upper end, then the interior point.
    double gain = ht(ci, lower, share, F);
    knot = lower;
    const double g = ht(ci, upper, share, F);
    if (g > gain) {
        gain = g;
        knot = upper;
    }

    // Inside the interval the gain is (c1 - c2 t)^2 / (c3 - 2 c4 t + c5 t^2); besides the
    // zero of its numerator its only stationary point is tau = num / den.
    const double den = c2 * c4 - c1 * c5;
    const double num = c2 * c3 - c1 * c4;
    const bool inside = (den > 0.0 && lower * den < num && num < upper * den) ||
                        (den < 0.0 && upper * den < num && num < lower * den);
    if (!inside) {
        return gain;
    }
    const double tau = num / den;
    // The test above is made on the products; when the stationary point lies within
    // rounding of an end, as it does when the data fit a hinge at a data value exactly, the
    // quotient can round onto that end or just past it. That candidate is the end itself,
    // already measured, so the interior point is dropped rather than stopping the program.
    if (!(tau > lower && tau < upper)) {
        return gain;
    }
    const double gTau = ht(ci, tau, share, F);
    if (gTau > gain) {
        gain = gTau;
        knot = tau;
    }
    return gain;
}

#endif  // FORWARD_KNOT_SCORING_H_
