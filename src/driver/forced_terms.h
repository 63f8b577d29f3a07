// driver/forced_terms.h: the forced-term dialogue, and the forced-term list given on the
// command line.
#ifndef DRIVER_FORCED_TERMS_H_
#define DRIVER_FORCED_TERMS_H_

#include <vector>

#include "data/input.h"

// Prints "How many terms?" and "Please enter the corresponding covariate numbers" (each with
// a line end), reads the count and that many covariate numbers, and returns them in order. A
// count below 0 or above maxTerms - 1, a covariate number outside 1..n_covs of layout or one
// given twice is refused as the dialogue refuses
// answers (data/dialogue.h): the program stops with a message (exit status -1), or at a
// terminal the number is asked for again. A covariate that is constant over the records gets
// a warning.
std::vector<int> ask_forced_terms(const ObservationLayout& layout, int maxTerms);

// The covariates given on the command line, already checked with the rules of
// driver/answers.h; warns of a constant covariate as ask_forced_terms does.
void set_forced_terms(const ObservationLayout& layout, const std::vector<int>& covariates);

#endif  // DRIVER_FORCED_TERMS_H_
