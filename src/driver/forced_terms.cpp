// driver/forced_terms.cpp: the forced-term dialogue (forced_terms.h).
#include "driver/forced_terms.h"

#include <iostream>
#include <string>

#include "data/dialogue.h"
#include "data/input.h"
#include "driver/answers.h"
#include "forward/forward_step.h"
#include "numeric/arrays.h"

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
    for (int i = 1; i <= count; i++) {
        const std::string what = "covariate number " + std::to_string(i) + " of the forced terms";
        varNo[i] = read_int_answer(
            what,
            [i](int c) { return forced_covariate_problem(i, c, n_covs); },
            "Enter " + what + ": ");
    }
    varNo[0] = count;
}

void set_forced_terms(const std::vector<int>& covariates) {
    const int count = static_cast<int>(covariates.size());
    deleteVector(varNo);
    varNo = myIvector(count);
    for (int i = 1; i <= count; i++) {
        varNo[i] = covariates[i - 1];
    }
    varNo[0] = count;
}
