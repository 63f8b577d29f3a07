// numeric/check.cpp: failure reporting (see check.h).
#include "numeric/check.h"

#include <cstdlib>
#include <iostream>

#include "numeric/progress.h"

void check_failed(const char* text, unsigned line) {
    progress_end();
    std::cout.flush();
    std::cerr << "entire111101:" << line << ": failed assertion `" << text << "'\n";
    std::cerr.flush();
    std::abort();
}

#ifdef KNOTWISE_FUZZ
void (*fuzz_exit_hook)() = nullptr;
#endif

void exit_failure() {
    std::cout.flush();
    std::cerr.flush();
#ifdef KNOTWISE_FUZZ
    if (fuzz_exit_hook != nullptr) {
        fuzz_exit_hook();
    }
#endif
    std::exit(-1);
}

void stop_on_error_stream(const std::string& text) {
    progress_end();
    std::cerr << text << '\n';
    exit_failure();
}

void stop_on_output_stream(const std::string& text) {
    progress_end();
    std::cout << text << std::endl;
    exit_failure();
}

void stop_bad_input(const std::string& text) {
    progress_end();
    std::cerr << "knotwise: " << text << '\n';
    exit_failure();
}
