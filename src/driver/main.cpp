// driver/main.cpp: the program's entry point.
#include <new>

#include "driver/driver.h"
#include "io/report_files.h"
#include "numeric/check.h"

int main(int argc, char** argv) {
    // The toolkit's arrays report their own failed allocations; this catches those of the
    // standard library's strings and containers (the reader's storage of a huge file, say),
    // so that no allocation failure ends the run with an uncaught exception.
    try {
        // Before anything is written: the transcript's writes are checked, and a signal that
        // ends the run leaves no temporary report file behind.
        watch_standard_output();
        guard_reports_against_signals();
        return run_program(argc, argv);
    } catch (const std::bad_alloc&) {
        stop_out_of_memory("the run needs more memory than the system could give", 0);
    }
}
