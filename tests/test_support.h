// tests/test_support.h: shared fixtures of the tests: an observation layout with the
// covariance model and forced-term list the tests hand on, subject-shaped arrays built from
// plain vectors, and a small deterministic random generator.
#ifndef TESTS_TEST_SUPPORT_H_
#define TESTS_TEST_SUPPORT_H_

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "covariance/covariance.h"
#include "data/input.h"
#include "numeric/arrays.h"
#include "numeric/run_settings.h"

// A layout of subjects with the given numbers of observations (sizes[0] is subject 1) and
// nCovs covariates (*layout is the ObservationLayout); while it lives, test_layout() is it.
// Unequal sizes (say 2, 3, 1) expose loops bounded by n_sub where ntime[i] belongs.
class Layout {
   public:
    explicit Layout(const std::vector<int>& sizes, int nCovs = 1)
        : layout_(sizes, nCovs), nObs(layout_.nObs), maxTime(layout_.maxTime), previous_(current_) {
        current_ = &layout_;
    }
    ~Layout() {
        current_ = previous_;
    }
    Layout(const Layout&) = delete;
    Layout& operator=(const Layout&) = delete;

    // The layout itself, for the functions that take it.
    const ObservationLayout& operator*() const {
        return layout_;
    }
    // The layout of the innermost Layout alive.
    static const ObservationLayout& current() {
        return *current_;
    }

   private:
    ObservationLayout layout_;

   public:
    const int nObs;
    const int maxTime;

   private:
    const ObservationLayout* previous_;
    static inline const ObservationLayout* current_ = nullptr;
};

// The layout of the innermost Layout alive.
inline const ObservationLayout& test_layout() {
    return Layout::current();
}

// The C1 cubic of (x - t)+ between the side knots a < b, written independently of the program
// in the cubic Hermite form: 0 with slope 0 at a, b - t with slope 1 at b, the hinge outside.
inline double hermite_cubic(double x, double a, double t, double b) {
    if (x <= a) {
        return 0.0;
    }
    if (x >= b) {
        return x - t;
    }
    const double s = (x - a) / (b - a);
    return (-2.0 * s * s * s + 3.0 * s * s) * (b - t) + (s * s * s - s * s) * (b - a);
}

// Deterministic generator (64-bit linear congruential, top bits), the same on every machine.
class Random {
   public:
    explicit Random(std::uint64_t seed)
        : state_(seed * 6364136223846793005ULL + 1442695040888963407ULL) {}
    // Uniform on [0, 1).
    double uniform() {
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state_ >> 11) * (1.0 / 9007199254740992.0);
    }
    double uniform(double lo, double hi) {
        return lo + (hi - lo) * uniform();
    }
    // Standard normal by Box-Muller.
    double normal();
    int integer(int lo, int hi) {  // inclusive
        return lo + static_cast<int>(uniform() * (hi - lo + 1));
    }

   private:
    std::uint64_t state_;
};

#include <cmath>

inline double Random::normal() {
    double u = uniform();
    while (u <= 0.0) {
        u = uniform();
    }
    const double v = uniform();
    return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
}

// A study of subjects of unequal sizes (1 to 7 observations) and equal time vectors mixed:
// about two subjects in three follow one of three fixed visit schedules (1, 2, 3, ... or
// 0.5, 1.5, ... or 2.385, 4.25, ...: equal times to the bit), the others have times of their
// own, all positive and ascending within a subject. times[k - 1] is the time of observation k
// in the layout's numbering.
struct MixedStudy {
    std::vector<int> sizes;
    std::vector<double> times;
};
MixedStudy mixed_study(int subjects, std::uint64_t seed);

// The covariance model of the tests' fits (covariance/covariance.h): the answers, block classes
// and low-rank factors a test sets, handed to the functions under test.
CovarianceModel& test_covariance();

// The forced-term list the tests hand to the forward step and backward deletion (varNo[0] the
// count); a test that forces terms points it at its own list and puts it back. No forced
// term to start with.
extern int* varNo;
// Releases its block classes (nullptr again).
void release_block_classes();

// Puts test_covariance().var_inclusion[0..2] (const1, const2, const3) back as they were when
// the guard was made; the second form sets them to inc[0..2] meanwhile.
class InclusionGuard {
   public:
    InclusionGuard();
    explicit InclusionGuard(const int* inc);
    ~InclusionGuard();
    InclusionGuard(const InclusionGuard&) = delete;
    InclusionGuard& operator=(const InclusionGuard&) = delete;

   private:
    int saved_[3];
};

// Puts runSettings back as it was when the guard was made, and releases the block classes
// (covariance/covariance.h) a test made.
class SettingsGuard {
   public:
    SettingsGuard();
    ~SettingsGuard();
    SettingsGuard(const SettingsGuard&) = delete;
    SettingsGuard& operator=(const SettingsGuard&) = delete;

   private:
    RunSettings saved_;
};

// The names of the regular files in dir that do not begin with a dot (folders left out).
std::set<std::string> files_in(const std::string& dir);

// Reads a whole file into a string ("" when it cannot be opened).
std::string read_file(const std::string& path);

// The names in a directory, hidden ones included, without "." and "..".
std::set<std::string> entries_of(const std::string& dir);

// Every entry of a directory, hidden ones included, with what it holds: a regular file its
// bytes, a symbolic link "-> target", a directory "<dir>", a FIFO "<fifo>", a device
// "<device MAJOR:MINOR>", anything else "<other>". Two equal snapshots mean that nothing was
// created, removed or changed.
std::map<std::string, std::string> snapshot(const std::string& dir);

// Runs the built program in directory dir with the given arguments and standard input;
// returns the exit status (255 for exit(-1), 1000 + the signal for a run ended by one),
// standard output and standard error. With stdoutTo set, standard output goes to that file
// (say /dev/full) instead, and out is empty.
struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};
// With memoryLimitKb > 0 the run's address space is limited to that many kilobytes (ulimit
// -v in the shell that starts it, so the limit holds for that run alone).
RunResult run_knotwise(const std::string& dir,
                       const std::string& args,
                       const std::string& stdinText,
                       const std::string& stdoutTo = "",
                       long memoryLimitKb = 0);

// The data reader's summary on the error stream, its numbers parsed. ended is set when the
// second line (the data end before the end of the file) is there.
struct ReadSummary {
    std::string file;
    long records = 0;
    long subjects = 0;
    long fewestOccasions = 0;
    long mostOccasions = 0;
    long covariates = 0;
    std::string firstTime;  // as printed
    std::string lastTime;
    bool ended = false;
    long endLine = 0;
    long endField = 0;
    long unreadLines = 0;
};
// Finds the summary in err; false when err holds none.
bool parse_read_summary(const std::string& err, ReadSummary& s);
// err without the summary's lines, the warnings and the notes: the messages of a stop.
std::string without_summary(const std::string& err);

// A fresh empty directory under the test's temporary folder.
std::string fresh_dir(const std::string& name);

// The text of a data file of eight subjects with three visits (subject, response, time,
// covariate) whose responses are constant within each subject: the random intercept explains
// them all, the likelihood grows without bound as sigma0 goes to 0, and the variance search
// runs there.
std::string constant_within_subjects();

// Makes dir the working directory for its lifetime (ok() tells whether it could) and then
// returns to the previous one: the report files go to the working directory.
class WorkingDirectory {
   public:
    explicit WorkingDirectory(const std::string& dir);
    ~WorkingDirectory();
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;
    bool ok() const {
        return ok_;
    }

   private:
    std::string saved_;
    bool ok_ = false;
};

#endif  // TESTS_TEST_SUPPORT_H_
