// data/orderings.cpp: covariate orderings (orderings.h).
//
// Reads n_covs (data/input.h). The driver allocates sortIdx, tieCount and nDistinct; the
// heap sort's own heap is the only storage made here.
#include "data/orderings.h"

#include <vector>

#include "data/input.h"
#include "numeric/thread_pool.h"

void indexx(const double* arr, int* indx, int n) {
    // The heap holds each index with its value beside it, so that a comparison reads the
    // heap's own entries and not arr at the index: the same comparisons, the same moves and
    // so the same order as a heap of indices into arr, without a scattered read per step.
    struct Entry {
        double value;
        int index;
    };
    std::vector<Entry> heap(static_cast<std::size_t>(n) + 1);
    for (int j = 1; j <= n; j++) {
        heap[j] = Entry{arr[j], j};
    }
    // Heap ordered by value, largest on top. Both comparisons are strict: on equal values the
    // left child is taken and an equal value does not move up, which fixes the order of ties
    // that the knot search sees.
    int l = n / 2 + 1;
    int ir = n;
    for (;;) {
        Entry t;
        if (l > 1) {
            l--;
            t = heap[l];
        } else {
            t = heap[ir];
            heap[ir] = heap[1];
            ir--;
            if (ir == 0) {
                heap[1] = t;
                break;
            }
        }
        const double q = t.value;
        int i = l;
        int j = l + l;
        while (j <= ir) {
            if (j < ir && heap[j].value < heap[j + 1].value) {
                j++;
            }
            if (q < heap[j].value) {
                heap[i] = heap[j];
                i = j;
                j += j;
            } else {
                break;
            }
        }
        heap[i] = t;
    }
    for (int j = 1; j <= n; j++) {
        indx[j] = heap[j].index;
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
    // Each covariate's order is its own sort into its own rows, so they are made
    // concurrently and are the same whichever worker makes them.
    parallel_for(
        1,
        layout.n_covs,
        [&](int k, int) { nDistinct[k] = distinct_x(dataMat[k], sortIdx[k], tieCount[k], nObs); },
        1);
}
