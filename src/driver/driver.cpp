// driver/driver.cpp: the program run (driver.h).
//
// The driver owns every array of the run. It reads the data, builds the responses and maps,
// asks the covariance and forced-term questions, allocates the work arrays in a fixed order and
// runs one fitting iteration (every subject with one observation) or two: covariance and whitening,
// starting model, forward step, term list, backward deletion with its reports, variance components
// and residual decomposition. After the last iteration it has the decomposed residuals and the
// plotting script written, and commits the run's files (io/report_files.h): until then every report
// waits in memory or in temporary files, so that a run that stops leaves every file as it was.
#include "driver/driver.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "backward/backward.h"
#include "backward/cubic.h"
#include "covariance/covariance.h"
#include "covariance/low_rank.h"
#include "data/dialogue.h"
#include "data/input.h"
#include "data/orderings.h"
#include "driver/answers.h"
#include "driver/cross_validation.h"
#include "driver/final_fit.h"
#include "driver/forced_terms.h"
#include "driver/library.h"
#include "driver/model_file.h"
#include "driver/options.h"
#include "driver/predict.h"
#include "driver/report_paths.h"
#include "driver/work_memory.h"
#include "forward/forward_step.h"
#include "forward/start_model.h"
#include "forward/term_store.h"
#include "io/report_files.h"
#include "numeric/arrays.h"
#include "numeric/check.h"
#include "numeric/fit_context.h"
#include "numeric/progress.h"
#include "numeric/run_settings.h"
#include "numeric/thread_pool.h"
#include "residuals/decompose.h"
#include "residuals/uve_files.h"
#include "variance/variance_components.h"

#ifndef KNOTWISE_VERSION
#define KNOTWISE_VERSION "1.0.0"
#endif

namespace {

std::string framed(const std::string& inner) {
    std::string line = "||" + inner;
    line.resize(71, ' ');
    return line + "||";
}

// The covariance components: from --covariance, or the five header lines and the three
// questions. A choice the data cannot support is refused (at a terminal, the three questions
// are asked again).
void choose_covariance(const CommandLine& line,
                       const ObservationLayout& layout,
                       const double* const* dataMat,
                       CovarianceModel& cov) {
    std::array<int, 3> inclusion = line.covariance;
    if (line.covarianceGiven) {
        const std::string reason = covariance_choice_problem(inclusion, layout, dataMat);
        if (!reason.empty()) {
            stop_bad_input("option --covariance: " + reason);
        }
    } else {
        transcript() << std::string(69, '*') << std::endl;
        transcript() << "[The covariance is allowed to be a function of time as follows:"
                     << std::endl;
        transcript() << std::string(11, ' ') << "\tconst1 + const2*time + const3*time^2."
                     << std::endl;
        transcript() << "You can choose to use one to three terms in the following selection.]"
                     << std::endl;
        transcript() << std::string(69, '*') << std::endl;
        for (;;) {
            for (int c = 0; c < 3; c++) {
                const std::string& question = kCovarianceQuestions[c];
                inclusion[c] = ask_int(question, [&question](int answer) {
                    return covariance_answer_problem(question, answer);
                });
            }
            const std::string reason = covariance_choice_problem(inclusion, layout, dataMat);
            if (reason.empty()) {
                break;
            }
            refuse_answer(reason);
        }
    }
    for (int c = 0; c < 3; c++) {
        cov.var_inclusion[c] = inclusion[c];
    }
}

// The forced terms: from --force, or the question and the forced-term dialogue. Leaves the
// list in forced (empty for no forced terms).
void choose_forced_terms(const CommandLine& line,
                         const ObservationLayout& layout,
                         int maxTerms,
                         std::vector<int>& forced) {
    forced.clear();
    if (line.forceGiven) {
        for (std::size_t i = 0; i < line.forced.size(); i++) {
            const std::string reason =
                forced_covariate_problem(static_cast<int>(i + 1), line.forced[i], layout.n_covs);
            if (!reason.empty()) {
                stop_bad_input("option --force: " + reason);
            }
        }
        set_forced_terms(layout, line.forced);
        forced = line.forced;
        return;
    }
    const std::string lead = "Do you want to enforce certain terms into the model? ";
    transcript() << lead;
    const int forceFlag =
        ask_int("(0 for no, 1 for yes) ", nullptr, lead + "(0 for no, 1 for yes) ");
    if (forceFlag != 0) {
        forced = ask_forced_terms(layout, maxTerms);
    }
}

// The most fitting iterations of the run: one when every subject has one record, otherwise
// two, unless the run sets a count; iterating until the variance components settle allows
// that count, or 20.
int iteration_limit(int singleObs) {
    if (run_settings().iterations > 0) {
        return run_settings().iterations;
    }
    if (run_settings().converge) {
        return 20;
    }
    return singleObs ? 1 : 2;
}

// Whether sigma0 and every included component moved by less than 1e-4 of its previous value in
// the last iteration (a parameter that stayed exactly where it was, zero included, has
// settled).
bool sigmas_settled(const CovarianceModel& cov, const double* before, const double* after) {
    for (int k = 0; k <= 3; k++) {
        if (k > 0 && cov.var_inclusion[k - 1] == 0) {
            continue;
        }
        const double change = std::fabs(after[k] - before[k]);
        if (!(change == 0.0 || change < 1e-4 * std::fabs(before[k]))) {
            return false;
        }
    }
    return true;
}

void release_terms(Term* descs, double** basis, int slots) {
    for (int i = 1; i < slots; i++) {
        deleteVector(basis[i]);
    }
    delete[] descs;
    delete[] basis;
}

}  // namespace

std::vector<std::string> banner_lines() {
    // KNOTWISE in block letters, five rows high.
    static const char* const name[5] = {
        "*   /  *   *   ***   *****  *   *  ***   ****  *****",
        "*  /   **  *  *   *    *    *   *   *   *      *    ",
        "***    * * *  *   *    *    * * *   *    ***   **** ",
        "*  *   *  **  *   *    *    ** **   *       *  *    ",
        "*   *  *   *   ***     *    *   *  ***  ****   *****",
    };
    std::vector<std::string> lines;
    lines.push_back(std::string(73, '='));
    lines.push_back(framed(" WELCOME TO " + std::string(57, '.')));
    lines.push_back(framed(""));
    for (const char* row : name) {
        lines.push_back(framed(std::string(11, ' ') + row));
    }
    lines.push_back(framed(""));
    lines.push_back(framed(" Please read and cite the following references:"));
    lines.push_back(framed(" 1. J. H. Friedman, Multivariate adaptive regression splines,"));
    lines.push_back(framed("    The Annals of Statistics 19, 1-67, 1991."));
    lines.push_back(framed(" 2. P. Craven, G. Wahba, Smoothing noisy data with spline functions,"));
    lines.push_back(framed("    Numerische Mathematik 31, 377-403, 1979."));
    lines.push_back(framed(" 3. N. Laird, J. Ware, Random-effects models for longitudinal data,"));
    lines.push_back(framed("    Biometrics 38, 963-974, 1982."));
    lines.push_back(framed(""));
    lines.push_back(
        framed(" knotwise " KNOTWISE_VERSION ", by the knotwise developers, December 2026"));
    lines.push_back(std::string(73, '='));
    return lines;
}

// What the first phase reads and asks, and the arrays built from it: the data as read and the
// responses, the observation layout and the covariance model of the fit. Named outside this
// file for the fits of a run's folds (knotwise::fit_fold, driver/library.h).
struct RunInput {
    std::string dataFile;
    std::string outFile;
    bool outFileGiven = false;  // the output file was named on the command line
    int maxTerms = 0;
    int maxInteraction = 0;
    int interactionLimit = 0;  // the largest number of factors a term can have
    int maxTime = 0;
    int nObs = 0;
    int singleObs = 0;
    ObservationLayout layout;
    CovarianceModel cov;
    std::vector<int> forced;  // the forced covariates, in order
    std::vector<int> varNo;   // the same as the fit reads them: varNo[0] their count
    double** dataMat = nullptr;
    double** responses = nullptr;  // SubjectVectors: the responses as read, never changed

    RunInput() = default;
    // The arrays go with the object, also when a stop unwinds (a library fit).
    ~RunInput() {
        release();
    }
    RunInput(const RunInput&) = delete;
    RunInput& operator=(const RunInput&) = delete;
    // Releases dataMat and the responses (left null), by the layout's sizes.
    void release() {
        deleteMatrix(responses, layout.n_sub);
        deleteMatrix(dataMat, layout.n_covs + 1);
        responses = nullptr;
        dataMat = nullptr;
    }
};

namespace {

// The work arrays of every iteration, allocated once in this order, and what the iterations
// leave for the files written after the last one.
struct WorkArrays {
    WorkArrays() = default;
    // The arrays go with the object, also when a stop unwinds (a library fit).
    ~WorkArrays() {
        release();
    }
    WorkArrays(const WorkArrays&) = delete;
    WorkArrays& operator=(const WorkArrays&) = delete;
    // Releases every array (each left null), by the sizes they were made with.
    void release();

    // The sizes allocate_work made the arrays with: the subjects and their records
    // (ntime[1..nSub]), the covariates and the limit of terms.
    int nSub = 0;
    std::vector<int> ntime;
    int nCovs = 0;
    int maxTerms = 0;

    double*** invV = nullptr;
    double*** sqrtInvV = nullptr;
    int** sortIdx = nullptr;
    int** tieCount = nullptr;
    int* nDistinct = nullptr;
    // SubjectVectors: the forward step's candidate arrays (ForwardWorkspace); backward
    // deletion works in parentRaw.
    double** covariateValues = nullptr;
    double** parentRaw = nullptr;
    double** candidateRaw = nullptr;
    double** whitened = nullptr;
    double** provisionalResidual = nullptr;
    double** termWork = nullptr;
    // The forward step's candidate lanes, kept with their storage from one iteration's forward
    // step to the next (a lane's storage made once, not again for every iteration).
    CandidateLanes* lanes = nullptr;
    double* ui = nullptr;
    double** vi = nullptr;
    double* sigmas = nullptr;
    double* termVec = nullptr;
    // SubjectVectors: the forward step's whitened residual (of the intercept-only model when
    // the step starts, of the step's model as it grows); the retained model's residuals in
    // the units of the responses (from backward deletion); the within-subject errors (from
    // their decomposition).
    double** forwardResidual = nullptr;
    double** residuals = nullptr;
    double** errors = nullptr;
    // With the low-rank form (run_settings().lowRank) the SubjectBlocks invV and sqrtInvV are
    // never made (they stay null) and every product with a block goes through these factors
    // (lowRankBlocks).
    LowRankBlocks lowRank;
};

// One fit: everything its run knows, made by the phases below and released by the last,
// each part under a name that keeps its meaning for the whole run. Nothing of it lives
// outside this object.
struct FitState {
    RunInput in;         // the answers, the data, its layout, the covariance model, the responses
    WorkArrays work;     // the blocks, the orderings, the work arrays, the residuals and errors
    ModelRecord record;  // what the model file will hold, gathered as the run goes
};

// The low-rank form for a run with a subject of more than kLowRankAbove records, unless
// --full-blocks keeps the blocks (or --low-rank has chosen the form already); said on the
// error stream with the subject.
void choose_block_form(const ObservationLayout& layout) {
    if (run_settings().lowRank || run_settings().fullBlocks || layout.maxTime <= kLowRankAbove) {
        return;
    }
    run_settings().lowRank = true;
    int largest = 1;
    for (int i = 2; i <= layout.n_sub; i++) {
        if (layout.ntime[i] > layout.ntime[largest]) {
            largest = i;
        }
    }
    error_stream() << "knotwise: note: " << layout.subject_label(largest) << " has "
                   << layout.ntime[largest] << " records, more than " << kLowRankAbove
                   << ": the covariance blocks are taken in low-rank form, as with --low-rank "
                      "(--full-blocks keeps them whole)\n";
}

// Read and ask: the file names, the limits of the model, the data (with its own question),
// the covariance components and the forced terms, from the options or the dialogue. Builds
// the responses and maps from the data, and starts the model file's record with the answers.
void read_and_ask(const CommandLine& line, RunInput& in, ModelRecord& record) {
    const ObservationLayout& layout = in.layout;
    const std::vector<std::string>& args = line.arguments;
    in.dataFile = !args.empty() ? args[0] : ask_word("Enter data file name: ");
    std::unique_ptr<std::ifstream> dataFile = open_data_file(in.dataFile);
    in.outFileGiven = !line.outFile.empty() || args.size() >= 2;
    in.outFile = !line.outFile.empty() ? line.outFile
                 : args.size() >= 2    ? args[1]
                                       : ask_word("Enter output file name: ");
    claim_report_paths(in.dataFile, in.outFile);

    const int maxTerms =
        line.maxTerms != 0
            ? line.maxTerms
            : ask_int("Choose the maximally allowed number of terms: ", max_terms_problem);
    if (line.forceGiven && line.maxTerms == 0) {
        const std::string reason =
            forced_count_problem(static_cast<int>(line.forced.size()), maxTerms);
        if (!reason.empty()) {
            stop_bad_input("option --force: " + reason);
        }
    }
    const int maxInteraction =
        line.maxInteraction != 0 ? line.maxInteraction
                                 : ask_int("Choose the maximally allowed number of interactions: ",
                                           interactions_problem);
    in.maxTerms = maxTerms;
    in.maxInteraction = maxInteraction;

    in.dataMat = input(in.dataFile, in.layout, in.singleObs, line.columns, std::move(dataFile));
    in.nObs = in.layout.nObs;
    in.maxTime = in.layout.maxTime;
    choose_block_form(in.layout);
    refuse_work_beyond_memory(in.layout,
                              maxTerms,
                              line.maxTerms != 0 ? "option --max-terms"
                                                 : "Choose the maximally allowed number of terms:");

    // A term uses each covariate at most once, so no term can have more than n_covs factors:
    // the forward step works with the smaller of the two limits, with the same results.
    in.interactionLimit = maxInteraction < layout.n_covs ? maxInteraction : layout.n_covs;

    in.responses = myMatrix2(layout.n_sub, layout.ntime);
    extends(layout, in.dataMat[layout.n_covs + 1], in.responses);

    if (in.singleObs) {
        in.cov.var_inclusion[0] = in.cov.var_inclusion[1] = in.cov.var_inclusion[2] = 0;
        const std::array<int, 3>& c = line.covariance;
        if (line.covarianceGiven && (c[0] != 0 || c[1] != 0 || c[2] != 0)) {
            warn(
                "every subject has one record, so no covariance component is fitted (option "
                "--covariance is not used)");
        }
    } else {
        choose_covariance(line, in.layout, in.dataMat, in.cov);
    }

    choose_forced_terms(line, in.layout, maxTerms, in.forced);
    in.varNo.assign(1, static_cast<int>(in.forced.size()));
    in.varNo.insert(in.varNo.end(), in.forced.begin(), in.forced.end());

    // What the model file will hold, gathered as the run goes.
    record.dataFile = in.dataFile;
    record.outFile = in.outFile;
    record.records = in.nObs;
    record.subjects = layout.n_sub;
    record.covariates = layout.n_covs;
    record.maxTerms = maxTerms;
    record.maxInteraction = maxInteraction;
    record.covariance = {
        {in.cov.var_inclusion[0], in.cov.var_inclusion[1], in.cov.var_inclusion[2]}};
    record.forced = in.forced;
}

// Allocate: the whitening blocks, the covariates' orderings (computed here, once), the
// scratch arrays and the rest of the work arrays.
void allocate_work(RunInput& in, WorkArrays& w) {
    const ObservationLayout& layout = in.layout;
    // Subjects whose covariance blocks are equal under every parameter share their
    // decompositions.
    find_block_classes(in.layout, in.dataMat[layout.n_covs], in.cov);
    const bool blocks = !run_settings().lowRank;
    in.cov.lowRankBlocks = blocks ? nullptr : &w.lowRank;
    w.nSub = layout.n_sub;
    w.ntime.assign(layout.ntime, layout.ntime + layout.n_sub + 1);
    w.nCovs = layout.n_covs;
    w.maxTerms = in.maxTerms;
    w.invV = blocks ? myMatrix3(layout.n_sub, layout.ntime) : nullptr;
    w.sqrtInvV = blocks ? myMatrix3(layout.n_sub, layout.ntime) : nullptr;
    w.sortIdx = myImatrix(layout.n_covs, in.nObs);
    w.tieCount = myImatrix(layout.n_covs, in.nObs);
    w.nDistinct = myIvector(layout.n_covs);
    distinct(in.layout, in.dataMat, w.sortIdx, w.tieCount, w.nDistinct, in.nObs);
    for (double*** candidate :
         {&w.covariateValues, &w.parentRaw, &w.candidateRaw, &w.whitened, &w.provisionalResidual}) {
        *candidate = myMatrix2(layout.n_sub, layout.ntime);
    }
    w.termWork = myMatrix(in.maxTerms + 4, in.nObs);
    w.lanes = candidate_lanes_make();
    w.ui = myVector(layout.n_sub);
    w.vi = myMatrix(2, layout.n_sub + 1);
    w.sigmas = myVector(4);
    w.termVec = myVector(in.maxTerms + 2);
    w.forwardResidual = myMatrix2(layout.n_sub, layout.ntime);
    w.residuals = myMatrix2(layout.n_sub, layout.ntime);
    w.errors = myMatrix2(layout.n_sub, layout.ntime);
}

// Iterate: one fitting iteration. Whitening from the current sigmas, the starting model and
// the forward step on the whitened responses, the term list, backward deletion with its
// reports, new sigmas from the retained model's residuals and their decomposition, each
// noted in the iteration's record. The iteration's term store is made and released here.
// retainSize > 0 retains the model of that many terms in place of the best GCV; path, when
// given, receives the models of backward deletion (backward/backward.h).
void fit_iteration(int iter,
                   const RunInput& in,
                   WorkArrays& w,
                   ModelRecord& record,
                   int retainSize = 0,
                   std::vector<std::vector<int>>* path = nullptr) {
    const ObservationLayout& layout = in.layout;
    const CovarianceModel& cov = in.cov;
    const int maxTerms = in.maxTerms;
    const int nObs = in.nObs;
    double* const sigmas = w.sigmas;
    // A transcript that cannot be written fails the run; no use fitting on.
    check_standard_output();
    transcript() << "*********** Iteration " << iter << " ***********" << std::endl;
    if (iter == 1) {
        sigmas[0] = 1.0;
        sigmas[1] = 0.0;
        sigmas[2] = 0.0;
        sigmas[3] = 0.0;
    }
    record.iterations.emplace_back();
    IterationRecord& it = record.iterations.back();
    std::copy(sigmas, sigmas + 4, it.sigmasStart.begin());
    get_sqrt_mat(in.layout, in.cov, in.dataMat, w.sqrtInvV, w.invV, sigmas);
    copy_A_to_B3(in.responses, w.forwardResidual, layout.n_sub, layout.ntime);

    // Slots 0..maxTerms+1: terms filled by the forward step, basis vectors null until the
    // term store gives them storage.
    Term* descs = new Term[maxTerms + 2]();
    double** basis = new double*[maxTerms + 2]();
    // Released by a guard, so that a stop that unwinds (the in-process fuzzing harness)
    // destroys the terms too.
    struct TermStoreGuard {
        Term* descs;
        double** basis;
        int slots;
        ~TermStoreGuard() {
            release_terms(descs, basis, slots);
        }
    } termStore{descs, basis, maxTerms + 2};
    double rss = 0.0;
    int nTerms = 0;
    double responseSquares = 0.0;

    setup_1st_term(Whitening{&layout, &cov, w.sqrtInvV},
                   w.forwardResidual,
                   &rss,
                   descs,
                   basis,
                   maxTerms,
                   nObs,
                   &responseSquares);
    ForwardInputs step;
    step.layout = &layout;
    step.cov = &cov;
    step.dataMat = in.dataMat;
    step.sqrtInvV = w.sqrtInvV;
    step.invV = w.invV;
    step.sortIdx = w.sortIdx;
    step.nDistinct = w.nDistinct;
    step.tieCount = w.tieCount;
    step.varNo = in.varNo.data();
    step.maxTerms = maxTerms;
    step.maxInteraction = in.interactionLimit;
    step.nObs = nObs;
    ForwardWorkspace forwardWork;
    forwardWork.covariateValues = w.covariateValues;
    forwardWork.parentRaw = w.parentRaw;
    forwardWork.candidateRaw = w.candidateRaw;
    forwardWork.whitened = w.whitened;
    forwardWork.provisionalResidual = w.provisionalResidual;
    forwardWork.termWork = w.termWork;
    forwardWork.termVec = w.termVec;
    forwardWork.lanes = w.lanes;
    ForwardModel grown;
    grown.descs = descs;
    grown.basis = basis;
    grown.rss = rss;
    grown.zeroRss = rounding_rss(responseSquares, nObs);
    forward_step(step, w.forwardResidual, forwardWork, grown);
    nTerms = grown.nTerms;
    rss = grown.rss;
    transcript() << "!!!!!!forward step completed!!!!!!" << std::endl;
    for (int t = 1; t <= nTerms; t++) {
        it.forwardTerms.push_back(descs[t]);
    }
    output(nTerms, in.outFile, descs);
    if (in.outFileGiven) {
        transcript() << "..............backward step began ..............." << std::endl;
    } else {
        transcript() << "backward deletion" << std::endl;
    }
    {
        BackwardInputs deletion;
        deletion.layout = &layout;
        deletion.cov = &cov;
        deletion.varNo = in.varNo.data();
        deletion.dataMat = in.dataMat;
        deletion.sqrtInvV = w.sqrtInvV;
        deletion.responses = in.responses;
        deletion.descs = descs;
        deletion.nTerms = nTerms;
        deletion.nObs = nObs;
        deletion.outFile = in.outFile;
        deletion.retainSize = retainSize;
        BackwardWorkspace deletionWork;
        deletionWork.basis = basis;
        deletionWork.scratch2 = w.parentRaw;
        BackwardResult retained;
        retained.residuals = w.residuals;
        retained.summary = &it.retained;
        retained.path = path;
        backward(deletion, deletionWork, retained);
        rss = retained.rss;
    }
    if (retainSize > nTerms) {
        // Folds fitted on fewer subjects can enter more terms than the fit of all of them; the
        // size nearest the choice is the full model.
        warn("option --select: the forward step of iteration " + std::to_string(iter) +
             " entered " + std::to_string(nTerms) + (nTerms == 1 ? " term" : " terms") +
             ", fewer than the " + std::to_string(retainSize) +
             " chosen by cross-validation: its model of " + std::to_string(nTerms) +
             (nTerms == 1 ? " term" : " terms") + " is retained");
    }
    transcript() << "backward step completed, estimates and residuals saved." << std::endl;
    if (run_settings().reml) {
        // Restricted likelihood: the components are estimated together with the retained
        // model's design, not from its residuals alone.
        const Design design = model_design(layout, retained_terms(it), in.dataMat, nObs);
        estimate_sigmas(
            in.layout, in.cov, sigmas, in.maxTime, in.dataMat, w.residuals, &design, iter);
    } else {
        estimate_sigmas(
            in.layout, in.cov, sigmas, in.maxTime, in.dataMat, w.residuals, nullptr, iter);
    }
    refuse_vanishing_sigma0(in.layout, in.cov, in.dataMat, sigmas, iter);
    std::copy(sigmas, sigmas + 4, it.sigmas.begin());
    decomposite_residuals(in.layout,
                          in.cov,
                          w.residuals,
                          sigmas,
                          in.dataMat,
                          RandomParts{w.ui, w.vi, w.errors, it.moments.data()});
}

void WorkArrays::release() {
    deleteMatrix(errors, nSub);
    deleteMatrix(residuals, nSub);
    deleteMatrix(forwardResidual, nSub);
    deleteVector(termVec);
    deleteVector(sigmas);
    deleteMatrix(vi, 2);
    deleteVector(ui);
    deleteMatrix(termWork, maxTerms + 4);
    candidate_lanes_release(lanes);
    lanes = nullptr;
    for (double*** candidate :
         {&provisionalResidual, &whitened, &candidateRaw, &parentRaw, &covariateValues}) {
        deleteMatrix(*candidate, nSub);
        *candidate = nullptr;
    }
    deleteVector(nDistinct);
    deleteMatrix(tieCount, nCovs);
    deleteMatrix(sortIdx, nCovs);
    deleteMatrix3(sqrtInvV, nSub, ntime.data());
    deleteMatrix3(invV, nSub, ntime.data());
    errors = residuals = forwardResidual = vi = termWork = nullptr;
    termVec = sigmas = ui = nullptr;
    nDistinct = nullptr;
    tieCount = sortIdx = nullptr;
    invV = sqrtInvV = nullptr;
}

// The work arrays of allocate_work.
void release_work(RunInput& in, WorkArrays& w) {
    w.release();
    in.cov.lowRankBlocks = nullptr;
}

// Release: every array of the run.
void release_run(RunInput& in, WorkArrays& w) {
    release_work(in, w);
    in.release();
}

// A standard output that drops what it is given, for as long as it lives.
class MutedOutput {
   public:
    MutedOutput() : saved_(transcript().rdbuf(discarding_buffer())) {}
    ~MutedOutput() {
        transcript().rdbuf(saved_);
        transcript().clear();
    }
    MutedOutput(const MutedOutput&) = delete;
    MutedOutput& operator=(const MutedOutput&) = delete;

   private:
    std::streambuf* saved_;
};

// The held-out error of the mean sum beta_t term_t on the subjects of fold k (full layout and
// data): the sum of their residuals' whitened squares under sigmas.
double held_out_error(const std::vector<Term>& terms,
                      const std::vector<double>& beta,
                      const RunInput& full,
                      const std::vector<int>& fold,
                      int k,
                      const double* sigmas) {
    const ObservationLayout& layout = full.layout;
    std::vector<double> x(static_cast<std::size_t>(layout.n_covs) + 1, 0.0);
    std::vector<double> r;
    std::vector<double> t;
    double total = 0.0;
    for (int i = 1; i <= layout.n_sub; i++) {
        if (fold[static_cast<std::size_t>(i - 1)] != k) {
            continue;
        }
        const int n = layout.ntime[i];
        r.assign(static_cast<std::size_t>(n), 0.0);
        t.assign(static_cast<std::size_t>(n), 0.0);
        for (int j = 1; j <= n; j++) {
            const int obs = layout.maps[i][j];
            for (int c = 1; c <= layout.n_covs; c++) {
                x[static_cast<std::size_t>(c)] = full.dataMat[c][obs];
            }
            double mean = 0.0;
            for (std::size_t p = 0; p < terms.size(); p++) {
                mean += beta[p] * term_value(terms[p], x.data(), layout.n_covs);
            }
            r[static_cast<std::size_t>(j - 1)] = full.dataMat[layout.n_covs + 1][obs] - mean;
            t[static_cast<std::size_t>(j - 1)] = full.dataMat[layout.n_covs][obs];
        }
        total += whitened_square(r.data(), t.data(), n, sigmas, full.cov.var_inclusion);
    }
    return total;
}

// Fold k of a cross-validation: the fit, iterations and all, on the subjects of the other
// folds, as the run makes it but writing nothing, and the held-out error of every model of its
// last backward deletion, as the hinge model and as its cubic refit, each refitted by GLS on
// those subjects under the fold's variance components.
FoldErrors fold_errors(const RunInput& full, const std::vector<int>& fold, int k, int iterations) {
    const ObservationLayout& all = full.layout;
    std::vector<int> sizes;
    for (int i = 1; i <= all.n_sub; i++) {
        if (fold[static_cast<std::size_t>(i - 1)] != k) {
            sizes.push_back(all.ntime[i]);
        }
    }
    RunInput in;
    in.layout = ObservationLayout(sizes, all.n_covs);
    // The subjects keep their identifiers and lines for messages, numbered among the fold's.
    for (int i = 1; i <= all.n_sub && !all.ids.empty(); i++) {
        if (fold[static_cast<std::size_t>(i - 1)] != k) {
            const auto spelled = all.spelling.find(i);
            if (spelled != all.spelling.end()) {
                in.layout.spelling[static_cast<int>(in.layout.ids.size()) + 1] = spelled->second;
            }
            in.layout.ids.push_back(all.ids[static_cast<std::size_t>(i - 1)]);
            in.layout.lines.push_back(all.lines[static_cast<std::size_t>(i - 1)]);
        }
    }
    in.layout.covLo = all.covLo;
    in.layout.covHi = all.covHi;
    in.dataFile = full.dataFile;
    in.outFile = full.outFile;
    in.outFileGiven = full.outFileGiven;
    in.maxTerms = full.maxTerms;
    in.maxInteraction = full.maxInteraction;
    in.interactionLimit = full.interactionLimit;
    in.nObs = in.layout.nObs;
    in.maxTime = in.layout.maxTime;
    in.singleObs = full.singleObs;
    in.forced = full.forced;
    in.varNo = full.varNo;
    for (int c = 0; c < 4; c++) {
        in.cov.var_inclusion[c] = full.cov.var_inclusion[c];
    }
    in.dataMat = myMatrix(all.n_covs + 1, in.nObs + 1);
    int at = 1;
    for (int i = 1; i <= all.n_sub; i++) {
        if (fold[static_cast<std::size_t>(i - 1)] == k) {
            continue;
        }
        for (int j = 1; j <= all.ntime[i]; j++, at++) {
            for (int r = 1; r <= all.n_covs + 1; r++) {
                in.dataMat[r][at] = full.dataMat[r][all.maps[i][j]];
            }
        }
    }
    const ObservationLayout& layout = in.layout;
    in.responses = myMatrix2(layout.n_sub, layout.ntime);
    extends(layout, in.dataMat[layout.n_covs + 1], in.responses);

    WorkArrays w;
    ModelRecord record;
    std::vector<std::vector<int>> path;
    {
        const MutedOutput quiet;
        const MutedReports muted;
        allocate_work(in, w);
        for (int iter = 1; iter <= iterations; iter++) {
            fit_iteration(iter, in, w, record, 0, &path);
        }
    }
    const IterationRecord& last = record.iterations.back();
    const std::vector<Term>& forward = last.forwardTerms;
    std::vector<Term> descs(forward.size() + 1);
    std::copy(forward.begin(), forward.end(), descs.begin() + 1);

    FoldErrors errors;
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<double> widths = side_knot_widths();
    errors.cubic.resize(widths.size());
    // The held-out error of terms refitted by GLS on the fold's subjects.
    auto error_of = [&](const std::vector<Term>& terms) {
        const GlsFit fit = gls_fit(layout,
                                   in.cov,
                                   term_rows(layout, terms, in.dataMat),
                                   in.dataMat[layout.n_covs],
                                   w.sigmas,
                                   "gls_fit",
                                   false);
        const double e = fit.failure.empty()
                             ? held_out_error(terms, fit.coefficients, full, fold, k, w.sigmas)
                             : inf;
        return std::isfinite(e) ? e : inf;
    };
    for (const std::vector<int>& model : path) {
        std::vector<Term> hinge;
        std::vector<int> numbers(1, 0);
        for (const int t : model) {
            hinge.push_back(descs[static_cast<std::size_t>(t)]);
            numbers.push_back(t);
        }
        errors.sizes.push_back(static_cast<int>(model.size()));
        errors.hinge.push_back(error_of(hinge));
        for (std::size_t c = 0; c < widths.size(); c++) {
            errors.cubic[c].push_back(error_of(cubic_terms(layout,
                                                           descs.data(),
                                                           numbers.data(),
                                                           static_cast<int>(model.size()),
                                                           in.dataMat,
                                                           in.nObs,
                                                           widths[c])));
        }
    }
    release_run(in, w);
    return errors;
}

// What one fold's fit left: its errors and messages, or the stop it met.
struct FoldOutcome {
    knotwise::FoldFit fit;
    std::exception_ptr failure;  // the stop, or any other exception, of the fold's fit
    bool stopped = false;        // the failure is a stop of the program's (FitStopped)
    bool failedCheck = false;    // the stop was a failed internal check
};

// The line that shows the folds being fitted and how many are done.
std::string folds_progress(const std::set<int>& running, int done, int K) {
    std::string text = "cross-validation: ";
    if (!running.empty()) {
        text += cv_fold_list(std::vector<int>(running.begin(), running.end())) + " of " +
                std::to_string(K) + " fitting, ";
    }
    return text + std::to_string(done) + " of " + std::to_string(K) + " done";
}

// Every fold of a cross-validation fitted through the library's fold fit, side by side: as
// many at once as the run's worker threads and the memory allow (cv_fold_threads), each on a
// thread of its own with its share of the workers, the next fold started as one ends. The
// waiting thread keeps the progress line. Their messages reach the error stream in the order
// of the folds, as a run of one fold after another would write them; a fold that stops stops
// the run with its messages, and when several stop, the lowest-numbered one does, whatever the
// timing (a fold past a stopped one is not begun, every fold before it runs to its end).
std::vector<FoldErrors> fit_folds(const RunInput& in,
                                  const std::vector<int>& fold,
                                  int K,
                                  int iterations) {
    // Each fold holds work arrays of its own, and a copy of its subjects' data.
    const double dataBytes = static_cast<double>(in.layout.n_covs + 2) * (in.nObs + 1) *
                             static_cast<double>(sizeof(double));
    const std::vector<int> shares =
        cv_fold_threads(K,
                        worker_count(),
                        static_cast<double>(workspace_budget()),
                        work_array_bytes(in.layout, in.maxTerms) + 2.0 * dataBytes);
    const RunSettings settings = run_settings();
    std::vector<FoldOutcome> outcomes(static_cast<std::size_t>(K));
    std::mutex mutex;
    std::condition_variable changed;
    int next = 1;
    int firstStop = K + 1;
    int done = 0;
    int ended = 0;
    std::set<int> running;
    auto fit_in_turn = [&](int threads) {
        RunSettings own = settings;
        own.threads = threads;
        own.cvFolds = K;
        for (;;) {
            int k = 0;
            {
                const std::lock_guard<std::mutex> lock(mutex);
                if (next > K || next > firstStop) {
                    break;
                }
                k = next++;
                running.insert(k);
            }
            changed.notify_all();
            FoldOutcome& outcome = outcomes[static_cast<std::size_t>(k - 1)];
            try {
                outcome.fit = knotwise::fit_fold(in, fold, k, iterations, own);
            } catch (const FitStopped& stop) {
                outcome.fit.messages = stop.what();
                outcome.stopped = true;
                outcome.failedCheck = stop.failed_check();
                outcome.failure = std::current_exception();
            } catch (...) {
                outcome.failure = std::current_exception();
            }
            {
                const std::lock_guard<std::mutex> lock(mutex);
                running.erase(k);
                done++;
                if (outcome.failure && k < firstStop) {
                    firstStop = k;
                }
            }
            changed.notify_all();
        }
        {
            const std::lock_guard<std::mutex> lock(mutex);
            ended++;
        }
        changed.notify_all();
    };

    progress_phase("cross-validation");
    std::vector<std::thread> threads;
    {
        // The folds' threads, as the workers, never take the signals that end the program.
        const EndingSignalsBlocked block;
        try {
            for (const int share : shares) {
                threads.emplace_back(fit_in_turn, share);
            }
        } catch (const std::system_error&) {
            // A thread the system will not start: the folds run on those that started.
        }
    }
    if (threads.empty()) {
        fit_in_turn(std::accumulate(shares.begin(), shares.end(), 0));
    } else {
        std::unique_lock<std::mutex> lock(mutex);
        while (ended < static_cast<int>(threads.size())) {
            const std::string text = folds_progress(running, done, K);
            lock.unlock();
            progress_show(text);
            lock.lock();
            changed.wait_for(lock, std::chrono::milliseconds(250));
        }
    }
    for (std::thread& t : threads) {
        t.join();
    }
    progress_end();

    std::vector<FoldErrors> errors;
    for (FoldOutcome& outcome : outcomes) {
        if (outcome.failure && outcome.stopped) {
            stop_with_messages(outcome.fit.messages, outcome.failedCheck);
        }
        if (outcome.failure) {
            std::rethrow_exception(outcome.failure);  // as out of memory, to the entry point
        }
        error_stream() << outcome.fit.messages;
        errors.push_back(std::move(outcome.fit.errors));
    }
    return errors;
}

// --select cv: every fold fitted (side by side), the size (and the hinge model or its cubic refit)
// chosen from their held-out errors, and the table written to the transcript.
CvChoice cross_validate(const RunInput& in, int iterations, CvRecord& cv) {
    int K = run_settings().cvFolds;
    // The default of 5 folds on fewer subjects: each subject is a fold of its own. A number of
    // folds asked for is kept, and refused when the subjects are too few.
    if (!run_settings().cvFoldsGiven && in.layout.n_sub < K && in.layout.n_sub >= 2) {
        K = in.layout.n_sub;
        error_stream() << "knotwise: note: option --select: the data have " << K
                       << " subjects, fewer than the " << run_settings().cvFolds
                       << " folds of --select cv: each subject is a fold of its own, as with "
                          "--select cv="
                       << K << "\n";
    }
    if (in.layout.n_sub < K) {
        stop_bad_input("option --select: " + std::to_string(K) +
                       " folds of subjects need at least " + std::to_string(K) +
                       " subjects; the data have " + std::to_string(in.layout.n_sub));
    }
    const std::vector<int> fold = cv_folds(in.layout.n_sub, K, run_settings().cvSeed);
    // A fold's fit estimates the components on the subjects of the other folds, which need
    // two subjects as the whole fit does.
    if (included_components(in.cov) > 0) {
        std::vector<int> leftOut(static_cast<std::size_t>(K) + 1, 0);
        for (const int k : fold) {
            leftOut[static_cast<std::size_t>(k)]++;
        }
        const int fewest = in.layout.n_sub - *std::max_element(leftOut.begin(), leftOut.end());
        if (fewest < 2) {
            const int n = in.layout.n_sub;
            stop_bad_input("option --select: " + std::to_string(K) + " folds of " +
                           std::to_string(n) + " subjects fit a fold's model on the " +
                           std::to_string(fewest) + (fewest == 1 ? " subject" : " subjects") +
                           (K == 2 ? " of the other fold" : " of the other folds") +
                           ", and the covariance components need at least two subjects to be "
                           "estimated" +
                           (n >= 3 ? "; --select cv=" + std::to_string(n) + " fits each on " +
                                         std::to_string(n - 1)
                                   : ""));
        }
    }
    const std::vector<FoldErrors> errors = fit_folds(in, fold, K, iterations);
    const CvChoice choice = cv_choose(errors, in.nObs);
    const std::vector<double> widths = side_knot_widths();
    transcript() << "cross-validation by subject, " << K << " folds (seed " << run_settings().cvSeed
                 << "), held-out error per record:" << std::endl;
    for (std::size_t m = 0; m < choice.sizes.size(); m++) {
        transcript() << "    " << choice.sizes[m] << " terms: hinges " << choice.hingeError[m];
        for (std::size_t c = 0; c < widths.size(); c++) {
            transcript() << ", cubic";
            if (widths.size() > 1) {
                transcript() << " " << widths[c];
            }
            transcript() << " " << choice.cubicError[c][m];
        }
        transcript() << std::endl;
    }
    transcript() << "chosen by cross-validation: " << choice.size << " terms, ";
    if (!choice.cubic) {
        transcript() << "hinges" << std::endl;
    } else if (widths.size() > 1) {
        transcript() << "the cubic refit with side knots " << widths[choice.width]
                     << " of the way to the next knot" << std::endl;
    } else {
        transcript() << "the cubic refit" << std::endl;
    }
    cv.folds = K;
    cv.seed = run_settings().cvSeed;
    cv.fold = fold;
    cv.sizes = choice.sizes;
    cv.hinge = choice.hingeError;
    cv.cubic = choice.cubicError;
    cv.widths = widths;
    cv.size = choice.size;
    cv.chosenCubic = choice.cubic;
    cv.width = choice.cubic ? widths[choice.width] : 0.0;
    cv.done = true;
    return choice;
}

}  // namespace

namespace {

// The fit of a command line that asks for one (neither --help nor --version): the whole run
// from the banner to the committed files, or to the texts of a library fit's context.
// Returns the output file's name.
std::string run_fit(const CommandLine& line) {
    // The worker threads, for the whole run; a bad KNOTWISE_THREADS stops here, before any
    // question is asked.
    worker_count();

    for (const std::string& row : banner_lines()) {
        transcript() << row << '\n';
    }
    transcript() << std::endl;

    FitState fit;
    RunInput& in = fit.in;
    WorkArrays& w = fit.work;
    ModelRecord& record = fit.record;
    read_and_ask(line, in, record);
    const int iterations = iteration_limit(in.singleObs);
    CvChoice choice;
    if (run_settings().cvFolds > 0) {
        choice = cross_validate(in, iterations, record.crossValidation);
    }
    allocate_work(in, w);
    int done = 0;
    bool settled = false;
    // The settings as asked, put back after the iteration that cross-validation decides (also
    // by a stop that unwinds).
    struct AskedForm {
        bool cubic = run_settings().cubic;
        double sideKnots = run_settings().sideKnots;
        ~AskedForm() {
            run_settings().cubic = cubic;
            run_settings().sideKnots = sideKnots;
        }
    } asked;
    for (int iter = 1; iter <= iterations && !settled; iter++) {
        // Cross-validation decides the last iteration's model: its size, and whether its
        // hinges are refitted as cubics.
        const bool chosen = run_settings().cvFolds > 0 && iter == iterations;
        if (chosen) {
            run_settings().cubic = choice.cubic;
            run_settings().sideKnots = record.crossValidation.width;
        }
        fit_iteration(iter, in, w, record, chosen ? choice.size : 0);
        run_settings().cubic = asked.cubic;
        run_settings().sideKnots = asked.sideKnots;
        done = iter;
        const IterationRecord& it = record.iterations.back();
        settled = run_settings().converge &&
                  sigmas_settled(in.cov, it.sigmasStart.data(), it.sigmas.data());
    }
    if (run_settings().converge) {
        transcript() << "variance components " << (settled ? "converged" : "not converged")
                     << " after " << done << " iterations" << std::endl;
        record.converged = settled;
    }

    // The final model's coefficients, standard errors and likelihood: the GLS refit of the
    // retained terms under the components just reported.
    record.finalFit = final_fit(in.layout, in.cov, record.iterations.back(), in.dataMat, w.sigmas);

    output_decp_residuals(
        in.layout, in.cov, in.outFile, w.ui, w.vi, w.errors, in.responses, w.residuals);
    write_model_file(in.outFile, model_file_text(record));
    // Only now do the run's files reach the disk, all of them or none.
    commit_reports();
    if (record.finalFit.fitted) {
        error_stream() << "knotwise: " << likelihood_summary(record.finalFit, in.nObs) << std::endl;
    }

    release_run(in, w);
    return in.outFile;
}

}  // namespace

int run_program(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "predict") {
        return run_predict(argc, argv, 2);
    }
    const CommandLine line = parse_command_line(argc, argv, 1, kFitOptions);
    if (line.help) {
        write_usage(transcript());
        check_standard_output();
        return 0;
    }
    if (line.version) {
        transcript() << "knotwise " KNOTWISE_VERSION << std::endl;
        check_standard_output();
        return 0;
    }

    run_fit(line);
    return 0;
}

namespace knotwise {

namespace {

// The calling thread's fit context for as long as it lives; the one before is put back.
class ContextScope {
   public:
    explicit ContextScope(FitContext& context) : saved_(fit_context()) {
        set_fit_context(&context);
    }
    ~ContextScope() {
        set_fit_context(saved_);
    }
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;

   private:
    FitContext* saved_;
};

}  // namespace

FoldFit fit_fold(const RunInput& run,
                 const std::vector<int>& folds,
                 int k,
                 int iterations,
                 const RunSettings& settings) {
    FitContext context;
    context.settings = settings;
    const ContextScope scope(context);
    // The fold's name in its messages, taken off again also by a stop that unwinds.
    const StopContextScope name("cross-validation fold " + std::to_string(k) + " of " +
                                std::to_string(settings.cvFolds) +
                                " (the fit of the other folds' subjects, numbered among "
                                "themselves)");
    FoldFit fit;
    fit.errors = fold_errors(run, folds, k, iterations);
    fit.messages = context.errors.str();
    return fit;
}

namespace {

// Why a caller's data cannot be fitted as fold k of K, "" when they can: the counts and values
// the program's reader and questions would refuse, and folds the run's cross-validation would.
std::string fold_data_problem(
    const FitData& data, const std::vector<int>& folds, int k, int iterations, int K) {
    std::string reason = columns_problem(data.covariates + 2);
    if (!reason.empty()) {
        return "covariates: " + reason;
    }
    if (data.sizes.empty()) {
        return "no subject";
    }
    long records = 0;
    for (std::size_t i = 0; i < data.sizes.size(); i++) {
        if (data.sizes[i] < 1) {
            return "subject " + std::to_string(i + 1) + " has " + std::to_string(data.sizes[i]) +
                   " records; every subject needs at least one";
        }
        records += data.sizes[i];
    }
    if (records > std::numeric_limits<int>::max() / 2) {
        return std::to_string(records) + " records, more than a fit can hold";
    }
    if (data.columns.size() != static_cast<std::size_t>(data.covariates) + 1) {
        return std::to_string(data.columns.size()) + " columns for " +
               std::to_string(data.covariates) + " covariates and the response";
    }
    for (std::size_t c = 0; c < data.columns.size(); c++) {
        const std::vector<double>& column = data.columns[c];
        if (column.size() != static_cast<std::size_t>(records)) {
            return "column " + std::to_string(c + 1) + " has " + std::to_string(column.size()) +
                   " values for " + std::to_string(records) + " records";
        }
        for (std::size_t r = 0; r < column.size(); r++) {
            if (!std::isfinite(column[r])) {
                return "column " + std::to_string(c + 1) + ", record " + std::to_string(r + 1) +
                       ": not a finite number";
            }
        }
    }
    const std::vector<double>& time = data.columns[static_cast<std::size_t>(data.covariates) - 1];
    std::size_t at = 0;
    for (std::size_t i = 0; i < data.sizes.size(); i++) {
        for (int j = 1; j < data.sizes[i]; j++) {
            if (time[at + static_cast<std::size_t>(j)] <
                time[at + static_cast<std::size_t>(j) - 1]) {
                return "subject " + std::to_string(i + 1) + ": record " +
                       std::to_string(at + static_cast<std::size_t>(j) + 1) +
                       " comes before the time of the record before it";
            }
        }
        at += static_cast<std::size_t>(data.sizes[i]);
    }
    reason = max_terms_problem(data.maxTerms);
    if (reason.empty()) {
        reason = interactions_problem(data.maxInteraction);
    }
    for (int c = 0; c < 3 && reason.empty(); c++) {
        reason = covariance_answer_problem(kCovarianceQuestions[static_cast<std::size_t>(c)],
                                           data.covariance[static_cast<std::size_t>(c)]);
    }
    if (reason.empty()) {
        reason = forced_count_problem(static_cast<int>(data.forced.size()), data.maxTerms);
    }
    for (std::size_t i = 0; i < data.forced.size() && reason.empty(); i++) {
        const int position = static_cast<int>(i + 1);
        reason = forced_covariate_problem(position, data.forced[i], data.covariates);
        if (reason.empty()) {
            reason = forced_repeat_problem(
                position,
                data.forced[i],
                std::vector<int>(data.forced.begin(), data.forced.begin() + i));
        }
    }
    if (!reason.empty()) {
        return reason;
    }
    if (K < 2 || k < 1 || k > K) {
        return "fold " + std::to_string(k) + " of " + std::to_string(K) +
               " (settings.cvFolds): needs 1 <= k <= K and K >= 2";
    }
    if (iterations < 1) {
        return "iterations: " + std::to_string(iterations) + "; at least one";
    }
    if (folds.size() != data.sizes.size()) {
        return "folds: " + std::to_string(folds.size()) + " entries for " +
               std::to_string(data.sizes.size()) + " subjects";
    }
    int kept = 0;
    for (std::size_t i = 0; i < folds.size(); i++) {
        if (folds[i] < 1 || folds[i] > K) {
            return "folds: subject " + std::to_string(i + 1) + " is in fold " +
                   std::to_string(folds[i]) + ", not one of 1 to " + std::to_string(K);
        }
        kept += folds[i] != k ? 1 : 0;
    }
    bool single = true;
    for (const int n : data.sizes) {
        single = single && n == 1;
    }
    const bool components =
        !single && (data.covariance[0] != 0 || data.covariance[1] != 0 || data.covariance[2] != 0);
    if (kept < (components ? 2 : 1)) {
        return "fold " + std::to_string(k) + " leaves " + std::to_string(kept) +
               (kept == 1 ? " subject" : " subjects") + " to fit on" +
               (components ? ", and the covariance components need at least two" : "");
    }
    return "";
}

}  // namespace

FoldFit fit_fold(const FitData& data,
                 const std::vector<int>& folds,
                 int k,
                 int iterations,
                 const RunSettings& settings) {
    RunSettings own = settings;
    RunInput in;
    {
        // The checks stop as a library fit stops: FitStopped with the reason.
        FitContext context;
        context.settings = settings;
        const ContextScope scope(context);
        const std::string reason = fold_data_problem(data, folds, k, iterations, settings.cvFolds);
        if (!reason.empty()) {
            stop_bad_input("fold fit from data: " + reason);
        }
        in.layout = ObservationLayout(data.sizes, data.covariates);
        const ObservationLayout& layout = in.layout;
        in.dataFile = "the caller's data";
        in.outFile = "fold.out";
        in.outFileGiven = true;
        in.maxTerms = data.maxTerms;
        in.maxInteraction = data.maxInteraction;
        in.interactionLimit = std::min(data.maxInteraction, layout.n_covs);
        in.nObs = layout.nObs;
        in.maxTime = layout.maxTime;
        in.singleObs = layout.maxTime == 1 ? 1 : 0;
        in.dataMat = myMatrix(layout.n_covs + 1, in.nObs + 1);
        for (int c = 1; c <= layout.n_covs + 1; c++) {
            const std::vector<double>& column = data.columns[static_cast<std::size_t>(c) - 1];
            std::copy(column.begin(), column.end(), in.dataMat[c] + 1);
            if (c <= layout.n_covs) {
                const auto range = std::minmax_element(column.begin(), column.end());
                in.layout.covLo.push_back(*range.first);
                in.layout.covHi.push_back(*range.second);
            }
        }
        in.responses = myMatrix2(layout.n_sub, layout.ntime);
        extends(layout, in.dataMat[layout.n_covs + 1], in.responses);
        if (!in.singleObs) {
            const std::string refused =
                covariance_choice_problem(data.covariance, layout, in.dataMat);
            if (!refused.empty()) {
                stop_bad_input("fold fit from data: covariance: " + refused);
            }
            for (int c = 0; c < 3; c++) {
                in.cov.var_inclusion[c] = data.covariance[static_cast<std::size_t>(c)];
            }
        }
        in.forced = data.forced;
        in.varNo.assign(1, static_cast<int>(in.forced.size()));
        in.varNo.insert(in.varNo.end(), in.forced.begin(), in.forced.end());
        // The block form the run would choose for these subjects.
        if (!own.lowRank && !own.fullBlocks && layout.maxTime > kLowRankAbove) {
            own.lowRank = true;
        }
    }
    return fit_fold(in, folds, k, iterations, own);
}

FitResult fit(const std::vector<std::string>& arguments) {
    // Its settings start at their defaults, as the program's do; progress stays off whatever they
    // say (numeric/progress.h), and the model file records them as the program does.
    FitContext context;
    const ContextScope scope(context);
    std::vector<std::string> words{"knotwise"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(&word[0]);
    }
    argv.push_back(nullptr);
    const CommandLine line =
        parse_command_line(static_cast<int>(words.size()), argv.data(), 1, kFitOptions);
    if (line.help || line.version || line.arguments.empty() ||
        (line.arguments.size() < 2 && line.outFile.empty())) {
        stop_bad_input(
            "a library fit is given the data file and the output file, and neither "
            "--help nor --version");
    }
    const std::string outFile = run_fit(line);
    FitResult result;
    result.transcript = context.transcript.str();
    result.errors = context.errors.str();
    for (const auto& report : context.reports) {
        result.files[report.first] = report.second->str();
    }
    const std::string base = report_base_name(outFile);
    result.model = result.files[base + ".json"];
    result.output = result.files[outFile];
    result.residuals = result.files[base + ".res"];
    result.uve = result.files[base + ".uve"];
    result.s = result.files[base + ".s"];
    return result;
}

}  // namespace knotwise
