// forward/knot_scoring.cpp: what both forms of the knot search share (knot_scoring.h).
//
// Reads the observation layout of data/input.h (n_sub, ntime, rowANDcol).
#include "forward/knot_scoring.h"

#include "data/input.h"
#include "numeric/check.h"
#include "numeric/run_settings.h"

void nonZeroIndex(const int* sortIdx, const int* tieCount, int k, int* pairs, int nObs) {
    // Names as in the check's text: ni the group ends, i the group, nT the number of
    // observations.
    const int* ni = tieCount;
    const int i = k;
    const int nT = nObs;
    // clang-format off
    INTERNAL_CHECK(ni[i] >= 1 && ni[i+1] <= nT);
    // clang-format on
    const int count = ni[i + 1] - ni[i];
    for (int g = 1; g <= count; g++) {
        const int obs = sortIdx[ni[i] + g];
        pairs[2 * g - 1] = rowANDcol[2 * obs - 1];
        pairs[2 * g] = rowANDcol[2 * obs];
    }
}

int nonzero_records(const double* const* p) {
    int n = 0;
    for (int i = 1; i <= n_sub; i++) {
        for (int j = 1; j <= ntime[i]; j++) {
            n += p[i][j] != 0.0 ? 1 : 0;
        }
    }
    return n;
}
