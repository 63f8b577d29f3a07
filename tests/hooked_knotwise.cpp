// tests/hooked_knotwise.cpp: the program with the commit's test hook (io/report_files.h) set
// from the environment, for the tests that stop or fail a run at a chosen step of its commit.
// It is built with the tests only and is the program in every other respect.
//
// KNOTWISE_TEST_HOOK="hold STEP N DIR": before the N-th step STEP (append, rename or
// remove-backup) the run writes "held\n" into the FIFO DIR/held, then waits until the FIFO
// DIR/go has been opened for writing and closed again; the step then goes on.
// KNOTWISE_TEST_HOOK="fail STEP N ERRNO": the N-th step STEP fails with the errno ERRNO.
#include <cstdlib>
#include <fcntl.h>
#include <new>
#include <sstream>
#include <string>
#include <unistd.h>

#include "driver/driver.h"
#include "io/report_files.h"
#include "numeric/check.h"

namespace {

struct Hook {
    std::string action;
    std::string step;
    int n = 0;
    std::string arg;
    int seen = 0;
};

Hook hook;

const char* step_name(CommitStep step) {
    switch (step) {
        case CommitStep::kAppend:
            return "append";
        case CommitStep::kRename:
            return "rename";
        case CommitStep::kRemoveBackup:
            return "remove-backup";
    }
    return "";
}

void hold() {
    const int held = ::open((hook.arg + "/held").c_str(), O_WRONLY);
    if (held >= 0) {
        (void)!::write(held, "held\n", 5);
        ::close(held);
    }
    const int go = ::open((hook.arg + "/go").c_str(), O_RDONLY);
    if (go >= 0) {
        char c = 0;
        while (::read(go, &c, 1) > 0) {
        }
        ::close(go);
    }
}

int on_step(CommitStep step, const std::string&) {
    if (hook.step != step_name(step) || ++hook.seen != hook.n) {
        return 0;
    }
    if (hook.action == "hold") {
        hold();
        return 0;
    }
    return std::atoi(hook.arg.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* text = std::getenv("KNOTWISE_TEST_HOOK")) {
        std::istringstream in(text);
        in >> hook.action >> hook.step >> hook.n >> hook.arg;
        commit_step_hook = on_step;
    }
    try {
        watch_standard_output();
        guard_reports_against_signals();
        return run_program(argc, argv);
    } catch (const std::bad_alloc&) {
        stop_out_of_memory("the run needs more memory than the system could give", 0);
    }
}
