// backward/reports.cpp: model reports (reports.h).
#include "backward/reports.h"

std::string& trans1(std::string& s) {
    return s;
}

std::string report_base_name(const std::string& outFile) {
    return outFile;
}

void output_residuals(const std::string&, const double*, const double* const*) {}

int Final_formula(int, const std::string&, const int*, const double*, const TermDescriptor*) {
    return 0;
}
