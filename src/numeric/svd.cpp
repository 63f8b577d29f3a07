// numeric/svd.cpp: singular value decomposition of one small dense matrix (svd.h).
//
// Golub-Reinsch in one-based form: Householder reduction to upper bidiagonal form, the
// accumulation of the right-hand and then the left-hand transformations, and implicitly
// shifted QR sweeps of Givens rotations on the bidiagonal matrix. The superdiagonal lives in
// the one work vector e (e[1] is always 0). Every result below depends on the order of the
// operations and on the exact negligibility test, so neither may be rearranged.
#include "numeric/svd.h"

#include <cmath>
#include <type_traits>

#include "numeric/arrays.h"
#include "numeric/check.h"

namespace {

// sqrt(a^2 + b^2) without overflow or destructive underflow: the larger magnitude is
// factored out before squaring.
inline double pythag(double a, double b) {
    const double p = std::fabs(a);
    const double q = std::fabs(b);
    if (p > q) {
        const double r = q / p;
        return p * std::sqrt(1.0 + r * r);
    }
    if (q == 0.0) {
        return 0.0;
    }
    const double r = p / q;
    return q * std::sqrt(1.0 + r * r);
}

// The sign rule of every reflection and of the shift: +|a| only for a strictly positive b.
// Zero counts as negative, so a zero leading entry gives g = +sqrt(s); std::copysign would
// read +0.0 as positive and flip the signs of U and V that the callers rely on.
double sign_of(double a, double b) {
    return b > 0.0 ? std::fabs(a) : -std::fabs(a);
}

// Exact on purpose: x is negligible when adding it leaves the norm estimate unchanged. A
// tolerance would move the splits; a NaN is never negligible.
bool negligible(double x, double anorm) {
    return std::fabs(x) + anorm == anorm;
}

// The first three stages: the Householder reduction to bidiagonal form (the diagonal to w, the
// superdiagonal to e) and the accumulation of its right-hand (to v) and left-hand (to a)
// transformations. Returns the norm estimate of the negligibility tests.
template <class Matrix, class Size>
double bidiagonalise(Matrix a, double* w, Matrix v, Size m, Size n, double* e) {
    // Householder reduction to bidiagonal form. The entries of each reflection are divided
    // by their sum of absolute values first, so that squaring them can neither overflow nor
    // underflow; a zero sum means there is nothing to reflect.
    double g = 0.0;
    double scale = 0.0;
    double anorm = 0.0;
    int l = 1;
    for (int i = 1; i <= n; i++) {
        l = i + 1;
        e[i] = scale * g;
        g = 0.0;
        double s = 0.0;
        scale = 0.0;
        // Column reflection over rows i..m of column i (i <= n <= m always holds).
        for (int k = i; k <= m; k++) {
            scale += std::fabs(a[k][i]);
        }
        if (scale != 0.0) {
            for (int k = i; k <= m; k++) {
                a[k][i] /= scale;
                s += a[k][i] * a[k][i];
            }
            double f = a[i][i];
            g = -sign_of(std::sqrt(s), f);
            const double h = f * g - s;
            a[i][i] = f - g;
            for (int j = l; j <= n; j++) {
                s = 0.0;
                for (int k = i; k <= m; k++) {
                    s += a[k][i] * a[k][j];
                }
                f = s / h;
                for (int k = i; k <= m; k++) {
                    a[k][j] += f * a[k][i];
                }
            }
            for (int k = i; k <= m; k++) {
                a[k][i] *= scale;
            }
        }
        w[i] = scale * g;
        // Row reflection over columns i+1..n of row i.
        g = 0.0;
        s = 0.0;
        scale = 0.0;
        if (i != n) {
            for (int k = l; k <= n; k++) {
                scale += std::fabs(a[i][k]);
            }
            if (scale != 0.0) {
                for (int k = l; k <= n; k++) {
                    a[i][k] /= scale;
                    s += a[i][k] * a[i][k];
                }
                const double f = a[i][l];
                g = -sign_of(std::sqrt(s), f);
                const double h = f * g - s;
                a[i][l] = f - g;
                for (int k = l; k <= n; k++) {
                    e[k] = a[i][k] / h;
                }
                for (int j = l; j <= m; j++) {
                    s = 0.0;
                    for (int k = l; k <= n; k++) {
                        s += a[j][k] * a[i][k];
                    }
                    for (int k = l; k <= n; k++) {
                        a[j][k] += s * e[k];
                    }
                }
                for (int k = l; k <= n; k++) {
                    a[i][k] *= scale;
                }
            }
        }
        // A NaN is kept once it appears, so that no value of such a matrix counts as
        // negligible against the norm and the sweeps cannot split at a wrong place.
        const double size = std::fabs(w[i]) + std::fabs(e[i]);
        if (size > anorm || std::isnan(size)) {
            anorm = size;
        }
    }

    // Right-hand transformations, from the last row reflection back to the first. g holds
    // the superdiagonal value of the reflection of row i (zero when it was skipped).
    for (int i = n; i >= 1; i--) {
        if (i < n) {
            if (g != 0.0) {
                // Two divisions rather than one by a[i][l] * g, which could underflow.
                for (int j = l; j <= n; j++) {
                    v[j][i] = (a[i][j] / a[i][l]) / g;
                }
                for (int j = l; j <= n; j++) {
                    double s = 0.0;
                    for (int k = l; k <= n; k++) {
                        s += a[i][k] * v[k][j];
                    }
                    for (int k = l; k <= n; k++) {
                        v[k][j] += s * v[k][i];
                    }
                }
            }
            for (int j = l; j <= n; j++) {
                v[i][j] = 0.0;
                v[j][i] = 0.0;
            }
        }
        v[i][i] = 1.0;
        g = e[i];
        l = i;
    }

    // Left-hand transformations, built in place of A.
    for (int i = n; i >= 1; i--) {
        l = i + 1;
        g = w[i];
        for (int j = l; j <= n; j++) {
            a[i][j] = 0.0;
        }
        if (g != 0.0) {
            g = 1.0 / g;
            for (int j = l; j <= n; j++) {
                double s = 0.0;
                for (int k = l; k <= m; k++) {
                    s += a[k][i] * a[k][j];
                }
                const double f = (s / a[i][i]) * g;
                for (int k = i; k <= m; k++) {
                    a[k][j] += f * a[k][i];
                }
            }
            for (int j = i; j <= m; j++) {
                a[j][i] *= g;
            }
        } else {
            // A zero singular value leaves no direction to scale: the column is cleared.
            for (int j = i; j <= m; j++) {
                a[j][i] = 0.0;
            }
        }
        a[i][i] += 1.0;
    }

    return anorm;
}

// The last stage: the diagonalisation of the bidiagonal form in w and e, one singular value at a
// time from the last, the rotations applied to a (U) and v (V).
template <class Matrix, class Size>
bool diagonalise(Matrix a, double* w, Matrix v, Size m, Size n, double* e, double anorm) {
    bool converged = true;
    int l = 1;
    double g = 0.0;
    for (int k = n; k >= 1; k--) {
        for (int its = 1; its <= 30; its++) {
            // Find the split: the largest l <= k with e[l] negligible, or with w[l-1]
            // negligible (then e[l] must be cancelled first). e[1] is always 0, so l = 1 ends
            // the search; it is taken as a split without any test, so that a NaN, which is
            // never negligible, cannot lead to a read of w[0].
            bool cancel = true;
            for (l = k; l >= 1; l--) {
                if (l == 1 || negligible(e[l], anorm)) {
                    cancel = false;
                    break;
                }
                if (negligible(w[l - 1], anorm)) {
                    break;
                }
            }
            if (cancel) {
                // w[l-1] is negligible: chase e[l] out of the block with rotations of rows
                // l-1 and i, applied to the columns of U. Each rotation leaves c * e[i] in
                // e[i]; the chase ends at the first entry whose remainder is negligible.
                const int nm = l - 1;
                double c = 0.0;
                double s = 1.0;
                for (int i = l; i <= k; i++) {
                    const double f = s * e[i];
                    e[i] = c * e[i];
                    if (negligible(f, anorm)) {
                        break;
                    }
                    g = w[i];
                    const double h = pythag(f, g);
                    w[i] = h;
                    // Quotients, as in the sweep below: cosine w_i / r and sine -f / r.
                    c = g / h;
                    s = -f / h;
                    for (int j = 1; j <= m; j++) {
                        const double y = a[j][nm];
                        const double z = a[j][i];
                        a[j][nm] = y * c + z * s;
                        a[j][i] = z * c - y * s;
                    }
                }
            }
            const double zk = w[k];
            if (l == k) {
                // Converged; singular values are made non-negative through V.
                if (zk < 0.0) {
                    w[k] = -zk;
                    for (int j = 1; j <= n; j++) {
                        v[j][k] = -v[j][k];
                    }
                }
                break;
            }
            if (its == 30) {
                // The 30th sweep still runs; the values it leaves are accepted as they are.
                // On a worker the line is deferred to the loop's delivery (numeric/check.h).
                say_line(kIterationLimitWarning);
                converged = false;
            }
            // Shift from the trailing 2 by 2 block.
            double x = w[l];
            const int nm = k - 1;
            double y = w[nm];
            g = e[nm];
            double h = e[k];
            double f = ((y - zk) * (y + zk) + (g - h) * (g + h)) / (2.0 * h * y);
            g = pythag(f, 1.0);
            f = ((x - zk) * (x + zk) + h * ((y / (f + sign_of(g, f))) - h)) / x;
            // One QR sweep from l to k-1. A rotation whose hypotenuse is exactly 0 keeps the
            // previous cosine and sine rather than dividing by zero. Both rotations take their
            // cosine and sine as quotients, c = f / z and s = h / z: a product with the
            // reciprocal 1 / z rounds once more, and on a block sigma0 I + eps J with eps at
            // rounding level that extra rounding kept the sweeps turning the cluster of equal
            // values until the iteration limit.
            double c = 1.0;
            double s = 1.0;
            for (int j = l; j <= nm; j++) {
                const int i = j + 1;
                g = e[i];
                y = w[i];
                h = s * g;
                g = c * g;
                double z = pythag(f, h);
                e[j] = z;
                if (z != 0.0) {
                    c = f / z;
                    s = h / z;
                }
                f = x * c + g * s;
                g = g * c - x * s;
                h = y * s;
                y *= c;
                for (int jj = 1; jj <= n; jj++) {
                    const double vx = v[jj][j];
                    const double vz = v[jj][i];
                    v[jj][j] = vx * c + vz * s;
                    v[jj][i] = vz * c - vx * s;
                }
                z = pythag(f, h);
                w[j] = z;
                if (z != 0.0) {
                    c = f / z;
                    s = h / z;
                }
                f = c * g + s * y;
                x = c * y - s * g;
                for (int jj = 1; jj <= m; jj++) {
                    const double ay = a[jj][j];
                    const double az = a[jj][i];
                    a[jj][j] = ay * c + az * s;
                    a[jj][i] = az * c - ay * s;
                }
            }
            e[l] = 0.0;
            e[k] = f;
            w[k] = x;
            if (its == 30 && w[k] < 0.0) {
                // The value is accepted unconverged, but it must still be a singular value:
                // made non-negative through V, as on convergence. Two equal singular values
                // can leave e[k] stuck at half an ulp of the norm, where the exact test never
                // succeeds although the block is converged to rounding; a negative w there
                // would make the inverse and the square root of a positive definite matrix fail.
                w[k] = -w[k];
                for (int j = 1; j <= n; j++) {
                    v[j][k] = -v[j][k];
                }
            }
        }
    }
    return converged;
}

// diagonalise for a square block of order N taken one unit of work at a time (the decisions at
// the top of a sweep, or one rotation of it), so that the units of two blocks can be
// interleaved in one instruction stream: their chains of divisions and square roots, each
// waiting on its own latency, then overlap. Every block sees diagonalise's operations in its
// order, so the same bits; the warnings of the iteration limit are counted in limits, not said.
template <int N>
class DiagonalSteps {
   public:
    DiagonalSteps(double (*a)[N + 1], double* w, double (*v)[N + 1], double* e, double anorm)
        : a_(a), w_(w), v_(v), e_(e), anorm_(anorm) {}

    bool done() const {
        return k_ < 1;
    }
    void step() {
        if (rotating_) {
            rotate();
        } else {
            begin_sweep();
        }
    }
    bool converged = true;
    int limits = 0;

   private:
    // The top of sweep its_ on value k_: the split, the chase, the convergence test and the
    // shift, as in diagonalise.
    void begin_sweep() {
        const int k = k_;
        double* const w = w_;
        double* const e = e_;
        bool cancel = true;
        int l;
        for (l = k; l >= 1; l--) {
            if (l == 1 || negligible(e[l], anorm_)) {
                cancel = false;
                break;
            }
            if (negligible(w[l - 1], anorm_)) {
                break;
            }
        }
        if (cancel) {
            const int nm = l - 1;
            double c = 0.0;
            double s = 1.0;
            for (int i = l; i <= k; i++) {
                const double f = s * e[i];
                e[i] = c * e[i];
                if (negligible(f, anorm_)) {
                    break;
                }
                const double g = w[i];
                const double h = pythag(f, g);
                w[i] = h;
                c = g / h;
                s = -f / h;
                for (int j = 1; j <= N; j++) {
                    const double y = a_[j][nm];
                    const double z = a_[j][i];
                    a_[j][nm] = y * c + z * s;
                    a_[j][i] = z * c - y * s;
                }
            }
        }
        const double zk = w[k];
        if (l == k) {
            if (zk < 0.0) {
                w[k] = -zk;
                for (int j = 1; j <= N; j++) {
                    v_[j][k] = -v_[j][k];
                }
            }
            next_value();
            return;
        }
        if (its_ == 30) {
            limits++;
            converged = false;
        }
        x_ = w[l];
        const int nm = k - 1;
        double y = w[nm];
        double g = e[nm];
        const double h = e[k];
        double f = ((y - zk) * (y + zk) + (g - h) * (g + h)) / (2.0 * h * y);
        g = pythag(f, 1.0);
        f_ = ((x_ - zk) * (x_ + zk) + h * ((y / (f + sign_of(g, f))) - h)) / x_;
        c_ = 1.0;
        s_ = 1.0;
        l_ = l;
        j_ = l;
        rotating_ = true;
    }

    // Rotation j_ of the sweep, and the sweep's end after its last.
    void rotate() {
        double* const w = w_;
        double* const e = e_;
        const int j = j_;
        const int i = j + 1;
        double c = c_;
        double s = s_;
        double f = f_;
        double x = x_;
        double g = e[i];
        double y = w[i];
        double h = s * g;
        g = c * g;
        double z = pythag(f, h);
        e[j] = z;
        if (z != 0.0) {
            c = f / z;
            s = h / z;
        }
        f = x * c + g * s;
        g = g * c - x * s;
        h = y * s;
        y *= c;
        for (int jj = 1; jj <= N; jj++) {
            const double vx = v_[jj][j];
            const double vz = v_[jj][i];
            v_[jj][j] = vx * c + vz * s;
            v_[jj][i] = vz * c - vx * s;
        }
        z = pythag(f, h);
        w[j] = z;
        if (z != 0.0) {
            c = f / z;
            s = h / z;
        }
        f = c * g + s * y;
        x = c * y - s * g;
        for (int jj = 1; jj <= N; jj++) {
            const double ay = a_[jj][j];
            const double az = a_[jj][i];
            a_[jj][j] = ay * c + az * s;
            a_[jj][i] = az * c - ay * s;
        }
        c_ = c;
        s_ = s;
        f_ = f;
        x_ = x;
        j_ = i;
        if (j_ <= k_ - 1) {
            return;
        }
        const int k = k_;
        e[l_] = 0.0;
        e[k] = f;
        w[k] = x;
        if (its_ == 30 && w[k] < 0.0) {
            w[k] = -w[k];
            for (int jj = 1; jj <= N; jj++) {
                v_[jj][k] = -v_[jj][k];
            }
        }
        rotating_ = false;
        its_++;
        if (its_ > 30) {
            next_value();
        }
    }

    void next_value() {
        k_--;
        its_ = 1;
    }

    double (*a_)[N + 1];
    double* w_;
    double (*v_)[N + 1];
    double* e_;
    double anorm_;
    int k_ = N;
    int its_ = 1;
    bool rotating_ = false;
    int l_ = 1;
    int j_ = 1;
    double c_ = 1.0;
    double s_ = 1.0;
    double f_ = 0.0;
    double x_ = 0.0;
};

// The decomposition itself, written once for both forms of the matrices: rows through row
// pointers with the sizes known at run time (svdcmp), and square arrays of a size fixed at
// compile time (svdcmp_square), where the loops over the rows can be laid out in full. Both
// run the same operations in the same order, so they give the same bits. e is the
// superdiagonal's work vector, e[1..n].
template <class Matrix, class Size>
bool golub_reinsch(Matrix a, double* w, Matrix v, Size m, Size n, double* e) {
    const double anorm = bidiagonalise(a, w, v, m, n, e);
    return diagonalise(a, w, v, m, n, e, anorm);
}

}  // namespace

bool svdcmp(double** a, double* w, double** v, int m, int n) {
    INTERNAL_CHECK(m >= n);
    double* e = myVector(n);
    const bool converged = golub_reinsch(a, w, v, m, n, e);
    deleteVector(e);
    return converged;
}

template <int N>
bool svdcmp_square(SquareBlock<N>& a, double* w, SquareBlock<N>& v) {
    double e[N + 1];
    using Size = std::integral_constant<int, N>;
    return golub_reinsch(a.at, w, v.at, Size(), Size(), e);
}

void say_iteration_limits(int count) {
    for (int k = 0; k < count; k++) {
        say_line(kIterationLimitWarning);
    }
}

template <int N>
void svdcmp_square_pair(SquareBlock<N>& a0,
                        double* w0,
                        SquareBlock<N>& v0,
                        int& limits0,
                        SquareBlock<N>& a1,
                        double* w1,
                        SquareBlock<N>& v1,
                        int& limits1) {
    double e0[N + 1];
    double e1[N + 1];
    using Size = std::integral_constant<int, N>;
    const double anorm0 = bidiagonalise(a0.at, w0, v0.at, Size(), Size(), e0);
    const double anorm1 = bidiagonalise(a1.at, w1, v1.at, Size(), Size(), e1);
    DiagonalSteps<N> first(a0.at, w0, v0.at, e0, anorm0);
    DiagonalSteps<N> second(a1.at, w1, v1.at, e1, anorm1);
    while (!first.done() && !second.done()) {
        first.step();
        second.step();
    }
    while (!first.done()) {
        first.step();
    }
    while (!second.done()) {
        second.step();
    }
    limits0 = first.limits;
    limits1 = second.limits;
}

#define KNOTWISE_SVD_SQUARE(N)                                                 \
    template bool svdcmp_square<N>(SquareBlock<N>&, double*, SquareBlock<N>&); \
    template void svdcmp_square_pair<N>(SquareBlock<N>&,                       \
                                        double*,                               \
                                        SquareBlock<N>&,                       \
                                        int&,                                  \
                                        SquareBlock<N>&,                       \
                                        double*,                               \
                                        SquareBlock<N>&,                       \
                                        int&);
KNOTWISE_SVD_SQUARE(2)
KNOTWISE_SVD_SQUARE(3)
KNOTWISE_SVD_SQUARE(4)
KNOTWISE_SVD_SQUARE(5)
KNOTWISE_SVD_SQUARE(6)
KNOTWISE_SVD_SQUARE(7)
KNOTWISE_SVD_SQUARE(8)
KNOTWISE_SVD_SQUARE(9)
KNOTWISE_SVD_SQUARE(10)
KNOTWISE_SVD_SQUARE(11)
KNOTWISE_SVD_SQUARE(12)
#undef KNOTWISE_SVD_SQUARE
