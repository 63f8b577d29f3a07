// variance/powell.h: derivative-free minimisation by Powell's direction-set method, with
// golden-ratio bracketing and Brent's line minimisation.
//
// The objective is a function of a one-based point; whatever else it depends on it carries
// itself (a lambda's captures), so that the minimiser and its line state need no
// process-wide variable and searches on several threads do not meet. All vectors are
// one-based with n + 1 elements; the direction matrix is one-based n by n with direction i in
// column i. Work vectors are the routines' own and released before return.
#ifndef VARIANCE_POWELL_H_
#define VARIANCE_POWELL_H_

#include <functional>
#include <vector>

using Objective = std::function<double(const double* x)>;
using LineFunction = std::function<double(double x)>;

// One line of a line minimisation: the objective at base + x direction. Holds copies of the
// base point and the direction and a work point of its own, so that line minimisations need
// nothing outside their own frame.
class Line {
   public:
    //   func       the objective
    //   base       base[1..n]: the line's point at x = 0
    //   direction  direction[1..n]: its step per unit of x
    Line(const Objective& func, const double* base, const double* direction, int n);
    // The objective at base + x direction.
    double operator()(double x) const;

   private:
    const Objective& func_;
    int n_;
    std::vector<double> base_;
    std::vector<double> direction_;
    mutable std::vector<double> point_;
};

// Minimises func from p with the identity as starting directions and fractional tolerance
// ftol (as powell's).
//   xi       out     room for n by n: set to the identity, left as powell leaves it
//   p        in/out  p[1..n]: the start on entry, the minimising point on exit
//   n                number of variables
//   func             the objective
// Returns the objective value at the returned p. Fails as powell does.
double powell_from_identity(double** xi, double* p, int n, double ftol, const Objective& func);

// powell_from_identity with the classical fractional tolerance 1e-5.
double minization(double** xi, double* p, int n, const Objective& func);

// Powell's direction-set method: each iteration minimises along every column of xi in turn,
// then may replace the direction of largest decrease by the iteration's net displacement.
//   p      in/out  p[1..n]: the start, then the point found
//   xi     in/out  n by n directions, column i = direction i
//   n              number of variables
//   ftol   in      stops once 2 |f0 - f| <= ftol (|f0| + |f|) over one iteration
//   iter   out     iterations used
//   fret   out     the objective at the returned p
// At the 200th iteration without convergence it prints "POWELL exceeding maximum iteration
// of 200" on std::cout and exits -1. Allocation failures fail "pt != 0", "ptt != 0",
// "xit != 0".
void powell(
    double* p, double** xi, int n, double ftol, int& iter, double& fret, const Objective& func);

// Minimises f(p + lambda xi) over lambda to fractional tolerance 2e-4 (mnbrak from 0 and 1,
// then brent).
//   p      in/out  p[1..n]: becomes p + lambda xi
//   xi     in/out  xi[1..n]: becomes lambda xi
//   fret   out     the objective at the new p
// The line is a Line of its own frame.
void linmin(double* p, double* xi, int n, double& fret, const Objective& func);

// Brackets a minimum of func by golden-ratio expansion with parabolic extrapolation (at most
// 100 times the last step). When func rises from ax to bx the two are swapped, so that the
// search runs downhill.
//   ax, bx      in/out  two starting abscissae, then the ends of the bracket's first pair
//   cx          out     third abscissa: bx lies between ax and cx
//   fa, fb, fc  out     func at ax, bx, cx, with fb <= fa and fb <= fc
// No step limit: it needs func to stop decreasing along the line.
void mnbrak(double& ax,
            double& bx,
            double& cx,
            double& fa,
            double& fb,
            double& fc,
            const LineFunction& func);

// Brent's method (parabolic interpolation safeguarded by golden sections) inside a bracket.
//   ax, bx, cx  in   bracketing triplet as mnbrak leaves it: bx between ax and cx,
//                    f(bx) <= f(ax), f(cx)
//   f           in   the function
//   tol         in   fractional tolerance on the abscissa (plus an absolute 1e-10)
//   xmin        out  the abscissa of the returned value
// Returns the least value found. After 200 iterations it prints "Too many iterations in
// BRENT" on std::cout and returns the best point found; this is not an error.
double brent(double ax, double bx, double cx, const LineFunction& f, double tol, double& xmin);

#endif  // VARIANCE_POWELL_H_
