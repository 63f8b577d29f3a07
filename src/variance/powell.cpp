// variance/powell.cpp: direction-set minimiser (powell.h).
#include "variance/powell.h"

int ncom = 0;
double* pcom = nullptr;
double* xicom = nullptr;
Objective nrfunc = nullptr;

double minization(double**, double*, int, Objective, double*, int, const double* const*) {
    return 0.0;
}

void powell(double*, double**, int, double, int&, double&, Objective, double*, int, const double* const*) {}

void linmin(double*, double*, int, double&, Objective, double*, int, const double* const*) {}

double f1dim(double, double*, int, const double* const*) {
    return 0.0;
}

void mnbrak(double&, double&, double&, double&, double&, double&, LineFunction, double*, int, const double* const*) {}

double brent(double, double, double, LineFunction, double, double&, double*, int, const double* const*) {
    return 0.0;
}
