// driver/answers.cpp: the rules for the driver's answers (answers.h). Reads the observation
// layout of data/input.h for the checks that depend on the data.
#include "driver/answers.h"

#include <sstream>

#include "data/input.h"

const std::array<std::string, 3> kCovarianceQuestions = {
    "Include constant term for covariance [const1]? (0 for no, 1 for yes) ",
    "Include linear time term for covariance [const2]? (0 for no, 1 for yes) ",
    "Include square term for covariance [const3]? (0 for no, 1 for yes) ",
};

std::string max_terms_problem(int maxTerms) {
    if (maxTerms < 1 || maxTerms > kMaxTermsLimit) {
        return "the maximally allowed number of terms must be between 1 and " +
               std::to_string(kMaxTermsLimit) + "; got " + std::to_string(maxTerms);
    }
    return "";
}

std::string interactions_problem(int maxInteraction) {
    if (maxInteraction < 1) {
        return "the maximally allowed number of interactions must be at least 1; got " +
               std::to_string(maxInteraction);
    }
    return "";
}

std::string covariance_answer_problem(const std::string& question, int answer) {
    if (answer != 0 && answer != 1) {
        return "the answer to \"" + question.substr(0, question.size() - 1) +
               "\" must be 0 or 1; got " + std::to_string(answer);
    }
    return "";
}

std::string forced_count_problem(int count, int maxTerms) {
    if (count < 0 || count > maxTerms - 1) {
        return "the number of forced terms must be between 0 and " + std::to_string(maxTerms - 1) +
               " (one less than the maximally allowed number of terms); got " +
               std::to_string(count);
    }
    return "";
}

std::string forced_covariate_problem(int position, int covariate, int nCovs) {
    if (covariate < 1 || covariate > nCovs) {
        return "forced covariate number " + std::to_string(position) + " is " +
               std::to_string(covariate) + ", outside 1.." + std::to_string(nCovs);
    }
    return "";
}

std::string forced_repeat_problem(int position, int covariate, const std::vector<int>& earlier) {
    for (std::size_t e = 0; e < earlier.size(); e++) {
        if (earlier[e] == covariate) {
            return "forced covariate number " + std::to_string(position) + " is " +
                   std::to_string(covariate) + ", which forced covariate number " +
                   std::to_string(e + 1) + " already is; each covariate can be forced once";
        }
    }
    return "";
}

std::string covariance_choice_problem(const std::array<int, 3>& inclusion,
                                      const ObservationLayout& layout,
                                      const double* const* dataMat) {
    if (inclusion[1] != 0) {
        // sqrt(s t) of the linear time component needs times of one sign; the model assumes
        // non-negative times.
        int k = 1;
        for (int i = 1; i <= layout.n_sub; i++) {
            for (int j = 1; j <= layout.ntime[i]; j++) {
                if (dataMat[layout.n_covs][k] < 0.0) {
                    std::ostringstream message;
                    message << "the linear time component [const2] needs non-negative times; "
                            << layout.subject_label(i) << ", occasion " << j << " has time "
                            << dataMat[layout.n_covs][k];
                    return message.str();
                }
                k++;
            }
        }
    }
    const bool anyComponent = inclusion[0] != 0 || inclusion[1] != 0 || inclusion[2] != 0;
    if (anyComponent && layout.n_sub < 2) {
        return "the covariance components need at least two subjects to be estimated; "
               "the data file holds one subject";
    }
    return "";
}
