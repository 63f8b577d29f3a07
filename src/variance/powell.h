// variance/powell.h: derivative-free minimisation by Powell's direction-set method, with
// golden-ratio bracketing and Brent's line minimisation, and the process-wide line state.
//
// The objective takes a one-based point and three pass-through values (sigmas, maxTime,
// dataMat), which the minimiser hands on unchanged to every call and never reads.
#ifndef VARIANCE_POWELL_H_
#define VARIANCE_POWELL_H_

using Objective = double (*)(const double* x,
                             double* sigmas,
                             int maxTime,
                             const double* const* dataMat);
using LineFunction = double (*)(double x,
                                double* sigmas,
                                int maxTime,
                                const double* const* dataMat);

// Line state, valid during one line minimisation (linmin fills it, f1dim reads it); line
// minimisations therefore never nest.
extern int ncom;
extern double* pcom;
extern double* xicom;
extern Objective nrfunc;

// Sets xi to the n by n identity and runs powell from p with fractional tolerance 1e-5.
// p receives the minimising point; returns the objective value there.
double minization(double** xi,
                  double* p,
                  int n,
                  Objective func,
                  double* sigmas,
                  int maxTime,
                  const double* const* dataMat);

// Powell's method from p (in/out) with directions xi (columns, in/out). iter receives the
// iterations used, fret the value at p. At the 200th iteration without convergence it prints
// "POWELL exceeding maximum iteration of 200" and exits -1.
void powell(double* p,
            double** xi,
            int n,
            double ftol,
            int& iter,
            double& fret,
            Objective func,
            double* sigmas,
            int maxTime,
            const double* const* dataMat);

// Minimises along xi from p: p becomes p + lambda xi, xi becomes lambda xi, fret the value.
void linmin(double* p,
            double* xi,
            int n,
            double& fret,
            Objective func,
            double* sigmas,
            int maxTime,
            const double* const* dataMat);

// The objective at pcom + x xicom.
double f1dim(double x, double* sigmas, int maxTime, const double* const* dataMat);

// Brackets a minimum of func from ax, bx: on return fb <= fa, fb <= fc, bx between ax and cx.
void mnbrak(double& ax,
            double& bx,
            double& cx,
            double& fa,
            double& fb,
            double& fc,
            LineFunction func,
            double* sigmas,
            int maxTime,
            const double* const* dataMat);

// Brent's method inside the bracket (ax, bx, cx) to fractional tolerance tol; xmin receives
// the abscissa, the result is the value there. After 200 iterations it prints "Too many
// iterations in BRENT" and returns the best point found.
double brent(double ax,
             double bx,
             double cx,
             LineFunction f,
             double tol,
             double& xmin,
             double* sigmas,
             int maxTime,
             const double* const* dataMat);

#endif  // VARIANCE_POWELL_H_
