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
#include "numeric/fit_context.h"

namespace {

// A constant covariate's linear term is a multiple of the intercept: the fit will refuse it,
// so say why before it starts.
void warn_of_constant_covariates(const ObservationLayout& layout,
                                 const int* covariates,
                                 int count) {
    // Reading starts at element 1, so callers pass a list with an unused element 0; a count of 0
    // does nothing.
    for (int i = 1; i <= count; i++) {
        double lo = 0.0;
        double hi = 0.0;
        layout.covariate_range(covariates[i], lo, hi);
        // The test is exact: a covariate that varies even slightly gets no warning.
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

std::vector<int> ask_forced_terms(const ObservationLayout& layout, int maxTerms) {
    const std::string countQuestion = "How many terms?";
    transcript() << countQuestion << std::endl;
    // A count of 0 is accepted; the loop is then skipped and an empty list returned.
    const int count = read_int_answer(
        countQuestion,
        [maxTerms](int c) { return forced_count_problem(c, maxTerms); },
        countQuestion + "\n");
    transcript() << "Please enter the corresponding covariate numbers" << std::endl;
    // Two lists are kept: forced counts from 1 for the warning routine, while earlier counts from
    // 0, feeds the repeat check and is returned.
    std::vector<int> forced(static_cast<std::size_t>(count) + 1, 0);
    std::vector<int> earlier;
    for (int i = 1; i <= count; i++) {
        const std::string what = "covariate number " + std::to_string(i) + " of the forced terms";
        forced[i] = read_int_answer(
            what,
            [i, &earlier, &layout](int c) {
                const std::string range = forced_covariate_problem(i, c, layout.n_covs);
                // The repeat check runs only for a number within range, so an answer gets one
                // complaint at most.
                return range.empty() ? forced_repeat_problem(i, c, earlier) : range;
            },
            "Enter " + what + ": ");
        // Appending after acceptance keeps an answer from being compared with itself; a second 3
        // is checked against the first.
        earlier.push_back(forced[i]);
    }
    warn_of_constant_covariates(layout, forced.data(), count);
    return earlier;
}

void set_forced_terms(const ObservationLayout& layout, const std::vector<int>& covariates) {
    // The leading 0 shifts the list to count from 1: 4 and 7 become 0, 4, 7, and the count passed
    // on is 2, not 3.
    std::vector<int> forced(1, 0);
    forced.insert(forced.end(), covariates.begin(), covariates.end());
    warn_of_constant_covariates(layout, forced.data(), static_cast<int>(covariates.size()));
}
