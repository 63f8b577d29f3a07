// backward/reports.cpp: model reports (reports.h): the report base name, the residual file
// and the TeX formula of the retained model. Reads the observation layout of data/input.h
// (n_sub, ntime) and the term descriptors of forward/term_store.h; allocates nothing.
#include "backward/reports.h"

#include <cstddef>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "data/input.h"
#include "numeric/check.h"

namespace {

// A stream cannot choose the mode of a file it creates, so the file is created here with
// rw-rw-r-- (less whatever the umask removes) before the stream opens it. flags adds
// O_APPEND or O_TRUNC. Returns false when the file cannot be created or opened.
bool create_rw_rw_r(const std::string& name, int flags) {
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | flags, 0664);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

}  // namespace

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

void output_residuals(const std::string& outFile, const double* time, const double* const* oriR) {
    const std::string name = report_base_name(outFile) + ".res";
    std::ofstream out;
    if (create_rw_rw_r(name, O_TRUNC)) {
        out.open(name, std::ios::trunc);
    }
    if (!out.is_open()) {
        stop_on_error_stream("cannot open file: " + name);
    }
    for (int i = 1; i <= n_sub; i++) {
        out << ntime[i] << " ";
    }
    out << '\n';
    int k = 1;
    for (int i = 1; i <= n_sub; i++) {
        for (int j = 1; j <= ntime[i]; j++) {
            out << time[k] << " " << oriR[i][j] << '\n';
            k++;
        }
    }
    out.close();
}

int Final_formula(int size,
                  const std::string& outFile,
                  const int* terms,
                  const double* beta,
                  const TermDescriptor* descs,
                  const std::vector<CubicTerm>* cubic) {
    std::ofstream out;
    if (create_rw_rw_r(outFile, O_APPEND)) {
        out.open(outFile, std::ios::app);
    }
    if (!out.is_open()) {
        stop_on_error_stream("cannot open " + outFile);
    }
    out << "Final model in TeX format:" << '\n';
    // The intercept has no factors and no sign text; its line ends only after the second term.
    out << beta[1];
    for (int p = 2; p <= size; p++) {
        // Not "beta[p] <= 0": a coefficient that is not a number still gets " + ".
        if (beta[p] > 0 || beta[p] != beta[p]) {
            out << " + ";
        } else {
            out << " ";
        }
        out << beta[p];
        const double* d = descs[terms[p]];
        const int F = static_cast<int>(d[0]);
        for (int f = 1; f <= F; f++) {
            const double v = d[3 * f - 2];
            if (cubic != nullptr && (*cubic)[p - 1][f - 1].cubic) {
                const CubicFactor& c = (*cubic)[p - 1][f - 1];
                out << "C(x_{" << v << "};" << c.lower << "," << c.knot << "," << c.upper << ")";
            } else if (d[3 * f - 1] > 0.0) {
                const double knot = d[3 * f];
                out << "(x_{" << v << "}";
                if (knot > 0) {
                    out << "-" << knot;
                } else if (knot == 0.0) {
                    // The negation of +0.0 is -0.0, which would print "+-0".
                    out << "+" << 0.0;
                } else {
                    out << "+" << -knot;
                }
                out << ")^+";
            } else {
                out << "x_{" << v << "}";
            }
        }
        out << '\n';
    }
    out.close();
    return 0;
}
