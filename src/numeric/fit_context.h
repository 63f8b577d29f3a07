// numeric/fit_context.h: what a fit made as a library call (driver/library.h) keeps for itself
// instead of sharing it with the process: its settings, its transcript, its error stream and
// the texts of its report files, and the rule that a stop throws FitStopped in place of ending
// the program. The context is the calling thread's (set_fit_context); the worker pool hands the
// caller's context to the workers that run its items, so that everything the fit computes reads
// the same settings on every thread. Without a context (the command-line program, the tests)
// the process-wide runSettings, std::cout and std::cerr are used, and a stop ends the program.
// Relies on numeric/run_settings.h and the standard library.
#ifndef NUMERIC_FIT_CONTEXT_H_
#define NUMERIC_FIT_CONTEXT_H_

#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "numeric/run_settings.h"

struct FitContext {
    RunSettings settings;  // the fit's settings, filled from its command line
    std::ostringstream transcript;
    std::ostringstream errors;
    // The report files the fit would write, by name: the text appended to the output file and
    // the whole content of every file replaced (BASE.res, BASE.uve, BASE.s, BASE.json).
    std::map<std::string, std::unique_ptr<std::ostringstream>> reports;
};

// Thrown by every stop (numeric/check.h) inside a library fit: what() is the text the fit
// wrote on its error stream, the message the program would have ended with; failed_check()
// tells a failed internal check (which ends the program by abort) from the other stops (exit
// status -1).
class FitStopped : public std::runtime_error {
   public:
    explicit FitStopped(const std::string& message, bool failedCheck = false)
        : std::runtime_error(message), failedCheck_(failedCheck) {}
    bool failed_check() const {
        return failedCheck_;
    }

   private:
    bool failedCheck_;
};

// The calling thread's context, nullptr when there is none.
FitContext* fit_context();
void set_fit_context(FitContext* context);

// The settings of the fit on this thread: its context's, else runSettings.
RunSettings& run_settings();

// Where the fit on this thread writes its transcript (std::cout without a context) and its
// messages (std::cerr without a context).
std::ostream& transcript();
std::ostream& error_stream();

#endif  // NUMERIC_FIT_CONTEXT_H_
