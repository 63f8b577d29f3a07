// tests/test_support.cpp: file and process helpers of the tests (test_support.h).
#include "test_support.h"

#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "covariance/covariance.h"

// Builds inputs for the tests, runs the program through the shell and turns what it leaves behind
// into strings and sets that can be compared. run_knotwise captures the error stream, which
// parse_read_summary and without_summary take apart with one shared pair of patterns. Directory
// listings start from entries_of, which snapshot and files_in refine. The guard classes save
// process-wide state on construction and restore it on destruction, so they have to be nested like
// scopes.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        return "";
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::set<std::string> entries_of(const std::string& dir) {
    std::set<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        return names;
    }
    while (const dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") {
            names.insert(n);
        }
    }
    closedir(d);
    return names;
}

std::map<std::string, std::string> snapshot(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const std::string& name : entries_of(dir)) {
        const std::string path = dir + "/" + name;
        struct stat st {};
        // lstat looks at a link itself rather than its target, so a dangling link is still
        // recorded as a link.
        if (lstat(path.c_str(), &st) != 0) {
            files[name] = "<gone>";
        } else if (S_ISLNK(st.st_mode)) {
            std::vector<char> target(4096);
            const ssize_t n = readlink(path.c_str(), target.data(), target.size());
            // readlink adds no terminating zero, so its return value sets the length; a failed
            // call (-1) gives an empty target.
            files[name] = "-> " + std::string(target.data(), n > 0 ? n : 0);
        } else if (S_ISDIR(st.st_mode)) {
            files[name] = "<dir>";
        } else if (S_ISREG(st.st_mode)) {
            files[name] = read_file(path);
        } else if (S_ISFIFO(st.st_mode)) {
            files[name] = "<fifo>";
        } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
            files[name] = "<device " + std::to_string(major(st.st_rdev)) + ":" +
                          std::to_string(minor(st.st_rdev)) + ">";
        } else {
            files[name] = "<other>";
        }
    }
    return files;
}

// Makes s one shell word. Inside single quotes only the quote itself is special, so it closes the
// string, adds an escaped quote and reopens: a'b becomes 'a'\''b'.
static std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'') {
            q += "'\\''";
        } else {
            q += c;
        }
    }
    return q + "'";
}

RunResult run_knotwise(const std::string& dir,
                       const std::string& args,
                       const std::string& stdinText,
                       const std::string& stdoutTo,
                       long memoryLimitKb) {
    // Beside the directory, not in it: the run finds its directory as it was left.
    const std::string in = dir + ".stdin";
    const std::string out = dir + ".stdout";
    const std::string err = dir + ".stderr";
    {
        // The enclosing block closes the stream, so the text is on disk before the shell opens the
        // file.
        std::ofstream f(in, std::ios::binary);
        f << stdinText;
    }
    const std::string limit =
        memoryLimitKb > 0 ? "ulimit -v " + std::to_string(memoryLimitKb) + " && " : "";
    // args goes in unquoted, so the shell splits and expands it. The redirections are opened after
    // the cd, so dir must be an absolute path for in, out and err to be the files read back below.
    const std::string command = "cd " + quote(dir) + " && " + limit + quote(KNOTWISE_BINARY) + " " +
                                args + " < " + quote(in) + " > " +
                                quote(stdoutTo.empty() ? out : stdoutTo) + " 2> " + quote(err);
    const int raw = std::system(command.c_str());
    RunResult result;
    // Exit codes fill 0 to 255, so adding 1000 keeps a signal apart from them: signal 9 in raw
    // gives 1009.
    result.status =
        WIFEXITED(raw) ? WEXITSTATUS(raw) : 1000 + (WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
    result.out = read_file(out);
    result.err = read_file(err);
    std::remove(in.c_str());
    std::remove(out.c_str());
    std::remove(err.c_str());
    return result;
}

std::string fresh_dir(const std::string& name) {
    const char* base = std::getenv("TMPDIR");
    std::string root = base != nullptr ? base : "/tmp";
    // The process id keeps test programs running at the same time apart; reusing a name within one
    // process empties the earlier directory.
    const std::string dir = root + "/knotwise_test_" + std::to_string(getpid()) + "_" + name;
    const std::string command = "rm -rf " + quote(dir) + " && mkdir -p " + quote(dir);
    if (std::system(command.c_str()) != 0) {
        return "";
    }
    return dir;
}

std::string constant_within_subjects() {
    const double x[8][3] = {{3.956, 2.785, 0.306},
                            {1.877, 0.033, 2.343},
                            {0.084, 1.688, 3.953},
                            {3.125, 3.882, 1.012},
                            {2.659, 0.572, 0.402},
                            {3.644, 3.426, 1.761},
                            {0.251, 2.213, 3.998},
                            {1.341, 0.038, 2.987}};
    std::string text;
    for (int s = 1; s <= 8; s++) {
        for (int v = 1; v <= 3; v++) {
            // The row is subject, table value, visit, subject again, so the last column is the one
            // that stays constant within a subject. The first row reads "1 3.956000 1 1".
            text += std::to_string(s) + " " + std::to_string(x[s - 1][v - 1]) + " " +
                    std::to_string(v) + " " + std::to_string(s) + "\n";
        }
    }
    return text;
}

MixedStudy mixed_study(int subjects, std::uint64_t seed) {
    Random rng(seed);
    MixedStudy study;
    // Each pair is the first time and the step between visits.
    const double schedules[3][2] = {{1.0, 1.0}, {0.5, 1.0}, {2.385, 1.865}};
    for (int s = 0; s < subjects; s++) {
        const int n = rng.integer(1, 7);
        study.sizes.push_back(n);
        const int kind = rng.integer(0, 2);
        const bool own = rng.uniform() < 0.35;
        // Subjects on the same schedule start from the same value and repeat the same additions,
        // so their times agree to the bit over the shorter one's length: 2.385, 4.25, 6.115 and so
        // on.
        double t = own ? rng.uniform(0.1, 1.0) : schedules[kind][0];
        for (int j = 0; j < n; j++) {
            study.times.push_back(t);
            t += own ? rng.uniform(0.2, 1.5) : schedules[kind][1];
        }
    }
    return study;
}

namespace {

// parse_read_summary reads the groups by number, so a new capturing group would shift those after
// it; the optional "to" part is therefore non-capturing outside its number.
const char* const kSummaryFirst =
    "knotwise: data file (.*): ([0-9]+) records?, ([0-9]+) subjects? with ([0-9]+)"
    "(?: to ([0-9]+))? occasions? each, ([0-9]+) covariates?, times from (\\S+) to (\\S+)\n";
const char* const kSummarySecond =
    "knotwise: data file .*: the data end at line ([0-9]+), field ([0-9]+): .*; "
    "([0-9]+) lines? (?:is|are) left unread\n";

}  // namespace

std::string without_summary(const std::string& err) {
    static const std::regex lines(std::string("(") + kSummaryFirst + ")|(" + kSummarySecond +
                                  ")|(knotwise: warning: .*\n)|(knotwise: note: .*\n)");
    return std::regex_replace(err, lines, "");
}

// Returns false before touching s when the first line is not found.
bool parse_read_summary(const std::string& err, ReadSummary& s) {
    static const std::regex first(kSummaryFirst);
    static const std::regex second(kSummarySecond);
    std::smatch m;
    if (!std::regex_search(err, m, first)) {
        return false;
    }
    s.file = m[1];
    s.records = std::stol(m[2]);
    s.subjects = std::stol(m[3]);
    s.fewestOccasions = std::stol(m[4]);
    // Without a "to" part group 5 is unmatched, meaning one number holds for both ends: "with 3
    // occasions each" gives 3 and 3.
    s.mostOccasions = m[5].matched ? std::stol(m[5]) : s.fewestOccasions;
    s.covariates = std::stol(m[6]);
    s.firstTime = m[7];
    s.lastTime = m[8];
    // This search overwrites m, so the first line's groups must have been copied out by now.
    s.ended = std::regex_search(err, m, second);
    if (s.ended) {
        s.endLine = std::stol(m[1]);
        s.endField = std::stol(m[2]);
        s.unreadLines = std::stol(m[3]);
    }
    return true;
}

WorkingDirectory::WorkingDirectory(const std::string& dir) {
    char buf[4096];
    if (getcwd(buf, sizeof buf) != nullptr) {
        saved_ = buf;
        // An empty dir, which fresh_dir returns on failure, leaves the process where it is with
        // ok_ false.
        ok_ = !dir.empty() && chdir(dir.c_str()) == 0;
    }
}

WorkingDirectory::~WorkingDirectory() {
    if (ok_ && chdir(saved_.c_str()) != 0) {
        // Going on would run later tests in the wrong directory, and a destructor has no result to
        // report it with.
        std::abort();
    }
}

namespace {
int noForcedTerms[1] = {0};
}  // namespace

int* varNo = noForcedTerms;

CovarianceModel& test_covariance() {
    // Built on the first call, so the model does not depend on the initialization order of other
    // files' globals.
    static CovarianceModel model;
    return model;
}

void release_block_classes() {
    CovarianceModel& cov = test_covariance();
    deleteVector(cov.blockClass);
    cov.blockClass = nullptr;
}

InclusionGuard::InclusionGuard() {
    for (int k = 0; k < 3; k++) {
        saved_[k] = test_covariance().var_inclusion[k];
    }
}

// Delegating first saves the old values before the loop overwrites them; inc must hold at least
// three ints.
InclusionGuard::InclusionGuard(const int* inc) : InclusionGuard() {
    for (int k = 0; k < 3; k++) {
        test_covariance().var_inclusion[k] = inc[k];
    }
}

InclusionGuard::~InclusionGuard() {
    for (int k = 0; k < 3; k++) {
        test_covariance().var_inclusion[k] = saved_[k];
    }
}

SettingsGuard::SettingsGuard() : saved_(runSettings) {}

SettingsGuard::~SettingsGuard() {
    runSettings = saved_;
    // Block classes are not part of saved_: ones that existed before the guard was made are
    // released as well.
    release_block_classes();
}

std::set<std::string> files_in(const std::string& dir) {
    std::set<std::string> names;
    for (const std::string& n : entries_of(dir)) {
        struct stat st;
        // stat follows links, so a link to a regular file counts here, while a dangling one fails
        // and is left out.
        if (n[0] != '.' && ::stat((dir + "/" + n).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            names.insert(n);
        }
    }
    return names;
}
