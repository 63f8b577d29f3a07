// driver/answers.h: the rules for the answers to the driver's questions, shared by the
// terminal dialogue and the command-line options that answer the same questions, so that an
// answer given either way is accepted or refused alike and with the same reason. Each check
// returns "" for an accepted answer, otherwise the reason (a message without the program's
// prefix). The rule of the column answer is the reader's (columns_problem, data/input.h).
#ifndef DRIVER_ANSWERS_H_
#define DRIVER_ANSWERS_H_

#include <array>
#include <string>
#include <vector>

#include "data/input.h"

// Model limits beyond which the work arrays (terms times observations) could not be sized.
constexpr int kMaxTermsLimit = 100000;

// The maximally allowed number of terms: 1..kMaxTermsLimit.
std::string max_terms_problem(int maxTerms);

// The maximally allowed number of interactions: at least 1.
std::string interactions_problem(int maxInteraction);

// One covariance answer, 0 or 1; question is the question as written (its trailing blank is
// left out of the message).
std::string covariance_answer_problem(const std::string& question, int answer);

// The three covariance questions, const1, const2 and const3 in turn.
extern const std::array<std::string, 3> kCovarianceQuestions;

// The number of forced terms: 0..maxTerms - 1 (the k-th forced term enters at nTerms = k and
// needs term slots up to k + 2).
std::string forced_count_problem(int count, int maxTerms);

// The position-th forced covariate number (1-based, for the message): 1..nCovs.
std::string forced_covariate_problem(int position, int covariate, int nCovs);

// The position-th forced covariate number against the ones before it (earlier, in order):
// a covariate forced twice would enter the same linear term twice, which the projections can
// only refuse in the middle of the fit.
std::string forced_repeat_problem(int position, int covariate, const std::vector<int>& earlier);

// Refusals of the covariance choice that depend on the data, after the data are read: the
// linear time component (const2) needs non-negative times; any component needs at least two
// subjects, times that tell it apart from the other included ones and from sigma0 (const2 or
// const3 with every time 0 is identically zero; two or more with every time equal add
// multiples of one block; answers.cpp lists every such pattern of the times), and a response
// that is not the same in every record. Each reason names the components. inclusion holds
// the three answers; dataMat row n_covs of layout the times, row
// n_covs + 1 the responses.
std::string covariance_choice_problem(const std::array<int, 3>& inclusion,
                                      const ObservationLayout& layout,
                                      const double* const* dataMat);

#endif  // DRIVER_ANSWERS_H_
