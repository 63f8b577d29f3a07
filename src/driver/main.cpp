// driver/main.cpp: the program's entry point.
#include "driver/driver.h"
#include "io/report_files.h"

int main(int argc, char** argv) {
    // Before anything is written: the transcript's writes are checked, and a signal that ends
    // the run leaves no temporary report file behind.
    watch_standard_output();
    guard_reports_against_signals();
    return run_program(argc, argv);
}
