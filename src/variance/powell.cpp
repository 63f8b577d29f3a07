// variance/powell.cpp: direction-set minimiser (powell.h): Powell's method over a set of
// directions, each line minimisation bracketed by golden-ratio expansion with parabolic
// extrapolation and then refined by Brent's method. Relies on numeric/check.h for its
// allocation checks. Its work vectors
// are allocated with new (std::nothrow), so that a failed allocation stops with a message
// (checked_allocation), and owned, so that they are released when each routine returns or a
// stop unwinds (a library fit).
#include "variance/powell.h"

#include <cmath>
#include <iostream>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "numeric/check.h"
#include "numeric/fit_context.h"

namespace {

const int kPowellMaxIter = 200;
const int kBrentMaxIter = 200;
// Fractional tolerance of every line minimisation: about the square root of the double
// precision is all a parabola near a minimum can resolve; coarser is enough for powell.
const double kLineTol = 2.0e-4;
const double kGold = 1.618034;
const double kGlimit = 100.0;
const double kTiny = 1e-20;
const double kCgold = 0.381966;
const double kZeps = 1e-10;

// |a| with the sign of b, where only a strictly positive b gives plus: a zero b gives -|a|.
// std::copysign would read the sign bit and make +0.0 positive.
double sign_of(double a, double b) {
    return b > 0.0 ? std::fabs(a) : -std::fabs(a);
}

}  // namespace

double powell_from_identity(double** xi, double* p, int n, double ftol, const Objective& func) {
    for (int i = 1; i <= n; i++) {
        for (int j = 1; j <= n; j++) {
            xi[i][j] = i == j ? 1.0 : 0.0;
        }
    }
    int iter = 0;
    double fret = 0.0;
    powell(p, xi, n, ftol, iter, fret, func);
    return fret;
}

double minization(double** xi, double* p, int n, const Objective& func) {
    return powell_from_identity(xi, p, n, 1e-5, func);
}

void powell(
    double* p, double** xi, int n, double ftol, int& iter, double& fret, const Objective& func) {
    const std::unique_ptr<double[]> ownPt(
        checked_allocation(new (std::nothrow) double[n + 1], n + 1));
    const std::unique_ptr<double[]> ownPtt(
        checked_allocation(new (std::nothrow) double[n + 1], n + 1));
    const std::unique_ptr<double[]> ownXit(
        checked_allocation(new (std::nothrow) double[n + 1], n + 1));
    double* const pt = ownPt.get();
    double* const ptt = ownPtt.get();
    double* const xit = ownXit.get();

    fret = func(p);
    for (int j = 1; j <= n; j++) {
        pt[j] = p[j];
    }
    for (iter = 1;; iter++) {
        const double fp = fret;
        int ibig = 0;
        double del = 0.0;
        for (int i = 1; i <= n; i++) {
            for (int j = 1; j <= n; j++) {
                xit[j] = xi[j][i];
            }
            const double fptt = fret;
            linmin(p, xit, n, fret, func);
            // Strictly greater: on equal decreases the first direction stays the largest.
            if (std::fabs(fptt - fret) > del) {
                del = std::fabs(fptt - fret);
                ibig = i;
            }
        }
        // Less or equal: a start at an exact minimum of value 0 returns after one iteration.
        if (2.0 * std::fabs(fp - fret) <= ftol * (std::fabs(fp) + std::fabs(fret))) {
            return;
        }
        if (iter == kPowellMaxIter) {
            stop_on_output_stream("POWELL exceeding maximum iteration of " +
                                  std::to_string(kPowellMaxIter));
        }
        for (int j = 1; j <= n; j++) {
            ptt[j] = 2.0 * p[j] - pt[j];
            xit[j] = p[j] - pt[j];
            pt[j] = p[j];
        }
        const double fptt = func(ptt);
        if (fptt < fp) {
            // Powell's test: take the net displacement as a new direction only when the
            // extrapolated point is lower and the decrease was not mostly along the one
            // direction it would replace (which keeps the set from becoming dependent).
            const double a = fp - fret - del;
            const double b = fp - fptt;
            const double t = 2.0 * (fp - 2.0 * fret + fptt) * a * a - del * b * b;
            if (t < 0.0) {
                linmin(p, xit, n, fret, func);
                for (int j = 1; j <= n; j++) {
                    xi[j][ibig] = xit[j];
                }
            }
        }
    }
}

void linmin(double* p, double* xi, int n, double& fret, const Objective& func) {
    const Line line(func, p, xi, n);
    double ax = 0.0;
    double xx = 1.0;
    double bx = 0.0;
    double fa = 0.0;
    double fx = 0.0;
    double fb = 0.0;
    const LineFunction along = [&line](double x) { return line(x); };
    mnbrak(ax, xx, bx, fa, fx, fb, along);
    double xmin = 0.0;
    fret = brent(ax, xx, bx, along, kLineTol, xmin);
    for (int j = 1; j <= n; j++) {
        xi[j] *= xmin;
        p[j] += xi[j];
    }
}

Line::Line(const Objective& func, const double* base, const double* direction, int n)
    : func_(func),
      n_(n),
      base_(base, base + n + 1),
      direction_(direction, direction + n + 1),
      point_(n + 1, 0.0) {}

double Line::operator()(double x) const {
    for (int j = 1; j <= n_; j++) {
        point_[j] = base_[j] + x * direction_[j];
    }
    return func_(point_.data());
}

void mnbrak(double& ax,
            double& bx,
            double& cx,
            double& fa,
            double& fb,
            double& fc,
            const LineFunction& func) {
    fa = func(ax);
    fb = func(bx);
    // Search downhill from ax to bx.
    if (fb > fa) {
        std::swap(ax, bx);
        std::swap(fa, fb);
    }
    cx = bx + kGold * (bx - ax);
    fc = func(cx);
    while (fb > fc) {
        // Minimum of the parabola through (ax, fa), (bx, fb), (cx, fc); TINY keeps the
        // division finite when the three points lie on a line.
        const double r = (bx - ax) * (fb - fc);
        const double q = (bx - cx) * (fb - fa);
        double u = bx - ((bx - cx) * q - (bx - ax) * r) /
                            (2.0 * sign_of(std::fmax(std::fabs(q - r), kTiny), q - r));
        const double ulim = bx + kGlimit * (cx - bx);
        double fu = 0.0;
        if ((bx - u) * (u - cx) > 0.0) {
            // Parabolic u between bx and cx.
            fu = func(u);
            if (fu < fc) {
                ax = bx;
                bx = u;
                fa = fb;
                fb = fu;
                return;
            }
            if (fu > fb) {
                cx = u;
                fc = fu;
                return;
            }
            u = cx + kGold * (cx - bx);
            fu = func(u);
        } else if ((cx - u) * (u - ulim) > 0.0) {
            // Parabolic u beyond cx but within the allowed limit.
            fu = func(u);
            if (fu < fc) {
                bx = cx;
                cx = u;
                u = cx + kGold * (cx - bx);
                fb = fc;
                fc = fu;
                fu = func(u);
            }
        } else if ((u - ulim) * (ulim - cx) >= 0.0) {
            // The parabola reaches past the limit: stop at the limit.
            u = ulim;
            fu = func(u);
        } else {
            // The parabola points back: magnify by the golden ratio instead.
            u = cx + kGold * (cx - bx);
            fu = func(u);
        }
        ax = bx;
        bx = cx;
        cx = u;
        fa = fb;
        fb = fc;
        fc = fu;
    }
}

double brent(double ax, double bx, double cx, const LineFunction& f, double tol, double& xmin) {
    double a = ax < cx ? ax : cx;
    double b = ax > cx ? ax : cx;
    double x = bx;
    double w = bx;
    double v = bx;
    double fx = f(x);
    double fw = fx;
    double fv = fx;
    double e = 0.0;
    // Read only once e is nonzero, and the first step with e = 0 is a golden one that sets it.
    double d = 0.0;
    for (int iter = 1; iter <= kBrentMaxIter; iter++) {
        const double xm = 0.5 * (a + b);
        const double tol1 = tol * std::fabs(x) + kZeps;
        const double tol2 = 2.0 * tol1;
        if (std::fabs(x - xm) <= tol2 - 0.5 * (b - a)) {
            xmin = x;
            return fx;
        }
        bool golden = true;
        if (std::fabs(e) > tol1) {
            // Parabola through x, w and v.
            const double r = (x - w) * (fx - fv);
            double q = (x - v) * (fx - fw);
            double p = (x - v) * q - (x - w) * r;
            q = 2.0 * (q - r);
            if (q > 0.0) {
                p = -p;
            }
            q = std::fabs(q);
            const double etemp = e;
            e = d;
            // Accept the parabolic step only when it falls inside (a, b) and is less than
            // half the step before last, so that the steps must shrink.
            if (!(std::fabs(p) >= std::fabs(0.5 * q * etemp) || p <= q * (a - x) ||
                  p >= q * (b - x))) {
                golden = false;
                d = p / q;
                const double u = x + d;
                if (u - a < tol2 || b - u < tol2) {
                    d = sign_of(tol1, xm - x);
                }
            }
        }
        if (golden) {
            e = x >= xm ? a - x : b - x;
            d = kCgold * e;
        }
        // Never evaluate closer than tol1 to x: the difference would be noise.
        const double u = std::fabs(d) >= tol1 ? x + d : x + sign_of(tol1, d);
        const double fu = f(u);
        if (fu <= fx) {
            if (u >= x) {
                a = x;
            } else {
                b = x;
            }
            v = w;
            w = x;
            x = u;
            fv = fw;
            fw = fx;
            fx = fu;
        } else {
            if (u < x) {
                a = u;
            } else {
                b = u;
            }
            if (fu <= fw || w == x) {
                v = w;
                w = u;
                fv = fw;
                fw = fu;
            } else if (fu <= fv || v == x || v == w) {
                v = u;
                fv = fu;
            }
        }
    }
    transcript() << "Too many iterations in BRENT" << std::endl;
    xmin = x;
    return fx;
}
