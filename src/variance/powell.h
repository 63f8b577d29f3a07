// variance/powell.h: derivative-free minimisation by Powell's direction-set method, with
// golden-ratio bracketing and Brent's line minimisation, and the process-wide line state.
//
// The objective takes a one-based point and four pass-through values (sigmas, maxTime,
// dataMat, resid), which the minimiser hands on unchanged to every call and never reads:
// everything the objective depends on besides the point comes through them, so that no
// process-wide array has to stand in for its data. All vectors are one-based with n + 1
// elements; the direction matrix is one-based n by n with direction i in column i. Work
// vectors are the routines' own and released before return.
#ifndef VARIANCE_POWELL_H_
#define VARIANCE_POWELL_H_

using Objective = double (*)(const double* x,
                             double* sigmas,
                             int maxTime,
                             const double* const* dataMat,
                             const double* const* resid);
using LineFunction = double (*)(double x,
                                double* sigmas,
                                int maxTime,
                                const double* const* dataMat,
                                const double* const* resid);

// Line state, valid during one line minimisation (linmin fills it, f1dim reads it); line
// minimisations therefore never nest. pcom and xicom are null outside linmin.
extern int ncom;          // dimension of the line's space
extern double* pcom;      // pcom[1..ncom]: base point of the line
extern double* xicom;     // xicom[1..ncom]: direction of the line
extern Objective nrfunc;  // the objective along the line

// Minimises func from p with the identity as starting directions and fractional tolerance
// 1e-5.
//   xi       out     room for n by n: set to the identity, left as powell leaves it
//   p        in/out  p[1..n]: the start on entry, the minimising point on exit
//   n                number of variables
//   func, sigmas, maxTime, dataMat, resid   the objective and its pass-through values
// Returns the objective value at the returned p. Fails as powell does.
double minization(double** xi,
                  double* p,
                  int n,
                  Objective func,
                  double* sigmas,
                  int maxTime,
                  const double* const* dataMat,
                  const double* const* resid);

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
void powell(double* p,
            double** xi,
            int n,
            double ftol,
            int& iter,
            double& fret,
            Objective func,
            double* sigmas,
            int maxTime,
            const double* const* dataMat,
            const double* const* resid);

// Minimises f(p + lambda xi) over lambda to fractional tolerance 2e-4 (mnbrak from 0 and 1,
// then brent).
//   p      in/out  p[1..n]: becomes p + lambda xi
//   xi     in/out  xi[1..n]: becomes lambda xi
//   fret   out     the objective at the new p
// Fills and then releases the line state; fails "pcom != 0" or "xicom != 0" when allocation
// fails.
void linmin(double* p,
            double* xi,
            int n,
            double& fret,
            Objective func,
            double* sigmas,
            int maxTime,
            const double* const* dataMat,
            const double* const* resid);

// The objective at pcom + x xicom (valid only inside linmin). Fails "xt != 0" when its point
// vector cannot be allocated.
double f1dim(double x,
             double* sigmas,
             int maxTime,
             const double* const* dataMat,
             const double* const* resid);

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
            LineFunction func,
            double* sigmas,
            int maxTime,
            const double* const* dataMat,
            const double* const* resid);

// Brent's method (parabolic interpolation safeguarded by golden sections) inside a bracket.
//   ax, bx, cx  in   bracketing triplet as mnbrak leaves it: bx between ax and cx,
//                    f(bx) <= f(ax), f(cx)
//   f           in   the function
//   tol         in   fractional tolerance on the abscissa (plus an absolute 1e-10)
//   xmin        out  the abscissa of the returned value
// Returns the least value found. After 200 iterations it prints "Too many iterations in
// BRENT" on std::cout and returns the best point found; this is not an error.
double brent(double ax,
             double bx,
             double cx,
             LineFunction f,
             double tol,
             double& xmin,
             double* sigmas,
             int maxTime,
             const double* const* dataMat,
             const double* const* resid);

#endif  // VARIANCE_POWELL_H_
