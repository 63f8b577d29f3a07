// io/report_files.h: the one writer of the run's report files, the report base name, and the
// checks on standard output.
//
// Nothing a run writes becomes visible before the run has succeeded. What is appended to a
// file (the output file's term lists, deletion results and formulas) is kept in memory and
// appended in one write by commit_reports(); a file that is replaced as a whole (BASE.res,
// BASE.uve, BASE.s) is written to a temporary file in its own directory and renamed over its
// name by commit_reports(), after every file of the run has been written and closed. Every
// write and close is checked; a failure names the file and the system's reason and stops the
// run through numeric/check.h, whose stops first remove the run's temporary files, so that a
// run with status -1 leaves every file as it was. Relies on numeric/check.h only.
//
// Names are used as given, relative to the working directory; the program never changes it.
// A file is never opened for writing through a symbolic link: temporary files are created
// exclusively, the appended file is opened without following a final link, and a rename over
// a link replaces the link itself.
#ifndef IO_REPORT_FILES_H_
#define IO_REPORT_FILES_H_

#include <functional>
#include <ostream>
#include <streambuf>
#include <string>

// Reverses s in place and returns it.
std::string& trans1(std::string& s);

// The report base name of an output file name: its last path component (after the last "/"
// or "\") cut before the first "." of that component. "runs/fit.old.txt" gives "fit",
// ".model" gives "". Report files are created in the current working directory. Names of
// any length are handled.
std::string report_base_name(const std::string& outFile);

// The stream of the block this run appends to the file name (the same stream on every call
// with the same name). The block stays in memory until commit_reports() appends it.
std::ostream& append_to_report(const std::string& name);

// Starts the run's new content of the file name, replacing whatever an earlier call for the
// same name staged (so the last call's content is the one committed), and returns its stream:
// a temporary file in name's directory, created rw-rw-r-- less the umask (with the mode of the
// file it will replace when that is a regular file). A temporary file that cannot be created:
// "cannot open file: " + name + ": " + reason, exit -1.
std::ostream& replace_report(const std::string& name);

// Writes to out, in order, what write(begin, end, text) puts into text for the ranges of
// items first..last: the ranges are formatted concurrently, each into a stream with out's
// format (numeric/thread_pool.h), and written in turn, so the bytes are those of writing every
// item to out one after another. write must only format (no other output, no failure).
void write_ranges(std::ostream& out,
                  int first,
                  int last,
                  const std::function<void(int begin, int end, std::ostream& text)>& write);

// Ends the writing of a file started by replace_report(): flushes and closes its temporary
// file, checking both. A failure: "cannot write " + name + ": " + reason, exit -1. Does nothing
// for a name that has no open file.
void close_report(const std::string& name);

// Stages the whole content of the file name, as replace_report(), writing and close_report().
void stage_report(const std::string& name, const std::string& contents);

// Writes contents into the existing file name when it is neither a regular file, a directory
// nor a symbolic link (a device, a FIFO), in place: opened for writing without being created,
// truncated or followed, written in full and closed, every step checked ("cannot open " /
// "cannot write " + name + ": " + reason, exit -1). Returns true when it wrote; false, having
// touched nothing, when name is absent or a regular file, which is to be replaced as a whole
// (stage_report and commit_reports). A symbolic link or a directory: "cannot open " + name +
// ": it is a symbolic link, which is not followed" or ": Is a directory", exit -1.
bool write_in_place(const std::string& name, const std::string& contents);

// While one is alive, nothing is staged: append_to_report and replace_report return a stream
// that discards what it is given, close_report and stage_report do nothing. For the fits a run
// makes only to measure them (the folds of a cross-validation), which write no file.
// A stream buffer that takes every character and keeps none, never failing.
std::streambuf* discarding_buffer();

class MutedReports {
   public:
    MutedReports();
    ~MutedReports();
    MutedReports(const MutedReports&) = delete;
    MutedReports& operator=(const MutedReports&) = delete;
};

// Makes the run's files visible, all or nothing: checks standard output, closes every open
// temporary file, appends every block (a file that is absent is created rw-rw-r-- less the
// umask; a final symbolic link is refused) and renames every temporary file over its name. A
// failure at any point puts back what was already done (an appended file is cut back to its
// size before the run, a replaced file gets its earlier content back), names the file and the
// reason on std::cerr and exits with -1. The signals that end the program are held back from
// the first append to the last rename (numeric/thread_pool.h: worker threads never take
// them), so a signal in between ends the program only once every file is in place. A second
// name of a replaced file that cannot be removed afterwards is named in a warning; the
// commit stands. Afterwards nothing is staged and the report lock (lock_reports) is released.
void commit_reports();

// Forgets everything staged, removes every temporary file and releases the report lock.
// Every stop through numeric/check.h does this; the stop helpers' cleanup is registered on
// the first staging and when the lock is taken.
void discard_reports();

// The name of the lock file of the report files of base in the working directory:
// "." + base (its first 200 characters) + ".lock".
std::string report_lock_name(const std::string& base);

// Serialises the runs that write the report files of base in the working directory: holds an
// exclusive lock on report_lock_name(base) (created rw-rw-r-- less the umask when absent, and
// then removed again when the lock is released) until commit_reports() or a stop releases it.
// When another run holds it, says "knotwise: another run is writing the report files of BASE
// here; waiting for it to end (lock file NAME)" on std::cerr and waits. A lock file that is a
// symbolic link, is not a regular file or cannot be opened is refused (stop_bad_input); one
// the file system cannot lock is named in a warning, and the run goes on without the lock.
// Returns true when the run had to wait. A second call first releases the lock it holds.
bool lock_reports(const std::string& base);

// The steps of the commit, for commit_step_hook.
enum class CommitStep { kAppend, kRename, kRemoveBackup };

// For tests only; nothing in the program sets it. When set, it is called before each step of
// the commit (the append of a block, the rename of a temporary file, the removal of the second
// name of a file that was replaced) with the step and the name of the file the user sees, with
// the ending signals blocked; it returns 0 to let the step go on, or an errno that the step
// then fails with, as if the system had refused it.
extern int (*commit_step_hook)(CommitStep step, const std::string& name);

// Installs on std::cout a buffer that writes to file descriptor 1 and keeps the reason of a
// failed write for check_standard_output() (line by line when it is a terminal). Also gives
// file descriptors 0, 1 and 2 an open file (/dev/null) when the program starts without them,
// so that no report file is opened on one of them and written by the dialogue or a message;
// a missing standard output counts as one that failed. Call once, at the start of main.
void watch_standard_output();

// Flushes std::cout; a transcript that could not be written stops the run:
// "cannot write standard output: " + reason, exit -1.
void check_standard_output();

// Removes the run's temporary files when the program is ended by an interrupt, a hang-up, a
// quit or termination request or a closed pipe, and then ends it by the same signal; an
// uncaught exception removes them before the program terminates. Signals the program was
// started ignoring stay ignored. A write past the file-size limit fails (EFBIG) and stops the
// run as any failed write, instead of ending the program by SIGXFSZ. Call once, at the start
// of main.
void guard_reports_against_signals();

#endif  // IO_REPORT_FILES_H_
