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
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "data/dialogue.h"
#include "numeric/arrays.h"
#include "numeric/check.h"
#include "numeric/fit_context.h"
#include "numeric/sort_stats.h"
#include "numeric/thread_pool.h"

ObservationLayout::ObservationLayout(const std::vector<int>& sizes, int nCovs) {
    n_sub = static_cast<int>(sizes.size());
    n_covs = nCovs;
    ntime = myIvector(n_sub);
    for (int i = 1; i <= n_sub; i++) {
        ntime[i] = sizes[i - 1];
        nObs += ntime[i];
        maxTime = std::max(maxTime, ntime[i]);
    }
    rowANDcol = myIvector(2 * nObs);
    maps = myImatrix2(n_sub, ntime);
    int k = 1;
    for (int i = 1; i <= n_sub; i++) {
        for (int j = 1; j <= ntime[i]; j++) {
            maps[i][j] = k;
            rowANDcol[2 * k - 1] = i;
            rowANDcol[2 * k] = j;
            k++;
        }
    }
}

ObservationLayout::~ObservationLayout() {
    release();
}

ObservationLayout::ObservationLayout(ObservationLayout&& other) noexcept {
    *this = std::move(other);
}

ObservationLayout& ObservationLayout::operator=(ObservationLayout&& other) noexcept {
    if (this != &other) {
        release();
        n_sub = std::exchange(other.n_sub, 0);
        n_covs = std::exchange(other.n_covs, 0);
        nObs = std::exchange(other.nObs, 0);
        maxTime = std::exchange(other.maxTime, 0);
        ntime = std::exchange(other.ntime, nullptr);
        rowANDcol = std::exchange(other.rowANDcol, nullptr);
        maps = std::exchange(other.maps, nullptr);
        ids = std::move(other.ids);
        lines = std::move(other.lines);
        spelling = std::move(other.spelling);
        covLo = std::move(other.covLo);
        covHi = std::move(other.covHi);
    }
    return *this;
}

void ObservationLayout::release() {
    if (maps != nullptr) {
        deleteMatrix(maps, n_sub);
    }
    deleteVector(rowANDcol);
    deleteVector(ntime);
    maps = nullptr;
    rowANDcol = nullptr;
    ntime = nullptr;
}

namespace {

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

// The number of bytes of the character at text[i] when it is one that shows as a space or
// not at all but does not separate fields (a no-break space, in UTF-8 or as the single byte
// of Latin-1, the other Unicode spaces, a zero-width space, a byte order mark), else 0.
std::size_t invisible_character(const std::string& text, std::size_t i) {
    const auto byte = [&text](std::size_t k) {
        return k < text.size() ? static_cast<unsigned char>(text[k]) : 0;
    };
    const unsigned char a = byte(i);
    const unsigned char b = byte(i + 1);
    const unsigned char c = byte(i + 2);
    if (a == 0xA0) {
        return 1;
    }
    if (a == 0xC2 && (b == 0xA0 || b == 0x85)) {
        return 2;
    }
    const bool three = (a == 0xE1 && b == 0x9A && c == 0x80) ||
                       (a == 0xE2 && b == 0x80 &&
                        ((c >= 0x80 && c <= 0x8B) || c == 0xA8 || c == 0xA9 || c == 0xAF)) ||
                       (a == 0xE2 && b == 0x81 && c == 0x9F) ||
                       (a == 0xE3 && b == 0x80 && c == 0x80) ||
                       (a == 0xEF && b == 0xBB && c == 0xBF);
    return three ? 3 : 0;
}

// The number of bytes of the invisible characters text begins with.
std::size_t invisible_prefix(const std::string& text) {
    std::size_t i = 0;
    for (std::size_t n = invisible_character(text, i); n > 0; n = invisible_character(text, i)) {
        i += n;
    }
    return i;
}

// True for a token written as a number (an optional sign, then a digit, or a point and a
// digit), after any invisible characters: as an identifier such a token is a fault to
// report, while text ("NA", "END", "inf") marks the end of the data. A no-break space before
// a number is no more an end marker than one after it.
bool looks_like_number(const std::string& text) {
    std::size_t i = invisible_prefix(text);
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        i++;
    }
    if (i < text.size() && text[i] == '.') {
        i++;
    }
    return i < text.size() && text[i] >= '0' && text[i] <= '9';
}

// The number of significant digits of a number's text: its digits before any exponent, from
// the first that is not 0.
int significant_digits(const std::string& text) {
    int digits = 0;
    for (const char c : text) {
        if (c == 'e' || c == 'E') {
            break;
        }
        if (c >= '0' && c <= '9' && (digits > 0 || c != '0')) {
            digits++;
        }
    }
    return digits;
}

// Parses a covariate or response: a decimal or exponent number read in single precision.
// Values below the range of a float are kept as the float nearest to them. exact is the
// double nearest to the text; mayMerge is set when the text could share its float with
// another value (more significant digits than a float keeps for every number, or a value
// below the floats' normal range), clear otherwise.
enum class Value { kNumber, kNotANumber, kOutOfRange };
Value parse_value(const Token& t, float& value, double& exact, bool& mayMerge) {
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
    exact = std::strtod(t.text.c_str(), nullptr);
    mayMerge = significant_digits(t.text) > std::numeric_limits<float>::digits10 ||
               t.text.find_first_of("xX") != std::string::npos ||  // hexadecimal
               (std::fabs(v) < std::numeric_limits<float>::min() && exact != 0.0);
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
    std::vector<float> values;   // columns - 1 per record
    std::vector<double> exact;   // each value as the text gives it, in double precision
    std::vector<char> mayMerge;  // per value column: some text could share its float
    std::vector<std::string> warnings;
    std::vector<int> runIds;  // identifier of each run of records (a subject)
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

// The value fields read but not yet parsed, in file order: parsing is most of the reading's
// time and each field's parse is its own, so a batch is parsed concurrently and then taken in
// order, the first field that is no number giving the fault a field-by-field reading gives.
class PendingValues {
   public:
    static constexpr std::size_t kBatch = 1 << 15;

    // Keeps field t of the record's column, whose value goes to r.values[at].
    void add(const Token& t, long record, int column, std::size_t at) {
        fields_.push_back(Field{t, record, column, at});
    }
    bool full() const {
        return fields_.size() >= kBatch;
    }

    // Parses the kept fields and stores their values; at the first that is not a number in
    // range, sets r.fault as the reading of that field would and returns false.
    bool resolve(const std::string& fileName, Reading& r) {
        const int count = static_cast<int>(fields_.size());
        parsed_.resize(fields_.size());
        share_ranges(
            0,
            count - 1,
            [this](int first, int last) {
                for (int f = first; f <= last; f++) {
                    Parsed& p = parsed_[static_cast<std::size_t>(f)];
                    p.kind = parse_value(
                        fields_[static_cast<std::size_t>(f)].token, p.value, p.exact, p.mayMerge);
                }
            },
            1024);
        for (int f = 0; f < count; f++) {
            const Field& field = fields_[static_cast<std::size_t>(f)];
            const Parsed& p = parsed_[static_cast<std::size_t>(f)];
            const Token& t = field.token;
            if (p.kind == Value::kOutOfRange) {
                r.fault = token_place(fileName, t, field.record, field.column) + ": " +
                          quoted_token(t.text, t.length) +
                          " is beyond the range of single precision (magnitudes up to "
                          "3.40282e+38)";
                return false;
            }
            if (p.kind == Value::kNotANumber) {
                r.fault = token_place(fileName, t, field.record, field.column) + ": " +
                          quoted_token(t.text, t.length) + " is not a number";
                return false;
            }
            r.values[field.at] = p.value;
            r.exact[field.at] = p.exact;
            if (p.mayMerge) {
                r.mayMerge[static_cast<std::size_t>(field.column - 2)] = 1;
            }
        }
        fields_.clear();
        return true;
    }

   private:
    struct Field {
        Token token;
        long record;
        int column;
        std::size_t at;
    };
    struct Parsed {
        Value kind = Value::kNotANumber;
        float value = 0.0f;
        double exact = 0.0;
        bool mayMerge = false;
    };
    std::vector<Field> fields_;
    std::vector<Parsed> parsed_;
};

// Reads the records field by field; the value fields' parsing is left to pending, which
// read_records resolves before every fault of its own (a fault in an earlier value field comes
// first) and at the end.
void read_fields(
    const std::string& fileName, int columns, Reading& r, Tokens& tokens, PendingValues& pending) {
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
            if (!pending.resolve(fileName, r)) {
                return;
            }
            if (looks_like_number(t.text)) {
                r.fault = token_place(fileName, t, r.records + 1, 1) + ": the identifier " +
                          quoted_token(t.text, t.length) +
                          " is not a whole number in the range of int (" + std::to_string(INT_MIN) +
                          " to " + std::to_string(INT_MAX) + ")";
                if (invisible_prefix(t.text) > 0) {
                    r.fault +=
                        "; it begins with a character that looks like a space (or like "
                        "nothing) but does not separate fields";
                }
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
                if (!pending.resolve(fileName, r)) {
                    return;
                }
                r.fault =
                    file_place(fileName) + ", record " + std::to_string(record) + ", column " +
                    std::to_string(column) + ": the file ends inside the record, after line " +
                    std::to_string(t.line) + " (it needs " + std::to_string(columns) + " fields)";
                return;
            }
            pending.add(t, record, column, r.values.size());
            r.values.push_back(0.0f);
            r.exact.push_back(0.0);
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
        if (pending.full() && !pending.resolve(fileName, r)) {
            return;
        }
    }
}

void read_records(const std::string& fileName, int columns, Reading& r, Tokens& tokens) {
    r.mayMerge.assign(static_cast<std::size_t>(columns - 1), 0);
    PendingValues pending;
    read_fields(fileName, columns, r, tokens, pending);
    if (r.fault.empty()) {
        pending.resolve(fileName, r);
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

// A double as text, with the digits it needs to differ from other and to read, as the
// reader reads it, as the same float as x, and other's text as the same float as other (at
// least 7; two numbers either side of a rounding boundary differ at 7 digits, -2.042681 and
// -2.04268, long before either text reads as their float); a whole number in full.
std::string exact_text(double x, double other) {
    if (x == std::floor(x) && std::fabs(x) < 1e15) {
        std::ostringstream a;
        a.precision(0);
        a << std::fixed << x;
        return a.str();
    }
    for (int digits = 7; digits < 17; digits++) {
        std::ostringstream a;
        std::ostringstream b;
        a.precision(digits);
        b.precision(digits);
        a << x;
        b << other;
        if (a.str() != b.str() && std::strtof(a.str().c_str(), nullptr) == static_cast<float>(x) &&
            std::strtof(b.str().c_str(), nullptr) == static_cast<float>(other)) {
            return a.str();
        }
    }
    std::ostringstream a;
    a.precision(17);
    a << x;
    return a.str();
}

// The shortest text that reads back as the same float; a whole number in full.
std::string float_value_text(float v) {
    if (v == std::floor(v) && std::fabs(v) < 1e15f) {
        return exact_text(static_cast<double>(v), static_cast<double>(v));
    }
    for (int digits = 6; digits < 9; digits++) {
        std::ostringstream text;
        text.precision(digits);
        text << v;
        if (std::strtof(text.str().c_str(), nullptr) == v) {
            return text.str();
        }
    }
    std::ostringstream text;
    text.precision(9);
    text << v;
    return text.str();
}

// What the messages say of a record: the number of its fields, what set that number, and
// whether its last field is the response (a fit's data, and data to predict with the
// response) or the time (data to predict without it).
struct RecordFields {
    int columns = 0;
    std::string columnsFrom;  // "the answer 5 to ...", naming where the number came from
    bool response = true;
};

std::string column_name(int column, const RecordFields& fields) {
    std::string name = "column " + std::to_string(column);
    const int time = fields.response ? fields.columns - 1 : fields.columns;
    if (column > time) {
        return name + " (the response)";
    }
    name += " (covariate " + std::to_string(column - 1);
    return name + (column == time ? ", the time)" : ")");
}

// A share of a column's range that a value may move by when it is read in single precision
// before the reading warns: beyond it the floats keep fewer than five significant digits of
// the values' spread (times as seconds since an epoch over a day, say).
constexpr double kNoticeableShift = 1e-5;

// Refuses a value column in which two numbers of the file further apart than
// kNoticeableShift of its range are read as one float, naming the column and the two; warns
// (in r.warnings) of one whose values merely move by more than kNoticeableShift of its range.
// Numbers closer than that (draws of a continuous variable written with 17 digits, which meet
// within a float's spacing once there are some thousands of them) are kept as one float
// without a word: what the merge loses is less than what the warning notes.
void check_single_precision(const std::string& fileName, const RecordFields& fields, Reading& r) {
    const int columns = fields.columns;
    const std::size_t perRecord = static_cast<std::size_t>(columns - 1);
    const std::size_t records = static_cast<std::size_t>(r.records);
    // Each column is checked on its own, concurrently; the refusal of the first column that
    // has one stops the reading, and the warnings come in column order.
    std::vector<std::string> fault(perRecord);
    std::vector<std::string> warning(perRecord);
    parallel_for(
        0,
        static_cast<int>(perRecord) - 1,
        [&](int item, int) {
            const std::size_t c = static_cast<std::size_t>(item);
            const int column = item + 2;
            double lo = 0.0;
            double hi = 0.0;
            double shift = 0.0;
            std::size_t moved = 0;
            for (std::size_t k = 0; k < records; k++) {
                const double exact = r.exact[k * perRecord + c];
                const double d =
                    std::fabs(static_cast<double>(r.values[k * perRecord + c]) - exact);
                lo = k == 0 ? exact : std::min(lo, exact);
                hi = k == 0 ? exact : std::max(hi, exact);
                if (d > shift) {
                    shift = d;
                    moved = k;
                }
            }
            const double noticeable = kNoticeableShift * (hi - lo);
            if (r.mayMerge[c] != 0) {
                std::vector<std::pair<float, double>> read(records);
                for (std::size_t k = 0; k < records; k++) {
                    read[k] = {r.values[k * perRecord + c], r.exact[k * perRecord + c]};
                }
                std::sort(read.begin(), read.end());
                // The numbers read as one float are a run of the sorted pairs, its first and
                // last the furthest apart.
                for (std::size_t first = 0, last = 0; first < records; first = last + 1) {
                    last = first;
                    while (last + 1 < records && read[last + 1].first == read[first].first) {
                        last++;
                    }
                    const double a = read[first].second;
                    const double b = read[last].second;
                    if (b - a > noticeable) {
                        fault[c] =
                            file_place(fileName) + ", " + column_name(column, fields) +
                            ": the different values " + exact_text(a, b) + " and " +
                            exact_text(b, a) + " are both read as " +
                            float_value_text(read[first].first) +
                            ": values are read in single precision, which keeps about seven "
                            "significant digits (fewer below 1.2e-38); subtract an offset or "
                            "change the units";
                        return;
                    }
                }
            }
            if (hi > lo && shift > noticeable) {
                const double exact = r.exact[moved * perRecord + c];
                const float read = r.values[moved * perRecord + c];
                std::ostringstream share;
                share.precision(2);
                share << shift / (hi - lo);
                warning[c] =
                    (file_place(fileName) + ", " + column_name(column, fields) +
                     ": values are read in single precision, and " +
                     exact_text(exact, static_cast<double>(read)) + " becomes " +
                     exact_text(static_cast<double>(read), exact) + ", a change of " + share.str() +
                     " of the column's range (" + exact_text(lo, hi) + " to " + exact_text(hi, lo) +
                     "); subtract an offset or change the units");
            }
        },
        1);
    for (std::size_t c = 0; c < perRecord; c++) {
        if (!fault[c].empty()) {
            stop_bad_input(fault[c]);
        }
        if (!warning[c].empty()) {
            r.warnings.push_back(warning[c]);
        }
    }
    std::vector<double>().swap(r.exact);
}

// Reads the records of tokens' file into r, to the end of the file, and refuses what the
// reading found wrong.
void read_and_check(const std::string& fileName,
                    const RecordFields& shape,
                    Reading& r,
                    Tokens& tokens) {
    const int columns = shape.columns;
    read_records(fileName, columns, r, tokens);
    tokens.skip_rest();

    // A column answer that does not fit the file's lines misaligns every record after the
    // first; whatever fault the reading met then is a consequence, so this comes first.
    const int fields = tokens.common_fields();
    if (fields > 0 && fields % columns != 0 && columns % fields != 0) {
        stop_bad_input(file_place(fileName) + ": each of its " +
                       std::to_string(tokens.lines_with_fields()) + " lines holds " +
                       std::to_string(fields) + " fields, and " + shape.columnsFrom +
                       " is neither a multiple nor a divisor of " + std::to_string(fields) +
                       ": the records would not line up");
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
    check_single_precision(fileName, shape, r);
    // Text after a record on the record's own line is a field too many, not the end of the
    // data: the records after it would be lost without a word.
    if (r.endedEarly && r.stop.line == r.lastLine) {
        stop_bad_input(token_place(fileName, r.stop, r.records + 1, 1) + ": " +
                       quoted_token(r.stop.text, r.stop.length) + " follows record " +
                       std::to_string(r.records) + " on its line: a record has " +
                       std::to_string(columns) +
                       " fields, and text after them on the same line is a field too many, "
                       "not the end of the data");
    }
}

// When the data end before the end of the file: where, and how many lines are left unread.
void note_end_of_data(const std::string& fileName, const Reading& r, const Tokens& tokens) {
    if (r.endedEarly) {
        const long unread = tokens.lines_with_fields() - r.stop.linesBefore;
        error_stream() << "knotwise: " << file_place(fileName) << ": the data end at line "
                       << r.stop.line << ", field " << r.stop.field << ": "
                       << quoted_token(r.stop.text, r.stop.length)
                       << " is not a whole-number identifier; " << unread
                       << (unread == 1 ? " line is" : " lines are") << " left unread\n";
    }
}

// A folder opens as a stream that reads nothing: refused under its name; so is an empty name
// (an argument ""), which "cannot open " alone would not say.
void refuse_folder(const std::string& fileName) {
    if (fileName.empty()) {
        stop_on_error_stream("the data file name is empty");
    }
    struct stat st {};
    if (::stat(fileName.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        stop_on_error_stream("cannot open " + fileName + ": it is a folder, not a data file");
    }
}

}  // namespace

std::unique_ptr<std::ifstream> open_data_file(const std::string& fileName) {
    // The stream's buffer is this thread's own, so that the file held open between the
    // questions owns no storage (Tokens reads blocks larger than it, which go past it). A
    // thread opens one data file at a time.
    thread_local char streamBuffer[4096];
    refuse_folder(fileName);
    auto file = std::make_unique<std::ifstream>();
    file->rdbuf()->pubsetbuf(streamBuffer, sizeof streamBuffer);
    file->open(fileName, std::ios::binary);
    if (!file->is_open()) {
        stop_on_error_stream("cannot open " + fileName);
    }
    return file;
}

std::string columns_problem(int columns) {
    if (columns < 3) {
        return "the number of columns must be at least 3 (identifier, time, response); got " +
               std::to_string(columns);
    }
    return "";
}

DataRecords read_data_records(const std::string& fileName,
                              int columns,
                              bool withResponse,
                              const std::string& columnsFrom) {
    refuse_folder(fileName);
    std::ifstream in(fileName, std::ios::binary);
    if (!in.is_open()) {
        stop_on_error_stream("cannot open " + fileName);
    }
    Reading r;
    Tokens tokens(in);
    read_and_check(fileName, RecordFields{columns, columnsFrom, withResponse}, r, tokens);
    // A prediction has a line per record: records the data's end leaves out are said.
    note_end_of_data(fileName, r, tokens);
    for (const std::string& w : r.warnings) {
        warn(w);
    }
    DataRecords records;
    records.values = std::move(r.values);
    for (std::size_t run = 0; run < r.runIds.size(); run++) {
        records.ids.insert(
            records.ids.end(), static_cast<std::size_t>(r.runCounts[run]), r.runIds[run]);
    }
    return records;
}

double** input(const std::string& fileName,
               ObservationLayout& layout,
               int& singleObs,
               int columns,
               std::unique_ptr<std::ifstream> file) {
    const std::unique_ptr<std::ifstream> in =
        file != nullptr ? std::move(file) : open_data_file(fileName);
    // The messages name where the number came from: the question, or the command line.
    const std::string answered =
        columns == 0 ? std::string(" to \"Enter the number of columns in your data:\"")
                     : std::string(" to option --columns");
    if (columns == 0) {
        columns = ask_int("Enter the number of columns in your data: ", columns_problem);
    }

    Reading r;
    Tokens tokens(*in);
    const std::string answer = "the answer " + std::to_string(columns) + answered;
    read_and_check(fileName, RecordFields{columns, answer, true}, r, tokens);
    in->close();

    layout = ObservationLayout(r.runCounts, columns - 2);
    int minTime = INT_MAX;
    for (int i = 1; i <= layout.n_sub; i++) {
        minTime = std::min(minTime, layout.ntime[i]);
    }

    double** dataMat = myMatrix(layout.n_covs + 1, layout.nObs + 1);
    double* times = myVector(layout.nObs);
    int* positions = myIvector(layout.nObs);

    const int perRecord = columns - 1;
    std::size_t next = 0;  // next value to lay out, in file order
    int k = 1;
    for (int i = 1; i <= layout.n_sub; i++) {
        for (int j = 1; j <= layout.ntime[i]; j++) {
            for (int row = 1; row <= layout.n_covs + 1; row++) {
                dataMat[row][k] = static_cast<double>(r.values[next + row - 1]);
            }
            next += perRecord;
            times[j] = dataMat[layout.n_covs][k];
            positions[j] = j;
            k++;
        }
        if (layout.ntime[i] > 1) {
            sort2(layout.ntime[i], times, positions);
            const int first = k - layout.ntime[i];
            for (int row = 1; row <= layout.n_covs + 1; row++) {
                for (int j = 1; j <= layout.ntime[i]; j++) {
                    times[j] = dataMat[row][first + j - 1];
                }
                for (int j = 1; j <= layout.ntime[i]; j++) {
                    dataMat[row][first + j - 1] = times[positions[j]];
                }
            }
        }
    }
    std::vector<float>().swap(r.values);

    singleObs = 1;
    for (int i = 1; i <= layout.n_sub; i++) {
        if (layout.ntime[i] > 1) {
            singleObs = 0;
            break;
        }
    }

    layout.covLo.assign(layout.n_covs, 0.0);
    layout.covHi.assign(layout.n_covs, 0.0);
    for (int c = 1; c <= layout.n_covs; c++) {
        layout.covLo[c - 1] = layout.covHi[c - 1] = dataMat[c][1];
        for (int o = 2; o <= layout.nObs; o++) {
            layout.covLo[c - 1] = std::min(layout.covLo[c - 1], dataMat[c][o]);
            layout.covHi[c - 1] = std::max(layout.covHi[c - 1], dataMat[c][o]);
        }
    }

    // The summary, on the error stream so that standard output keeps its transcript.
    std::string summary = file_place(fileName) + ": " + std::to_string(layout.nObs) +
                          (layout.nObs == 1 ? " record, " : " records, ") +
                          std::to_string(layout.n_sub) +
                          (layout.n_sub == 1 ? " subject" : " subjects") + " with ";
    summary += minTime == layout.maxTime
                   ? std::to_string(layout.maxTime)
                   : std::to_string(minTime) + " to " + std::to_string(layout.maxTime);
    summary += layout.maxTime == 1 ? " occasion each, " : " occasions each, ";
    summary += std::to_string(layout.n_covs) + (layout.n_covs == 1 ? " covariate" : " covariates") +
               ", times from " + number_text(layout.covLo[layout.n_covs - 1]) + " to " +
               number_text(layout.covHi[layout.n_covs - 1]);
    error_stream() << "knotwise: " << summary << '\n';
    note_end_of_data(fileName, r, tokens);
    for (const std::string& w : r.warnings) {
        warn(w);
    }
    warn_of_repeated_identifiers(r, fileName);

    layout.ids = std::move(r.runIds);
    layout.lines = std::move(r.runLines);
    layout.spelling = std::move(r.spelling);

    deleteVector(times);
    deleteVector(positions);
    return dataMat;
}

std::string ObservationLayout::subject_label(int i) const {
    if (i < 1 || i > static_cast<int>(ids.size())) {
        return "subject number " + std::to_string(i);
    }
    return "subject " + identifier_text(ids, spelling, i) + " (number " + std::to_string(i) +
           ", from line " + std::to_string(lines[i - 1]) + ")";
}

int ObservationLayout::subject_identifier(int i) const {
    return ids.at(static_cast<std::size_t>(i - 1));
}

void ObservationLayout::covariate_range(int c, double& lo, double& hi) const {
    if (c < 1 || c > static_cast<int>(covLo.size())) {
        lo = hi = 0.0;
        return;
    }
    lo = covLo[c - 1];
    hi = covHi[c - 1];
}
