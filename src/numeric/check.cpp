// numeric/check.cpp: failure reporting (see check.h).
#include "numeric/check.h"

#include <cstdlib>
#include <cstring>
#include <iostream>

namespace {

void (*stopCleanup)() = nullptr;

void run_stop_cleanup() {
    void (*const cleanup)() = stopCleanup;
    stopCleanup = nullptr;
    if (cleanup != nullptr) {
        cleanup();
    }
}

}  // namespace

void check_failed(const char* text, unsigned line) {
    std::cout.flush();
    std::cerr << "entire111101:" << line << ": failed assertion `" << text << "'\n";
    std::cerr.flush();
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
    std::cout.flush();
    run_stop_cleanup();
    std::cerr.flush();
#ifdef KNOTWISE_FUZZ
    if (fuzz_exit_hook != nullptr) {
        fuzz_exit_hook();
    }
#endif
    std::exit(-1);
}

void stop_on_error_stream(const std::string& text) {
    std::cerr << text << '\n';
    exit_failure();
}

void stop_on_file_error(const std::string& text, int err) {
    std::cerr << text << ": " << std::strerror(err) << '\n';
    exit_failure();
}

void stop_on_output_stream(const std::string& text) {
    std::cout << text << std::endl;
    std::cerr << "knotwise: stopped: " << text << '\n';
    exit_failure();
}

void stop_on_output_stream(const std::string& headline, const std::string& detail) {
    std::cout << headline << std::endl;
    std::cout << detail << std::endl;
    std::cerr << "knotwise: stopped: " << headline << " (" << detail << ")\n";
    exit_failure();
}

void stop_bad_input(const std::string& text) {
    std::cerr << "knotwise: " << text << '\n';
    exit_failure();
}

namespace {
thread_local Outcome* t_deferred = nullptr;
}  // namespace

Outcome* deferred_outcome() {
    return t_deferred;
}

void set_deferred_outcome(Outcome* outcome) {
    t_deferred = outcome;
}

void Outcome::deliver() const {
    if (!printed_.empty()) {
        std::cout << printed_ << std::flush;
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
        std::cout << line << std::endl;
        return;
    }
    if (!t_deferred->failed()) {
        t_deferred->printed_ += line;
        t_deferred->printed_ += '\n';
    }
}

bool fail_on_output_stream(const std::string& text) {
    if (t_deferred == nullptr) {
        stop_on_output_stream(text);
    }
    if (!t_deferred->failed()) {
        t_deferred->stop_ = Outcome::kOutputStream;
        t_deferred->text_ = text;
    }
    return false;
}

bool fail_on_output_stream(const std::string& headline, const std::string& detail) {
    if (t_deferred == nullptr) {
        stop_on_output_stream(headline, detail);
    }
    if (!t_deferred->failed()) {
        t_deferred->stop_ = Outcome::kOutputStream;
        t_deferred->headline_ = headline;
        t_deferred->text_ = detail;
    }
    return false;
}

bool fail_check(const char* text, unsigned line) {
    if (t_deferred == nullptr) {
        check_failed(text, line);
    }
    if (!t_deferred->failed()) {
        t_deferred->stop_ = Outcome::kInternalCheck;
        t_deferred->text_ = text;
        t_deferred->line_ = line;
    }
    return false;
}
