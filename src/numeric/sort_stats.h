// numeric/sort_stats.h: the heap sort with a companion array, mean and sample variance.
#ifndef NUMERIC_SORT_STATS_H_
#define NUMERIC_SORT_STATS_H_

// Sorts ra[1..n] ascending in place by heap sort and applies the same moves to rb[1..n].
// The count comes first. Strict less-than comparisons fix the order of equal values: two
// equal values end in reverse order, three as the second, third and first. Needs n >= 2.
void sort2(int n, double* ra, int* rb);

// Returns (sum of x[1..n]) / n.
double mean(const double* x, int n);

// Sample variance by the one-pass formula (sum x^2 - n mean^2) / (n - 1). With n <= 1 the
// internal check "n1 > 1" stops the program.
double variance(const double* x, int n);

#endif  // NUMERIC_SORT_STATS_H_
