// residuals/uve_files.cpp: decomposed-residual files and plotting script (uve_files.h).
//
// Both files take the report base name of backward/reports.h, so they are created in the
// current working directory. Reads the layout of data/input.h (n_sub, ntime), var_inclusion
// of covariance/covariance.h and the residuals oriR of variance/variance_components.h;
// allocates nothing.
#include "residuals/uve_files.h"

#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <string>
#include <unistd.h>

#include "backward/reports.h"
#include "covariance/covariance.h"
#include "data/input.h"
#include "numeric/check.h"
#include "variance/variance_components.h"

namespace {

// A stream cannot choose the mode of a file it creates, so the file is created (or emptied)
// here with rw-rw-r-- (less the umask) before the stream opens it. Returns false when it
// cannot be.
bool create_rw_rw_r(const std::string& name) {
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0664);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

// Opens name for writing, created or emptied; stops with "cannot open file: " + name.
void open_or_stop(std::ofstream& out, const std::string& name) {
    if (create_rw_rw_r(name)) {
        out.open(name, std::ios::trunc);
    }
    if (!out.is_open()) {
        stop_on_error_stream("cannot open file: " + name);
    }
}

// One value per subject, each followed by a blank, five to a line, then one more line end
// (so a count that is a multiple of 5 leaves an empty line).
void write_per_subject(std::ofstream& out, const double* x) {
    for (int i = 1; i <= n_sub; i++) {
        out << x[i] << " ";
        if (i % 5 == 0) {
            out << '\n';
        }
    }
    out << '\n';
}

// The three lines that read one per-subject part from all1 (positions K .. K + n_sub - 1)
// and draw it; advances K.
void write_part_lines(std::ofstream& out, const char* name, int& K) {
    out << name << " <- all1[" << K << ":" << K + n_sub - 1 << "]" << '\n';
    out << "plot(" << name << ")" << '\n';
    out << "hist(" << name << ")" << '\n';
    K += n_sub;
}

}  // namespace

void output_decp_residuals(const std::string& outFile,
                           const double* ui,
                           const double* const* vi,
                           const double* const* scratch2,
                           const double* const* yMat) {
    const std::string base = report_base_name(outFile);
    const std::string uveName = base + ".uve";
    const std::string sName = base + ".s";
    std::cout << "output decomposited residuals to " << uveName << " and "
              << "Splus code to " << sName << std::endl;

    std::ofstream uve;
    open_or_stop(uve, uveName);
    if (var_inclusion[0] != 0) {
        write_per_subject(uve, ui);
    }
    if (var_inclusion[1] != 0) {
        write_per_subject(uve, vi[1]);
    }
    if (var_inclusion[2] != 0) {
        write_per_subject(uve, vi[2]);
    }
    // The pairs break after every subject whose number is a multiple of 3; the script reads
    // the file as one stream of numbers, so the breaks only keep the lines short.
    for (int i = 1; i <= n_sub; i++) {
        for (int k = 1; k <= ntime[i]; k++) {
            uve << yMat[i][k] - oriR[i][k] << " " << scratch2[i][k] << " ";
            if (i % 3 == 0) {
                uve << '\n';
            }
        }
    }
    uve << '\n';
    // Flushed before the script is opened: a script that cannot be created ends the program
    // without running destructors, and the data file must be complete on disk by then.
    uve.flush();

    std::ofstream script;
    open_or_stop(script, sName);
    script << "all1 <- scan(\"" << uveName << "\")" << '\n';
    int K = 1;
    if (var_inclusion[0] != 0) {
        write_part_lines(script, "ui1", K);
    }
    if (var_inclusion[1] != 0) {
        write_part_lines(script, "vi1", K);
    }
    if (var_inclusion[2] != 0) {
        write_part_lines(script, "vi2", K);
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
    script.close();
    uve.close();
}
