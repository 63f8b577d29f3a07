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

void release_terms(TermDescriptor* descs, double** basis, int slots) {
    for (int i = 1; i < slots; i++) {
        deleteVector(descs[i]);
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

namespace {

// What the first phase reads and asks, and the arrays built from it: the data as read, the
// responses yMat (and maps, the process-wide observation numbers).
struct RunInput {
    std::string dataFile;
    std::string outFile;
    bool namesGiven = false;  // both file names came from the command line
    int maxTerms = 0;
    int interactionLimit = 0;  // the largest number of factors a term can have
    int forceFlag = 0;
    int maxTime = 0;
    int nObs = 0;
    int singleObs = 0;
    double** dataMat = nullptr;
    double** yMat = nullptr;
};

// The work arrays of every iteration, allocated once in this order. The shared blocks
// tmp_V1, tmp_V2 and the residuals oriR are process-wide and allocated with them.
struct WorkArrays {
    double*** invV = nullptr;
    double*** sqrtInvV = nullptr;
    int** sortIdx = nullptr;
    int** tieCount = nullptr;
    int* nDistinct = nullptr;
    double** scratch[9] = {nullptr};
    double** termWork = nullptr;
    double* ui = nullptr;
    double** vi = nullptr;
    double* sigmas = nullptr;
    double* termVec = nullptr;
};

// Read and ask: the file names, the limits of the model, the data (with its own questions),
// the covariance components and the forced terms. Builds yMat and maps from the data.
void read_and_ask(int argc, char** argv, RunInput& in) {
    in.dataFile = argc >= 2 ? std::string(argv[1]) : ask_word("Enter data file name: ");
    open_data_file(in.dataFile);
    in.outFile = argc >= 3 ? std::string(argv[2]) : ask_word("Enter output file name: ");
    in.namesGiven = argc >= 3;
    check_report_paths(in.dataFile, in.outFile);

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
    in.maxTerms = maxTerms;

    in.dataMat = input(in.dataFile, in.maxTime, in.nObs, in.singleObs);
    refuse_work_beyond_memory(
        maxTerms, in.nObs, in.maxTime, "Choose the maximally allowed number of terms:");

    // A term uses each covariate at most once, so no term can have more than n_covs factors:
    // descriptors are sized for the smaller of the two limits, with the same results.
    in.interactionLimit = maxInteraction < n_covs ? maxInteraction : n_covs;

    in.yMat = myMatrix2(n_sub, ntime);
    maps = myImatrix2(n_sub, ntime);
    {
        int j = 1;
        for (int i = 1; i <= n_sub; i++) {
            for (int k = 1; k <= ntime[i]; k++) {
                in.yMat[i][k] = in.dataMat[n_covs + 1][j];
                maps[i][k] = j;
                j++;
            }
        }
    }

    if (in.singleObs) {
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
        check_covariance_choice(in.dataMat);
    }

    varNo = myIvector(0);
    varNo[0] = 0;
    std::cout << "Do you want to enforce certain terms into the model? ";
    in.forceFlag = ask_int("(0 for no, 1 for yes) ");
    if (in.forceFlag != 0) {
        ask_forced_terms(maxTerms);
    }
}

// Allocate: the whitening blocks, the covariates' orderings (computed here, once), the
// scratch arrays and the rest of the work arrays, and the process-wide shared blocks.
void allocate_work(const RunInput& in, WorkArrays& w) {
    w.invV = myMatrix3(n_sub, ntime);
    w.sqrtInvV = myMatrix3(n_sub, ntime);
    w.sortIdx = myImatrix(n_covs, in.nObs);
    w.tieCount = myImatrix(n_covs, in.nObs);
    w.nDistinct = myIvector(n_covs);
    distinct(in.dataMat, w.sortIdx, w.tieCount, w.nDistinct, in.nObs);
    for (int s = 1; s <= 8; s++) {
        w.scratch[s] = myMatrix2(n_sub, ntime);
    }
    w.termWork = myMatrix(in.maxTerms + 4, in.nObs);
    w.ui = myVector(n_sub);
    w.vi = myMatrix(2, n_sub + 1);
    w.sigmas = myVector(4);
    w.termVec = myVector(in.maxTerms + 2);
    tmp_V1 = myMatrix3(n_sub, ntime);
    tmp_V2 = myMatrix3(n_sub, ntime);
    oriR = myMatrix2(n_sub, ntime);
}

// Iterate: one fitting iteration. Whitening from the current sigmas, the starting model and
// the forward step on the whitened responses, the term list, backward deletion with its
// reports, new sigmas from the retained model's residuals and their decomposition. The
// iteration's term store is made and released here.
void fit_iteration(int iter, const RunInput& in, WorkArrays& w) {
    const int maxTerms = in.maxTerms;
    const int nObs = in.nObs;
    double** const yMat = in.yMat;
    double** const* const scratch = w.scratch;
    // A transcript that cannot be written fails the run; no use fitting on.
    check_standard_output();
    std::cout << "*********** Iteration " << iter << " ***********" << std::endl;
    if (iter == 1) {
        w.sigmas[0] = 1.0;
        w.sigmas[1] = 0.0;
        w.sigmas[2] = 0.0;
        w.sigmas[3] = 0.0;
    }
    get_sqrt_mat(in.dataMat, w.sqrtInvV, w.invV, w.sigmas);
    copy_A_to_B3(yMat, oriR, n_sub, ntime);

    // Slots 0..maxTerms+1; null until the term store gives them storage.
    TermDescriptor* descs = new TermDescriptor[maxTerms + 2]();
    double** basis = new double*[maxTerms + 2]();
    double rss = 0.0;
    int nTerms = 0;
    int nAlloc = 0;

    setup_1st_term(yMat, w.sqrtInvV, &rss, descs, basis, maxTerms, nObs);
    forward_step(in.dataMat,
                 yMat,
                 w.sqrtInvV,
                 w.invV,
                 w.sortIdx,
                 w.nDistinct,
                 w.tieCount,
                 nTerms,
                 scratch[1],
                 scratch[2],
                 scratch[3],
                 scratch[4],
                 scratch[5],
                 scratch[6],
                 scratch[7],
                 scratch[8],
                 w.termWork,
                 in.forceFlag,
                 maxTerms,
                 in.interactionLimit,
                 &nAlloc,
                 &rss,
                 descs,
                 basis,
                 w.termVec,
                 nObs);
    std::cout << "!!!!!!forward step completed!!!!!!" << std::endl;
    copy_A_to_B3(oriR, yMat, n_sub, ntime);
    output(nTerms, in.outFile, descs);
    if (in.namesGiven) {
        std::cout << "..............backward step began ..............." << std::endl;
    } else {
        std::cout << "backward deletion" << std::endl;
    }
    backward(basis,
             scratch[2],
             in.dataMat,
             w.sqrtInvV,
             oriR,
             scratch[1],
             nTerms,
             in.outFile,
             &rss,
             descs,
             nObs);
    std::cout << "backward step completed, estimates and residuals saved." << std::endl;
    estimate_sigmas(w.sigmas, in.maxTime, in.dataMat);
    decomposite_residuals(oriR, w.ui, w.vi, scratch[2], w.sigmas, in.maxTime, nObs, in.dataMat);
    release_terms(descs, basis, maxTerms + 2);
}

// Release: every array of the run, the process-wide ones set back to null.
void release_run(RunInput& in, WorkArrays& w) {
    deleteMatrix(oriR, n_sub);
    deleteMatrix3(tmp_V2, n_sub, ntime);
    deleteMatrix3(tmp_V1, n_sub, ntime);
    oriR = nullptr;
    tmp_V1 = tmp_V2 = nullptr;
    deleteVector(w.termVec);
    deleteVector(w.sigmas);
    deleteMatrix(w.vi, 2);
    deleteVector(w.ui);
    deleteMatrix(w.termWork, in.maxTerms + 4);
    for (int s = 8; s >= 1; s--) {
        deleteMatrix(w.scratch[s], n_sub);
    }
    deleteVector(w.nDistinct);
    deleteMatrix(w.tieCount, n_covs);
    deleteMatrix(w.sortIdx, n_covs);
    deleteMatrix3(w.sqrtInvV, n_sub, ntime);
    deleteMatrix3(w.invV, n_sub, ntime);
    w = WorkArrays();
    deleteVector(varNo);
    varNo = nullptr;
    deleteMatrix(maps, n_sub);
    maps = nullptr;
    deleteMatrix(in.yMat, n_sub);
    deleteMatrix(in.dataMat, n_covs + 1);
    in.yMat = nullptr;
    in.dataMat = nullptr;
    deleteVector(rowANDcol);
    deleteVector(ntime);
    rowANDcol = nullptr;
    ntime = nullptr;
}

}  // namespace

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

    for (const std::string& line : banner_lines()) {
        std::cout << line << '\n';
    }
    std::cout << std::endl;

    RunInput in;
    read_and_ask(argc, argv, in);
    WorkArrays w;
    allocate_work(in, w);
    const int iterations = in.singleObs ? 1 : 2;
    for (int iter = 1; iter <= iterations; iter++) {
        fit_iteration(iter, in, w);
    }

    output_decp_residuals(in.outFile, w.ui, w.vi, w.scratch[2], in.yMat);
    // Only now do the run's files reach the disk, all of them or none.
    commit_reports();

    release_run(in, w);
    return 0;
}
