// backward/backward.cpp: backward deletion with GCV (backward.h).
#include "backward/backward.h"

double** backward(double** basis, double**, const double* const*, const double* const* const*, double**, double**, int, const std::string&, double*, const TermDescriptor*, int) {
    return basis;
}

int RSS_del_one(double**, double*, double*, int, double&) {
    return 0;
}

double Gcv(double, int, int) {
    return 0.0;
}
