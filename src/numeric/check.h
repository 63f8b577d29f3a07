// numeric/check.h: the program's one place for reporting failures.
// Every Part stops through these helpers: the internal-consistency check, the exits with a
// message on the error stream (files that will not open or be written, bad input) and the
// exits after a numerical failure reported on standard output. Every stop first runs the
// cleanup registered with set_stop_cleanup (the report files' writer removes the run's
// temporary files with it), so that a stopped run leaves every file as it was. Relies on the
// standard library only.
#ifndef NUMERIC_CHECK_H_
#define NUMERIC_CHECK_H_

#include <cstddef>
#include <string>

// Prints "entire111101:<line>: failed assertion `<text>'" and a line end on std::cerr, after
// flushing std::cout so that a redirected run keeps its progress lines, runs the stop
// cleanup, then aborts.
[[noreturn]] void check_failed(const char* text, unsigned line);

// Ends the run with the stop that a fit made on a thread of its own met (numeric/fit_context.h:
// a fold of a cross-validation, FitStopped): writes that fit's messages, which end with its
// stop's, on the error stream, then ends as the stop would have ended the run itself: by abort
// after a failed internal check (failedCheck), otherwise through exit_failure().
[[noreturn]] void stop_with_messages(const std::string& messages, bool failedCheck);

// Flushes std::cout, runs the stop cleanup, flushes std::cerr, then ends the program with
// exit status -1.
[[noreturn]] void exit_failure();

// Registers the function every stop runs before the program ends (one function; a later call
// replaces it, nullptr removes it). It is removed before it runs, so a stop inside it ends
// the program without running it again; whoever needs it afterwards registers it anew.
void set_stop_cleanup(void (*cleanup)());

#ifdef KNOTWISE_FUZZ
// Fuzz builds only: when set, exit_failure() calls it after the flushes in place of
// std::exit(-1), so that the in-process fuzzing harness gets control back (it throws from
// here to its own frame). It must not return; if it does, the exit goes ahead.
extern void (*fuzz_exit_hook)();
#endif

// Names the part of the run that the messages of stops and warnings on the error stream come
// from, after "knotwise: " (text and ": "; "" for none, the default): the fits a run makes of
// part of its data (a cross-validation fold), whose subjects are numbered among themselves.
void set_stop_context(const std::string& text);

// Adds text to this thread's stop context for as long as it lives, after the context there
// already ("knotwise: cross-validation fold 2 of 5 (...): the variance-component search of
// iteration 1: stopped: ..."), and puts the earlier context back when it ends, also when a
// stop unwinds.
class StopContextScope {
   public:
    explicit StopContextScope(const std::string& text);
    ~StopContextScope();
    StopContextScope(const StopContextScope&) = delete;
    StopContextScope& operator=(const StopContextScope&) = delete;

   private:
    std::string saved_;
};

// Writes text and a line end on std::cerr, then exit_failure(). For files that cannot be
// opened ("cannot open " + name) and for every other message the error stream carries.
[[noreturn]] void stop_on_error_stream(const std::string& text);

// Writes text, ": ", the system's description of err (strerror) and a line end on std::cerr,
// then exit_failure(). For report files and standard output that cannot be opened, written or
// closed.
[[noreturn]] void stop_on_file_error(const std::string& text, int err);

// Writes text and a line end on std::cout, then "knotwise: stopped: " + text and a line end on
// std::cerr, then exit_failure(). For numerical failures ("Singular Covariance Matric:
// invMat", "RSS is not consistent ...", ...): the transcript keeps the message, and a script
// that reads the error stream learns what stopped the run.
[[noreturn]] void stop_on_output_stream(const std::string& text);

// The same for a numerical failure told in two lines: headline and detail each with a line
// end on std::cout ("Inverse nearly singular matrix: invMat", "singular value: 0"), then
// "knotwise: stopped: " + headline + " (" + detail + ")" on std::cerr, then exit_failure().
[[noreturn]] void stop_on_output_stream(const std::string& headline, const std::string& detail);

// Rejects bad input (an answer, a data file, a value out of range): writes
// "knotwise: " + text and a line end on std::cerr, then exit_failure().
[[noreturn]] void stop_bad_input(const std::string& text);

// Stops after a failed allocation: "knotwise: out of memory: " + what, with the size of the
// request when it is known (bytes > 0), on std::cerr, then exit_failure(). Every allocation
// failure of the program ends here, whatever the size: the one-based toolkit's, the work
// vectors made with new (std::nothrow), and a std::bad_alloc that reaches the entry point.
// It allocates nothing itself: the heap may have nothing left to give.
[[noreturn]] void stop_out_of_memory(const char* what, std::size_t bytes);

// p itself; a null p, an allocation of count elements of T that failed, stops the program
// through stop_out_of_memory. For new (std::nothrow) T[count].
template <typename T>
T* checked_allocation(T* p, std::size_t count) {
    if (p == nullptr) {
        stop_out_of_memory("an array could not be allocated", count * sizeof(T));
    }
    return p;
}

// A size in bytes for messages: "512 bytes", "3.2 MB", "80.0 GB" (decimal units).
std::string byte_size_text(double bytes);

// A token from the input for a message, in double quotes: its first 40 characters, bytes
// other than printable ASCII written as \xHH (a non-breaking space shows as \xC2\xA0), and
// when the token is longer, "..." and its full length in characters. length is the full
// length of the token, of which text may hold only the first part.
std::string quoted_token(const std::string& text, std::size_t length);

// Writes "knotwise: warning: " + text and a line end on std::cerr; the run goes on.
void warn(const std::string& text);

// Work that runs on the worker threads (numeric/thread_pool.h) must not print or stop as it
// goes: the lines of two subjects would interleave, and a failure met by one thread while
// another is still busy would stop the program at whichever came first in time. On such a
// thread the work's output and failure are deferred into an WorkOutcome instead; the caller of the
// parallel loop delivers the outcomes in the serial order of the items, so the transcript and
// the failure that stops the program are those of a run on one thread.
class WorkOutcome {
   public:
    enum Stop { kNone, kOutputStream, kInternalCheck };
    // True when the work printed nothing and did not fail.
    bool empty() const {
        return printed_.empty() && stop_ == kNone;
    }
    bool failed() const {
        return stop_ != kNone;
    }
    // Writes the lines on std::cout (flushed), then stops as the work would have stopped:
    // stop_on_output_stream(text), stop_on_output_stream(headline, text) or
    // check_failed(text, line). Returns when it did not fail.
    void deliver() const;
    // What the work printed, and the text of its stop ("" when it did not fail).
    const std::string& printed() const {
        return printed_;
    }
    const std::string& stop_text() const {
        return text_;
    }

   private:
    friend void say_line(const std::string& line);
    friend bool fail_on_output_stream(const std::string& text);
    friend bool fail_on_output_stream(const std::string& headline, const std::string& detail);
    friend bool fail_check(const char* text, unsigned line);
    friend bool defer_stop(Stop stop, const char* headline, const std::string& text, unsigned line);
    std::string printed_;
    Stop stop_ = kNone;
    std::string headline_;
    std::string text_;
    unsigned line_ = 0;
};

// The outcome that the work on this thread defers into, or nullptr when it prints and stops
// directly (the main thread outside a parallel loop). Set by the thread pool around each item.
WorkOutcome* deferred_outcome();
void set_deferred_outcome(WorkOutcome* outcome);

// Writes line and a line end on std::cout and flushes, or appends them to this thread's
// deferred outcome. For the warnings and the lines before a stop in work that may run on a
// worker.
void say_line(const std::string& line);

// stop_on_output_stream(text) on a thread that does not defer (never returns); on one that
// does, records the stop in its outcome and returns false: the work must then return at once,
// handing false up, and leave everything else to the caller that delivers the outcome.
bool fail_on_output_stream(const std::string& text);
// The same for stop_on_output_stream(headline, detail).
bool fail_on_output_stream(const std::string& headline, const std::string& detail);

// check_failed(text, line), or its record in the deferred outcome, as fail_on_output_stream.
bool fail_check(const char* text, unsigned line);

// INTERNAL_CHECK for work that may run on a worker: true when the condition holds, otherwise
// false after fail_check (on a thread that does not defer it stops the program).
#define CHECK_OR_FAIL(cond) ((cond) ? true : fail_check(#cond, __LINE__))

// Unlike assert, never compiled out: these checks are part of the program's behaviour. The
// condition is written exactly as the message must show it; a NaN makes every comparison
// false, so a check such as INTERNAL_CHECK(w[i] > 0.) also stops on not-a-number.
#define INTERNAL_CHECK(cond) ((cond) ? (void)0 : check_failed(#cond, __LINE__))

#endif  // NUMERIC_CHECK_H_
