// tests/orderings_test.cpp: the index heap sort, its tie order, and the distinct values and
// tie groups of each covariate.
#include "data/orderings.h"

#include <algorithm>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "data/input.h"
#include "numeric/arrays.h"
#include "test_support.h"

namespace {

// One-based copy of plain values.
std::vector<double> one_based(const std::vector<double>& values) {
    // The extra element at index 0 is padding that the one-based routines do not count, so
    // values[0] lands at x[1].
    std::vector<double> x(values.size() + 1, 0.0);
    std::copy(values.begin(), values.end(), x.begin() + 1);
    return x;
}

// Runs indexx on a one-based copy and drops slot 0 of the result. What comes back is a zero-based
// list of one-based observation numbers: for 3, 1, 2 it is 2, 3, 1.
std::vector<int> run_indexx(const std::vector<double>& values) {
    const int n = static_cast<int>(values.size());
    const std::vector<double> x = one_based(values);
    // No observation has the number -1, so a position that indexx leaves unwritten shows up as a
    // mismatch.
    std::vector<int> idx(n + 1, -1);
    indexx(x.data(), idx.data(), n);
    return std::vector<int>(idx.begin() + 1, idx.end());
}

}  // namespace

TEST(Indexx, FollowsTheHeapSortTieOrder) {
    const struct {
        std::vector<double> values;
        std::vector<int> order;
    } cases[] = {
        {{2.385}, {1}},
        {{3, 1, 2}, {2, 3, 1}},
        {{5, 5}, {2, 1}},
        {{5, 5, 5}, {2, 3, 1}},
        {{1, 1, 2, 2, 2, 3}, {1, 2, 3, 5, 4, 6}},
        // Traced by hand through the heap: the 0's end as 3, 6 but the 4's as 5, 1.
        {{4, -1.5, 0, 2.385, 4, 0}, {2, 3, 6, 4, 5, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.values));
        EXPECT_EQ(run_indexx(c.values), c.order);
    }
}

// The index heap sort in its textbook form, a heap of indices read through arr: the order
// indexx must give, ties included.
std::vector<int> textbook_heap_sort(const std::vector<double>& x, int n) {
    std::vector<int> indx(n + 1);
    for (int j = 1; j <= n; j++) {
        indx[j] = j;
    }
    // Positions above n / 2 have no children and are heaps already, so building starts just below
    // l. The function needs n of at least 1, because the extraction branch reads indx[1]. With n =
    // 1, l starts at 1 and building is skipped.
    int l = n / 2 + 1;
    int ir = n;
    for (;;) {
        int t;
        if (l > 1) {
            // While l is above 1 the heap is still being built: each pass sifts the entry at the
            // next lower position down into the heaps beneath it.
            t = indx[--l];
        } else {
            // From here on the root holds the largest remaining value. It moves to position ir,
            // and the entry it displaces is kept in t first, to be sifted in from the root of the
            // shortened heap.
            t = indx[ir];
            indx[ir] = indx[1];
            if (--ir == 0) {
                indx[1] = t;
                break;
            }
        }
        int i = l;
        int j = l + l;
        while (j <= ir) {
            // The strict comparison keeps the left child when both are equal, which decides tie
            // order: 1, 2, 2 comes out as 1, 3, 2.
            if (j < ir && x[indx[j]] < x[indx[j + 1]]) {
                j++;
            }
            // An entry equal to its larger child stops here instead of sinking below it. For 5, 5
            // the build therefore leaves 1, 2, and the extraction then puts 1 last, giving 2, 1.
            // Sinking past equals would give 1, 2.
            if (!(x[t] < x[indx[j]])) {
                break;
            }
            // The child moves up and leaves a hole at j; t is written only once, after the loop,
            // where the hole ends up.
            indx[i] = indx[j];
            i = j;
            j += j;
        }
        indx[i] = t;
    }
    return std::vector<int>(indx.begin() + 1, indx.end());
}

TEST(Indexx, GivesTheTextbookIndexHeapSortsOrderOnRandomTies) {
    Random rng(29);
    // The smallest size skips the build phase, and 63, 64 and 65 lie on both sides of a power of
    // two, where the heap gains a level.
    for (int n : {1, 2, 3, 8, 63, 64, 65, 500, 4097}) {
        for (int range : {1, 2, 5, 40, 100000}) {
            SCOPED_TRACE(testing::Message() << "n = " << n << ", values 0.." << range - 1);
            std::vector<double> values(n);
            for (double& v : values) {
                // With range 1 every value is -3.0, so ties alone decide the order; with range
                // 100000 ties are rare at the small sizes.
                v = 0.5 * rng.integer(0, range - 1) - 3.0;
            }
            EXPECT_EQ(run_indexx(values), textbook_heap_sort(one_based(values), n));
        }
    }
}

TEST(DistinctX, CountsDistinctValuesAndTheEndOfEachTieGroup) {
    const struct {
        std::vector<double> values;
        std::vector<int> order;
        // Last sorted position of each tie group, one-based. Ends 2, 5, 6 mean groups of 2, 3 and
        // 1 observations, and the last end is always n.
        std::vector<int> ends;
    } cases[] = {
        {{1, 1, 2, 2, 2, 3}, {1, 2, 3, 5, 4, 6}, {2, 5, 6}},
        {{2.385}, {1}, {1}},
        {{7.5, 7.5, 7.5, 7.5}, {2, 3, 4, 1}, {4}},         // one value throughout
        {{0.25, -3, 9, 1.5}, {2, 1, 4, 3}, {1, 2, 3, 4}},  // all different
        {{0.0, -0.0, 1.0}, {2, 1, 3}, {2, 3}},             // -0 == +0: one value, tied like (5, 5)
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.values));
        const int n = static_cast<int>(c.values.size());
        const std::vector<double> x = one_based(c.values);
        std::vector<int> idx(n + 1), cnt(n + 1);
        const int d = distinct_x(x.data(), idx.data(), cnt.data(), n);
        EXPECT_EQ(std::vector<int>(idx.begin() + 1, idx.end()), c.order);
        // This has to stop the test on a mismatch, because d sets how far the next line reads into
        // cnt.
        ASSERT_EQ(d, static_cast<int>(c.ends.size()));
        // Only the first d entries of cnt are compared; nothing is asked of the rest.
        EXPECT_EQ(std::vector<int>(cnt.begin() + 1, cnt.begin() + 1 + d), c.ends);
    }
}

TEST(DistinctX, RandomValuesAgreeWithAStableSort) {
    // Against a stable sort of the observation numbers: the same sorted values, the same
    // number of distinct values, the same group ends, and each group holding exactly the
    // observations of its value (the heap's order within a group is its own).
    Random rng(17);
    for (int n = 1; n <= 200; n += 7) {
        for (int range : {1, 3, 20, 1000}) {
            SCOPED_TRACE(testing::Message() << "n = " << n << ", values 0.." << range - 1);
            std::vector<double> values(n);
            for (double& v : values) {
                v = 0.125 * rng.integer(0, range - 1);
            }
            const std::vector<double> x = one_based(values);
            std::vector<int> idx(n + 1), cnt(n + 1);
            const int d = distinct_x(x.data(), idx.data(), cnt.data(), n);

            // ref is zero-based but holds one-based observation numbers, so the observation at
            // sorted position p is ref[p - 1].
            std::vector<int> ref(n);
            std::iota(ref.begin(), ref.end(), 1);
            std::stable_sort(ref.begin(), ref.end(), [&](int a, int b) { return x[a] < x[b]; });
            std::vector<int> ends;
            for (int p = 1; p <= n; p++) {
                // ref[p] is the observation after position p, so a group ends where its value
                // differs. Testing p == n first keeps ref[p] inside the vector and closes the last
                // group. Sorted values 0, 0, 0.125 give ends 2 and 3.
                if (p == n || x[ref[p]] != x[ref[p - 1]]) {
                    ends.push_back(p);
                }
            }
            ASSERT_EQ(d, static_cast<int>(ends.size()));
            EXPECT_EQ(std::vector<int>(cnt.begin() + 1, cnt.begin() + 1 + d), ends);
            int start = 0;
            for (int g = 0; g < d; g++) {
                // start is the end of the previous group, so the group covers sorted positions
                // start + 1 to ends[g]; idx needs one more step than ref to pass its unused slot
                // 0.
                std::vector<int> mine(idx.begin() + 1 + start, idx.begin() + 1 + ends[g]);
                std::vector<int> theirs(ref.begin() + start, ref.begin() + ends[g]);
                std::sort(mine.begin(), mine.end());
                EXPECT_EQ(mine, theirs);  // stable: already ascending
                start = ends[g];
            }
        }
    }
}

TEST(Distinct, OrdersEveryCovariateButNotTheResponse) {
    const Layout layout({2, 3, 1}, 2);
    const int nObs = layout.nObs;
    // Rows are variables and columns are observations, both counted from 1; the row after the
    // covariates holds the response.
    double** dataMat = myMatrix(test_layout().n_covs + 1, nObs);
    const std::vector<double> cov1 = {3, 1, 2, 1, 3, 3};
    const std::vector<double> time = {0.5, 1.75, 0.25, 2.385, 4.0, 3.125};
    for (int k = 1; k <= nObs; k++) {
        dataMat[1][k] = cov1[k - 1];
        dataMat[2][k] = time[k - 1];
        dataMat[3][k] = 99.0;  // the response
    }
    // Neither result matrix has a row for the response, so distinct must stop after the last
    // covariate.
    int** sortIdx = myImatrix(test_layout().n_covs, nObs);
    int** tieCount = myImatrix(test_layout().n_covs, nObs);
    std::vector<int> nDistinct(test_layout().n_covs + 1, -1);
    distinct(test_layout(), dataMat, sortIdx, tieCount, nDistinct.data(), nObs);
    EXPECT_EQ(nDistinct[1], 3);
    EXPECT_EQ(nDistinct[2], 6);
    // The expected orders come from indexx itself, so distinct must also leave tied observations
    // in the heap sort's order.
    EXPECT_EQ(std::vector<int>(sortIdx[1] + 1, sortIdx[1] + 1 + nObs), run_indexx(cov1));
    EXPECT_EQ(std::vector<int>(sortIdx[2] + 1, sortIdx[2] + 1 + nObs), run_indexx(time));
    // Sorted, cov1 is 1, 1, 2, 3, 3, 3, so its groups end at 2, 3 and 6.
    EXPECT_EQ(std::vector<int>(tieCount[1] + 1, tieCount[1] + 4), (std::vector<int>{2, 3, 6}));
    // The six times all differ, so each is a group of its own and ends at its own position.
    for (int d = 1; d <= 6; d++) {
        EXPECT_EQ(tieCount[2][d], d);
    }
    deleteMatrix(sortIdx, test_layout().n_covs);
    deleteMatrix(tieCount, test_layout().n_covs);
    deleteMatrix(dataMat, test_layout().n_covs + 1);
}
