// driver/options.h: the command line. A table of options, one entry per option, drives the
// parser, the refusals and the usage text; an option either answers one of the dialogue's
// questions (kept in CommandLine, and that question is then not asked) or sets a field of
// runSettings (numeric/run_settings.h).
//
// Syntax: "-t N" or "-tN" for a short option with a value, "--max-terms N" or
// "--max-terms=N" for a long one; options and positional arguments may come in any order;
// "--" ends the options (every later argument is positional, "-" alone always is). A
// positional argument may be any text. An unknown option, a missing value or a value that its
// rule refuses stops the program at once, before anything is printed or read, with a message
// naming the option (exit status -1).
//
// To add an option: one entry in kFitOptions (options.cpp), whose take function stores the
// value in runSettings, read with take_int or take_real.
#ifndef DRIVER_OPTIONS_H_
#define DRIVER_OPTIONS_H_

#include <array>
#include <ostream>
#include <string>
#include <vector>

// What the command line says, beyond runSettings.
struct CommandLine {
    std::vector<std::string> arguments;  // positional arguments, in order

    // Answers to the dialogue's questions; a question whose answer is here is not asked.
    int maxTerms = 0;        // -t; 0 when not given
    int maxInteraction = 0;  // -d; 0 when not given
    int columns = 0;         // -c; 0 when not given
    bool covarianceGiven = false;
    std::array<int, 3> covariance{{0, 0, 0}};  // const1, const2, const3: 0 or 1
    bool forceGiven = false;
    std::vector<int> forced;  // covariate numbers, in the order given; empty for "none"
    std::string outFile;      // -o; empty when not given

    bool help = false;
    bool version = false;
    bool csv = false;       // predict: CSV with a header line
    bool subjects = false;  // predict: the subjects' predicted random parts added
};

// One option. A take function reads the option's value (empty for a switch) into line or
// runSettings and returns "" when it is accepted, otherwise the reason (a message, which the
// parser prefixes with "option NAME: ").
struct OptionSpec {
    const char* shortName;  // "-t", or nullptr
    const char* longName;   // "--max-terms"
    const char* valueName;  // "N" in the usage; nullptr for a switch
    const char* help;       // its description in the usage
    std::string (*take)(const std::string& value, CommandLine& line);
};

// The options of a fit (knotwise [options] [data-file [output-file]]).
extern const std::vector<OptionSpec> kFitOptions;
// The options of knotwise predict.
extern const std::vector<OptionSpec> kPredictOptions;

// Parses argv[first..argc - 1] against table. Stops the program on a bad option or value
// (see the file comment). The checks that involve two options (a forced covariate against
// the number of columns, the forced count against the number of terms, the output file given
// twice) are made once every option is read.
CommandLine parse_command_line(int argc,
                               char** argv,
                               int first,
                               const std::vector<OptionSpec>& table);

// Value readers for take functions: "" when value is accepted (and stored in target),
// otherwise the reason. take_int reads a whole number in lo..hi, take_real a finite number
// in lo..hi; a number written beyond the range of a double (1e400, or 1e-400 and 1e-310,
// which would be 0 or a subnormal) is refused as too large or too small to be represented.
std::string take_int(const std::string& value, int lo, int hi, int& target);
std::string take_real(const std::string& value, double lo, double hi, double& target);

// Writes the usage: the commands, every option of both tables, the data file format and the
// files a fit writes.
void write_usage(std::ostream& out);

#endif  // DRIVER_OPTIONS_H_
