// driver/driver.h: the program run: banner, dialogue, allocation of every work array, the
// fitting iterations and the final files.
#ifndef DRIVER_DRIVER_H_
#define DRIVER_DRIVER_H_

#include <string>
#include <vector>

// The 19 lines of the start-up banner, each 73 characters, without line ends.
std::vector<std::string> banner_lines();

// Runs the whole program as main does; returns 0 when the run completes.
int run_program(int argc, char** argv);

#endif  // DRIVER_DRIVER_H_
