// numeric/fit_context.cpp: the calling thread's fit context (fit_context.h).
#include "numeric/fit_context.h"

#include <iostream>

namespace {

// Starts null on each new thread, until set_fit_context runs there.
thread_local FitContext* t_context = nullptr;

}  // namespace

FitContext* fit_context() {
    return t_context;
}

void set_fit_context(FitContext* context) {
    // Only the pointer is stored, so the context must stay alive until another value replaces it.
    t_context = context;
}

RunSettings& run_settings() {
    return t_context != nullptr ? t_context->settings : runSettings;
}

std::ostream& transcript() {
    // Chosen at each call: a reference kept across set_fit_context still names the earlier stream.
    return t_context != nullptr ? static_cast<std::ostream&>(t_context->transcript) : std::cout;
}

std::ostream& error_stream() {
    return t_context != nullptr ? static_cast<std::ostream&>(t_context->errors) : std::cerr;
}
