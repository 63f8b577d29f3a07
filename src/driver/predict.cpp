// driver/predict.cpp: knotwise predict (predict.h).
#include "driver/predict.h"

#include <cmath>
#include <fstream>
#include <iostream>
#include <locale>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "data/input.h"
#include "driver/model_file.h"
#include "driver/options.h"
#include "driver/report_paths.h"
#include "forward/term_store.h"
#include "io/report_files.h"
#include "numeric/arrays.h"
#include "numeric/check.h"

namespace {

// The shortest text that reads back as the same single-precision value: a time as the data
// file gave it (2.518, not 2.51799989).
std::string float_text(float v) {
    // Tries 6, 7 and 8 significant digits and keeps the first text that strtof turns back into v.
    // For 2.518f the 6-digit text already reads back, so the loop ends on its first pass.
    for (int digits = 6; digits < 9; digits++) {
        std::ostringstream text;
        // The classic locale keeps a point as the decimal mark and leaves out digit grouping,
        // whatever global locale is set; a decimal comma would clash with the --csv separator.
        text.imbue(std::locale::classic());
        text.precision(digits);
        text << v;
        if (std::strtof(text.str().c_str(), nullptr) == v) {
            return text.str();
        }
    }
    // Nine significant digits are enough to tell any two IEEE single-precision values apart, so
    // this text needs no test. A NaN also ends here, since it never compares equal to itself.
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text.precision(9);
    text << v;
    return text.str();
}

// True when a and b both exist and are one file (the same device and inode).
bool same_existing_file(const std::string& a, const std::string& b) {
    struct stat sa {};
    struct stat sb {};
    // stat follows symbolic links, so a link to an input counts as that input. A name that does
    // not exist yet gives false, which lets a new output file through.
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

std::string read_whole_file(const std::string& name) {
    if (name.empty()) {
        stop_on_error_stream("the model file name is empty");
    }
    // Folders are caught before the open because opening one as a stream can succeed on some
    // systems and fail only on reading. A failed stat is left for the open below to report.
    struct stat st {};
    if (::stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        stop_on_error_stream("cannot open " + name + ": it is a folder, not a model file");
    }
    std::ifstream in(name, std::ios::binary);
    if (!in.is_open()) {
        stop_on_error_stream("cannot open " + name);
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The means of model on the records, record by record: each term's value at the record's
// covariates (its factors multiplied in order, as the fit evaluates its terms), the terms
// summed in the model's order. Reads nothing of a fit.
std::vector<double> means(const FittedModel& model, const DataRecords& records, int columns) {
    const int n = static_cast<int>(records.ids.size());
    const int p = model.covariates;
    std::vector<double> mean(n, 0.0);
    // x is 1-based like the covariate numbers: x[1] to x[p] are filled anew for each record, and
    // x[0] stays 0.
    std::vector<double> x(static_cast<std::size_t>(p) + 1, 0.0);
    for (int k = 1; k <= n; k++) {
        for (int r = 1; r <= p; r++) {
            // The identifiers are held apart in ids, so a record takes columns - 1 values. With p
            // = 3 and columns = 5 the stride is 4: record 2 has its covariates at indices 4 to 6
            // and its response at 7.
            x[r] = static_cast<double>(
                records.values[static_cast<std::size_t>(k - 1) * (columns - 1) + r - 1]);
        }
        for (std::size_t t = 0; t < model.terms.size(); t++) {
            const double value = term_value(model.terms[t], x.data(), p);
            mean[k - 1] += model.coefficients[t] * value;
        }
    }
    return mean;
}

// The subjects' predicted random parts of a model file, by identifier.
struct SubjectParts {
    // Held by reference, so the model must outlive this object.
    const FittedModel& model;
    std::map<int, int> index;  // identifier -> subject (0-based), -1 when it names several

    explicit SubjectParts(const FittedModel& m) : model(m) {
        // An identifier seen again is marked -1 and stays so however often it recurs. Subject
        // identifiers 7, 9, 7 give 7 -> -1 and 9 -> 1.
        for (std::size_t i = 0; i < m.subjectIds.size(); i++) {
            const auto found = index.find(m.subjectIds[i]);
            if (found == index.end()) {
                index[m.subjectIds[i]] = static_cast<int>(i);
            } else {
                found->second = -1;
            }
        }
    }

    // Whether record k (1-based, for messages) with identifier id and time t belongs to a
    // subject of the fit; if so, part receives z(t)^T b of that subject.
    bool part(int id, double t, std::size_t k, double& part) const {
        const auto found = index.find(id);
        // On a new identifier part is left untouched, and the caller keeps the population mean.
        if (found == index.end()) {
            return false;
        }
        // The refusal waits until a record asks for such an identifier, so a model file with
        // repeated identifiers still serves data that does not use them.
        if (found->second < 0) {
            stop_bad_input("option --subjects: record " + std::to_string(k) + " has identifier " +
                           std::to_string(id) +
                           ", which names more than one subject of the fit (its records came "
                           "in separate runs); its subject-level prediction would be a guess");
        }
        const std::vector<double>& b = model.effects[static_cast<std::size_t>(found->second)];
        part = 0.0;
        for (std::size_t c = 0; c < model.components.size(); c++) {
            const int component = model.components[c];
            // Tested before the square root, which would turn a negative time into a NaN. Without
            // component 2 a negative time is accepted.
            if (component == 2 && t < 0.0) {
                std::ostringstream text;
                text.imbue(std::locale::classic());
                text << "option --subjects: record " << k << " has time " << t
                     << ", and the const2 part needs the square root of a non-negative time";
                stop_bad_input(text.str());
            }
            // b[c] belongs to components[c]. With components 1, 2, 3, t = 4 and b = (0.5, 1,
            // -0.25), z is 1, 2, 4 and part is 0.5 + 2 - 1 = 1.5.
            const double z = component == 1 ? 1.0 : (component == 2 ? std::sqrt(t) : t);
            part += b[c] * z;
        }
        return true;
    }
};

}  // namespace

int run_predict(int argc, char** argv, int first) {
    const CommandLine line = parse_command_line(argc, argv, first, kPredictOptions);
    if (line.help) {
        write_usage(std::cout);
        return 0;
    }
    if (line.arguments.size() != 2) {
        stop_bad_input(
            "predict needs a model file and a data file: knotwise predict [options] MODEL.json "
            "DATA-FILE");
    }
    const std::string& modelFile = line.arguments[0];
    const std::string& dataFile = line.arguments[1];
    // Both inputs are compared with the -o file before either is read, by device and inode, so
    // another spelling of the same path is caught too.
    for (const std::string& input : line.arguments) {
        if (!line.outFile.empty() && same_existing_file(line.outFile, input)) {
            stop_bad_input("the predictions would replace " + input + ": -o names it");
        }
    }
    if (!line.outFile.empty()) {
        check_predictions_file(line.outFile);
    }
    const FittedModel model = read_model_file(read_whole_file(modelFile), modelFile);

    const int p = model.covariates;
    // A --columns of 0 stands for the option not given; the model's own count then applies.
    const int columns = line.columns != 0 ? line.columns : model.columns;
    // The field count alone decides whether a response is present: with 3 covariates, 5 fields
    // include it, 4 do not, and other counts are refused.
    if (columns != p + 1 && columns != p + 2) {
        stop_bad_input("option --columns: the model has " + std::to_string(p) +
                       " covariates, so a record has " + std::to_string(p + 2) +
                       " fields with the response or " + std::to_string(p + 1) +
                       " without it; got " + std::to_string(columns));
    }
    const bool withResponse = columns == p + 2;
    // Settled before the data file is read, since no record could be given a subject-level
    // prediction.
    if (line.subjects && (model.components.empty() || model.subjectIds.empty())) {
        stop_bad_input("option --subjects: the model file " + modelFile +
                       " holds no predicted random parts (" +
                       (model.notRefitted.empty()
                            ? std::string("its fit has no covariance component")
                            : "its final model was not refitted: " + model.notRefitted) +
                       "), so only the population mean can be predicted");
    }
    // Built on every run but consulted only under --subjects, so repeated identifiers do not stop
    // a plain prediction.
    const SubjectParts parts(model);

    const std::string columnsFrom =
        "a record of " + std::to_string(columns) + " fields (" +
        (line.columns != 0 ? std::string("option --columns")
                           : std::string("the model's covariates and the response")) +
        ")";
    const DataRecords records = read_data_records(dataFile, columns, withResponse, columnsFrom);
    std::vector<double> mean = means(model, records, columns);
    // The same stride as in means: from k * perRecord, offset p - 1 is the time and offset p the
    // response, when there is one.
    const std::size_t perRecord = static_cast<std::size_t>(columns - 1);
    // With --subjects, each record of a subject of the fit gets that subject's predicted
    // random parts at its time; a record of a new identifier keeps the population mean.
    std::vector<bool> subjectLevel(records.ids.size(), false);
    if (line.subjects) {
        for (std::size_t k = 0; k < records.ids.size(); k++) {
            const double t = static_cast<double>(records.values[k * perRecord + p - 1]);
            double part = 0.0;
            if (parts.part(records.ids[k], t, k + 1, part)) {
                // Added before the finiteness check and the residuals, so both use the
                // subject-level mean.
                mean[k] += part;
                subjectLevel[k] = true;
            }
        }
    }

    // A mean or residual that overflows is no prediction: refused, naming the first record.
    for (std::size_t k = 0; k < records.ids.size(); k++) {
        // Without a response the residual is set to 0, which passes the test, so only the mean can
        // be refused.
        const double residual =
            withResponse ? static_cast<double>(records.values[k * perRecord + p]) - mean[k] : 0.0;
        if (!std::isfinite(mean[k]) || !std::isfinite(residual)) {
            std::ostringstream what;
            what << "model file " << modelFile << ": on record " << k + 1 << " of data file "
                 << dataFile << " (identifier " << records.ids[k] << ", time "
                 << float_text(records.values[k * perRecord + p - 1]) << ") the model's "
                 << (std::isfinite(mean[k]) ? "residual" : "mean") << " is not a finite number ("
                 << (std::isfinite(mean[k]) ? residual : mean[k]) << "); nothing is written";
            stop_bad_input(what.str());
        }
    }

    const char* const sep = line.csv ? "," : " ";
    std::string text;
    if (line.csv) {
        text = withResponse ? "id,time,mean,residual" : "id,time,mean";
        text += line.subjects ? ",level\n" : "\n";
    }
    // The whole output is gathered in memory first, so no partial result is sent while lines are
    // still being formed.
    for (std::size_t k = 0; k < records.ids.size(); k++) {
        // v[p] lies within this record only when the response was read; hence the withResponse
        // test before its use below.
        const float* v = &records.values[k * perRecord];
        text += std::to_string(records.ids[k]) + sep + float_text(v[p - 1]) + sep +
                full_precision(mean[k]);
        if (withResponse) {
            text += sep + full_precision(static_cast<double>(v[p]) - mean[k]);
        }
        if (line.subjects) {
            text += sep;
            text += subjectLevel[k] ? "subject" : "population";
        }
        text += '\n';
    }
    // An empty outFile means standard output. Otherwise write_in_place is tried first, and only
    // when it returns false is the text staged and then committed; staging must precede the
    // commit.
    if (line.outFile.empty()) {
        std::cout << text;
        check_standard_output();
    } else if (!write_in_place(line.outFile, text)) {
        stage_report(line.outFile, text);
        commit_reports();
    }
    return 0;
}
