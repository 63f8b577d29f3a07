// numeric/sort_stats.cpp: heap sort with companions, mean and variance (sort_stats.h).
#include "numeric/sort_stats.h"

#include "numeric/check.h"

void sort2(int n, double* ra, int* rb) {
    int l = n / 2 + 1;
    int ir = n;
    for (;;) {
        double a;
        int b;
        if (l > 1) {
            --l;
            a = ra[l];
            b = rb[l];
        } else {
            a = ra[ir];
            b = rb[ir];
            ra[ir] = ra[1];
            rb[ir] = rb[1];
            if (--ir == 1) {
                ra[1] = a;
                rb[1] = b;
                return;
            }
        }
        int i = l;
        int j = l + l;
        while (j <= ir) {
            // Strict comparisons: an equal child is not preferred and an equal value does
            // not move up, which fixes the order of ties.
            if (j < ir && ra[j] < ra[j + 1]) {
                j++;
            }
            if (a < ra[j]) {
                ra[i] = ra[j];
                rb[i] = rb[j];
                i = j;
                j += j;
            } else {
                break;
            }
        }
        ra[i] = a;
        rb[i] = b;
    }
}

double mean(const double* x, int n) {
    double sum = 0.0;
    for (int i = 1; i <= n; i++) {
        sum += x[i];
    }
    return sum / n;
}

double variance(const double* x, int n) {
    double sum = 0.0;
    double sum2 = 0.0;
    for (int i = 1; i <= n; i++) {
        sum += x[i];
        sum2 += x[i] * x[i];
    }
    const int n1 = n;
    INTERNAL_CHECK(n1 > 1);
    const double m = sum / n;
    return (sum2 - n * m * m) / (n - 1.0);
}
