// backward/reports.cpp: model reports (reports.h): the residual file and the TeX formula of
// the retained model. Reads the observation layout of data/input.h (n_sub, ntime) and the term
// descriptors of forward/term_store.h; writes through io/report_files.h; allocates nothing.
#include "backward/reports.h"

#include <ostream>
#include <string>

#include "data/input.h"
#include "io/report_files.h"

void output_residuals(const std::string& outFile,
                      const double* time,
                      const double* const* residuals) {
    const std::string name = report_base_name(outFile) + ".res";
    std::ostream& out = replace_report(name);
    for (int i = 1; i <= n_sub; i++) {
        out << ntime[i] << " ";
    }
    out << '\n';
    int k = 1;
    for (int i = 1; i <= n_sub; i++) {
        for (int j = 1; j <= ntime[i]; j++) {
            out << time[k] << " " << residuals[i][j] << '\n';
            k++;
        }
    }
    close_report(name);
}

int Final_formula(int size,
                  const std::string& outFile,
                  const int* terms,
                  const double* beta,
                  const TermDescriptor* descs,
                  const std::vector<CubicTerm>* cubic) {
    std::ostream& out = append_to_report(outFile);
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
    return 0;
}
