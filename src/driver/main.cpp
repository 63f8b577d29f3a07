// driver/main.cpp: the program's entry point.
#include <new>

#include "driver/driver.h"
#include "numeric/check.h"

int main(int argc, char** argv) {
    // The toolkit's arrays report their own failed allocations; this catches those of the
    // standard library's strings and containers (the reader's storage of a huge file, say),
    // so that no allocation failure ends the run with an uncaught exception.
    try {
        return run_program(argc, argv);
    } catch (const std::bad_alloc&) {
        stop_out_of_memory("the run needs more memory than the system could give", 0);
    }
}
