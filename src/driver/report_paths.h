// driver/report_paths.h: the checks on the output file and the report files that the driver
// makes before anything is fitted.
#ifndef DRIVER_REPORT_PATHS_H_
#define DRIVER_REPORT_PATHS_H_

#include <string>

// Refuses, with a message naming the path and exit -1 (stop_bad_input), a run that could not
// write its files or would destroy one the user keeps, so that a bad path costs no fitting:
// - an empty output file name, or one whose report base name is empty (".model", "runs/");
// - an output file whose directory does not exist or is not a directory;
// - an output file that is a directory, a symbolic link (it is appended to under its own name
//   only), the data file itself (the same device and inode, so any other name of it too),
//   that cannot be written, or that does not exist and cannot be created;
// - a report file BASE.res, BASE.uve, BASE.s or BASE.json (in the working directory) that is
//   the output file, a directory, the data file, a regular file that cannot be written, a file
//   of another user in a sticky directory (which the rename could not replace), or a name the
//   system will not take (one longer than a file name may be);
// - a working directory in which the report files cannot be created.
// A data file that cannot be looked at is left to the data reader to report.
void check_report_paths(const std::string& dataFile, const std::string& outFile);

// check_report_paths, then the report lock of the run's base name (lock_reports,
// io/report_files.h), held until the files are committed: a second run on the same base in
// the same directory waits for the first to end, and is checked again once it may go on.
void claim_report_paths(const std::string& dataFile, const std::string& outFile);

// Refuses (stop_bad_input) an output file of knotwise predict that is a symbolic link or a
// directory, or a regular file that the rename could not replace (another user's file in a
// sticky directory). A device or a FIFO is written in place (write_in_place).
void check_predictions_file(const std::string& outFile);

#endif  // DRIVER_REPORT_PATHS_H_
