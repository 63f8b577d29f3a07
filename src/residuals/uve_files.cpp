// residuals/uve_files.cpp: decomposed-residual files and plotting script (uve_files.h).
//
// Both files take the report base name and are written through the run's report files
// (io/report_files.h), so they are created in the current working directory when the run
// commits its files. Reads the layout and the covariance answers it is handed; allocates
// nothing.
#include "residuals/uve_files.h"

#include <iostream>
#include <ostream>
#include <string>

#include "covariance/covariance.h"
#include "data/input.h"
#include "io/report_files.h"
#include "numeric/fit_context.h"

namespace {

// name as a string of the S language, in double quotes: a quote or a backslash of the name
// escaped, so that a base name such as we"ird still gives a script that runs.
std::string s_string(const std::string& name) {
    std::string quoted = "\"";
    for (const char c : name) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted + '"';
}

// One value per subject, each followed by a blank, five to a line, then one more line end
// (so a count that is a multiple of 5 leaves an empty line).
void write_per_subject(const ObservationLayout& layout, std::ostream& out, const double* x) {
    write_ranges(out, 1, layout.n_sub, [x](int first, int last, std::ostream& text) {
        for (int i = first; i <= last; i++) {
            text << x[i] << " ";
            if (i % 5 == 0) {
                text << '\n';
            }
        }
    });
    out << '\n';
}

// The three lines that read one per-subject part from all1 (positions K .. K + n_sub - 1)
// and draw it; advances K.
void write_part_lines(const ObservationLayout& layout,
                      std::ostream& out,
                      const char* name,
                      int& K) {
    out << name << " <- all1[" << K << ":" << K + layout.n_sub - 1 << "]" << '\n';
    out << "plot(" << name << ")" << '\n';
    out << "hist(" << name << ")" << '\n';
    K += layout.n_sub;
}

}  // namespace

void output_decp_residuals(const ObservationLayout& layout,
                           const CovarianceModel& cov,
                           const std::string& outFile,
                           const double* ui,
                           const double* const* vi,
                           const double* const* errors,
                           const double* const* responses,
                           const double* const* residuals) {
    const std::string base = report_base_name(outFile);
    const std::string uveName = base + ".uve";
    const std::string sName = base + ".s";
    transcript() << "output decomposited residuals to " << uveName << " and "
                 << "Splus code to " << sName << std::endl;

    std::ostream& uve = replace_report(uveName);
    if (cov.var_inclusion[0] != 0) {
        write_per_subject(layout, uve, ui);
    }
    if (cov.var_inclusion[1] != 0) {
        write_per_subject(layout, uve, vi[1]);
    }
    if (cov.var_inclusion[2] != 0) {
        write_per_subject(layout, uve, vi[2]);
    }
    // The pairs break after every subject whose number is a multiple of 3; the script reads
    // the file as one stream of numbers, so the breaks only keep the lines short.
    write_ranges(uve, 1, layout.n_sub, [&](int first, int last, std::ostream& text) {
        for (int i = first; i <= last; i++) {
            for (int k = 1; k <= layout.ntime[i]; k++) {
                text << responses[i][k] - residuals[i][k] << " " << errors[i][k] << " ";
                if (i % 3 == 0) {
                    text << '\n';
                }
            }
        }
    });
    uve << '\n';
    close_report(uveName);

    std::ostream& script = replace_report(sName);
    script << "all1 <- scan(" << s_string(uveName) << ")" << '\n';
    int K = 1;
    if (cov.var_inclusion[0] != 0) {
        write_part_lines(layout, script, "ui1", K);
    }
    if (cov.var_inclusion[1] != 0) {
        write_part_lines(layout, script, "vi1", K);
    }
    if (cov.var_inclusion[2] != 0) {
        write_part_lines(layout, script, "vi2", K);
    }
    if (K > 1) {
        script << "ye <- matrix(all1[-c(1:" << K - 1 << ")], ncol=2, byrow=T)" << '\n';
    } else {
        // all1[-c(1:0)] would drop the first number (1:0 is c(1, 0)) and shift every pair,
        // so with no per-subject part the whole stream is the pairs.
        script << "ye <- matrix(all1, ncol=2, byrow=T)" << '\n';
    }
    script << "plot(ye)" << '\n';
    script << "hist(ye[,2])" << '\n';
    close_report(sName);
}
