// driver/driver.cpp: the program run (driver.h).
//
// The driver owns every array of the run. It reads the data, builds yMat and maps, asks the
// covariance and forced-term questions, allocates the work arrays in a fixed order and runs
// one fitting iteration (every subject with one observation) or two: covariance and
// whitening, starting model, forward step, term list, backward deletion with its reports,
// variance components and residual decomposition. After the last iteration it has the
// decomposed residuals and the plotting script written, and commits the run's files
// (io/report_files.h): until then every report waits in memory or in temporary files, so
// that a run that stops leaves every file as it was.
#include "driver/driver.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "backward/backward.h"
#include "covariance/covariance.h"
#include "data/dialogue.h"
#include "data/input.h"
#include "data/orderings.h"
#include "driver/forced_terms.h"
#include "driver/report_paths.h"
#include "driver/work_memory.h"
#include "forward/forward_step.h"
#include "forward/start_model.h"
#include "forward/term_store.h"
#include "io/report_files.h"
#include "numeric/arrays.h"
#include "numeric/check.h"
#include "numeric/run_settings.h"
#include "residuals/decompose.h"
#include "residuals/uve_files.h"
#include "variance/variance_components.h"

#ifndef KNOTWISE_VERSION
#define KNOTWISE_VERSION "1.0.0"
#endif

namespace {

// Model limits beyond which the work arrays (terms times observations) could not be sized.
constexpr int kMaxTermsLimit = 100000;

std::string framed(const std::string& inner) {
    std::string line = "||" + inner;
    line.resize(71, ' ');
    return line + "||";
}

void print_usage() {
    std::cout
        << "usage: knotwise [data-file [output-file]]\n"
           "       knotwise --help | --version\n"
           "\n"
           "Fits a spline regression to longitudinal data. Names not given on the command\n"
           "line are asked for. Then, in this order, the program asks for: the maximally\n"
           "allowed number of terms, the maximally allowed number of interactions, the number\n"
           "of columns of the data file, the three covariance components (when some subject\n"
           "has more than one record) and the covariates to force into the model.\n"
           "All answers can be given in advance on standard input.\n"
           "\n"
           "Files written (BASE is the output file name's last component before its first dot,\n"
           "created in the current directory):\n"
           "  output-file  term lists, backward deletion, coefficients, SE, TeX formula "
           "(appended)\n"
           "  BASE.res     times and residuals\n"
           "  BASE.uve     predicted random parts, fitted values and within-subject errors\n"
           "  BASE.s       a plotting script that reads BASE.uve\n";
}

// Refuses a covariance choice that the data cannot support, before any fitting starts.
void check_covariance_choice(const double* const* dataMat) {
    if (var_inclusion[1] != 0) {
        // sqrt(s t) of the linear time component needs times of one sign; the model assumes
        // non-negative times.
        int k = 1;
        for (int i = 1; i <= n_sub; i++) {
            for (int j = 1; j <= ntime[i]; j++) {
                if (dataMat[n_covs][k] < 0.0) {
                    std::ostringstream message;
                    message << "the linear time component [const2] needs non-negative times; "
                            << subject_label(i) << ", occasion " << j << " has time "
                            << dataMat[n_covs][k];
                    stop_bad_input(message.str());
                }
                k++;
            }
        }
    }
    const bool anyComponent =
        var_inclusion[0] != 0 || var_inclusion[1] != 0 || var_inclusion[2] != 0;
    if (anyComponent && n_sub < 2) {
        stop_bad_input(
            "the covariance components need at least two subjects to be estimated; "
            "the data file holds one subject");
    }
}

int ask_covariance_answer(const std::string& question) {
    const int answer = ask_int(question);
    if (answer != 0 && answer != 1) {
        stop_bad_input("the answer to \"" + question.substr(0, question.size() - 1) +
                       "\" must be 0 or 1; got " + std::to_string(answer));
    }
    return answer;
}

// The most fitting iterations of the run: one when every subject has one record, otherwise
// two, unless the run sets a count; iterating until the variance components settle allows
// that count, or 20.
int iteration_limit(int singleObs) {
    if (runSettings.iterations > 0) {
        return runSettings.iterations;
    }
    if (runSettings.converge) {
        return 20;
    }
    return singleObs ? 1 : 2;
}

// Whether sigma0 and every included component moved by less than 1e-4 of its previous value in
// the last iteration (a parameter that stayed exactly where it was, zero included, has
// settled).
bool sigmas_settled(const double* before, const double* after) {
    for (int k = 0; k <= 3; k++) {
        if (k > 0 && var_inclusion[k - 1] == 0) {
            continue;
        }
        const double change = std::fabs(after[k] - before[k]);
        if (!(change == 0.0 || change < 1e-4 * std::fabs(before[k]))) {
            return false;
        }
    }
    return true;
}

void release_terms(TermDescriptor* descs, double** basis, int slots) {
    for (int i = 1; i < slots; i++) {
        deleteVector(descs[i]);
        deleteVector(basis[i]);
    }
    delete[] descs;
    delete[] basis;
}

// TEMPORARY: the mean-function options read from KNOTWISE_DEV, written as on a command line,
// until the command-line parser takes them over.
void dev_settings() {
    const char* text = std::getenv("KNOTWISE_DEV");
    const std::string all = text == nullptr ? "" : text;
    if ((" " + all + " ").find(" --refine ") != std::string::npos) {
        apply_refine(runSettings);
    }
    std::istringstream words(all);
    std::string w;
    while (words >> w) {
        if (w == "--span-where-nonzero") {
            runSettings.spanWhereNonzero = true;
        } else if (w == "--grow") {
            runSettings.grow = true;
        } else if (w == "--cubic") {
            runSettings.cubic = true;
        } else if (w == "--converge") {
            runSettings.converge = true;
        } else if (w == "--forward-gain") {
            words >> runSettings.forwardGain;
        } else if (w == "--gcv-df") {
            words >> runSettings.gcvDf;
        } else if (w == "--gcv-linear-df") {
            words >> runSettings.gcvLinearDf;
        } else if (w == "--iterations") {
            words >> runSettings.iterations;
        }
    }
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

int run_program(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        print_usage();
        check_standard_output();
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::cout << "knotwise " KNOTWISE_VERSION << std::endl;
        check_standard_output();
        return 0;
    }

    dev_settings();
    for (const std::string& line : banner_lines()) {
        std::cout << line << '\n';
    }
    std::cout << std::endl;

    const std::string dataFile =
        argc >= 2 ? std::string(argv[1]) : ask_word("Enter data file name: ");
    open_data_file(dataFile);
    const std::string outFile =
        argc >= 3 ? std::string(argv[2]) : ask_word("Enter output file name: ");
    check_report_paths(dataFile, outFile);

    const int maxTerms = ask_int("Choose the maximally allowed number of terms: ");
    if (maxTerms < 1 || maxTerms > kMaxTermsLimit) {
        stop_bad_input("the maximally allowed number of terms must be between 1 and " +
                       std::to_string(kMaxTermsLimit) + "; got " + std::to_string(maxTerms));
    }
    const int maxInteraction = ask_int("Choose the maximally allowed number of interactions: ");
    if (maxInteraction < 1) {
        stop_bad_input("the maximally allowed number of interactions must be at least 1; got " +
                       std::to_string(maxInteraction));
    }

    int maxTime = 0;
    int nObs = 0;
    int singleObs = 0;
    double** dataMat = input(dataFile, maxTime, nObs, singleObs);
    refuse_work_beyond_memory(
        maxTerms, nObs, maxTime, "Choose the maximally allowed number of terms:");

    // A term uses each covariate at most once, so no term can have more than n_covs factors:
    // descriptors are sized for the smaller of the two limits, with the same results.
    const int interactionLimit = maxInteraction < n_covs ? maxInteraction : n_covs;

    double** yMat = myMatrix2(n_sub, ntime);
    maps = myImatrix2(n_sub, ntime);
    {
        int j = 1;
        for (int i = 1; i <= n_sub; i++) {
            for (int k = 1; k <= ntime[i]; k++) {
                yMat[i][k] = dataMat[n_covs + 1][j];
                maps[i][k] = j;
                j++;
            }
        }
    }

    if (singleObs) {
        var_inclusion[0] = var_inclusion[1] = var_inclusion[2] = 0;
    } else {
        std::cout << std::string(69, '*') << std::endl;
        std::cout << "[The covariance is allowed to be a function of time as follows:" << std::endl;
        std::cout << std::string(11, ' ') << "\tconst1 + const2*time + const3*time^2." << std::endl;
        std::cout << "You can choose to use one to three terms in the following selection.]"
                  << std::endl;
        std::cout << std::string(69, '*') << std::endl;
        var_inclusion[0] = ask_covariance_answer(
            "Include constant term for covariance [const1]? (0 for no, 1 for yes) ");
        var_inclusion[1] = ask_covariance_answer(
            "Include linear time term for covariance [const2]? (0 for no, 1 for yes) ");
        var_inclusion[2] = ask_covariance_answer(
            "Include square term for covariance [const3]? (0 for no, 1 for yes) ");
        check_covariance_choice(dataMat);
    }

    varNo = myIvector(0);
    varNo[0] = 0;
    std::cout << "Do you want to enforce certain terms into the model? ";
    const int forceFlag = ask_int("(0 for no, 1 for yes) ");
    if (forceFlag != 0) {
        ask_forced_terms(maxTerms);
    }

    double*** invV = myMatrix3(n_sub, ntime);
    double*** sqrtInvV = myMatrix3(n_sub, ntime);
    int** sortIdx = myImatrix(n_covs, nObs);
    int** tieCount = myImatrix(n_covs, nObs);
    int* nDistinct = myIvector(n_covs);
    distinct(dataMat, sortIdx, tieCount, nDistinct, nObs);
    double** scratch[9] = {nullptr};
    for (int s = 1; s <= 8; s++) {
        scratch[s] = myMatrix2(n_sub, ntime);
    }
    double** termWork = myMatrix(maxTerms + 4, nObs);
    double* ui = myVector(n_sub);
    double** vi = myMatrix(2, n_sub + 1);
    double* sigmas = myVector(4);
    double* termVec = myVector(maxTerms + 2);
    tmp_V1 = myMatrix3(n_sub, ntime);
    tmp_V2 = myMatrix3(n_sub, ntime);
    oriR = myMatrix2(n_sub, ntime);

    const int iterations = iteration_limit(singleObs);
    double before[4] = {0.0, 0.0, 0.0, 0.0};
    int done = 0;
    bool settled = false;
    for (int iter = 1; iter <= iterations && !settled; iter++) {
        // A transcript that cannot be written fails the run; no use fitting on.
        check_standard_output();
        std::cout << "*********** Iteration " << iter << " ***********" << std::endl;
        if (iter == 1) {
            sigmas[0] = 1.0;
            sigmas[1] = 0.0;
            sigmas[2] = 0.0;
            sigmas[3] = 0.0;
        }
        for (int k = 0; k <= 3; k++) {
            before[k] = sigmas[k];
        }
        get_sqrt_mat(dataMat, sqrtInvV, invV, sigmas);
        copy_A_to_B3(yMat, oriR, n_sub, ntime);

        // Slots 0..maxTerms+1; null until the term store gives them storage.
        TermDescriptor* descs = new TermDescriptor[maxTerms + 2]();
        double** basis = new double*[maxTerms + 2]();
        double rss = 0.0;
        int nTerms = 0;
        int nAlloc = 0;

        setup_1st_term(yMat, sqrtInvV, &rss, descs, basis, maxTerms, nObs);
        forward_step(dataMat,
                     yMat,
                     sqrtInvV,
                     invV,
                     sortIdx,
                     nDistinct,
                     tieCount,
                     nTerms,
                     scratch[1],
                     scratch[2],
                     scratch[3],
                     scratch[4],
                     scratch[5],
                     scratch[6],
                     scratch[7],
                     scratch[8],
                     termWork,
                     forceFlag,
                     maxTerms,
                     interactionLimit,
                     &nAlloc,
                     &rss,
                     descs,
                     basis,
                     termVec,
                     nObs);
        std::cout << "!!!!!!forward step completed!!!!!!" << std::endl;
        copy_A_to_B3(oriR, yMat, n_sub, ntime);
        output(nTerms, outFile, descs);
        if (argc >= 3) {
            std::cout << "..............backward step began ..............." << std::endl;
        } else {
            std::cout << "backward deletion" << std::endl;
        }
        backward(basis,
                 scratch[2],
                 dataMat,
                 sqrtInvV,
                 oriR,
                 scratch[1],
                 nTerms,
                 outFile,
                 &rss,
                 descs,
                 nObs);
        std::cout << "backward step completed, estimates and residuals saved." << std::endl;
        estimate_sigmas(sigmas, maxTime, dataMat);
        decomposite_residuals(oriR, ui, vi, scratch[2], sigmas, maxTime, nObs, dataMat);
        release_terms(descs, basis, maxTerms + 2);
        done = iter;
        settled = runSettings.converge && sigmas_settled(before, sigmas);
    }
    if (runSettings.converge) {
        std::cout << "variance components " << (settled ? "converged" : "not converged")
                  << " after " << done << " iterations" << std::endl;
    }

    output_decp_residuals(outFile, ui, vi, scratch[2], yMat);
    // Only now do the run's files reach the disk, all of them or none.
    commit_reports();

    deleteMatrix(oriR, n_sub);
    deleteMatrix3(tmp_V2, n_sub, ntime);
    deleteMatrix3(tmp_V1, n_sub, ntime);
    oriR = nullptr;
    tmp_V1 = tmp_V2 = nullptr;
    deleteVector(termVec);
    deleteVector(sigmas);
    deleteMatrix(vi, 2);
    deleteVector(ui);
    deleteMatrix(termWork, maxTerms + 4);
    for (int s = 8; s >= 1; s--) {
        deleteMatrix(scratch[s], n_sub);
    }
    deleteVector(nDistinct);
    deleteMatrix(tieCount, n_covs);
    deleteMatrix(sortIdx, n_covs);
    deleteMatrix3(sqrtInvV, n_sub, ntime);
    deleteMatrix3(invV, n_sub, ntime);
    deleteVector(varNo);
    varNo = nullptr;
    deleteMatrix(maps, n_sub);
    maps = nullptr;
    deleteMatrix(yMat, n_sub);
    deleteMatrix(dataMat, n_covs + 1);
    deleteVector(rowANDcol);
    deleteVector(ntime);
    rowANDcol = nullptr;
    ntime = nullptr;
    return 0;
}
