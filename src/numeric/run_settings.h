// numeric/run_settings.h: the run's settings beyond the dialogue's answers, and the program's
// copy of them, runSettings. Relies on nothing.
//
// Every field's default is the classical behaviour, except the span rule: a knot of the
// classical rule could rest on a handful of the records where its parent is not zero, and the
// default counts the records there (spanWhereNonzero), with an end span that grows with the
// records and the covariates (forward/knot_scoring.h). The driver fills the fit's settings from
// the command line before anything is read (and chooses the low-rank form for large subjects);
// every other room only reads them. Like the covariance answers (var_inclusion) and the forced
// covariates (varNo), these are the user's choices for the whole run, so they are read through
// run_settings() (numeric/fit_context.h) rather than handed down every signature: runSettings
// for the program, a library fit's own copy in its context. The
// model file lists every field with its value (run_settings_json in driver/model_file.cpp):
// a new field gets a line there too, unless no result depends on it (threads).
#ifndef NUMERIC_RUN_SETTINGS_H_
#define NUMERIC_RUN_SETTINGS_H_

// The classical collinearity share: a candidate term whose whitened squared length new to the
// basis is not above 1.5 % per factor of its whole squared length does not enter.
constexpr double kClassicalCollinearShare = 0.015;

// The collinearity share that numerical conditioning asks for. The orthogonal squared length is
// formed as the whole squared length less its projection on the basis, so a share s loses about
// log10(1 / s) of the sixteen digits of the gain; but backward deletion works from the inverse of
// the terms' Gram matrix, whose conditioning is the square of the basis's and compounds along a
// chain of nearly collinear terms (hinges at neighbouring knots on one parent): at 1e-6 such
// chains leave that inverse unresolved and runs stop ("Inverse nearly singular matrix", "RSS is
// not consistent"), at 1e-4 a covariate that is an affine copy of another does; 1e-3 keeps both
// well resolved. The classical 1.5 % also rejects well-conditioned hinges near the low end of a
// covariate ((x - k)+ with a short segment below k is close to x: 0.4 % new at the first knot
// of a steep early decay), which the span rule and the gain threshold already guard against
// fitting noise.
constexpr double kConditioningShare = 1e-3;

struct RunSettings {
    // Mean function.
    // Count a knot's records on each side where the parent is not zero, end_records of them;
    // false: five among every record (the classical rule, which a fit can no longer choose).
    bool spanWhereNonzero = true;
    double forwardGain = 0.005;  // gain fraction of a linear factor; a truncated one needs twice it
    // When >= 0, in place of forwardGain: the gain of a linear factor in units of the residual
    // variance of the step's model (whitened RSS / (records - terms)); a truncated one twice it.
    double forwardNoise = -1.0;
    // The gain that a factor on a parent other than the intercept (an interaction) must reach,
    // as a multiple of the gain a main effect's factor must reach.
    double interactionGain = 1.0;
    bool interactionGainGiven = false;    // --interaction-gain was given: --refine keeps it
    bool forwardGainGiven = false;        // --forward-gain was given: --refine keeps the gain rule
    bool forwardNoiseFromRefine = false;  // forwardNoise is --refine's, not the user's
    bool grow = false;                    // forward step runs to the maximal number of terms
    // A candidate whose whitened squared length new to the basis is not above this share per
    // factor of its whole squared length is taken as collinear with the basis and not entered.
    double collinearShare = kClassicalCollinearShare;
    bool collinearShareGiven = false;  // --collinear-share was given: --refine keeps it
    double gcvDf = 5.0;                // GCV charge per term beyond the intercept
    double gcvLinearDf = -1.0;         // GCV charge of a term without a hinge; negative: gcvDf
    bool cubic = false;                // refit the retained model with C1 piecewise-cubic factors
    int iterations = 0;                // fitting iterations; 0 is the classical count (2 or 1)
    bool converge = false;             // iterate until the variance components settle (at most 20)
    // Model size by cross-validation over subjects: the number of folds (0: GCV chooses), and
    // the seed that deals the subjects to the folds.
    int cvFolds = 0;
    bool cvFoldsGiven = false;  // --select cv=K named the number; plain cv takes 5
    // The cubic refit's side knots, as a share (0 to 1/2) of the way from a knot to its
    // neighbour: 1/2, midway, classically; 0 or below: chosen from the data.
    double sideKnots = 0.5;
    unsigned long long cvSeed = 1;

    // Variance components.
    bool reml = false;  // restricted maximum likelihood in place of maximum likelihood

    // Speed: the results are the same for every value.
    int threads = 0;          // worker threads; 0: KNOTWISE_THREADS, else the hardware's count
    bool lowRank = false;     // covariance blocks through the Woodbury identity; the driver
                              // sets it too for a subject above kLowRankAbove records
    bool fullBlocks = false;  // keep the blocks whatever the subjects' sizes

    // Terminal: -1 when the error stream is a terminal, 0 never, 1 always.
    int progress = -1;
};

extern RunSettings runSettings;

// The combination that the simulation study of bench/study/ found best for the mean function:
// the span rule counted where the parent is non-zero (now the default), a GCV charge of 1.5 for a
// term without a hinge, the cubic refit, the forward stopping rule in noise units with T = 4
// (the 5 % point of one degree of freedom), an interaction gain of 2 (a step scores one
// interaction per covariate and non-constant term against one main effect per covariate: twice
// the threshold is about the 5 % point of the largest of five null interactions) and a
// collinearity share of kConditioningShare. Sets those fields of settings, the charge, the
// stopping rule, the interaction gain and the share only when the user has not set them
// (--gcv-linear-df; --forward-noise or --forward-gain; --interaction-gain; --collinear-share), so
// that an explicit option wins before or after it.
void apply_refine(RunSettings& settings);

#endif  // NUMERIC_RUN_SETTINGS_H_
