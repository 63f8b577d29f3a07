// driver/library.h: the program's fit as a library call, for embedders and for fits side by
// side in one process. A fit made through knotwise::fit reads its data file and answers every
// question from its arguments (the command line of the program without the program's name),
// and instead of writing anything it returns the texts the program would write: the
// transcript, the error stream's lines, the model file and the report files. Two calls on two
// threads run at the same time without touching each other's state (numeric/fit_context.h):
// each has its own settings and its own worker threads, shows no progress line, and a stop
// inside it (bad input, a numerical failure, a failed check) throws FitStopped with the
// message on its error stream in place of ending the program. Each call gives the bytes the
// program gives for the same command line, whatever the thread counts.
#ifndef DRIVER_LIBRARY_H_
#define DRIVER_LIBRARY_H_

#include <map>
#include <string>
#include <vector>

#include "numeric/fit_context.h"

namespace knotwise {

struct FitResult {
    std::string transcript;  // the program's standard output, byte for byte
    std::string errors;      // its error stream (notes, warnings, the closing summary)
    std::string model;       // the model file, BASE.json
    std::string output;      // the block the program appends to the output file
    std::string residuals;   // BASE.res
    std::string uve;         // BASE.uve
    std::string s;           // BASE.s
    std::map<std::string, std::string> files;  // every report by the name it would be written to
};

// Fits the model that `knotwise arguments...` fits. A question the arguments do not answer,
// and every other stop, throws FitStopped.
FitResult fit(const std::vector<std::string>& arguments);

}  // namespace knotwise

#endif  // DRIVER_LIBRARY_H_
