// data/input.cpp: the data file reader and the observation layout (input.h).
//
// The file is a stream of whitespace-separated tokens; records are read token by token,
// kept in file order (identifier runs, their counts, every value as a float), and then laid
// out subject by subject with each subject's records sorted by time.
#include "data/input.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "data/dialogue.h"
#include "numeric/arrays.h"
#include "numeric/check.h"
#include "numeric/sort_stats.h"

int n_sub = 0;
int n_covs = 0;
int* ntime = nullptr;
int* rowANDcol = nullptr;
int** maps = nullptr;

namespace {

// Parses a covariate or response: a decimal or exponent number read in single precision.
// Rejects anything else, including infinities, not-a-number and values beyond the range of
// a float; values below its range are kept as the float nearest to them.
bool parse_value(const std::string& text, float& value) {
    if (text.empty()) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const float v = std::strtof(text.c_str(), &end);
    if (end != text.c_str() + text.size() || !std::isfinite(v)) {
        return false;
    }
    if (errno == ERANGE && std::fabs(v) > 1.0f) {
        return false;
    }
    value = v;
    return true;
}

std::string record_place(const std::string& fileName, long record, int field) {
    return "data file " + fileName + ", record " + std::to_string(record) + ", field " +
           std::to_string(field);
}

}  // namespace

std::string columns_problem(int columns) {
    if (columns < 3) {
        return "the number of columns must be at least 3 (identifier, time, response); got " +
               std::to_string(columns);
    }
    return "";
}

DataRecords read_records(std::istream& in, const std::string& fileName, int columns) {
    DataRecords records;
    long record = 0;
    std::string token;
    for (;;) {
        if (!(in >> token)) {
            break;
        }
        int id = 0;
        if (!parse_int(token, id)) {
            // The data end at the first identifier that is not a whole number; whatever
            // follows is ignored. A file without one complete record has no data at all.
            break;
        }
        record++;
        for (int field = 2; field <= columns; field++) {
            if (!(in >> token)) {
                stop_bad_input(record_place(fileName, record, field) +
                               ": the file ends inside the record (it needs " +
                               std::to_string(columns) + " fields)");
            }
            float v = 0.0f;
            if (!parse_value(token, v)) {
                stop_bad_input(record_place(fileName, record, field) + ": \"" + token +
                               "\" is not a number");
            }
            records.values.push_back(v);
        }
        records.ids.push_back(id);
    }
    if (record == 0) {
        stop_bad_input(
            "data file " + fileName +
            ": no complete first record (a whole-number subject identifier followed by " +
            std::to_string(columns - 1) + " numbers)");
    }
    return records;
}

double** input(const std::string& fileName, int& maxTime, int& nObs, int& singleObs, int columns) {
    std::ifstream in(fileName);
    if (!in.is_open()) {
        stop_on_error_stream("cannot open " + fileName);
    }
    if (columns == 0) {
        columns = ask_int("Enter the number of columns in your data: ", columns_problem);
    }

    // Reading stage: every record's identifier and values in file order; a subject is a run
    // of equal identifiers.
    const DataRecords records = read_records(in, fileName, columns);
    in.close();
    const std::vector<float>& values = records.values;
    std::vector<int> counts;
    for (std::size_t r = 0; r < records.ids.size(); r++) {
        if (r > 0 && records.ids[r] == records.ids[r - 1]) {
            counts.back()++;
        } else {
            counts.push_back(1);
        }
    }

    n_sub = static_cast<int>(counts.size());
    n_covs = columns - 2;
    ntime = myIvector(n_sub);
    nObs = 0;
    maxTime = 0;
    for (int i = 1; i <= n_sub; i++) {
        ntime[i] = counts[i - 1];
        nObs += ntime[i];
        if (ntime[i] > maxTime) {
            maxTime = ntime[i];
        }
    }

    double** dataMat = myMatrix(n_covs + 1, nObs + 1);
    rowANDcol = myIvector(2 * nObs);
    double* times = myVector(nObs);
    int* positions = myIvector(nObs);

    const int perRecord = columns - 1;
    std::size_t next = 0;  // next value to lay out, in file order
    int k = 1;
    for (int i = 1; i <= n_sub; i++) {
        for (int j = 1; j <= ntime[i]; j++) {
            for (int r = 1; r <= n_covs + 1; r++) {
                dataMat[r][k] = static_cast<double>(values[next + r - 1]);
            }
            next += perRecord;
            times[j] = dataMat[n_covs][k];
            positions[j] = j;
            rowANDcol[2 * k - 1] = i;
            rowANDcol[2 * k] = j;
            k++;
        }
        if (ntime[i] > 1) {
            sort2(ntime[i], times, positions);
            const int first = k - ntime[i];
            for (int r = 1; r <= n_covs + 1; r++) {
                for (int j = 1; j <= ntime[i]; j++) {
                    times[j] = dataMat[r][first + j - 1];
                }
                for (int j = 1; j <= ntime[i]; j++) {
                    dataMat[r][first + j - 1] = times[positions[j]];
                }
            }
        }
    }

    singleObs = 1;
    for (int i = 1; i <= n_sub; i++) {
        if (ntime[i] > 1) {
            singleObs = 0;
            break;
        }
    }

    deleteVector(times);
    deleteVector(positions);
    return dataMat;
}
