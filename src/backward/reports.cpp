// backward/reports.cpp: model reports (reports.h): the residual file and the TeX formula of
// the retained model. Reads the observation layout it is handed (n_sub, ntime) and the
// terms of forward/term.h; writes through io/report_files.h; allocates nothing.
#include "backward/reports.h"

#include <ostream>
#include <string>

#include "data/input.h"
#include "io/report_files.h"

void output_residuals(const ObservationLayout& layout,
                      const std::string& outFile,
                      const double* time,
                      const double* const* residuals) {
    const std::string name = report_base_name(outFile) + ".res";
    std::ostream& out = replace_report(name);
    write_ranges(out, 1, layout.n_sub, [&](int first, int last, std::ostream& text) {
        for (int i = first; i <= last; i++) {
            text << layout.ntime[i] << " ";
        }
    });
    out << '\n';
    write_ranges(out, 1, layout.n_sub, [&](int first, int last, std::ostream& text) {
        for (int i = first; i <= last; i++) {
            for (int j = 1; j <= layout.ntime[i]; j++) {
                text << time[layout.maps[i][j]] << " " << residuals[i][j] << '\n';
            }
        }
    });
    close_report(name);
}

int Final_formula(int size,
                  const std::string& outFile,
                  const int* terms,
                  const double* beta,
                  const Term* descs,
                  const std::vector<Term>* cubic) {
    std::ostream& out = append_to_report(outFile);
    out << "Final model in TeX format:" << '\n';
    // The intercept has no factors and no sign text; it shares its line with the second term,
    // and an intercept alone ends the line itself.
    out << beta[1];
    if (size == 1) {
        out << '\n';
    }
    for (int p = 2; p <= size; p++) {
        // Not "beta[p] <= 0": a coefficient that is not a number still gets " + ".
        if (beta[p] > 0 || beta[p] != beta[p]) {
            out << " + ";
        } else {
            out << " ";
        }
        out << beta[p];
        const Term& term = cubic != nullptr ? (*cubic)[p - 1] : descs[terms[p]];
        for (const Factor& f : term.factors) {
            // The covariate number in the format of a real number, as the formula has always
            // written it.
            const double v = f.covariate;
            if (f.cubic) {
                out << "C(x_{" << v << "};" << f.lower << "," << f.knot << "," << f.upper << ")";
            } else if (f.truncated) {
                const double knot = f.knot;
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
