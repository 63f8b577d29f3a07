// driver/forced_terms.h: the forced-term dialogue.
#ifndef DRIVER_FORCED_TERMS_H_
#define DRIVER_FORCED_TERMS_H_

// Prints "How many terms?" and "Please enter the corresponding covariate numbers" (each with
// a line end), reads the count and that many covariate numbers, and replaces the global
// varNo with the list (entry 0 the count). A count below 0 or above maxTerms - 1, a
// covariate number outside 1..n_covs or one given twice stops the program with a message
// (exit status -1); a covariate that is constant over the records gets a warning.
void ask_forced_terms(int maxTerms);

#endif  // DRIVER_FORCED_TERMS_H_
