// data/input.h: the data file reader and the observation layout.
//
// Observations are numbered 1..nObs, subject by subject and, within a subject, by ascending
// time. Walking subjects in order and occasions in order with a counter from 1 visits the
// observation numbers in order; every routine that flattens a SubjectVectors relies on it.
#ifndef DATA_INPUT_H_
#define DATA_INPUT_H_

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

// The observation layout of one data set, made by input() (or from subject sizes, for the
// tests and for embedders that read their data themselves) and owned by the fit; read
// everywhere afterwards and never changed. Its arrays are one-based and released with it.
// Besides the layout, it keeps what messages about the data need: each subject's identifier
// as written in the file with the line of its first record, and every covariate's smallest
// and largest value.
struct ObservationLayout {
    ObservationLayout() = default;
    // nSub = sizes.size() subjects with sizes[i - 1] observations each, in order, and nCovs
    // covariates; no identifiers (subjects are named by number) and no covariate ranges.
    ObservationLayout(const std::vector<int>& sizes, int nCovs);
    ~ObservationLayout();
    ObservationLayout(const ObservationLayout&) = delete;
    ObservationLayout& operator=(const ObservationLayout&) = delete;
    ObservationLayout(ObservationLayout&& other) noexcept;
    ObservationLayout& operator=(ObservationLayout&& other) noexcept;

    int n_sub = 0;             // number of subjects
    int n_covs = 0;            // number of covariates; covariate n_covs is the time
    int nObs = 0;              // number of observations
    int maxTime = 0;           // the largest ntime[i]
    int* ntime = nullptr;      // ntime[1..n_sub]: observations of each subject
    int* rowANDcol = nullptr;  // observation k: subject in entry 2k-1, occasion in entry 2k
    int** maps = nullptr;      // maps[i][j]: observation number of subject i's j-th occasion

    // Subject i (1..n_sub) for messages, by the identifier written in the file, its number
    // and the line of its first record: "subject 17 (number 3, from line 12)"; without
    // identifiers "subject number 3".
    std::string subject_label(int i) const;
    // The identifier of subject i (1..n_sub) as the data file gives it, a whole number.
    int subject_identifier(int i) const;
    // The smallest and the largest value of covariate c (1..n_covs) over all records (both 0
    // without ranges).
    void covariate_range(int c, double& lo, double& hi) const;

    // What the messages read.
    std::vector<int> ids;                 // identifier of subject i at i - 1
    std::vector<long> lines;              // line of its first record
    std::map<int, std::string> spelling;  // subject -> identifier as written, where that
                                          // differs from the number's plain form ("+07")
    std::vector<double> covLo;            // covariate c's smallest value at c - 1
    std::vector<double> covHi;

   private:
    void release();
};

// Opens the data file as soon as its name is known, so that a file that will not open is
// refused before any further question: "cannot open " and the name on the error stream,
// exit status -1. The caller hands the result to input().
std::unique_ptr<std::ifstream> open_data_file(const std::string& fileName);

// The rule of the answer to the column question: "" when columns is at least 3 (the
// identifier, at least one covariate, the time, and the response), otherwise the reason.
std::string columns_problem(int columns);

// Reads the data file: whitespace-separated records of a subject identifier (an integer),
// n_covs covariates (the last one the time) and the response. Consecutive records with the
// same identifier form one subject; each subject's records are sorted by time with sort2.
// Asks "Enter the number of columns in your data: " on std::cout and reads the answer from
// std::cin, in turn with the driver's other questions, unless columns (the answer given on
// the command line, already checked with columns_problem) is not 0. Every value is read with
// single-precision accuracy and widened exactly.
//   fileName   in   the data file
//   layout     out  the observation layout, with the identifiers and the covariate ranges
//   singleObs  out  1 when every subject has exactly one observation, else 0
//   columns    in   the number of columns, or 0 to ask for it
//   file       in   the file open_data_file opened under fileName, or null to open it here
// Returns dataMat (myMatrix(n_covs + 1, nObs + 1)): rows 1..n_covs the covariates, row
// n_covs + 1 the response, column k observation k; the caller releases it.
//
// The data end at the first identifier, at a record boundary, that is text ("NA", "END") on
// a line after the last record's; text on the line of a record after its fields is a field
// too many, and an error, as is an identifier written as a number that is not a whole number
// in the range of int ("16.0", "1e3", "99999999999"). Writes a summary of what was read on the
// error stream (records, subjects, covariates, the range of occasions per subject and of the times,
// and where the data end when that is before the end of the file), and a warning when an identifier
// comes back after another one (the two runs are two subjects). Refuses, with a message naming the
// record, line and field (exit status -1): a file that will not open
// ("cannot open " and the name; a folder: "cannot open " and the name, ": it is a folder, not
// a data file"), a column count below 3, or one that cannot fit a file whose
// lines all hold the same number of fields (neither a multiple of the other), a missing
// first record, a record cut short, a value that is not a number or beyond single precision,
// a value column in which two different numbers of the file are read as one float (naming
// the column and the two). Warns of a value column whose values move by more than 1e-5 of
// its range in the reading. A no-break space or another invisible character before a number
// makes the field no end marker: as an identifier it is refused.
double** input(const std::string& fileName,
               ObservationLayout& layout,
               int& singleObs,
               int columns = 0,
               std::unique_ptr<std::ifstream> file = nullptr);

// The records of a data file in file order, as input() reads them: each record's identifier
// and its columns - 1 numbers (covariates, then the response) in single precision.
struct DataRecords {
    std::vector<int> ids;       // one per record
    std::vector<float> values;  // columns - 1 per record, record after record
};

// Reads the records of fileName, columns fields each, with input()'s rules and messages:
// a file (or a folder) that will not open, a column count that cannot fit the file's lines,
// a missing first record, a record cut short, a value that is not a number, text on the line
// of a record after its fields or a column in which single precision merges numbers further
// apart than 1e-5 of its range stops the program (exit status -1). Writes no summary, but the
// warning of values that move; makes no layout. The messages name the columns by what they
// hold: the last is the response when withResponse, else the time; and columnsFrom says what
// set the number of columns in the message of a count that cannot fit the lines ("a record of
// 6 fields (option --columns)").
DataRecords read_data_records(const std::string& fileName,
                              int columns,
                              bool withResponse,
                              const std::string& columnsFrom);

#endif  // DATA_INPUT_H_
