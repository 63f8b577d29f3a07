// driver/report_paths.cpp: the path checks before fitting (report_paths.h). Relies on
// io/report_files.h for the report base name and on numeric/check.h for the refusals.
#include "driver/report_paths.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "io/report_files.h"
#include "numeric/check.h"

namespace {

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The directory the file name lies in, as a name stat() takes: "." for a bare name.
std::string directory_of(const std::string& name) {
    const std::size_t slash = name.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : name.substr(0, slash);
}

std::string last_component(const std::string& name) {
    const std::size_t slash = name.find_last_of('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

std::string reason() {
    return std::strerror(errno);
}

// Why the system would refuse to rename a file over the existing name, although its directory
// may be written: in a directory with the sticky bit (as /tmp) only the owner of a file, the
// owner of the directory or the superuser may replace or remove it. "" when it would not.
std::string sticky_problem(const std::string& name, const struct stat& file) {
    const uid_t me = ::geteuid();
    struct stat dir {};
    if (me == 0 || file.st_uid == me || ::stat(directory_of(name).c_str(), &dir) != 0 ||
        (dir.st_mode & S_ISVTX) == 0 || dir.st_uid == me) {
        return "";
    }
    return "it belongs to another user, in a directory where only a file's owner may replace it";
}

}  // namespace

void check_report_paths(const std::string& dataFile, const std::string& outFile) {
    if (outFile.empty()) {
        stop_bad_input("the output file name is empty");
    }
    const std::string base = report_base_name(outFile);
    if (base.empty()) {
        stop_bad_input("the output file name \"" + outFile +
                       "\" leaves the report files no base name: its last component must "
                       "have a character before its first \".\"");
    }
    struct stat data {};
    const bool haveData = ::stat(dataFile.c_str(), &data) == 0;

    const std::string dir = directory_of(outFile);
    struct stat dirStat {};
    if (::stat(dir.c_str(), &dirStat) != 0) {
        stop_bad_input("the directory " + dir + " of the output file " + outFile +
                       " cannot be used: " + reason());
    }
    if (!S_ISDIR(dirStat.st_mode)) {
        stop_bad_input("the directory " + dir + " of the output file " + outFile +
                       " is not a directory");
    }
    struct stat out {};
    if (::lstat(outFile.c_str(), &out) == 0) {
        if (S_ISLNK(out.st_mode)) {
            stop_bad_input("the output file " + outFile +
                           " is a symbolic link; name the file it points to");
        }
        if (S_ISDIR(out.st_mode)) {
            stop_bad_input("the output file " + outFile + " is a directory");
        }
        if (haveData && same_file(out, data)) {
            stop_bad_input("the output file " + outFile + " is the data file " + dataFile);
        }
        if (::access(outFile.c_str(), W_OK) != 0) {
            stop_bad_input("the output file " + outFile + " cannot be written: " + reason());
        }
    } else if (errno == ENOENT) {
        if (::access(dir.c_str(), W_OK | X_OK) != 0) {
            stop_bad_input("the output file " + outFile + " cannot be created in " + dir + ": " +
                           reason());
        }
    } else {
        stop_bad_input("the output file " + outFile + " cannot be used: " + reason());
    }

    // The report files are replaced in the working directory: by a rename, which fails over
    // a directory and would throw the data away if one of them were the data file.
    struct stat here {};
    if (::stat(".", &here) != 0 || ::access(".", W_OK | X_OK) != 0) {
        stop_bad_input("the report files cannot be created in the working directory: " + reason());
    }
    for (const char* suffix : {".res", ".uve", ".s", ".json"}) {
        const std::string name = base + suffix;
        if (last_component(outFile) == name && same_file(dirStat, here)) {
            stop_bad_input("the output file " + outFile + " is also the report file " + name);
        }
        struct stat report {};
        if (::lstat(name.c_str(), &report) != 0) {
            // Absent, or a name the system will not take (longer than a file name may be).
            if (errno != ENOENT) {
                stop_bad_input("the report file " + name + " cannot be used: " + reason());
            }
            continue;
        }
        if (S_ISDIR(report.st_mode)) {
            stop_bad_input("the report file " + name + " is a directory");
        }
        if (haveData && same_file(report, data)) {
            stop_bad_input("the report file " + name + " would replace the data file " + dataFile);
        }
        if (S_ISREG(report.st_mode) && ::access(name.c_str(), W_OK) != 0) {
            stop_bad_input("the report file " + name + " cannot be replaced: " + reason());
        }
        const std::string sticky = sticky_problem(name, report);
        if (!sticky.empty()) {
            stop_bad_input("the report file " + name + " cannot be replaced: " + sticky);
        }
    }
}

void claim_report_paths(const std::string& dataFile, const std::string& outFile) {
    check_report_paths(dataFile, outFile);
    if (lock_reports(report_base_name(outFile))) {
        // The run that was waited for may have changed the files.
        check_report_paths(dataFile, outFile);
    }
}

void check_predictions_file(const std::string& outFile) {
    struct stat out {};
    if (::lstat(outFile.c_str(), &out) != 0) {
        return;
    }
    if (S_ISLNK(out.st_mode)) {
        stop_bad_input("the output file " + outFile +
                       " is a symbolic link; name the file it points to");
    }
    if (S_ISDIR(out.st_mode)) {
        stop_bad_input("the output file " + outFile + " is a directory");
    }
    if (S_ISREG(out.st_mode)) {
        const std::string sticky = sticky_problem(outFile, out);
        if (!sticky.empty()) {
            stop_bad_input("the output file " + outFile + " cannot be replaced: " + sticky);
        }
    }
}
