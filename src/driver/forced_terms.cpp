// driver/forced_terms.cpp: the forced-term dialogue (forced_terms.h).
#include "driver/forced_terms.h"

#include <iostream>
#include <sstream>
#include <string>

#include "data/dialogue.h"
#include "data/input.h"
#include "forward/forward_step.h"
#include "numeric/arrays.h"
#include "numeric/check.h"

void ask_forced_terms(int maxTerms) {
    std::cout << "How many terms?" << std::endl;
    const int count = read_int_answer("How many terms?");
    // The k-th forced term enters at nTerms = k and needs term slots up to k + 2, which the
    // slot arrays hold only for k <= maxTerms - 1.
    if (count < 0 || count > maxTerms - 1) {
        stop_bad_input(
            "the number of forced terms must be between 0 and " + std::to_string(maxTerms - 1) +
            " (one less than the maximally allowed number of terms); got " + std::to_string(count));
    }
    std::cout << "Please enter the corresponding covariate numbers" << std::endl;
    deleteVector(varNo);
    varNo = myIvector(count);
    for (int i = 1; i <= count; i++) {
        const int c =
            read_int_answer("covariate number " + std::to_string(i) + " of the forced terms");
        if (c < 1 || c > n_covs) {
            stop_bad_input("forced covariate number " + std::to_string(i) + " is " +
                           std::to_string(c) + ", outside 1.." + std::to_string(n_covs));
        }
        // A covariate forced twice would enter the same linear term twice, which the
        // projections can only refuse in the middle of the fit.
        for (int e = 1; e < i; e++) {
            if (varNo[e] == c) {
                stop_bad_input("forced covariate number " + std::to_string(i) + " is " +
                               std::to_string(c) + ", which forced covariate number " +
                               std::to_string(e) +
                               " already is; each covariate can be forced once");
            }
        }
        varNo[i] = c;
    }
    // A constant covariate's linear term is a multiple of the intercept: the fit will refuse
    // it, so say why before it starts.
    for (int i = 1; i <= count; i++) {
        double lo = 0.0;
        double hi = 0.0;
        covariate_range(varNo[i], lo, hi);
        if (lo == hi) {
            std::ostringstream text;
            text << "forced covariate " << varNo[i] << " has the same value, " << lo
                 << ", in every record: its term repeats the intercept and cannot enter the "
                    "model";
            warn(text.str());
        }
    }
    varNo[0] = count;
}
