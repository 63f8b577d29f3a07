// driver/cross_validation.cpp: folds, held-out errors and the choice of size
// (cross_validation.h).
#include "driver/cross_validation.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>

#include "numeric/check.h"

namespace {

// The splitmix64 generator: a fixed sequence of 64-bit words for every seed.
std::uint64_t next_word(std::uint64_t& state) {
    state += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// A whole number in 0..bound - 1, without the bias of a plain remainder.
std::uint64_t below(std::uint64_t& state, std::uint64_t bound) {
    const std::uint64_t limit = ~0ull - (~0ull % bound);
    std::uint64_t w = next_word(state);
    while (w >= limit) {
        w = next_word(state);
    }
    return w % bound;
}

}  // namespace

std::vector<int> cv_folds(int subjects, int K, std::uint64_t seed) {
    INTERNAL_CHECK(K >= 2 && K <= subjects);
    std::vector<int> order(static_cast<std::size_t>(subjects));
    for (int i = 0; i < subjects; i++) {
        order[static_cast<std::size_t>(i)] = i;
    }
    std::uint64_t state = seed;
    for (int i = subjects - 1; i > 0; i--) {
        const std::size_t j =
            static_cast<std::size_t>(below(state, static_cast<std::uint64_t>(i) + 1));
        std::swap(order[static_cast<std::size_t>(i)], order[j]);
    }
    std::vector<int> fold(static_cast<std::size_t>(subjects), 0);
    for (int p = 0; p < subjects; p++) {
        fold[static_cast<std::size_t>(order[static_cast<std::size_t>(p)])] = p % K + 1;
    }
    return fold;
}

double whitened_square(
    const double* r, const double* t, int n, const double* sigmas, const int* inclusion) {
    // V = s0 I + Z D Z^T with the columns of the components that have a variance: then
    // r^T V^-1 r = (r^T r - u^T (s0 D^-1 + Z^T Z)^-1 u) / s0, u = Z^T r.
    const double s0 = sigmas[0];
    int c[3];
    int q = 0;
    for (int k = 0; k < 3; k++) {
        if (inclusion[k] != 0 && sigmas[k + 1] > 0.0) {
            c[q++] = k;
        }
    }
    auto z = [&](int k, int j) { return k == 0 ? 1.0 : k == 1 ? std::sqrt(t[j]) : t[j]; };
    double rr = 0.0;
    double u[3] = {0.0, 0.0, 0.0};
    double A[3][3] = {{0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}};
    for (int j = 0; j < n; j++) {
        rr += r[j] * r[j];
        for (int a = 0; a < q; a++) {
            u[a] += z(c[a], j) * r[j];
            for (int b = 0; b < q; b++) {
                A[a][b] += z(c[a], j) * z(c[b], j);
            }
        }
    }
    for (int a = 0; a < q; a++) {
        A[a][a] += s0 / sigmas[c[a] + 1];
    }
    // Cholesky of the q by q matrix, then |L^-1 u|^2.
    double L[3][3] = {{0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}};
    for (int a = 0; a < q; a++) {
        for (int b = 0; b <= a; b++) {
            double s = A[a][b];
            for (int k = 0; k < b; k++) {
                s -= L[a][k] * L[b][k];
            }
            L[a][b] = a == b ? std::sqrt(s) : s / L[b][b];
        }
    }
    double v[3] = {0.0, 0.0, 0.0};
    double explained = 0.0;
    for (int a = 0; a < q; a++) {
        double s = u[a];
        for (int k = 0; k < a; k++) {
            s -= L[a][k] * v[k];
        }
        v[a] = s / L[a][a];
        explained += v[a] * v[a];
    }
    return (rr - explained) / s0;
}

CvChoice cv_choose(const std::vector<FoldErrors>& folds, long records) {
    int smallest = std::numeric_limits<int>::max();
    int largest = 0;
    for (const FoldErrors& f : folds) {
        INTERNAL_CHECK(!f.sizes.empty());
        smallest = std::min(smallest, f.sizes.back());
        largest = std::max(largest, f.sizes.front());
    }
    const std::size_t widths = folds.front().cubic.size();
    CvChoice choice;
    choice.cubicError.resize(widths);
    double best = std::numeric_limits<double>::infinity();
    for (int M = smallest; M <= largest; M++) {
        double hinge = 0.0;
        std::vector<double> cubic(widths, 0.0);
        for (const FoldErrors& f : folds) {
            // The fold's model of M terms, or its nearest: the largest when its deletion
            // started below M, the smallest when it ended above it.
            std::size_t at = 0;
            while (at + 1 < f.sizes.size() && f.sizes[at] > M) {
                at++;
            }
            hinge += f.hinge[at];
            for (std::size_t w = 0; w < widths; w++) {
                cubic[w] += f.cubic[w][at];
            }
        }
        const double n = static_cast<double>(records);
        choice.sizes.push_back(M);
        choice.hingeError.push_back(hinge / n);
        // Strictly smaller: on equal errors the smaller model, the hinge model first, then
        // the narrower side knots.
        if (hinge / n < best) {
            best = hinge / n;
            choice.size = M;
            choice.cubic = false;
        }
        for (std::size_t w = 0; w < widths; w++) {
            choice.cubicError[w].push_back(cubic[w] / n);
            if (cubic[w] / n < best) {
                best = cubic[w] / n;
                choice.size = M;
                choice.cubic = true;
                choice.width = static_cast<int>(w);
            }
        }
    }
    if (choice.size == 0) {
        // Every fit failed: the smallest model, as the deletion would end.
        choice.size = smallest;
    }
    return choice;
}

std::vector<int> cv_fold_threads(int folds, int threads, double budget, double foldBytes) {
    int atOnce = std::min(folds, threads);
    if (foldBytes > 0.0 && budget / foldBytes < atOnce) {
        atOnce = static_cast<int>(budget / foldBytes);
    }
    atOnce = std::max(atOnce, 1);
    const int total = std::max(threads, 1);
    std::vector<int> shares(static_cast<std::size_t>(atOnce), total / atOnce);
    for (int s = 0; s < total % atOnce; s++) {
        shares[static_cast<std::size_t>(s)]++;
    }
    return shares;
}

std::string cv_fold_list(const std::vector<int>& numbers) {
    std::string text = numbers.size() == 1 ? "fold " : "folds ";
    for (std::size_t a = 0; a < numbers.size();) {
        std::size_t b = a;
        while (b + 1 < numbers.size() && numbers[b + 1] == numbers[b] + 1) {
            b++;
        }
        text += (a > 0 ? ", " : "") + std::to_string(numbers[a]);
        if (b > a) {
            text += "-" + std::to_string(numbers[b]);
        }
        a = b + 1;
    }
    return text;
}

std::string cv_select_problem(const std::string& value, int& folds) {
    if (value == "cv") {
        folds = 5;
        return "";
    }
    if (value.compare(0, 3, "cv=") == 0) {
        const std::string k = value.substr(3);
        char* end = nullptr;
        const long v = std::strtol(k.c_str(), &end, 10);
        if (k.empty() || *end != '\0' || v < 2 || v > 100) {
            return "the number of folds must be a whole number from 2 to 100; got \"" + k + "\"";
        }
        folds = static_cast<int>(v);
        return "";
    }
    return "expected cv or cv=K (K folds of subjects); got \"" + value + "\"";
}
