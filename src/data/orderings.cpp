// data/orderings.cpp: covariate orderings (orderings.h).
//
// Reads n_covs (data/input.h). The driver allocates sortIdx, tieCount and nDistinct; nothing
// here allocates.
#include "data/orderings.h"

#include "data/input.h"

void indexx(const double* arr, int* indx, int n) {
    for (int j = 1; j <= n; j++) {
        indx[j] = j;
    }
    // Heap of indices ordered by arr, largest on top. Both comparisons are strict: on equal
    // values the left child is taken and an equal value does not move up, which fixes the
    // order of ties that the knot search sees.
    int l = n / 2 + 1;
    int ir = n;
    for (;;) {
        int t;
        if (l > 1) {
            l--;
            t = indx[l];
        } else {
            t = indx[ir];
            indx[ir] = indx[1];
            ir--;
            if (ir == 0) {
                indx[1] = t;
                return;
            }
        }
        const double q = arr[t];
        int i = l;
        int j = l + l;
        while (j <= ir) {
            if (j < ir && arr[indx[j]] < arr[indx[j + 1]]) {
                j++;
            }
            if (q < arr[indx[j]]) {
                indx[i] = indx[j];
                i = j;
                j += j;
            } else {
                break;
            }
        }
        indx[i] = t;
    }
}

int distinct_x(const double* x, int* idx, int* cnt, int n) {
    indexx(x, idx, n);
    cnt[1] = 1;
    int d = 1;
    double a = x[idx[1]];
    for (int j = 2; j <= n; j++) {
        const double v = x[idx[j]];
        // Exact on purpose: values are tied only when the stored doubles are equal.
        if (v == a) {
            cnt[d]++;
        } else {
            a = v;
            d++;
            cnt[d] = cnt[d - 1] + 1;
        }
    }
    return d;
}

void distinct(const ObservationLayout& layout,
              const double* const* dataMat,
              int** sortIdx,
              int** tieCount,
              int* nDistinct,
              int nObs) {
    for (int k = 1; k <= layout.n_covs; k++) {
        nDistinct[k] = distinct_x(dataMat[k], sortIdx[k], tieCount[k], nObs);
    }
}
