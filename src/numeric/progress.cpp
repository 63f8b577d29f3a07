// numeric/progress.cpp: progress on the error stream (progress.h). The state of the one
// line shown is process-wide, like the terminal it is drawn on.
#include "numeric/progress.h"

#include <chrono>
#include <iostream>
#include <unistd.h>

#include "numeric/fit_context.h"
#include "numeric/run_settings.h"

namespace {

using Clock = std::chrono::steady_clock;

struct ProgressLine {
    bool enabled = false;
    std::string name;
    long done = 0;
    std::size_t shown = 0;  // characters drawn and not yet erased
    bool drawn = false;     // drawn at least once in this phase
    std::string text;       // what progress_show drew last
    Clock::time_point last;
};

ProgressLine line;
std::string prefix;  // progress_prefix

void draw(const std::string& text) {
    // Standard output first, so that a line it has begun stands before the progress text.
    std::cout.flush();
    std::string out(line.shown, '\b');
    out += text;
    // A shorter text leaves the tail of the longer one: blank it and step back.
    if (text.size() < line.shown) {
        out += std::string(line.shown - text.size(), ' ');
        out += std::string(line.shown - text.size(), '\b');
    }
    std::cerr << out << std::flush;
    line.shown = text.size();
}

}  // namespace

void progress_phase(const std::string& name) {
    if (fit_context() != nullptr) {
        return;  // a library fit shows no progress: the line is the process's
    }
    line.enabled = run_settings().progress == 1 ||
                   (run_settings().progress == -1 && ::isatty(STDERR_FILENO) == 1);
    line.name = prefix + name;
    line.done = 0;
    line.drawn = false;
}

void progress_prefix(const std::string& text) {
    if (fit_context() != nullptr) {
        return;  // a library fit shows no progress: the line is the process's
    }
    prefix = text;
}

void progress_count(long done, long total) {
    if (fit_context() != nullptr) {
        return;  // a library fit shows no progress: the line is the process's
    }
    line.done = done;
    if (!line.enabled) {
        return;
    }
    const Clock::time_point now = Clock::now();
    if (line.drawn && now - line.last < std::chrono::milliseconds(250)) {
        return;
    }
    line.drawn = true;
    line.last = now;
    std::string text = line.name + " " + std::to_string(done);
    if (total > 0) {
        text += " of " + std::to_string(total);
    }
    draw(text);
}

void progress_show(const std::string& text) {
    if (fit_context() != nullptr) {
        return;  // a library fit shows no progress: the line is the process's
    }
    if (!line.enabled || (line.drawn && text == line.text)) {
        return;
    }
    line.drawn = true;
    line.last = Clock::now();
    line.text = text;
    draw(text);
}

void progress_tick() {
    if (fit_context() != nullptr) {
        return;  // a library fit shows no progress: the line is the process's
    }
    progress_count(line.done + 1, 0);
}

void progress_end() {
    if (fit_context() != nullptr) {
        return;  // a library fit shows no progress: the line is the process's
    }
    if (line.shown > 0) {
        const std::size_t n = line.shown;
        std::cerr << std::string(n, '\b') << std::string(n, ' ') << std::string(n, '\b')
                  << std::flush;
        line.shown = 0;
    }
    line.enabled = false;
}
