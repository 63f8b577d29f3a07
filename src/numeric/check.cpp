// numeric/check.cpp: failure reporting (see check.h).
#include "numeric/check.h"

#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "numeric/fit_context.h"
#include "numeric/progress.h"

namespace {

// Reports failures and ends either the process or the current library fit. The stop functions
// write their message and finish in exit_failure(), or in abort() for a failed check; when
// fit_context() is set, both paths throw FitStopped with the collected error text instead. A
// thread with a deferred outcome does not stop at once: say_line() and the fail_ functions record
// into that outcome, and deliver() replays it later. The cleanup pointer is shared by the whole
// process, while the stop context and the deferred outcome belong to one thread.
void (*stopCleanup)() = nullptr;

// The pointer is cleared before the call, so a cleanup that itself stops the program finds null
// here and does not run a second time.
void run_stop_cleanup() {
    void (*const cleanup)() = stopCleanup;
    stopCleanup = nullptr;
    if (cleanup != nullptr) {
        cleanup();
    }
}

}  // namespace

void check_failed(const char* text, unsigned line) {
    progress_end();
    transcript().flush();
    error_stream() << "entire111101:" << line << ": failed assertion `" << text << "'\n";
    error_stream().flush();
    if (fit_context() != nullptr) {
        // A library fit: its caller gets the message, and the process goes on.
        throw FitStopped(fit_context()->errors.str(), true);
    }
    // abort() runs neither atexit handlers nor destructors, so the cleanup has to come first.
    run_stop_cleanup();
    std::abort();
}

// Writes messages as they are, adding no prefix, context or newline. failedCheck selects the
// ending: false leaves through exit_failure() with status -1, true ends as check_failed() does.
void stop_with_messages(const std::string& messages, bool failedCheck) {
    progress_end();
    transcript().flush();
    error_stream() << messages;
    // exit_failure() throws or exits and never returns, so the lines below run for failed checks
    // only.
    if (!failedCheck) {
        exit_failure();
    }
    error_stream().flush();
    if (fit_context() != nullptr) {
        throw FitStopped(fit_context()->errors.str(), true);
    }
    run_stop_cleanup();
    std::abort();
}

#ifdef KNOTWISE_FUZZ
void (*fuzz_exit_hook)() = nullptr;
#endif

void set_stop_cleanup(void (*cleanup)()) {
    stopCleanup = cleanup;
}

void exit_failure() {
    transcript().flush();
    if (fit_context() != nullptr) {
        // A library fit stages no file of the process, so there is nothing to clean up.
        throw FitStopped(fit_context()->errors.str());
    }
    run_stop_cleanup();
    error_stream().flush();
#ifdef KNOTWISE_FUZZ
    if (fuzz_exit_hook != nullptr) {
        fuzz_exit_hook();
    }
#endif
    std::exit(-1);
}

namespace {

thread_local std::string stopContext;  // set_stop_context, for the fit on this thread

}  // namespace

// Replaces the whole context, including what open scopes have added; an empty text clears it.
// "fold 2" is stored as "fold 2: ", ready to be put before a message.
void set_stop_context(const std::string& text) {
    stopContext = text.empty() ? std::string() : text + ": ";
}

// Saves the context before extending it, so scopes nest: "a" and then "b" inside it give "a: b: ".
// They must end in reverse order on the same thread, since each destructor puts back its own saved
// copy.
StopContextScope::StopContextScope(const std::string& text) : saved_(stopContext) {
    stopContext += text + ": ";
}

StopContextScope::~StopContextScope() {
    stopContext = saved_;
}

void stop_on_error_stream(const std::string& text) {
    progress_end();
    // Without a context the text goes out bare, without the program name in front.
    if (!stopContext.empty()) {
        error_stream() << "knotwise: " << stopContext;
    }
    error_stream() << text << '\n';
    exit_failure();
}

void stop_on_file_error(const std::string& text, int err) {
    progress_end();
    if (!stopContext.empty()) {
        error_stream() << "knotwise: " << stopContext;
    }
    error_stream() << text << ": " << std::strerror(err) << '\n';
    exit_failure();
}

void stop_on_output_stream(const std::string& text) {
    progress_end();
    transcript() << text << std::endl;
    error_stream() << "knotwise: " << stopContext << "stopped: " << text << '\n';
    exit_failure();
}

void stop_on_output_stream(const std::string& headline, const std::string& detail) {
    progress_end();
    transcript() << headline << std::endl;
    transcript() << detail << std::endl;
    error_stream() << "knotwise: " << stopContext << "stopped: " << headline << " (" << detail
                   << ")\n";
    exit_failure();
}

void stop_bad_input(const std::string& text) {
    progress_end();
    error_stream() << "knotwise: " << stopContext << text << '\n';
    exit_failure();
}

namespace {

// Writes a size in bytes in decimal units; stream insertion of numbers and C strings
// allocates nothing.
void write_byte_size(std::ostream& out, double bytes) {
    // The cast drops any fraction: 999.9 gives "999 bytes".
    if (bytes < 1000.0) {
        out << static_cast<long long>(bytes) << " bytes";
        return;
    }
    static const char* const units[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
    int u = 0;
    double value = bytes / 1000.0;
    // The limit is 999.95 because one decimal would round that up to 1000.0: 999950 bytes print as
    // "1.0 MB", 999900 as "999.9 kB". The bound on u keeps the index on the last unit, however
    // large the value.
    while (value >= 999.95 && u < 5) {
        value /= 1000.0;
        u++;
    }
    // The stream belongs to the caller, so its format is put back after the number.
    const std::ios::fmtflags flags = out.flags();
    const std::streamsize precision = out.precision();
    out << std::fixed << std::setprecision(1) << value << ' ' << units[u];
    out.flags(flags);
    out.precision(precision);
}

}  // namespace

void stop_out_of_memory(const char* what, std::size_t bytes) {
    error_stream() << "knotwise: out of memory: " << what;
    if (bytes > 0) {
        error_stream() << " (";
        write_byte_size(error_stream(), static_cast<double>(bytes));
        error_stream() << " were asked for)";
    }
    error_stream() << '\n';
    exit_failure();
}

std::string byte_size_text(double bytes) {
    std::ostringstream text;
    write_byte_size(text, bytes);
    return text.str();
}

// length is the token's full length, which may exceed text.size() when the caller kept only its
// beginning. At most 40 bytes are shown, and bytes outside printable ASCII become hex: a tab is
// written \x09.
std::string quoted_token(const std::string& text, std::size_t length) {
    const std::size_t kShown = 40;
    std::string quoted = "\"";
    const std::size_t shown = text.size() < kShown ? text.size() : kShown;
    for (std::size_t i = 0; i < shown; i++) {
        // Through a signed char, a byte above 0x7f would give a negative index into the hex
        // digits.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f) {
            quoted += static_cast<char>(c);
        } else {
            static const char* const hex = "0123456789ABCDEF";
            quoted += "\\x";
            quoted += hex[c >> 4];
            quoted += hex[c & 15];
        }
    }
    quoted += "\"";
    if (length > shown) {
        quoted += "... (" + std::to_string(length) + " characters)";
    }
    return quoted;
}

void warn(const std::string& text) {
    error_stream() << "knotwise: " << stopContext << "warning: " << text << '\n';
}

namespace {
thread_local WorkOutcome* t_deferred = nullptr;
}  // namespace

WorkOutcome* deferred_outcome() {
    return t_deferred;
}

void set_deferred_outcome(WorkOutcome* outcome) {
    t_deferred = outcome;
}

// The recorded lines come before the stop, as in an immediate run. An empty headline marks the
// one-text form; otherwise text_ holds the detail.
void WorkOutcome::deliver() const {
    if (!printed_.empty()) {
        transcript() << printed_ << std::flush;
    }
    if (stop_ == kOutputStream) {
        if (headline_.empty()) {
            stop_on_output_stream(text_);
        }
        stop_on_output_stream(headline_, text_);
    }
    if (stop_ == kInternalCheck) {
        check_failed(text_.c_str(), line_);
    }
}

void say_line(const std::string& line) {
    if (t_deferred == nullptr) {
        transcript() << line << std::endl;
        return;
    }
    // Lines after the first recorded stop are dropped, since an immediate run would have ended
    // there.
    if (!t_deferred->failed()) {
        t_deferred->printed_ += line;
        t_deferred->printed_ += '\n';
    }
}

// Records a stop in this thread's deferred outcome (the first stop only); returns false.
bool defer_stop(WorkOutcome::Stop stop,
                const char* headline,
                const std::string& text,
                unsigned line) {
    if (!t_deferred->failed()) {
        t_deferred->stop_ = stop;
        t_deferred->headline_ = headline;
        t_deferred->text_ = text;
        t_deferred->line_ = line;
    }
    return false;
}

// Returns only when an outcome is being deferred, and then always false, so the caller can pass
// the failure up.
bool fail_on_output_stream(const std::string& text) {
    if (t_deferred == nullptr) {
        stop_on_output_stream(text);
    }
    return defer_stop(WorkOutcome::kOutputStream, "", text, 0);
}

bool fail_on_output_stream(const std::string& headline, const std::string& detail) {
    if (t_deferred == nullptr) {
        stop_on_output_stream(headline, detail);
    }
    return defer_stop(WorkOutcome::kOutputStream, headline.c_str(), detail, 0);
}

bool fail_check(const char* text, unsigned line) {
    if (t_deferred == nullptr) {
        check_failed(text, line);
    }
    return defer_stop(WorkOutcome::kInternalCheck, "", text, line);
}
