// data/input.h: the data file reader and the process-wide observation layout.
//
// Observations are numbered 1..nObs, subject by subject and, within a subject, by ascending
// time. Walking subjects in order and occasions in order with a counter from 1 visits the
// observation numbers in order; every routine that flattens a SubjectVectors relies on it.
#ifndef DATA_INPUT_H_
#define DATA_INPUT_H_

#include <istream>
#include <string>
#include <vector>

// Observation layout, set by input() and read everywhere.
extern int n_sub;       // number of subjects
extern int n_covs;      // number of covariates; covariate n_covs is the time
extern int* ntime;      // ntime[1..n_sub]: observations of each subject
extern int* rowANDcol;  // observation k: subject in entry 2k-1, occasion in entry 2k
extern int** maps;      // maps[i][j]: observation number of subject i's j-th occasion
                        // (allocated and filled by the driver from the layout)

// The rule of the answer to the column question: "" when columns is at least 3 (the
// identifier, at least one covariate, the time, and the response), otherwise the reason.
std::string columns_problem(int columns);

// The records of a data file in file order, as read: each record's identifier and its
// columns - 1 numbers (covariates, then the response) in single precision.
struct DataRecords {
    std::vector<int> ids;       // one per record
    std::vector<float> values;  // columns - 1 per record, record after record
};

// The reading stage of input(): reads records of columns fields from in, which holds the
// data file fileName (named in messages), until the first identifier that cannot be read as
// an integer, at a record boundary. A record cut short, a value that is not a number, or a
// file without one complete record stops with a message naming the record and field (exit
// status -1).
DataRecords read_records(std::istream& in, const std::string& fileName, int columns);

// Reads the data file: whitespace-separated records of a subject identifier (an integer),
// n_covs covariates (the last one the time) and the response. Consecutive records with the
// same identifier form one subject; each subject's records are sorted by time with sort2.
// Asks "Enter the number of columns in your data: " on std::cout and reads the answer from
// std::cin, in turn with the driver's other questions, unless columns (the answer given on
// the command line, already checked with columns_problem) is not 0. Every value is read with
// single-precision accuracy and widened exactly.
//   fileName   in   the data file
//   maxTime    out  largest ntime[i]
//   nObs       out  total number of observations
//   singleObs  out  1 when every subject has exactly one observation, else 0
//   columns    in   the number of columns, or 0 to ask for it
// Returns dataMat (myMatrix(n_covs + 1, nObs + 1)): rows 1..n_covs the covariates, row
// n_covs + 1 the response, column k observation k; the caller releases it. Sets n_sub,
// n_covs, ntime and rowANDcol. The data end at the first identifier that cannot be read as
// an integer, at a record boundary. A file that will not open stops with "cannot open " and
// the name; a column count below 3, a missing first record, a record cut short or a value
// that is not a number stop with a message naming the record and field (exit status -1).
double** input(
    const std::string& fileName, int& maxTime, int& nObs, int& singleObs, int columns = 0);

#endif  // DATA_INPUT_H_
