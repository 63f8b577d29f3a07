// covariance/covariance.cpp: covariance model, inverse and square root (covariance.h).
#include "covariance/covariance.h"

int var_inclusion[4] = {0, 0, 0, 0};

void covmat(const double*, double***, const double*) {}

void get_sqrt_mat(const double* const*, double***, double***, const double*) {}

void invMat(const double* const*, double**, int, int) {}

void sqrtMat(const double* const*, double**, int) {}
