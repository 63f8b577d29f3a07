// driver/forced_terms.cpp: the forced-term dialogue (forced_terms.h).
#include "driver/forced_terms.h"

#include <iostream>
#include <sstream>
#include <string>

#include "data/dialogue.h"
#include "data/input.h"
#include "driver/answers.h"
#include "forward/forward_step.h"
#include "numeric/arrays.h"
#include "numeric/check.h"

namespace {

// A constant covariate's linear term is a multiple of the intercept: the fit will refuse it,
// so say why before it starts.
void warn_of_constant_covariates(const int* covariates, int count) {
    for (int i = 1; i <= count; i++) {
        double lo = 0.0;
        double hi = 0.0;
        covariate_range(covariates[i], lo, hi);
        if (lo == hi) {
            std::ostringstream text;
            text << "forced covariate " << covariates[i] << " has the same value, " << lo
                 << ", in every record: its term repeats the intercept and cannot enter the "
                    "model";
            warn(text.str());
        }
    }
}

}  // namespace

void ask_forced_terms(int maxTerms) {
    const std::string countQuestion = "How many terms?";
    std::cout << countQuestion << std::endl;
    const int count = read_int_answer(
        countQuestion,
        [maxTerms](int c) { return forced_count_problem(c, maxTerms); },
        countQuestion + "\n");
    std::cout << "Please enter the corresponding covariate numbers" << std::endl;
    deleteVector(varNo);
    varNo = myIvector(count);
    std::vector<int> earlier;
    for (int i = 1; i <= count; i++) {
        const std::string what = "covariate number " + std::to_string(i) + " of the forced terms";
        varNo[i] = read_int_answer(
            what,
            [i, &earlier](int c) {
                const std::string range = forced_covariate_problem(i, c, n_covs);
                return range.empty() ? forced_repeat_problem(i, c, earlier) : range;
            },
            "Enter " + what + ": ");
        earlier.push_back(varNo[i]);
    }
    warn_of_constant_covariates(varNo, count);
    varNo[0] = count;
}

void set_forced_terms(const std::vector<int>& covariates) {
    const int count = static_cast<int>(covariates.size());
    deleteVector(varNo);
    varNo = myIvector(count);
    for (int i = 1; i <= count; i++) {
        varNo[i] = covariates[i - 1];
    }
    warn_of_constant_covariates(varNo, count);
    varNo[0] = count;
}
