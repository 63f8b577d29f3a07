// backward/backward.h: generalised least squares refit of the selected terms, deletion of
// terms by the smallest rise in the residual sum of squares, and the choice of the model by
// generalised cross-validation.
#ifndef BACKWARD_BACKWARD_H_
#define BACKWARD_BACKWARD_H_

#include <limits>
#include <string>
#include <vector>

#include "covariance/covariance.h"
#include "data/input.h"
#include "forward/term.h"
#include "forward/term_store.h"

// The numbers behind the report lines of backward(), as computed, for the model file.
struct BackwardSummary {
    double initialRss = 0.0;             // "initial RSS"
    double rss = 0.0;                    // "best RSS": of the retained model
    double gcv = 0.0;                    // GCV of the retained model
    std::vector<int> terms;              // retained term numbers, in the reports' order
    std::vector<double> coefficients;    // "beta's"
    std::vector<double> standardErrors;  // "SE:"; NaN where the reports write "NA"
    // With the cubic refit: its RSS ("cubic RSS", to which the coefficients and standard
    // errors belong) and the cubic terms, one per retained term; otherwise NaN and empty.
    double cubicRss = std::numeric_limits<double>::quiet_NaN();
    std::vector<Term> cubic;
};

// What backward deletion reads: the fit's layout, covariance, forced terms, data, whitening
// blocks and responses, and the forward step's terms.
struct BackwardInputs {
    const ObservationLayout* layout = nullptr;
    const CovarianceModel* cov = nullptr;
    const int* varNo = nullptr;                      // forced covariates, varNo[0] their count
    const double* const* dataMat = nullptr;          // rows 1..n_covs over observations 1..nObs
    const double* const* const* sqrtInvV = nullptr;  // SubjectBlocks W_i (null: low-rank form)
    const double* const* responses = nullptr;        // SubjectVectors: the responses as read
    const Term* descs = nullptr;                     // slots 1..nTerms: the forward step's terms
    int nTerms = 0;
    int nObs = 0;
    std::string outFile;  // the output file, whose run block gets the reports
    // > 0: retain the model of that many terms on the deletion's way in place of the best GCV
    // (the full model when it has no more terms, the deletion's smallest when it is below it).
    int retainSize = 0;
};

// Backward deletion's work storage.
struct BackwardWorkspace {
    double** basis = nullptr;     // rows 1..nTerms out: each term evaluated and whitened
    double** scratch2 = nullptr;  // SubjectVectors
};

// What backward deletion gives.
struct BackwardResult {
    double** residuals = nullptr;        // out: SubjectVectors, the retained model's residuals, in
                                         // the response's units
    double rss = 0.0;                    // out: working RSS of the deletion
    BackwardSummary* summary = nullptr;  // when given, the numbers of the reports
    // When given, the term numbers of every model of the deletion, the full one first, then
    // one term fewer each.
    std::vector<std::vector<int>>* path = nullptr;
};

// Refits terms 1..nTerms, deletes them one at a time (never the intercept or a forced term,
// down to varNo[0] + 2 terms), keeps the model with the best GCV (ties to the smaller), and
// appends its RSS lines, term numbers, coefficients and standard errors to the run's block of
// outFile (io/report_files.h); writes the residual file and the TeX formula. Prints
// "    M terms with RSS r and GCV g" per deletion. A retained model with no residual degree
// of freedom (nObs <= its size) gets "NA" for every standard error.
// A recomputed RSS off the downdated one by a relative 1e-5: "RSS is not consistent ..." on
// standard output, exit -1. A singular Gram matrix stops in invMat.
// Returns ws.basis.
double** backward(const BackwardInputs& in, BackwardWorkspace& ws, BackwardResult& result);

// Deletes, among positions varNo[0] + 2 .. nterm of the current list, the one whose removal
// raises the RSS least (coefficient^2 / ixx[p][p]; ties keep the earlier position), and
// downdates ixx (nterm by nterm inverse Gram matrix) and xy (cross products) in place to the
// remaining terms in their order. delta receives the rise. x1 is work of nterm entries.
// Needs nterm >= varNo[0] + 2. A zero diagonal stops on the checks
// "ixx[ 2+varNo[0] ][ 2+varNo[0] ]", "ixx[i][i]" or "x1[nterm]".
// With charges (charged not null: the charges, the current model's RSS and penalty, the
// observations), the deletion chosen is the one leaving the lowest GCV.
// Returns the deleted position.
// The GCV charges of a deletion whose terms are charged apart (runSettings.gcvLinearDf set).
struct DeletionCharges {
    const double* charges = nullptr;  // charges[1..nterm]: each position's GCV charge
    double rss = 0.0;                 // the current model's RSS
    double penalty = 0.0;             // and its penalty
    int n = 0;                        // the observations
};
int RSS_del_one(const int* varNo,
                double** ixx,
                double* xy,
                double* x1,
                int nterm,
                double& delta,
                const DeletionCharges* charged = nullptr);

// Brings terms of very different units to comparable ones before they are fitted: when the
// squared lengths of basis rows 1..nTerms (observations 1..nObs) span more than 2^30 (largest
// over smallest), each row t and xy[t] are scaled by 2^exponent[t], exponent[t] =
// -ilogb(squared length) / 2 (0 for a row of length 0 or not finite), which is exact; at
// most 2^30, or with a row of length 0, nothing changes and every exponent is 0.
// Returns whether the rows were scaled.
bool equilibrate_terms(double** basis, double* xy, int* exponent, int nTerms, int nObs);

// GCV score rss / (1 - penalty / n)^2 with penalty D (nterm - 1) + 1, charging D degrees of
// freedom per term beyond the intercept: runSettings.gcvDf, 5 by default. A penalty not below n
// scores +infinity, so that such a model is never preferred to one within the limit.
double Gcv(double rss, int nterm, int n);

// GCV charge of a term: runSettings.gcvDf, or gcvLinearDf (when set, not negative) for a term
// without a truncated factor.
double term_charge(const Term& term);

// rss / (1 - penalty / n)^2; +infinity for a penalty not below n.
double gcv_score(double rss, double penalty, int n);

#endif  // BACKWARD_BACKWARD_H_
