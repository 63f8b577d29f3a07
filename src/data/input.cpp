// data/input.cpp: the data file reader and the observation layout (input.h).
//
// The file is split into whitespace-separated tokens block by block; records are read token
// by token and kept in file order (identifier runs, their counts, every value as a float),
// then laid out subject by subject with each subject's records sorted by time. The same pass
// counts the fields of every line, so that a column answer that cannot fit the file is
// refused without a second reading, and it goes on to the end of the file after the data
// end, counting only, for the summary.
#include "data/input.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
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

// What the messages about the data need, kept from the last input().
struct SubjectNames {
    std::vector<int> ids;                 // identifier of subject i at i - 1
    std::vector<long> lines;              // line of its first record
    std::map<int, std::string> spelling;  // subject -> identifier as written, where that
                                          // differs from the number's plain form ("+07")
};
SubjectNames subjects;
std::vector<double> covLo;  // covariate c's smallest value at c - 1
std::vector<double> covHi;

// The file opened by open_data_file, waiting for input().
std::string openedName;
std::unique_ptr<std::ifstream> openedFile;

// A token keeps at most this many characters: no identifier or number is longer, and a
// gigabyte of garbage in the file costs no more than this much memory.
constexpr std::size_t kKeptCharacters = 1024;

struct Token {
    std::string text;        // its first kKeptCharacters characters
    std::size_t length = 0;  // the number of all its characters
    long line = 0;           // its line, from 1
    int field = 0;           // its place in the line, from 1
    long linesBefore = 0;    // lines holding a token before its line
};

// Splits a stream into tokens separated by the characters that >> skips (blank, tab, line
// end, carriage return, vertical tab, form feed), and counts the fields of every line.
class Tokens {
   public:
    explicit Tokens(std::istream& in) : in_(in), buffer_(1 << 16) {}

    // Reads the next token into t; false at the end of the file.
    bool next(Token& t) {
        int c = get();
        while (c >= 0 && is_space(c)) {
            c = get();
        }
        if (c < 0) {
            end_of_file();
            return false;
        }
        t.text.clear();
        t.length = 0;
        t.line = line_;
        t.field = ++fieldsInLine_;
        t.linesBefore = linesWithFields_;
        while (c >= 0 && !is_space(c)) {
            if (t.length < kKeptCharacters) {
                t.text.push_back(static_cast<char>(c));
            }
            t.length++;
            c = get();
        }
        if (c < 0) {
            end_of_file();
        }
        return true;
    }

    // Reads to the end of the file, counting lines and fields only.
    void skip_rest() {
        Token t;
        while (next(t)) {
        }
    }

    // After the end of the file: the number of lines that hold a token, and the number of
    // fields of each of them when it is the same for all (0 for none, -1 when they differ).
    long lines_with_fields() const {
        return linesWithFields_;
    }
    int common_fields() const {
        return commonFields_;
    }

   private:
    static bool is_space(int c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    }

    // The next byte, or -1 at the end of the file. A line end closes the line's count.
    int get() {
        if (pos_ == size_) {
            if (atEnd_) {
                return -1;
            }
            in_.read(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
            size_ = static_cast<std::size_t>(in_.gcount());
            pos_ = 0;
            if (size_ == 0) {
                atEnd_ = true;
                return -1;
            }
        }
        const int c = static_cast<unsigned char>(buffer_[pos_++]);
        if (c == '\n') {
            end_line();
            line_++;
        }
        return c;
    }

    void end_line() {
        if (fieldsInLine_ > 0) {
            linesWithFields_++;
            if (commonFields_ == 0) {
                commonFields_ = fieldsInLine_;
            } else if (commonFields_ != fieldsInLine_) {
                commonFields_ = -1;
            }
        }
        fieldsInLine_ = 0;
    }

    // The last line need not end with a line end.
    void end_of_file() {
        if (!lastLineCounted_) {
            end_line();
            lastLineCounted_ = true;
        }
    }

    std::istream& in_;
    std::vector<char> buffer_;
    std::size_t pos_ = 0;
    std::size_t size_ = 0;
    bool atEnd_ = false;
    bool lastLineCounted_ = false;
    long line_ = 1;
    int fieldsInLine_ = 0;
    long linesWithFields_ = 0;
    int commonFields_ = 0;
};

// True for a token written as a number (an optional sign, then a digit, or a point and a
// digit): as an identifier such a token is a fault to report, while text ("NA", "END",
// "inf") marks the end of the data.
bool looks_like_number(const std::string& text) {
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        i++;
    }
    if (i < text.size() && text[i] == '.') {
        i++;
    }
    return i < text.size() && text[i] >= '0' && text[i] <= '9';
}

// Parses a covariate or response: a decimal or exponent number read in single precision.
// Values below the range of a float are kept as the float nearest to them.
enum class Value { kNumber, kNotANumber, kOutOfRange };
Value parse_value(const Token& t, float& value) {
    if (t.length > kKeptCharacters) {
        return Value::kNotANumber;
    }
    errno = 0;
    char* end = nullptr;
    const float v = std::strtof(t.text.c_str(), &end);
    if (end != t.text.c_str() + t.text.size()) {
        return Value::kNotANumber;
    }
    if (errno == ERANGE && std::fabs(v) > 1.0f) {
        return Value::kOutOfRange;
    }
    if (!std::isfinite(v)) {
        return Value::kNotANumber;  // "inf", "nan"
    }
    value = v;
    return Value::kNumber;
}

std::string file_place(const std::string& fileName) {
    return "data file " + fileName;
}

std::string token_place(const std::string& fileName, const Token& t, long record, int column) {
    return file_place(fileName) + ", line " + std::to_string(t.line) + ", field " +
           std::to_string(t.field) + " (record " + std::to_string(record) + ", column " +
           std::to_string(column) + ")";
}

std::string number_text(double x) {
    std::ostringstream text;
    text << x;
    return text.str();
}

// Everything the reading stage keeps, in file order.
struct Reading {
    std::vector<float> values;  // columns - 1 per record
    std::vector<int> runIds;    // identifier of each run of records (a subject)
    std::vector<int> runCounts;
    std::vector<long> runLines;
    std::map<int, std::string> spelling;
    long records = 0;
    std::string fault;  // the first fault met, with its place; empty when none
    bool endedEarly = false;
    Token stop;         // the text identifier where the data end
    long lastLine = 0;  // the line of the last field of the last record read
    // The first record whose identifier is not the first field of its line, when every
    // record before it began a line: a stray or a missing field on the line before it
    // shifts every record after it.
    long shiftedRecord = 0;
    long shiftedLine = 0;
    bool aligned = true;
};

void read_records(const std::string& fileName, int columns, Reading& r, Tokens& tokens) {
    Token t;
    for (;;) {
        if (!tokens.next(t)) {
            return;
        }
        if (r.aligned && t.field != 1) {
            r.aligned = false;
            r.shiftedRecord = r.records + 1;
            r.shiftedLine = t.line;
        }
        int id = 0;
        if (t.length > kKeptCharacters || !parse_int(t.text, id)) {
            if (looks_like_number(t.text)) {
                r.fault = token_place(fileName, t, r.records + 1, 1) + ": the identifier " +
                          quoted_token(t.text, t.length) +
                          " is not a whole number in the range of int (" + std::to_string(INT_MIN) +
                          " to " + std::to_string(INT_MAX) + ")";
                if (r.shiftedRecord > 2) {
                    r.fault += "; records began their lines up to record " +
                               std::to_string(r.shiftedRecord - 1) +
                               ": a field too many or too few on line " +
                               std::to_string(r.shiftedLine - 1) + " or " +
                               std::to_string(r.shiftedLine) + " shifts the records after it";
                }
            } else {
                r.endedEarly = true;
                r.stop = t;
            }
            return;
        }
        const long record = r.records + 1;
        const long line = t.line;
        const std::string idText = t.text;
        for (int column = 2; column <= columns; column++) {
            if (!tokens.next(t)) {
                r.fault =
                    file_place(fileName) + ", record " + std::to_string(record) + ", column " +
                    std::to_string(column) + ": the file ends inside the record, after line " +
                    std::to_string(t.line) + " (it needs " + std::to_string(columns) + " fields)";
                return;
            }
            float v = 0.0f;
            const Value kind = parse_value(t, v);
            if (kind == Value::kOutOfRange) {
                r.fault = token_place(fileName, t, record, column) + ": " +
                          quoted_token(t.text, t.length) +
                          " is beyond the range of single precision (magnitudes up to "
                          "3.40282e+38)";
                return;
            }
            if (kind == Value::kNotANumber) {
                r.fault = token_place(fileName, t, record, column) + ": " +
                          quoted_token(t.text, t.length) + " is not a number";
                return;
            }
            r.values.push_back(v);
        }
        r.records = record;
        r.lastLine = t.line;
        if (!r.runIds.empty() && r.runIds.back() == id) {
            r.runCounts.back()++;
        } else {
            r.runIds.push_back(id);
            r.runCounts.push_back(1);
            r.runLines.push_back(line);
            if (idText != std::to_string(id)) {
                r.spelling[static_cast<int>(r.runIds.size())] = idText;
            }
        }
    }
}

std::string identifier_text(const std::vector<int>& ids,
                            const std::map<int, std::string>& spelling,
                            int i) {
    const auto it = spelling.find(i);
    return it != spelling.end() ? it->second : std::to_string(ids[i - 1]);
}

// Warns when an identifier comes back after another one: consecutive records form one
// subject, so records not grouped by subject (sorted by time, say) give many subjects of
// one record each, and the covariance questions may not even be asked.
void warn_of_repeated_identifiers(const Reading& r, const std::string& fileName) {
    std::vector<std::pair<int, int>> byId;  // (identifier, run number from 1)
    byId.reserve(r.runIds.size());
    for (std::size_t k = 0; k < r.runIds.size(); k++) {
        byId.emplace_back(r.runIds[k], static_cast<int>(k + 1));
    }
    std::sort(byId.begin(), byId.end());
    long repeated = 0;    // identifiers in two or more runs
    long laterRuns = 0;   // runs of an identifier seen before
    int firstRepeat = 0;  // the earliest such run
    int firstOfIt = 0;    // the first run of its identifier
    for (std::size_t a = 0; a < byId.size();) {
        std::size_t b = a + 1;
        while (b < byId.size() && byId[b].first == byId[a].first) {
            b++;
        }
        if (b - a > 1) {
            repeated++;
            laterRuns += static_cast<long>(b - a - 1);
            if (firstRepeat == 0 || byId[a + 1].second < firstRepeat) {
                firstRepeat = byId[a + 1].second;
                firstOfIt = byId[a].second;
            }
        }
        a = b;
    }
    if (repeated == 0) {
        return;
    }
    warn(file_place(fileName) + ": " + std::to_string(repeated) +
         (repeated == 1 ? " identifier comes" : " identifiers come") +
         " back after other identifiers, in " + std::to_string(laterRuns) +
         (laterRuns == 1 ? " later run" : " later runs") + " of records; the first is " +
         identifier_text(r.runIds, r.spelling, firstRepeat) + " at line " +
         std::to_string(r.runLines[firstRepeat - 1]) + ", first seen at line " +
         std::to_string(r.runLines[firstOfIt - 1]) +
         ". Consecutive records form one subject; sort the file by identifier");
}

// Reads the records of tokens' file into r, to the end of the file, and refuses what the
// reading found wrong.
void read_and_check(const std::string& fileName, int columns, Reading& r, Tokens& tokens) {
    read_records(fileName, columns, r, tokens);
    tokens.skip_rest();

    // A column answer that does not fit the file's lines misaligns every record after the
    // first; whatever fault the reading met then is a consequence, so this comes first.
    const int fields = tokens.common_fields();
    if (fields > 0 && fields % columns != 0 && columns % fields != 0) {
        stop_bad_input(file_place(fileName) + ": each of its " +
                       std::to_string(tokens.lines_with_fields()) + " lines holds " +
                       std::to_string(fields) + " fields, and the answer " +
                       std::to_string(columns) +
                       " to \"Enter the number of columns in your data:\" is neither a "
                       "multiple nor a divisor of " +
                       std::to_string(fields) + ": the records would not line up");
    }
    if (!r.fault.empty()) {
        stop_bad_input(r.fault);
    }
    if (r.records == 0) {
        std::string what;
        if (r.endedEarly) {
            what = "; line " + std::to_string(r.stop.line) + ", field " +
                   std::to_string(r.stop.field) + " holds " +
                   quoted_token(r.stop.text, r.stop.length);
        }
        stop_bad_input(
            file_place(fileName) +
            ": no complete first record (a whole-number subject identifier followed by " +
            std::to_string(columns - 1) + " numbers)" + what);
    }
}

}  // namespace

void open_data_file(const std::string& fileName) {
    openedFile.reset();
    // The stream's buffer is this file's own, so that the file held open between the
    // questions owns no storage (Tokens reads blocks larger than it, which go past it).
    static char streamBuffer[4096];
    auto file = std::make_unique<std::ifstream>();
    file->rdbuf()->pubsetbuf(streamBuffer, sizeof streamBuffer);
    file->open(fileName, std::ios::binary);
    if (!file->is_open()) {
        stop_on_error_stream("cannot open " + fileName);
    }
    openedName = fileName;
    openedFile = std::move(file);
}

std::string columns_problem(int columns) {
    if (columns < 3) {
        return "the number of columns must be at least 3 (identifier, time, response); got " +
               std::to_string(columns);
    }
    return "";
}

DataRecords read_data_records(const std::string& fileName, int columns) {
    std::ifstream in(fileName, std::ios::binary);
    if (!in.is_open()) {
        stop_on_error_stream("cannot open " + fileName);
    }
    Reading r;
    Tokens tokens(in);
    read_and_check(fileName, columns, r, tokens);
    // Text after a record on the record's own line is a field too many, not the end of the
    // data: every record of the file is to be predicted, and those after it would be lost.
    if (r.endedEarly && r.stop.line == r.lastLine) {
        stop_bad_input(token_place(fileName, r.stop, r.records + 1, 1) + ": " +
                       quoted_token(r.stop.text, r.stop.length) + " follows record " +
                       std::to_string(r.records) + " on its line: a record has " +
                       std::to_string(columns) +
                       " fields, and text after them on the same line is a field too many, "
                       "not the end of the data");
    }
    DataRecords records;
    records.values = std::move(r.values);
    for (std::size_t run = 0; run < r.runIds.size(); run++) {
        records.ids.insert(
            records.ids.end(), static_cast<std::size_t>(r.runCounts[run]), r.runIds[run]);
    }
    return records;
}

double** input(const std::string& fileName, int& maxTime, int& nObs, int& singleObs, int columns) {
    if (openedFile == nullptr || openedName != fileName) {
        open_data_file(fileName);
    }
    const std::unique_ptr<std::ifstream> in = std::move(openedFile);
    openedName.clear();
    if (columns == 0) {
        columns = ask_int("Enter the number of columns in your data: ", columns_problem);
    }

    Reading r;
    Tokens tokens(*in);
    read_and_check(fileName, columns, r, tokens);
    in->close();

    n_sub = static_cast<int>(r.runCounts.size());
    n_covs = columns - 2;
    ntime = myIvector(n_sub);
    nObs = 0;
    maxTime = 0;
    int minTime = INT_MAX;
    for (int i = 1; i <= n_sub; i++) {
        ntime[i] = r.runCounts[i - 1];
        nObs += ntime[i];
        maxTime = std::max(maxTime, ntime[i]);
        minTime = std::min(minTime, ntime[i]);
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
            for (int row = 1; row <= n_covs + 1; row++) {
                dataMat[row][k] = static_cast<double>(r.values[next + row - 1]);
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
            for (int row = 1; row <= n_covs + 1; row++) {
                for (int j = 1; j <= ntime[i]; j++) {
                    times[j] = dataMat[row][first + j - 1];
                }
                for (int j = 1; j <= ntime[i]; j++) {
                    dataMat[row][first + j - 1] = times[positions[j]];
                }
            }
        }
    }
    std::vector<float>().swap(r.values);

    singleObs = 1;
    for (int i = 1; i <= n_sub; i++) {
        if (ntime[i] > 1) {
            singleObs = 0;
            break;
        }
    }

    covLo.assign(n_covs, 0.0);
    covHi.assign(n_covs, 0.0);
    for (int c = 1; c <= n_covs; c++) {
        covLo[c - 1] = covHi[c - 1] = dataMat[c][1];
        for (int o = 2; o <= nObs; o++) {
            covLo[c - 1] = std::min(covLo[c - 1], dataMat[c][o]);
            covHi[c - 1] = std::max(covHi[c - 1], dataMat[c][o]);
        }
    }

    // The summary, on the error stream so that standard output keeps its transcript.
    std::string summary = file_place(fileName) + ": " + std::to_string(nObs) +
                          (nObs == 1 ? " record, " : " records, ") + std::to_string(n_sub) +
                          (n_sub == 1 ? " subject" : " subjects") + " with ";
    summary += minTime == maxTime ? std::to_string(maxTime)
                                  : std::to_string(minTime) + " to " + std::to_string(maxTime);
    summary += maxTime == 1 ? " occasion each, " : " occasions each, ";
    summary += std::to_string(n_covs) + (n_covs == 1 ? " covariate" : " covariates") +
               ", times from " + number_text(covLo[n_covs - 1]) + " to " +
               number_text(covHi[n_covs - 1]);
    std::cerr << "knotwise: " << summary << '\n';
    if (r.endedEarly) {
        const long unread = tokens.lines_with_fields() - r.stop.linesBefore;
        std::cerr << "knotwise: " << file_place(fileName) << ": the data end at line "
                  << r.stop.line << ", field " << r.stop.field << ": "
                  << quoted_token(r.stop.text, r.stop.length)
                  << " is not a whole-number identifier; " << unread
                  << (unread == 1 ? " line is" : " lines are") << " left unread\n";
    }
    warn_of_repeated_identifiers(r, fileName);

    subjects.ids = std::move(r.runIds);
    subjects.lines = std::move(r.runLines);
    subjects.spelling = std::move(r.spelling);

    deleteVector(times);
    deleteVector(positions);
    return dataMat;
}

std::string subject_label(int i) {
    if (i < 1 || i > static_cast<int>(subjects.ids.size())) {
        return "subject number " + std::to_string(i);
    }
    return "subject " + identifier_text(subjects.ids, subjects.spelling, i) + " (number " +
           std::to_string(i) + ", from line " + std::to_string(subjects.lines[i - 1]) + ")";
}

int subject_identifier(int i) {
    return subjects.ids.at(static_cast<std::size_t>(i - 1));
}

void covariate_range(int c, double& lo, double& hi) {
    lo = covLo[c - 1];
    hi = covHi[c - 1];
}
