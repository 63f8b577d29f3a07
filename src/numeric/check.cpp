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
