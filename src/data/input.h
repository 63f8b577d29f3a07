// data/input.h: the data file reader and the process-wide observation layout.
//
// Observations are numbered 1..nObs, subject by subject and, within a subject, by ascending
// time. Walking subjects in order and occasions in order with a counter from 1 visits the
// observation numbers in order; every routine that flattens a SubjectVectors relies on it.
//
// Besides the layout, the reader keeps what messages about the data need: each subject's
// identifier as written in the file with the line of its first record, and every
// covariate's smallest and largest value.
#ifndef DATA_INPUT_H_
#define DATA_INPUT_H_

#include <string>
#include <vector>

// Observation layout, set by input() and read everywhere.
extern int n_sub;       // number of subjects
extern int n_covs;      // number of covariates; covariate n_covs is the time
extern int* ntime;      // ntime[1..n_sub]: observations of each subject
extern int* rowANDcol;  // observation k: subject in entry 2k-1, occasion in entry 2k
extern int** maps;      // maps[i][j]: observation number of subject i's j-th occasion
                        // (allocated and filled by the driver from the layout)

// Opens the data file for the input() call that follows, as soon as its name is known, so
// that a file that will not open is refused before any further question: "cannot open "
// and the name on the error stream, exit status -1.
void open_data_file(const std::string& fileName);

// The rule of the answer to the column question: "" when columns is at least 3 (the
// identifier, at least one covariate, the time, and the response), otherwise the reason.
std::string columns_problem(int columns);

// Reads the data file: whitespace-separated records of a subject identifier (an integer),
// n_covs covariates (the last one the time) and the response. Consecutive records with the
// same identifier form one subject; each subject's records are sorted by time with sort2.
// Asks "Enter the number of columns in your data: " on std::cout and reads the answer from
// std::cin, in turn with the driver's other questions, unless columns (the answer given on
// the command line, already checked with columns_problem) is not 0. Every value is read with
// single-precision accuracy and widened exactly. Uses the file open_data_file opened under
// the same name, or opens it itself.
//   fileName   in   the data file
//   maxTime    out  largest ntime[i]
//   nObs       out  total number of observations
//   singleObs  out  1 when every subject has exactly one observation, else 0
//   columns    in   the number of columns, or 0 to ask for it
// Returns dataMat (myMatrix(n_covs + 1, nObs + 1)): rows 1..n_covs the covariates, row
// n_covs + 1 the response, column k observation k; the caller releases it. Sets n_sub,
// n_covs, ntime and rowANDcol.
//
// The data end at the first identifier, at a record boundary, that is text ("NA", "END");
// an identifier written as a number that is not a whole number in the range of int ("16.0",
// "1e3", "99999999999") is an error. Writes a summary of what was read on the error stream
// (records, subjects, covariates, the range of occasions per subject and of the times, and
// where the data end when that is before the end of the file), and a warning when an
// identifier comes back after another one (the two runs are two subjects). Refuses, with a
// message naming the record, line and field (exit status -1): a file that will not open
// ("cannot open " and the name), a column count below 3, or one that cannot fit a file whose
// lines all hold the same number of fields (neither a multiple of the other), a missing
// first record, a record cut short, a value that is not a number or beyond single precision.
double** input(
    const std::string& fileName, int& maxTime, int& nObs, int& singleObs, int columns = 0);

// The records of a data file in file order, as input() reads them: each record's identifier
// and its columns - 1 numbers (covariates, then the response) in single precision.
struct DataRecords {
    std::vector<int> ids;       // one per record
    std::vector<float> values;  // columns - 1 per record, record after record
};

// Reads the records of fileName, columns fields each, with input()'s rules and messages:
// a file that will not open, a column count that cannot fit the file's lines, a missing
// first record, a record cut short or a value that is not a number stops the program (exit
// status -1). So does text on the line of a record after its fields (a field too many: the
// data would end there), naming the line, the field and the record. Writes no summary; sets
// no layout.
DataRecords read_data_records(const std::string& fileName, int columns);

// Subject i (1..n_sub) for messages, by the identifier written in the file, its number and
// the line of its first record: "subject 17 (number 3, from line 12)".
std::string subject_label(int i);

// The identifier of subject i (1..n_sub) as the data file gives it, a whole number.
int subject_identifier(int i);

// The smallest and the largest value of covariate c (1..n_covs) over all records.
void covariate_range(int c, double& lo, double& hi);

#endif  // DATA_INPUT_H_
