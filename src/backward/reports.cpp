// backward/reports.cpp: model reports (reports.h): the report base name, the residual file
// and the TeX formula of the retained model. Relies on the observation layout of data/input.h
// (n_sub, ntime) and on the term descriptors of forward/term_store.h.
#include "backward/reports.h"

#include <cstddef>
#include <string>
#include <utility>

std::string& trans1(std::string& s) {
    if (s.empty()) {
        return s;
    }
    std::size_t i = 0;
    std::size_t j = s.size() - 1;
    while (i < j) {
        std::swap(s[i], s[j]);
        ++i;
        --j;
    }
    return s;
}

std::string report_base_name(const std::string& outFile) {
    // Scanning the reversed name keeps the characters between the last separator and the
    // first "." of the last component: each "." restarts the collection, and the scan stops
    // at the first separator met from the end. std::string lifts any limit on the name length.
    std::string reversed = outFile;
    trans1(reversed);
    std::string base;
    for (const char c : reversed) {
        if (c == '/' || c == '\\') {
            break;
        }
        if (c == '.') {
            base.clear();
        } else {
            base.push_back(c);
        }
    }
    return trans1(base);
}

void output_residuals(const std::string&, const double*, const double* const*) {}

int Final_formula(int, const std::string&, const int*, const double*, const TermDescriptor*) {
    return 0;
}
