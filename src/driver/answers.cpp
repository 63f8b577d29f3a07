// driver/answers.cpp: the rules for the driver's answers (answers.h). Reads the observation
// layout of data/input.h for the checks that depend on the data.
#include "driver/answers.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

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

namespace {

const char* const kComponentLabels[3] = {"[const1]", "[const2]", "[const3]"};

std::string number_text(double x) {
    std::ostringstream text;
    text << x;
    return text.str();
}

// "[const1] and [const3]", "[const1], [const2] and [const3]".
std::string component_list(bool c1, bool c2, bool c3) {
    std::vector<std::string> names;
    for (int c = 0; c < 3; c++) {
        if ((c == 0 && c1) || (c == 1 && c2) || (c == 2 && c3)) {
            names.push_back(kComponentLabels[c]);
        }
    }
    std::string list;
    for (std::size_t n = 0; n < names.size(); n++) {
        list += (n == 0 ? "" : n + 1 == names.size() ? " and " : ", ") + names[n];
    }
    return list;
}

// What the identifiability of the components depends on: the times' pattern over all records
// and within each subject, found by exact comparisons.
struct TimePattern {
    bool allEqual = true;           // one time in the whole file
    bool nonzeroEqual = true;       // every time is 0 or one common value
    bool absEqual = true;           // every time has the same magnitude
    bool eachSubjectEqual = true;   // every subject's times are equal
    bool allPairs = true;           // every subject with more than one record has exactly two,
                                    // at two different times
    int distinct = 0;               // distinct times, counted up to 3
    double values[2] = {0.0, 0.0};  // the first two of them
    double nonzero = 0.0;           // the first time that is not 0
};

TimePattern time_pattern(const ObservationLayout& layout, const double* times) {
    TimePattern p;
    bool sawNonzero = false;
    int k = 1;
    for (int i = 1; i <= layout.n_sub; i++) {
        const int first = k;
        if (layout.ntime[i] > 1 && (layout.ntime[i] != 2 || times[first] == times[first + 1])) {
            p.allPairs = false;
        }
        for (int j = 1; j <= layout.ntime[i]; j++, k++) {
            const double t = times[k];
            p.allEqual = p.allEqual && t == times[1];
            p.absEqual = p.absEqual && std::fabs(t) == std::fabs(times[1]);
            p.eachSubjectEqual = p.eachSubjectEqual && t == times[first];
            if (t != 0.0) {
                if (!sawNonzero) {
                    sawNonzero = true;
                    p.nonzero = t;
                }
                p.nonzeroEqual = p.nonzeroEqual && t == p.nonzero;
            }
            bool seen = false;
            for (int d = 0; d < p.distinct && d < 2; d++) {
                seen = seen || p.values[d] == t;
            }
            if (!seen && p.distinct < 3) {
                if (p.distinct < 2) {
                    p.values[p.distinct] = t;
                }
                p.distinct++;
            }
        }
    }
    return p;
}

// The reason why the included components cannot be told apart from each other and from
// sigma0 on these times, or "". The covariance of a subject is sigma0 I plus const1 1 1',
// const2 r r' (r = sqrt(t)) and const3 t t', and the included parameters are identified
// exactly when these matrices, over all subjects, are linearly independent. Working through
// the equations entry by entry (the diagonal at each time, the off-diagonal at each pair of
// occasions of one subject) gives these cases of dependence, and no others, for data in
// which some subject has more than one record:
//   const2 or const3 with every time 0: the component is identically 0;
//   two or more components with every time equal: each adds a multiple of the ones block;
//   const2 and const3 with every time 0 or one value t: both vanish at 0, agree up to a
//     factor at t;
//   const1 and const3 with every time t or -t, and either every subject's times equal
//     (t t' is then t^2 times the ones block) or every subject with more than one record
//     holding exactly t and -t (then 1 1' + t^-2 t t' = 2 I, which sigma0 covers);
//   all three with two distinct times, and either every subject's times equal or every
//     subject with more than one record holding exactly the two (a block then has three
//     distinct entries for four parameters).
// A single component with every time equal to one value c other than 0 is identified: it is
// compound symmetry, with const2 c or const3 c^2 in place of const1.
std::string confounding_problem(const std::array<int, 3>& inclusion,
                                const ObservationLayout& layout,
                                const double* times) {
    const bool c1 = inclusion[0] != 0;
    const bool c2 = inclusion[1] != 0;
    const bool c3 = inclusion[2] != 0;
    const TimePattern p = time_pattern(layout, times);
    const std::string t0 = number_text(times[1]);
    if ((c2 || c3) && p.allEqual && times[1] == 0.0) {
        return "the time " + std::string(c2 && c3 ? "components " : "component ") +
               component_list(false, c2, c3) + (c2 && c3 ? " are" : " is") +
               " zero in every covariance block: every time in the data file is 0";
    }
    const int count = (c1 ? 1 : 0) + (c2 ? 1 : 0) + (c3 ? 1 : 0);
    if (count < 2) {
        return "";
    }
    const std::string apart = " cannot be told apart on these times: ";
    if (p.allEqual) {
        return "the covariance components " + component_list(c1, c2, c3) + apart +
               "every time in the data file is " + t0 +
               ", so each adds a multiple of the same block of ones to every subject's "
               "covariance";
    }
    if (c2 && c3 && p.nonzeroEqual) {
        return "the covariance components " + component_list(false, true, true) + apart +
               "every time in the data file is 0 or " + number_text(p.nonzero) +
               ", and both components are 0 at time 0 and proportional at time " +
               number_text(p.nonzero);
    }
    if (c1 && !c2 && c3 && p.absEqual) {
        const std::string r = number_text(std::fabs(times[1]));
        if (p.eachSubjectEqual) {
            return "the covariance components " + component_list(true, false, true) + apart +
                   "every time in the data file is " + r + " or -" + r +
                   " and every subject's times are equal, so both add a multiple of the same "
                   "block of ones to every subject's covariance";
        }
        if (p.allPairs) {
            return "the covariance components " + component_list(true, false, true) + apart +
                   "every subject with more than one record has two, at -" + r + " and " + r +
                   ", where the two components' blocks add up to a multiple of the identity, "
                   "as sigma0's does";
        }
    }
    if (count == 3 && p.distinct == 2 && (p.eachSubjectEqual || p.allPairs)) {
        const std::string two = number_text(std::min(p.values[0], p.values[1])) + " and " +
                                number_text(std::max(p.values[0], p.values[1]));
        return "the covariance components " + component_list(true, true, true) + apart +
               "the data file holds two times, " + two +
               (p.eachSubjectEqual
                    ? ", each subject's times are equal, and three components need three"
                    : ", every subject with more than one record has one record at each, and "
                      "its block has three distinct entries for four parameters");
    }
    return "";
}

}  // namespace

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
    if (!anyComponent) {
        return "";
    }
    if (layout.n_sub < 2) {
        return "the covariance components need at least two subjects to be estimated; "
               "the data file holds one subject";
    }
    const std::string confounded = confounding_problem(inclusion, layout, dataMat[layout.n_covs]);
    if (!confounded.empty()) {
        return confounded;
    }
    // A constant response leaves residuals that are 0 up to rounding, on which the
    // likelihood of the components has no maximum.
    const double* y = dataMat[layout.n_covs + 1];
    int nObs = 0;
    for (int i = 1; i <= layout.n_sub; i++) {
        nObs += layout.ntime[i];
    }
    bool constant = true;
    for (int k = 2; k <= nObs && constant; k++) {
        constant = y[k] == y[1];
    }
    if (constant) {
        return "the response is constant, " + number_text(y[1]) +
               " in every record: there is no variation for the covariance components to "
               "describe";
    }
    return "";
}
