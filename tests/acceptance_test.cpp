// tests/acceptance_test.cpp: the whole program run on the data sets of examples/acceptance on
// redirected input. Every run is checked for what must hold of any correct run, computed here
// independently wherever possible: the transcript's stages in order, the output file's blocks
// and formula, the retained coefficients, standard errors and RSS against a generalised
// least-squares refit, the variance estimates against the likelihood, the residual files
// against the data, and appending across runs.
#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using Vector = std::vector<double>;
using Matrix = std::vector<Vector>;

// ---------------------------------------------------------------- printed numbers

// A number as the default stream format writes it (six significant digits, general
// notation). "nan", "inf" and anything else fail.
bool is_number(const std::string& s) {
    static const std::regex re("-?[0-9]+(\\.[0-9]+)?(e[-+][0-9]+)?");
    return std::regex_match(s, re);
}

double num(const std::string& s) {
    return std::strtod(s.c_str(), nullptr);
}

// Half a unit in the sixth significant digit of a printed number: the most that rounding to
// six digits can have moved the value (a value just below a power of ten that rounds up to
// it gets the larger unit, which still bounds it). A printed 0 was exactly 0.
double half_unit(const std::string& s) {
    const double v = std::fabs(num(s));
    if (v == 0.0) {
        return 0.0;
    }
    return 0.5 * std::pow(10.0, std::floor(std::log10(v)) - 5.0);
}

std::string fmt(double v) {
    std::ostringstream o;
    o << v;
    return o.str();
}

std::vector<std::string> words(const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> w;
    std::string t;
    while (in >> t) {
        w.push_back(t);
    }
    return w;
}

// Lines of a text; partial is set when the last line has no line end.
std::vector<std::string> split_lines(const std::string& text, bool* partial) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            lines.push_back(text.substr(at));
            *partial = true;
            return lines;
        }
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    *partial = false;
    return lines;
}

bool starts_with(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// ---------------------------------------------------------------- data

struct Obs {
    Vector x;  // x[1..nCovs]; x[nCovs] is the time
    double y = 0.0;
    long id = 0;  // the subject's identifier
};

struct Data {
    int nCovs = 0;
    int nObs = 0;
    std::vector<std::vector<Obs>> subjects;  // each in the reader's time order
    double time(const Obs& o) const {
        return o.x[nCovs];
    }
};

// The reader's heap sort with companions (one-based): equal times end up in the order its
// moves leave them (two equal: reverse file order), which the files' observation order
// follows.
void heap_sort2(int n, Vector& ra, std::vector<int>& rb) {
    int l = n / 2 + 1;
    int ir = n;
    for (;;) {
        double a = 0.0;
        int b = 0;
        if (l > 1) {
            l--;
            a = ra[l];
            b = rb[l];
        } else {
            a = ra[ir];
            b = rb[ir];
            ra[ir] = ra[1];
            rb[ir] = rb[1];
            ir--;
            if (ir == 1) {
                ra[1] = a;
                rb[1] = b;
                return;
            }
        }
        int i = l;
        int j = l + l;
        while (j <= ir) {
            if (j < ir && ra[j] < ra[j + 1]) {
                j++;
            }
            if (a < ra[j]) {
                ra[i] = ra[j];
                rb[i] = rb[j];
                i = j;
                j += j;
            } else {
                break;
            }
        }
        ra[i] = a;
        rb[i] = b;
    }
}

// Reads a data file as the program does: subjects are runs of equal identifiers, values are
// single-precision numbers, each subject's records are sorted by time.
Data read_data(const std::string& path, int columns) {
    Data d;
    d.nCovs = columns - 2;
    std::ifstream in(path);
    std::string tok;
    long previous = 0;
    while (in >> tok) {
        char* end = nullptr;
        const long id = std::strtol(tok.c_str(), &end, 10);
        if (*end != '\0') {
            break;
        }
        Obs o;
        o.id = id;
        o.x.assign(d.nCovs + 1, 0.0);
        for (int c = 1; c <= d.nCovs + 1; c++) {
            in >> tok;
            const double v = static_cast<double>(std::strtof(tok.c_str(), nullptr));
            if (c <= d.nCovs) {
                o.x[c] = v;
            } else {
                o.y = v;
            }
        }
        if (d.subjects.empty() || id != previous) {
            d.subjects.emplace_back();
        }
        d.subjects.back().push_back(o);
        previous = id;
        d.nObs++;
    }
    for (std::vector<Obs>& s : d.subjects) {
        const int n = static_cast<int>(s.size());
        if (n < 2) {
            continue;
        }
        Vector t(n + 1);
        std::vector<int> pos(n + 1);
        for (int j = 1; j <= n; j++) {
            t[j] = d.time(s[j - 1]);
            pos[j] = j;
        }
        heap_sort2(n, t, pos);
        std::vector<Obs> sorted;
        for (int j = 1; j <= n; j++) {
            sorted.push_back(s[pos[j] - 1]);
        }
        s = sorted;
    }
    return d;
}

// ---------------------------------------------------------------- terms

struct Factor {
    int cov = 0;
    bool truncated = false;
    double knot = 0.0;
    std::string knotText;
};
using Term = std::vector<Factor>;

bool same_factor(const Factor& a, const Factor& b) {
    return a.cov == b.cov && a.truncated == b.truncated &&
           (!a.truncated || a.knotText == b.knotText);
}

bool same_term(const Term& a, const Term& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t f = 0; f < a.size(); f++) {
        if (!same_factor(a[f], b[f])) {
            return false;
        }
    }
    return true;
}

// The term's value on one observation, factor by factor from 1 as the program forms it.
double term_value(const Term& t, const Obs& o) {
    double v = 1.0;
    for (const Factor& f : t) {
        const double x = o.x[f.cov];
        if (!f.truncated) {
            v *= x;
        } else {
            const double d = x - f.knot;
            v = d > 0.0 ? v * d : 0.0;
        }
    }
    return v;
}

std::string term_text(const Term& t) {
    std::string s;
    for (const Factor& f : t) {
        s += std::to_string(f.cov) + " ";
        if (f.truncated) {
            s += f.knotText + "; ";
        }
    }
    return s;
}

std::string tex_factors(const Term& t) {
    std::string s;
    for (const Factor& f : t) {
        const std::string v = std::to_string(f.cov);
        if (!f.truncated) {
            s += "x_{" + v + "}";
        } else if (f.knot > 0.0) {
            s += "(x_{" + v + "}-" + f.knotText + ")^+";
        } else {
            const std::string negated =
                f.knotText[0] == '-' ? f.knotText.substr(1) : "-" + f.knotText;
            s += "(x_{" + v + "}+" + negated + ")^+";
        }
    }
    return s;
}

// Parses the text after "i: " of a term-list line; it must render back to the same text.
bool parse_term(const std::string& text, Term& t, std::string& why) {
    const std::vector<std::string> w = words(text);
    for (std::size_t i = 0; i < w.size(); i++) {
        Factor f;
        if (!std::regex_match(w[i], std::regex("[1-9][0-9]*"))) {
            why = "bad covariate number in term \"" + text + "\"";
            return false;
        }
        f.cov = std::atoi(w[i].c_str());
        if (i + 1 < w.size() && w[i + 1].back() == ';') {
            f.truncated = true;
            f.knotText = w[i + 1].substr(0, w[i + 1].size() - 1);
            if (!is_number(f.knotText)) {
                why = "bad knot in term \"" + text + "\"";
                return false;
            }
            f.knot = num(f.knotText);
            i++;
        }
        t.push_back(f);
    }
    if (term_text(t) != text) {
        why = "term line \"" + text + "\" is not laid out as a term list line";
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- the output file

struct Block {
    std::vector<Term> terms;  // terms[0] is term 1
    std::string initialRss;
    std::string bestRss;
    std::vector<int> retained;
    std::vector<std::string> beta;
    std::vector<std::string> se;
};

// Numbers each followed by one blank after a prefix, as on the "beta's " and "SE: " lines.
bool parse_list(const std::string& line,
                const std::string& prefix,
                std::vector<std::string>& out,
                std::string& why) {
    if (!starts_with(line, prefix)) {
        why = "expected \"" + prefix + "\", got \"" + line + "\"";
        return false;
    }
    out = words(line.substr(prefix.size()));
    std::string back = prefix;
    for (const std::string& w : out) {
        if (!is_number(w)) {
            why = "not a number: \"" + w + "\" in \"" + line + "\"";
            return false;
        }
        back += w + " ";
    }
    if (back != line) {
        why = "badly laid out: \"" + line + "\"";
        return false;
    }
    return true;
}

// Parses every iteration's block of the output file: the term list, the backward-deletion
// lines and the TeX formula, which must show the retained terms with their coefficients.
bool parse_output(const std::string& text, std::vector<Block>& blocks, std::string& why) {
    bool partial = false;
    std::vector<std::string> lines = split_lines(text, &partial);
    std::size_t at = 0;
    auto next = [&](std::string& line) {
        if (at >= lines.size()) {
            why = "the output file ends early";
            return false;
        }
        if (partial && at + 1 == lines.size()) {
            why = "the output file's last line has no line end: \"" + lines[at] + "\"";
            return false;
        }
        line = lines[at++];
        return true;
    };
    while (at < lines.size()) {
        Block b;
        for (int i = 1; at < lines.size() && starts_with(lines[at], std::to_string(i) + ": ");
             i++) {
            std::string line;
            if (!next(line)) {
                return false;
            }
            Term t;
            if (!parse_term(line.substr(std::to_string(i).size() + 2), t, why)) {
                return false;
            }
            b.terms.push_back(t);
        }
        if (b.terms.empty()) {
            why = "expected a term list, got \"" + lines[at] + "\"";
            return false;
        }
        std::string line;
        if (!next(line)) {
            return false;
        }
        std::smatch m;
        if (!std::regex_match(line, m, std::regex("initial RSS (\\S+) best RSS (\\S+)")) ||
            !is_number(m[1]) || !is_number(m[2])) {
            why = "expected the RSS line, got \"" + line + "\"";
            return false;
        }
        b.initialRss = m[1];
        b.bestRss = m[2];
        std::vector<std::string> numbers;
        if (!next(line) || !parse_list(line, "", numbers, why)) {
            return false;
        }
        for (const std::string& n : numbers) {
            const int term = std::atoi(n.c_str());
            if (fmt(term) != n || term < 1 || term > static_cast<int>(b.terms.size())) {
                why = "retained term \"" + n + "\" is not a term of the list";
                return false;
            }
            b.retained.push_back(term);
        }
        if (!next(line) || !parse_list(line, "beta's ", b.beta, why)) {
            return false;
        }
        if (!next(line) || !parse_list(line, "SE: ", b.se, why)) {
            return false;
        }
        if (b.retained.empty() || b.beta.size() != b.retained.size() ||
            b.se.size() != b.retained.size()) {
            why = "retained terms, coefficients and standard errors differ in number";
            return false;
        }
        if (!next(line) || line != "Final model in TeX format:") {
            why = "expected \"Final model in TeX format:\", got \"" + line + "\"";
            return false;
        }
        const std::size_t size = b.retained.size();
        if (size == 1) {
            // The formula of an intercept alone is its coefficient on a line of its own.
            if (!next(line) || line != b.beta[0]) {
                why = "expected the intercept-only formula \"" + b.beta[0] + "\", got \"" + line +
                      "\"";
                return false;
            }
        } else {
            for (std::size_t p = 1; p < size; p++) {
                if (!next(line)) {
                    return false;
                }
                const std::string sign = num(b.beta[p]) > 0.0 ? " + " : " ";
                std::string want = sign + b.beta[p] + tex_factors(b.terms[b.retained[p] - 1]);
                if (p == 1) {
                    want = b.beta[0] + want;
                }
                if (line != want) {
                    why = "formula line \"" + line + "\", expected \"" + want + "\"";
                    return false;
                }
            }
        }
        blocks.push_back(b);
    }
    return true;
}

// ---------------------------------------------------------------- a run and its transcript

const char* const kStage = "..............backward step began ...............";

struct RunSetup {
    std::string data;  // file in examples/acceptance
    int columns = 6;
    int maxTerms = 10;
    int maxInteraction = 2;
    bool single = false;  // every subject has one record: no covariance questions
    std::array<int, 3> inc{{0, 0, 0}};
    std::vector<int> forced;
    std::string outFile = "fit.out";
    std::string base = "fit";

    int iterations() const {
        return single ? 1 : 2;
    }
    int included() const {
        return inc[0] + inc[1] + inc[2];
    }
    std::string answers() const {
        std::string a = std::to_string(maxTerms) + "\n" + std::to_string(maxInteraction) + "\n" +
                        std::to_string(columns) + "\n";
        if (!single) {
            a += std::to_string(inc[0]) + " " + std::to_string(inc[1]) + " " +
                 std::to_string(inc[2]) + "\n";
        }
        if (forced.empty()) {
            return a + "0\n";
        }
        a += "1\n" + std::to_string(forced.size()) + "\n";
        for (int c : forced) {
            a += std::to_string(c) + " ";
        }
        return a + "\n";
    }
    // The questions after the banner, in order, exactly as they are written.
    std::string questions() const {
        std::string q =
            "Choose the maximally allowed number of terms: "
            "Choose the maximally allowed number of interactions: "
            "Enter the number of columns in your data: ";
        if (!single) {
            const std::string stars(69, '*');
            q += stars + "\n" +
                 "[The covariance is allowed to be a function of time as follows:\n" +
                 std::string(11, ' ') + "\tconst1 + const2*time + const3*time^2.\n" +
                 "You can choose to use one to three terms in the following selection.]\n" + stars +
                 "\n" +
                 "Include constant term for covariance [const1]? (0 for no, 1 for yes) "
                 "Include linear time term for covariance [const2]? (0 for no, 1 for yes) "
                 "Include square term for covariance [const3]? (0 for no, 1 for yes) ";
        }
        q += "Do you want to enforce certain terms into the model? (0 for no, 1 for yes) ";
        if (!forced.empty()) {
            q += "How many terms?\nPlease enter the corresponding covariate numbers\n";
        }
        return q;
    }
};

struct Step {
    int n = 0;
    bool forced = false;
    std::string gain;
    int parent = 0;
    int cov = 0;
    std::string knot;
    std::string rss;  // empty when the step added nothing
};

struct Deletion {
    int m = 0;
    std::string rss;
    std::string gcv;
};

struct IterationLog {
    std::string initialRss;
    std::vector<Step> steps;
    std::vector<Deletion> deletions;
    std::vector<std::string> begins;
    std::vector<std::string> ends;
    std::vector<std::string> moments;  // error variance, then the included components'
};

const std::string kNum = "(-?[0-9]+(?:\\.[0-9]+)?(?:e[-+][0-9]+)?)";

// Parses the moment line: the error variance and a blank, then the variance of ui, then a
// blank and the variance of each included vi row.
bool parse_moments(const std::string& line,
                   const std::array<int, 3>& inc,
                   std::vector<std::string>& out,
                   std::string& why) {
    std::string pattern = kNum + " ";
    if (inc[0] != 0) {
        pattern += kNum;
    }
    if (inc[1] != 0) {
        pattern += " " + kNum;
    }
    if (inc[2] != 0) {
        pattern += " " + kNum;
    }
    std::smatch m;
    if (!std::regex_match(line, m, std::regex(pattern))) {
        why = "moment line \"" + line + "\" does not match " + pattern;
        return false;
    }
    for (std::size_t i = 1; i < m.size(); i++) {
        out.push_back(m[i]);
    }
    return true;
}

// Walks the transcript: banner, questions, then per iteration every stage in its order, and
// the closing line. Any other line (a warning, say) is a failure.
bool parse_transcript(const std::string& out,
                      const RunSetup& setup,
                      std::vector<IterationLog>& iters,
                      std::string& why) {
    bool partial = false;
    const std::vector<std::string> all = split_lines(out, &partial);
    if (all.size() < 21 || all[0] != std::string(73, '=') || all[18] != all[0] ||
        !all[19].empty()) {
        why = "the banner of 19 lines and an empty line does not open the transcript";
        return false;
    }
    std::size_t start = 0;
    for (int i = 0; i < 20; i++) {
        start = out.find('\n', start) + 1;
    }
    const std::string q = setup.questions();
    if (out.compare(start, q.size(), q) != 0) {
        why = "the questions differ from\n" + q + "\ngot\n" + out.substr(start, q.size());
        return false;
    }
    std::vector<std::string> lines = split_lines(out.substr(start + q.size()), &partial);
    if (partial) {
        why = "the transcript's last line has no line end";
        return false;
    }
    std::size_t at = 0;
    const std::string endMark = "<end>";
    auto peek = [&]() -> const std::string& { return at < lines.size() ? lines[at] : endMark; };
    auto expect = [&](const std::string& want) {
        if (peek() != want) {
            why = "expected \"" + want + "\", got \"" + peek() + "\"";
            return false;
        }
        at++;
        return true;
    };
    const std::regex initialRe("initial RSS " + kNum);
    const std::regex forcedRe("    ([0-9]+) terms in: {17}the current RSS " + kNum);
    const std::regex stepRe("    ([0-9]+) terms in: largest h " + kNum +
                            " with ([0-9]+) ([0-9]+) " + kNum);
    const std::regex rssRe(" {16}the current RSS " + kNum);
    const std::regex deletionRe("    ([0-9]+) terms with RSS " + kNum + " and GCV " + kNum);
    const std::regex beginsRe("    begins with ((?:" + kNum + " )+)");
    const std::regex endsRe("    ends with ((?:" + kNum + " )+)");
    std::smatch m;
    for (int k = 1; k <= setup.iterations(); k++) {
        IterationLog it;
        if (!expect("*********** Iteration " + std::to_string(k) + " ***********")) {
            return false;
        }
        if (!std::regex_match(peek(), m, initialRe)) {
            why = "expected \"initial RSS \", got \"" + peek() + "\"";
            return false;
        }
        it.initialRss = m[1];
        at++;
        if (!expect("..............forward step started ..................")) {
            return false;
        }
        for (std::size_t f = 0; f < setup.forced.size(); f++) {
            if (!std::regex_match(peek(), m, forcedRe)) {
                why = "expected a forced term's line, got \"" + peek() + "\"";
                return false;
            }
            Step s;
            s.forced = true;
            s.n = std::atoi(m[1].str().c_str());
            s.rss = m[2];
            it.steps.push_back(s);
            at++;
        }
        while (std::regex_match(peek(), m, stepRe)) {
            Step s;
            s.n = std::atoi(m[1].str().c_str());
            s.gain = m[2];
            s.parent = std::atoi(m[3].str().c_str());
            s.cov = std::atoi(m[4].str().c_str());
            s.knot = m[5];
            at++;
            if (std::regex_match(peek(), m, rssRe)) {
                s.rss = m[1];
                at++;
            }
            it.steps.push_back(s);
        }
        if (!expect("!!!!!!forward step completed!!!!!!") || !expect(kStage)) {
            return false;
        }
        while (std::regex_match(peek(), m, deletionRe)) {
            it.deletions.push_back({std::atoi(m[1].str().c_str()), m[2], m[3]});
            at++;
        }
        if (!expect("backward step completed, estimates and residuals saved.") ||
            !expect("...........estimating the sigmas ...........")) {
            return false;
        }
        if (!std::regex_match(peek(), m, beginsRe)) {
            why = "expected \"    begins with \", got \"" + peek() + "\"";
            return false;
        }
        it.begins = words(m[1]);
        at++;
        if (!std::regex_match(peek(), m, endsRe)) {
            why = "expected \"    ends with \", got \"" + peek() + "\"";
            return false;
        }
        it.ends = words(m[1]);
        at++;
        if (!expect("moment estimates of the variances")) {
            return false;
        }
        if (!parse_moments(peek(), setup.inc, it.moments, why)) {
            return false;
        }
        at++;
        iters.push_back(it);
    }
    if (!expect("output decomposited residuals to " + setup.base + ".uve and Splus code to " +
                setup.base + ".s")) {
        return false;
    }
    if (at != lines.size()) {
        why = "unexpected line after the end: \"" + peek() + "\"";
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- generalised least squares

struct Sigmas {
    std::array<double, 4> s{{1.0, 0.0, 0.0, 0.0}};
    std::array<int, 3> inc{{0, 0, 0}};
};

// Subject covariance: sigma0 on the diagonal plus the included components on 1, sqrt(t), t.
Matrix covariance(const Data& d, const std::vector<Obs>& subject, const Sigmas& sg) {
    const std::size_t n = subject.size();
    Matrix v(n, Vector(n));
    for (std::size_t j = 0; j < n; j++) {
        for (std::size_t k = 0; k < n; k++) {
            const double tj = d.time(subject[j]);
            const double tk = d.time(subject[k]);
            double e = sg.inc[0] * sg.s[1] + sg.inc[1] * sg.s[2] * std::sqrt(tj * tk) +
                       sg.inc[2] * sg.s[3] * tj * tk;
            if (j == k) {
                e = sg.s[0] + sg.inc[0] * sg.s[1] + sg.inc[1] * sg.s[2] * tj +
                    sg.inc[2] * sg.s[3] * tj * tj;
            }
            v[j][k] = e;
        }
    }
    return v;
}

// In place: the lower Cholesky factor. False when the matrix is not positive definite.
bool cholesky(Matrix& a) {
    const std::size_t n = a.size();
    for (std::size_t j = 0; j < n; j++) {
        double s = a[j][j];
        for (std::size_t k = 0; k < j; k++) {
            s -= a[j][k] * a[j][k];
        }
        if (!(s > 0.0)) {
            return false;
        }
        a[j][j] = std::sqrt(s);
        for (std::size_t i = j + 1; i < n; i++) {
            double t = a[i][j];
            for (std::size_t k = 0; k < j; k++) {
                t -= a[i][k] * a[j][k];
            }
            a[i][j] = t / a[j][j];
        }
    }
    return true;
}

// Solves L z = b in place.
void forward_solve(const Matrix& l, Vector& b) {
    for (std::size_t i = 0; i < b.size(); i++) {
        for (std::size_t k = 0; k < i; k++) {
            b[i] -= l[i][k] * b[k];
        }
        b[i] /= l[i][i];
    }
}

// Solves L L^T z = b in place.
void chol_solve(const Matrix& l, Vector& b) {
    forward_solve(l, b);
    for (std::size_t ii = b.size(); ii-- > 0;) {
        for (std::size_t k = ii + 1; k < b.size(); k++) {
            b[ii] -= l[k][ii] * b[k];
        }
        b[ii] /= l[ii][ii];
    }
}

struct Fit {
    bool ok = false;
    Vector beta;
    Vector se;
    Vector fitted;  // raw scale, observations in file layout order
    double rss = 0.0;
    double yy = 0.0;    // the whitened responses' sum of squares
    double cond = 0.0;  // condition estimate of the whitened design, ||R|| ||R^-1||
};

// The generalised least-squares fit of the terms under the covariance sg: every subject's
// rows whitened by its Cholesky factor, then Householder QR of the whitened design. SE as
// the program defines them: sqrt(diag((X'V^-1X)^-1) * RSS / (nObs - p)).
Fit gls(const Data& d, const std::vector<Term>& terms, const Sigmas& sg) {
    Fit fit;
    const std::size_t n = static_cast<std::size_t>(d.nObs);
    const std::size_t p = terms.size();
    Matrix z(p, Vector(n));
    Matrix x(p, Vector(n));
    Vector zy(n);
    std::size_t row = 0;
    for (const std::vector<Obs>& s : d.subjects) {
        Matrix l = covariance(d, s, sg);
        if (!cholesky(l)) {
            return fit;
        }
        for (std::size_t c = 0; c <= p; c++) {
            Vector col(s.size());
            for (std::size_t j = 0; j < s.size(); j++) {
                col[j] = c < p ? term_value(terms[c], s[j]) : s[j].y;
                if (c < p) {
                    x[c][row + j] = col[j];
                }
            }
            forward_solve(l, col);
            for (std::size_t j = 0; j < s.size(); j++) {
                (c < p ? z[c][row + j] : zy[row + j]) = col[j];
            }
        }
        row += s.size();
    }
    Matrix a = z;
    Vector b = zy;
    for (std::size_t j = 0; j < p; j++) {
        double norm = 0.0;
        for (std::size_t i = j; i < n; i++) {
            norm += a[j][i] * a[j][i];
        }
        norm = std::sqrt(norm);
        if (!(norm > 0.0)) {
            return fit;
        }
        const double alpha = a[j][j] > 0.0 ? -norm : norm;
        Vector v(a[j].begin() + static_cast<long>(j), a[j].end());
        v[0] -= alpha;
        double vv = 0.0;
        for (double e : v) {
            vv += e * e;
        }
        auto reflect = [&](Vector& col) {
            double dot = 0.0;
            for (std::size_t i = j; i < n; i++) {
                dot += v[i - j] * col[i];
            }
            for (std::size_t i = j; i < n; i++) {
                col[i] -= 2.0 * dot / vv * v[i - j];
            }
        };
        for (std::size_t c = j; c < p; c++) {
            reflect(a[c]);
        }
        reflect(b);
    }
    fit.beta.assign(p, 0.0);
    for (std::size_t ii = p; ii-- > 0;) {
        double s = b[ii];
        for (std::size_t c = ii + 1; c < p; c++) {
            s -= a[c][ii] * fit.beta[c];
        }
        fit.beta[ii] = s / a[ii][ii];
    }
    // R^-1, upper triangular, column by column.
    Matrix rinv(p, Vector(p, 0.0));  // rinv[c][r]: row r, column c
    for (std::size_t c = 0; c < p; c++) {
        rinv[c][c] = 1.0 / a[c][c];
        for (std::size_t r = c; r-- > 0;) {
            double s = 0.0;
            for (std::size_t k = r + 1; k <= c; k++) {
                s += a[k][r] * rinv[c][k];
            }
            rinv[c][r] = -s / a[r][r];
        }
    }
    fit.rss = 0.0;
    for (std::size_t i = 0; i < n; i++) {
        fit.yy += zy[i] * zy[i];
        double r = zy[i];
        for (std::size_t c = 0; c < p; c++) {
            r -= z[c][i] * fit.beta[c];
        }
        fit.rss += r * r;
    }
    double rNorm = 0.0;
    double rinvNorm = 0.0;
    for (std::size_t c = 0; c < p; c++) {
        for (std::size_t r = 0; r <= c; r++) {
            rNorm += a[c][r] * a[c][r];
            rinvNorm += rinv[c][r] * rinv[c][r];
        }
    }
    fit.cond = std::sqrt(rNorm * rinvNorm);
    fit.se.assign(p, 0.0);
    for (std::size_t r = 0; r < p; r++) {
        double diag = 0.0;
        for (std::size_t c = r; c < p; c++) {
            diag += rinv[c][r] * rinv[c][r];
        }
        fit.se[r] = std::sqrt(diag * fit.rss / (static_cast<double>(n) - static_cast<double>(p)));
    }
    fit.fitted.assign(n, 0.0);
    for (std::size_t i = 0; i < n; i++) {
        for (std::size_t c = 0; c < p; c++) {
            fit.fitted[i] += x[c][i] * fit.beta[c];
        }
    }
    fit.ok = true;
    return fit;
}

// Minus twice the Gaussian log-likelihood of per-observation residuals r without its
// constant: sum over subjects of ln det V_i + r_i' V_i^-1 r_i. Infinite for a covariance
// that is not positive definite.
double neg_loglik(const Data& d, const Vector& r, const Sigmas& sg) {
    double f = 0.0;
    std::size_t row = 0;
    for (const std::vector<Obs>& s : d.subjects) {
        Matrix l = covariance(d, s, sg);
        if (!cholesky(l)) {
            return HUGE_VAL;
        }
        Vector z(r.begin() + static_cast<long>(row), r.begin() + static_cast<long>(row + s.size()));
        forward_solve(l, z);
        for (std::size_t j = 0; j < s.size(); j++) {
            f += 2.0 * std::log(l[j][j]) + z[j] * z[j];
        }
        row += s.size();
    }
    return f;
}

// Sigmas from the printed "    ends with " values: sigma0, then the included components.
Sigmas sigmas_from(const std::vector<std::string>& ends, const std::array<int, 3>& inc) {
    Sigmas sg;
    sg.inc = inc;
    sg.s = {{num(ends[0]), 0.0, 0.0, 0.0}};
    std::size_t next = 1;
    for (int c = 0; c < 3; c++) {
        if (inc[c] != 0 && next < ends.size()) {
            sg.s[c + 1] = num(ends[next++]);
        }
    }
    return sg;
}

// The refit with bounds for every printed value it is compared with. The terms come from
// six-digit knots and the covariance from six-digit sigmas, so the fit is perturbed by half a
// unit of the last printed digit of each (both ways) and the largest changes are summed: a
// first-order bound on what the printing can have moved, doubled for the curvature. The
// program solves the normal equations through an inverse of the Gram matrix, whose rounding
// grows with the square of the design's condition number: a further cond^2 * 1e-15 times
// the largest coefficient.
struct Refit {
    Fit fit;
    Vector betaTol;
    Vector seTol;
    Vector fittedTol;
    double rssTol = 0.0;
};

Refit refit(const Data& d,
            const std::vector<Term>& terms,
            const Sigmas& sg,
            const std::vector<std::string>& sigmaTexts) {
    Refit out;
    out.fit = gls(d, terms, sg);
    if (!out.fit.ok) {
        return out;
    }
    const std::size_t p = terms.size();
    const std::size_t n = static_cast<std::size_t>(d.nObs);
    out.betaTol.assign(p, 0.0);
    out.seTol.assign(p, 0.0);
    out.fittedTol.assign(n, 0.0);
    auto add_change = [&](const std::vector<Term>& t2,
                          const Sigmas& s2,
                          Vector& bt,
                          Vector& st,
                          Vector& ft,
                          double& rt) {
        const Fit f = gls(d, t2, s2);
        if (!f.ok) {
            return;
        }
        for (std::size_t c = 0; c < p; c++) {
            bt[c] = std::max(bt[c], std::fabs(f.beta[c] - out.fit.beta[c]));
            st[c] = std::max(st[c], std::fabs(f.se[c] - out.fit.se[c]));
        }
        for (std::size_t i = 0; i < n; i++) {
            ft[i] = std::max(ft[i], std::fabs(f.fitted[i] - out.fit.fitted[i]));
        }
        rt = std::max(rt, std::fabs(f.rss - out.fit.rss));
    };
    auto accumulate = [&](const std::function<void(double, std::vector<Term>&, Sigmas&)>& move) {
        Vector bt(p, 0.0), st(p, 0.0), ft(n, 0.0);
        double rt = 0.0;
        for (double sign : {1.0, -1.0}) {
            std::vector<Term> t2 = terms;
            Sigmas s2 = sg;
            move(sign, t2, s2);
            add_change(t2, s2, bt, st, ft, rt);
        }
        for (std::size_t c = 0; c < p; c++) {
            out.betaTol[c] += 2.0 * bt[c];
            out.seTol[c] += 2.0 * st[c];
        }
        for (std::size_t i = 0; i < n; i++) {
            out.fittedTol[i] += 2.0 * ft[i];
        }
        out.rssTol += 2.0 * rt;
    };
    for (std::size_t t = 0; t < p; t++) {
        for (std::size_t f = 0; f < terms[t].size(); f++) {
            if (!terms[t][f].truncated) {
                continue;
            }
            const double h = half_unit(terms[t][f].knotText);
            accumulate(
                [&](double sign, std::vector<Term>& t2, Sigmas&) { t2[t][f].knot += sign * h; });
        }
    }
    std::size_t next = 0;
    for (int c = 0; c < 4 && next < sigmaTexts.size(); c++) {
        if (c > 0 && sg.inc[c - 1] == 0) {
            continue;
        }
        const double h = half_unit(sigmaTexts[next++]);
        accumulate([&](double sign, std::vector<Term>&, Sigmas& s2) { s2.s[c] += sign * h; });
    }
    double betaMax = 0.0;
    for (double b : out.fit.beta) {
        betaMax = std::max(betaMax, std::fabs(b));
    }
    const double numeric = out.fit.cond * out.fit.cond * 1e-15;
    for (std::size_t c = 0; c < p; c++) {
        out.betaTol[c] += numeric * betaMax;
        out.seTol[c] += numeric * out.fit.se[c];
    }
    for (std::size_t i = 0; i < n; i++) {
        out.fittedTol[i] += numeric * (std::fabs(out.fit.fitted[i]) + betaMax);
    }
    out.rssTol += numeric * out.fit.rss + 1e-12 * out.fit.rss;
    return out;
}

// Gcv as the program scores a model of nterm terms on n observations.
double gcv(double rss, int nterm, int n) {
    const double a = 1.0 - (5.0 * (nterm - 1) + 1.0) / n;
    return rss / (a * a);
}

std::string source_path(const std::string& name) {
    return std::string(KNOTWISE_SOURCE_DIR) + "/examples/acceptance/" + name;
}

std::string copy_data(const std::string& dir, const std::string& name) {
    const std::string text = read_file(source_path(name));
    std::ofstream(dir + "/" + name) << text;
    return text;
}

RunResult run(const std::string& dir, const RunSetup& setup) {
    return run_knotwise(dir, setup.data + " " + setup.outFile, setup.answers());
}

// ---------------------------------------------------------------- the checks of one run

// Checks the iteration's forward step against its term list: forced terms first, each added
// term its parent's factors followed by the step's covariate (and knot), the RSS never
// rising, and the counts of the loop's ending.
void check_forward(const RunSetup& setup, const Data& d, const IterationLog& it, const Block& b) {
    const int f = static_cast<int>(setup.forced.size());
    const int nTerms = static_cast<int>(b.terms.size());
    EXPECT_TRUE(b.terms[0].empty()) << "term 1 is not the intercept";
    for (int i = 0; i < f && i + 1 < nTerms; i++) {
        ASSERT_EQ(b.terms[i + 1].size(), 1u);
        EXPECT_EQ(b.terms[i + 1][0].cov, setup.forced[i]);
        EXPECT_FALSE(b.terms[i + 1][0].truncated);
    }
    for (int t = 0; t < nTerms; t++) {
        SCOPED_TRACE("term " + std::to_string(t + 1));
        EXPECT_LE(static_cast<int>(b.terms[t].size()), setup.maxInteraction);
        for (std::size_t x = 0; x < b.terms[t].size(); x++) {
            EXPECT_GE(b.terms[t][x].cov, 1);
            EXPECT_LE(b.terms[t][x].cov, d.nCovs);
            for (std::size_t y = 0; y < x; y++) {
                EXPECT_NE(b.terms[t][x].cov, b.terms[t][y].cov) << "a covariate twice";
            }
        }
    }
    int n = 1;
    std::string rss = it.initialRss;
    for (std::size_t s = 0; s < it.steps.size(); s++) {
        const Step& st = it.steps[s];
        SCOPED_TRACE("step at " + std::to_string(st.n) + " terms");
        ASSERT_EQ(st.n, n);
        if (st.forced) {
            n++;
        } else if (st.rss.empty()) {
            EXPECT_EQ(s + 1, it.steps.size()) << "a step that added nothing did not end the loop";
        } else {
            const int following = s + 1 < it.steps.size() ? it.steps[s + 1].n : nTerms;
            const int added = following - n;
            ASSERT_TRUE(added == 1 || added == 2) << added;
            ASSERT_LE(n + added, nTerms);
            ASSERT_GE(st.parent, 1);
            ASSERT_LE(st.parent, n);
            Term linear = b.terms[st.parent - 1];
            linear.push_back({st.cov, false, 0.0, ""});
            Term truncated = b.terms[st.parent - 1];
            truncated.push_back({st.cov, true, num(st.knot), st.knot});
            if (added == 2) {
                EXPECT_TRUE(same_term(b.terms[n], linear)) << term_text(b.terms[n]);
                EXPECT_TRUE(same_term(b.terms[n + 1], truncated)) << term_text(b.terms[n + 1]);
            } else {
                EXPECT_TRUE(same_term(b.terms[n], linear) || same_term(b.terms[n], truncated))
                    << term_text(b.terms[n]);
            }
            n += added;
        }
        if (!st.rss.empty()) {
            EXPECT_LE(num(st.rss), num(rss) + half_unit(rss) + half_unit(st.rss) + 1e-9 * num(rss))
                << "the RSS rose";
            rss = st.rss;
        }
    }
    EXPECT_EQ(n, nTerms) << "the term list does not hold the forward step's terms";
    const bool lastAdded = it.steps.empty() || !it.steps.back().rss.empty();
    if (lastAdded) {
        EXPECT_GE(nTerms, setup.maxTerms) << "the forward step stopped while terms were added";
    }
    EXPECT_LE(nTerms, setup.maxTerms + 1);
    // The refit of the full model in backward deletion has the forward step's RSS.
    EXPECT_NEAR(
        num(b.initialRss), num(rss), half_unit(b.initialRss) + half_unit(rss) + 1e-7 * num(rss));
}

// Checks the deletion lines and the choice of the retained model by GCV.
void check_backward(const RunSetup& setup, const Data& d, const IterationLog& it, const Block& b) {
    const int f = static_cast<int>(setup.forced.size());
    const int nTerms = static_cast<int>(b.terms.size());
    ASSERT_EQ(static_cast<int>(it.deletions.size()), std::max(0, nTerms - f - 2));
    std::string previous = b.initialRss;
    // Candidates: the full model and the model after each deletion, with GCV and RSS texts.
    struct Candidate {
        int size;
        double gcv;
        std::string rss;
    };
    std::vector<Candidate> candidates = {
        {nTerms, gcv(num(b.initialRss), nTerms, d.nObs), b.initialRss}};
    for (std::size_t k = 0; k < it.deletions.size(); k++) {
        const Deletion& del = it.deletions[k];
        SCOPED_TRACE("deletion at " + std::to_string(del.m) + " terms");
        EXPECT_EQ(del.m, nTerms - static_cast<int>(k));
        EXPECT_GE(num(del.rss) + half_unit(del.rss) + half_unit(previous) + 1e-9 * num(previous),
                  num(previous))
            << "a deletion lowered the RSS";
        const double want = gcv(num(del.rss), del.m - 1, d.nObs);
        EXPECT_NEAR(num(del.gcv),
                    want,
                    half_unit(del.gcv) + half_unit(del.rss) * want / num(del.rss) + 1e-12 * want);
        candidates.push_back({del.m - 1, num(del.gcv), del.rss});
        previous = del.rss;
    }
    // The smallest GCV wins, a tie going to the smaller model; only a choice that six printed
    // digits can decide is checked.
    std::size_t best = 0;
    for (std::size_t k = 1; k < candidates.size(); k++) {
        if (candidates[k].gcv <= candidates[best].gcv) {
            best = k;
        }
    }
    bool decidable = true;
    for (std::size_t k = 0; k < candidates.size(); k++) {
        if (k != best &&
            std::fabs(candidates[k].gcv - candidates[best].gcv) <= 2e-5 * candidates[best].gcv) {
            decidable = false;
        }
    }
    if (decidable) {
        EXPECT_EQ(static_cast<int>(b.retained.size()), candidates[best].size);
        EXPECT_EQ(b.bestRss, candidates[best].rss);
    }
    // Retained terms: increasing slot numbers, the intercept and forced terms always kept.
    for (std::size_t k = 0; k < b.retained.size(); k++) {
        if (k < static_cast<std::size_t>(f) + 1) {
            EXPECT_EQ(b.retained[k], static_cast<int>(k) + 1);
        }
        if (k > 0) {
            EXPECT_LT(b.retained[k - 1], b.retained[k]);
        }
    }
    EXPECT_GE(static_cast<int>(b.retained.size()), std::min(nTerms, f + 2));
}

// Compares printed values with refitted ones within the refit's bounds.
void expect_within(const std::vector<std::string>& printed,
                   const Vector& want,
                   const Vector& tol,
                   const char* what) {
    ASSERT_EQ(printed.size(), want.size());
    for (std::size_t k = 0; k < want.size(); k++) {
        EXPECT_NEAR(num(printed[k]), want[k], tol[k] + half_unit(printed[k]))
            << what << " " << k + 1;
    }
}

// The printed variance estimates minimise the likelihood of the iteration's residuals: no
// move of one parameter by 5 % or by a factor of 2 lowers minus twice the log-likelihood by
// more than the minimiser's own tolerance (a relative 1e-5 per direction-set iteration, with
// room for a slow final approach).
void check_sigma_estimate(const Data& d,
                          const IterationLog& it,
                          const std::array<int, 3>& inc,
                          const Vector& residuals) {
    const Sigmas sg = sigmas_from(it.ends, inc);
    const double f0 = neg_loglik(d, residuals, sg);
    ASSERT_TRUE(std::isfinite(f0));
    const double slack = 1e-4 * (std::fabs(f0) + d.nObs);
    for (int c = 0; c < 4; c++) {
        if (c > 0 && inc[c - 1] == 0) {
            continue;
        }
        for (double factor : {0.5, 0.95, 1.05, 2.0}) {
            Sigmas moved = sg;
            moved.s[c] *= factor;
            EXPECT_GE(neg_loglik(d, residuals, moved), f0 - slack)
                << "sigma " << c << " times " << factor << " is more likely";
        }
    }
    if (inc[0] == 0 && inc[1] == 0 && inc[2] == 0) {
        // One parameter: the minimum is the mean squared residual. The line search places
        // the square root of sigma0 within a relative 2e-4 of its step, so sigma0 within 1e-3.
        double ss = 0.0;
        for (double r : residuals) {
            ss += r * r;
        }
        EXPECT_NEAR(sg.s[0], ss / d.nObs, 1e-3 * ss / d.nObs);
    }
}

// The report files of the last iteration: residuals, decomposed residuals and script.
void check_final_files(const RunSetup& setup,
                       const std::string& dir,
                       const Data& d,
                       const IterationLog& last,
                       const Refit& fit) {
    // Residual file: the counts, then time and residual of every observation in order.
    bool partial = false;
    const std::vector<std::string> res =
        split_lines(read_file(dir + "/" + setup.base + ".res"), &partial);
    ASSERT_FALSE(partial);
    ASSERT_EQ(res.size(), static_cast<std::size_t>(d.nObs) + 1);
    std::string counts;
    for (const std::vector<Obs>& s : d.subjects) {
        counts += std::to_string(s.size()) + " ";
    }
    EXPECT_EQ(res[0], counts);
    std::vector<std::string> resid;
    std::size_t k = 0;
    for (const std::vector<Obs>& s : d.subjects) {
        for (const Obs& o : s) {
            const std::vector<std::string> w = words(res[k + 1]);
            ASSERT_EQ(w.size(), 2u) << res[k + 1];
            EXPECT_EQ(res[k + 1], w[0] + " " + w[1]);
            EXPECT_EQ(w[0], fmt(d.time(o))) << "observation " << k + 1;
            ASSERT_TRUE(is_number(w[1])) << res[k + 1];
            EXPECT_NEAR(num(w[1]),
                        o.y - fit.fit.fitted[k],
                        fit.fittedTol[k] + half_unit(w[1]) + 1e-12 * std::fabs(o.y))
                << "residual of observation " << k + 1;
            resid.push_back(w[1]);
            k++;
        }
    }

    // Decomposed residuals: the included components per subject, then fitted value and
    // within-subject error per observation.
    const std::vector<std::string> uve = words(read_file(dir + "/" + setup.base + ".uve"));
    const std::size_t nSub = d.subjects.size();
    const std::size_t sections = static_cast<std::size_t>(setup.included());
    ASSERT_EQ(uve.size(), sections * nSub + 2 * static_cast<std::size_t>(d.nObs));
    for (const std::string& w : uve) {
        ASSERT_TRUE(is_number(w)) << w;
    }
    std::array<std::vector<std::string>, 3> part;
    std::size_t at = 0;
    for (int c = 0; c < 3; c++) {
        if (setup.inc[c] != 0) {
            part[c].assign(uve.begin() + static_cast<long>(at),
                           uve.begin() + static_cast<long>(at + nSub));
            at += nSub;
        } else {
            part[c].assign(nSub, "0");
        }
    }
    const Sigmas sg = sigmas_from(last.ends, setup.inc);
    double s1 = 0.0;
    double s2 = 0.0;
    double errorTol = 0.0;
    std::vector<std::string> errors;
    k = 0;
    for (std::size_t i = 0; i < nSub; i++) {
        const std::vector<Obs>& s = d.subjects[i];
        for (std::size_t j = 0; j < s.size(); j++) {
            const std::string& fitted = uve[at + 2 * (k + j)];
            const std::string& error = uve[at + 2 * (k + j) + 1];
            const double r = num(resid[k + j]);
            // The fitted value is the response minus the residual of the .res file.
            EXPECT_NEAR(num(fitted) + r,
                        s[j].y,
                        half_unit(fitted) + half_unit(resid[k + j]) + 1e-12 * std::fabs(s[j].y))
                << "observation " << k + j + 1;
            const double t = d.time(s[j]);
            const double want = r - setup.inc[0] * num(part[0][i]) -
                                std::sqrt(t) * num(part[1][i]) * setup.inc[1] -
                                t * num(part[2][i]) * setup.inc[2];
            EXPECT_NEAR(num(error),
                        want,
                        half_unit(error) + half_unit(resid[k + j]) + half_unit(part[0][i]) +
                            std::sqrt(t) * half_unit(part[1][i]) + t * half_unit(part[2][i]) +
                            1e-12 * std::fabs(r))
                << "within-subject error of observation " << k + j + 1;
            s1 += num(error);
            s2 += num(error) * num(error);
            errorTol += 2.0 * std::fabs(num(error)) * half_unit(error) / d.nObs;
        }
        // Predicted random parts: sigma_k times the weights V^-1 {1, sqrt t, t} applied to
        // the residuals; a subject seen at one time keeps its first residual as ui.
        if (d.time(s.front()) == d.time(s.back())) {
            if (setup.inc[0] != 0) {
                EXPECT_EQ(part[0][i], resid[k]) << "subject " << i + 1;
            }
            EXPECT_EQ(part[1][i], "0");
            EXPECT_EQ(part[2][i], "0");
        } else {
            Matrix l = covariance(d, s, sg);
            ASSERT_TRUE(cholesky(l));
            for (int c = 0; c < 3; c++) {
                if (setup.inc[c] == 0) {
                    continue;
                }
                Vector w(s.size());
                for (std::size_t j = 0; j < s.size(); j++) {
                    const double t = d.time(s[j]);
                    w[j] = c == 0 ? 1.0 : (c == 1 ? std::sqrt(t) : t);
                }
                chol_solve(l, w);
                double want = 0.0;
                double tol = half_unit(part[c][i]);
                for (std::size_t j = 0; j < s.size(); j++) {
                    want += sg.s[c + 1] * w[j] * num(resid[k + j]);
                    tol += std::fabs(sg.s[c + 1] * w[j]) * half_unit(resid[k + j]);
                }
                // The six printed digits of sigma move the prediction by a relative 1e-5 at
                // most, times the few terms of the sum.
                tol += 1e-5 * s.size() * std::fabs(want) + 1e-9;
                EXPECT_NEAR(num(part[c][i]), want, tol)
                    << "predicted component " << c + 1 << " of subject " << i + 1;
            }
        }
        k += s.size();
    }
    // Moment estimates from the printed parts: the errors' variance (divisor nObs) and the
    // sample variance of each included component over the subjects.
    const double n = d.nObs;
    const double errorVariance = s2 / n - s1 * s1 / (n * n);
    EXPECT_NEAR(
        num(last.moments[0]), errorVariance, half_unit(last.moments[0]) + errorTol + 1e-9 * s2 / n);
    std::size_t m = 1;
    for (int c = 0; c < 3; c++) {
        if (setup.inc[c] == 0) {
            continue;
        }
        double sum = 0.0;
        double sq = 0.0;
        double tol = 0.0;
        for (const std::string& u : part[c]) {
            sum += num(u);
            sq += num(u) * num(u);
        }
        const double mean = sum / nSub;
        for (const std::string& u : part[c]) {
            tol += 2.0 * std::fabs(num(u) - mean) * half_unit(u) / (nSub - 1.0);
        }
        const double variance = (sq - nSub * mean * mean) / (nSub - 1.0);
        EXPECT_NEAR(num(last.moments[m]), variance, half_unit(last.moments[m]) + tol + 1e-9 * sq)
            << "moment estimate of component " << c + 1;
        m++;
    }

    // The plotting script reads the file by its bare name and splits it by the sections.
    std::string script = "all1 <- scan(\"" + setup.base + ".uve\")\n";
    int from = 1;
    const char* const names[3] = {"ui1", "vi1", "vi2"};
    for (int c = 0; c < 3; c++) {
        if (setup.inc[c] != 0) {
            const int to = from + static_cast<int>(nSub) - 1;
            script += std::string(names[c]) + " <- all1[" + std::to_string(from) + ":" +
                      std::to_string(to) + "]\nplot(" + names[c] + ")\nhist(" + names[c] + ")\n";
            from = to + 1;
        }
    }
    // Without a component nothing precedes the pairs, and the whole file is read as pairs.
    const std::string pairs = from == 1 ? "all1" : "all1[-c(1:" + std::to_string(from - 1) + ")]";
    script += "ye <- matrix(" + pairs + ", ncol=2, byrow=T)\nplot(ye)\nhist(ye[,2])\n";
    EXPECT_EQ(read_file(dir + "/" + setup.base + ".s"), script);
}

// ---------------------------------------------------------------- the model file

using Json = nlohmann::json;

// A number of the model file printed as the output file and the transcript print it.
std::string fmt_json(const Json& v) {
    return v.is_null() ? "NA" : fmt(v.get<double>());
}

std::vector<std::string> printed(const Json& list) {
    std::vector<std::string> texts;
    for (const Json& v : list) {
        texts.push_back(fmt_json(v));
    }
    return texts;
}

Term term_from_json(const Json& factors) {
    Term t;
    for (const Json& f : factors) {
        const bool truncated = !f.at("knot").is_null();
        const double knot = truncated ? f.at("knot").get<double>() : 0.0;
        t.push_back({f.at("covariate").get<int>(), truncated, knot, truncated ? fmt(knot) : ""});
    }
    return t;
}

const char* const kComponent[4] = {"sigma0", "const1", "const2", "const3"};

// The components of a "sigmas" object printed as "begins with" and "ends with" print them
// (sigma0, then the included ones); the excluded ones must be exactly 0.
std::vector<std::string> printed_sigmas(const Json& sigmas, const std::array<int, 3>& inc) {
    std::vector<std::string> texts = {fmt_json(sigmas.at("sigma0"))};
    for (int c = 1; c <= 3; c++) {
        if (inc[c - 1] != 0) {
            texts.push_back(fmt_json(sigmas.at(kComponent[c])));
        } else {
            EXPECT_EQ(sigmas.at(kComponent[c]).get<double>(), 0.0) << kComponent[c];
        }
    }
    return texts;
}

// The model file BASE.json against the output file and the transcript: every number, printed
// with the program's six digits, must read exactly as there; and the coefficients, standard
// errors and RSS in full precision against a refit from the file's own full-precision knots
// and variance components.
void check_model_file(const RunSetup& setup,
                      const std::string& dir,
                      const Data& d,
                      const std::vector<IterationLog>& log,
                      const std::vector<Block>& blocks) {
    const std::string text = read_file(dir + "/" + setup.base + ".json");
    ASSERT_FALSE(text.empty()) << "no model file";
    const Json m = Json::parse(text);
    EXPECT_EQ(m.at("format"), "knotwise-model");
    EXPECT_EQ(m.at("format_version"), 1);
    EXPECT_EQ(m.at("data_file"), setup.data);
    EXPECT_EQ(m.at("output_file"), setup.outFile);
    EXPECT_EQ(m.at("data").at("records"), d.nObs);
    EXPECT_EQ(m.at("data").at("subjects"), d.subjects.size());
    EXPECT_EQ(m.at("data").at("covariates"), d.nCovs);
    EXPECT_EQ(m.at("data").at("columns"), setup.columns);
    const Json& answers = m.at("answers");
    EXPECT_EQ(answers.at("max_terms"), setup.maxTerms);
    EXPECT_EQ(answers.at("max_interactions"), setup.maxInteraction);
    EXPECT_EQ(answers.at("columns"), setup.columns);
    Json included = Json::array();
    for (int c = 0; c < 3; c++) {
        if (setup.inc[c] != 0) {
            included.push_back(kComponent[c + 1]);
        }
    }
    EXPECT_EQ(answers.at("covariance"), included);
    EXPECT_EQ(answers.at("forced"), Json(setup.forced));
    // The number of worker threads changes no result, and so is not in the model file,
    // which stays the same bytes for any of them.
    EXPECT_FALSE(m.at("options").contains("threads"));
    EXPECT_EQ(m.at("options").at("low_rank"), false);
    EXPECT_EQ(m.at("options").at("gcv_df"), 5.0);

    const Json& iterations = m.at("iterations");
    ASSERT_EQ(iterations.size(), log.size());
    for (std::size_t k = 0; k < log.size(); k++) {
        SCOPED_TRACE("model file, iteration " + std::to_string(k + 1));
        const Json& it = iterations[k];
        const Block& b = blocks[k];
        EXPECT_EQ(it.at("iteration"), k + 1);
        const Json& forward = it.at("forward_terms");
        ASSERT_EQ(forward.size(), b.terms.size());
        std::vector<Term> terms;
        for (std::size_t t = 0; t < forward.size(); t++) {
            EXPECT_EQ(forward[t].at("number"), t + 1);
            terms.push_back(term_from_json(forward[t].at("factors")));
            EXPECT_TRUE(same_term(terms.back(), b.terms[t]))
                << "term " << t + 1 << ": " << term_text(terms.back()) << " against "
                << term_text(b.terms[t]);
        }
        EXPECT_EQ(fmt_json(it.at("initial_rss")), b.initialRss);
        EXPECT_EQ(fmt_json(it.at("rss")), b.bestRss);
        EXPECT_EQ(it.at("retained").get<std::vector<int>>(), b.retained);
        EXPECT_EQ(printed(it.at("coefficients")), b.beta);
        EXPECT_EQ(printed(it.at("standard_errors")), b.se);
        // The retained model's GCV is on the deletion line that left it; the full model has
        // no such line, and its GCV is the formula's.
        const int size = static_cast<int>(b.retained.size());
        const double g = it.at("gcv").get<double>();
        bool found = size == static_cast<int>(b.terms.size());
        if (found) {
            const double want = gcv(it.at("initial_rss").get<double>(), size, d.nObs);
            EXPECT_NEAR(g, want, 1e-13 * want);
        }
        for (const Deletion& del : log[k].deletions) {
            if (del.m - 1 == size && !found) {
                EXPECT_EQ(fmt(g), del.gcv);
                found = true;
            }
        }
        EXPECT_TRUE(found) << "no GCV line for the retained model";
        EXPECT_EQ(printed_sigmas(it.at("sigmas_start"), setup.inc), log[k].begins);
        EXPECT_EQ(printed_sigmas(it.at("sigmas"), setup.inc), log[k].ends);
        // The moment estimates by name: the error variance first, then the variances of the
        // predicted parts of the included components, as printed.
        std::vector<std::string> moments = {fmt_json(it.at("moment_estimates").at("sigma0"))};
        for (int c = 1; c <= 3; c++) {
            EXPECT_EQ(it.at("moment_estimates").contains(kComponent[c]), setup.inc[c - 1] != 0);
            if (setup.inc[c - 1] != 0) {
                moments.push_back(fmt_json(it.at("moment_estimates").at(kComponent[c])));
            }
        }
        EXPECT_EQ(moments, log[k].moments);

        // Full precision: the generalised least-squares fit of the retained terms under the
        // iteration's covariance, both taken from the file. The program solves the normal
        // equations through the inverse of the full model's Gram matrix, downdated at every
        // deletion, whose rounding grows with the square of the condition number of the full
        // design and of the retained one: a relative 1e-10, or cond^2 * 1e-15 for a design
        // whose condition number exceeds 316.
        Sigmas sg;
        sg.inc = setup.inc;
        for (int c = 0; c < 4; c++) {
            sg.s[c] = it.at("sigmas_start").at(kComponent[c]).get<double>();
        }
        std::vector<Term> retained;
        for (int t : b.retained) {
            retained.push_back(terms[t - 1]);
        }
        const Fit fit = gls(d, retained, sg);
        ASSERT_TRUE(fit.ok);
        const Fit full = gls(d, terms, sg);
        ASSERT_TRUE(full.ok);
        const double cond = std::max(fit.cond, full.cond);
        const double tol = std::max(1e-10, cond * cond * 1e-15);
        double betaMax = 0.0;
        for (double v : fit.beta) {
            betaMax = std::max(betaMax, std::fabs(v));
        }
        for (std::size_t p = 0; p < retained.size(); p++) {
            EXPECT_NEAR(it.at("coefficients")[p].get<double>(), fit.beta[p], tol * betaMax)
                << "coefficient " << p + 1 << ", condition " << fit.cond << ", of the full model "
                << full.cond;
            if (!it.at("standard_errors")[p].is_null()) {
                EXPECT_NEAR(it.at("standard_errors")[p].get<double>(), fit.se[p], tol * fit.se[p])
                    << "standard error " << p + 1;
            }
        }
        // The program's RSS is the whitened responses' sum of squares less the fitted part
        // of the full model, through the inverse of the full model's Gram matrix, then
        // downdated at every deletion: its rounding is that of the full model's fit, eps
        // times the sum of squares times the square of the full design's condition number,
        // once per step.
        const double steps = static_cast<double>(log[k].deletions.size()) + 2.0;
        EXPECT_NEAR(it.at("rss").get<double>(),
                    fit.rss,
                    tol * fit.rss + steps * DBL_EPSILON * full.cond * full.cond * fit.yy)
            << "the sum of squares " << fit.yy << ", condition of the full model " << full.cond;
    }

    // The final model: the last iteration's retained terms with their numbers, refitted by
    // GLS under the components the last iteration reports. Its coefficients, their
    // covariance (X'V^-1X)^-1 with no rescaling by the RSS, the log-likelihood at them and
    // the subjects' predicted random parts D Z_i' V_i^-1 r_i, all computed here from the
    // dense blocks.
    const Json& model = m.at("model");
    const Json& last = iterations.back();
    EXPECT_EQ(model.at("iteration"), log.size());
    ASSERT_EQ(model.at("terms").size(), last.at("retained").size());
    std::vector<Term> finalTerms;
    for (std::size_t p = 0; p < model.at("terms").size(); p++) {
        const Json& t = model.at("terms")[p];
        const int number = last.at("retained")[p].get<int>();
        EXPECT_EQ(t.at("number"), number);
        EXPECT_EQ(t.at("factors"), last.at("forward_terms")[number - 1].at("factors"));
        finalTerms.push_back(term_from_json(t.at("factors")));
    }
    EXPECT_EQ(model.at("sigmas"), last.at("sigmas"));
    EXPECT_EQ(model.at("covariance"), included);
    Sigmas sg;
    sg.inc = setup.inc;
    for (int c = 0; c < 4; c++) {
        sg.s[c] = model.at("sigmas").at(kComponent[c]).get<double>();
    }
    const Fit fit = gls(d, finalTerms, sg);
    ASSERT_TRUE(fit.ok);
    const std::size_t p = finalTerms.size();
    const double tol = std::max(1e-10, fit.cond * fit.cond * 1e-15);
    const double scale =
        std::sqrt(fit.rss / (static_cast<double>(d.nObs) - static_cast<double>(p)));
    double betaMax = 0.0;
    for (double v : fit.beta) {
        betaMax = std::max(betaMax, std::fabs(v));
    }
    const Json& cov = model.at("coefficient_covariance");
    ASSERT_EQ(cov.size(), p);
    for (std::size_t c = 0; c < p; c++) {
        const Json& t = model.at("terms")[c];
        EXPECT_NEAR(t.at("coefficient").get<double>(), fit.beta[c], tol * betaMax)
            << "final coefficient " << c + 1 << ", condition " << fit.cond;
        const double se = fit.se[c] / scale;
        EXPECT_NEAR(t.at("standard_error").get<double>(), se, tol * se)
            << "final standard error " << c + 1;
        ASSERT_EQ(cov[c].size(), p);
        EXPECT_EQ(std::sqrt(cov[c][c].get<double>()), t.at("standard_error").get<double>());
        for (std::size_t e = 0; e < p; e++) {
            EXPECT_EQ(cov[c][e], cov[e][c]);
        }
    }
    Vector resid(static_cast<std::size_t>(d.nObs));
    {
        std::size_t row = 0;
        for (const std::vector<Obs>& s : d.subjects) {
            for (const Obs& o : s) {
                resid[row] = o.y - fit.fitted[row];
                row++;
            }
        }
    }
    const Json& like = model.at("likelihood");
    const double ll = -0.5 * (d.nObs * std::log(2.0 * M_PI) + neg_loglik(d, resid, sg));
    const int components = 1 + (setup.inc[0] != 0) + (setup.inc[1] != 0) + (setup.inc[2] != 0);
    const int total = static_cast<int>(p) + components;
    EXPECT_EQ(like.at("method"), "ML");
    EXPECT_NEAR(like.at("log_likelihood").get<double>(), ll, 1e-9 * std::fabs(ll));
    EXPECT_EQ(like.at("ml_log_likelihood"), like.at("log_likelihood"));
    EXPECT_EQ(like.at("parameters").at("coefficients"), p);
    EXPECT_EQ(like.at("parameters").at("variance_components"), components);
    EXPECT_EQ(like.at("parameters").at("total"), total);
    EXPECT_EQ(like.at("records"), d.nObs);
    const double fitted = like.at("log_likelihood").get<double>();
    EXPECT_DOUBLE_EQ(like.at("aic").get<double>(), -2.0 * fitted + 2.0 * total);
    EXPECT_DOUBLE_EQ(like.at("bic").get<double>(), -2.0 * fitted + std::log(d.nObs) * total);
    if (components == 1) {
        EXPECT_FALSE(model.contains("random_effects"));
        return;
    }
    const Json& re = model.at("random_effects");
    EXPECT_EQ(re.at("components"), included);
    ASSERT_EQ(re.at("subjects").size(), d.subjects.size());
    std::size_t row = 0;
    for (std::size_t i = 0; i < d.subjects.size(); i++) {
        const std::vector<Obs>& s = d.subjects[i];
        Matrix l = covariance(d, s, sg);
        ASSERT_TRUE(cholesky(l));
        Vector q(resid.begin() + static_cast<long>(row),
                 resid.begin() + static_cast<long>(row + s.size()));
        chol_solve(l, q);
        const Json& subject = re.at("subjects")[i];
        EXPECT_EQ(subject.at("id"), s[0].id);
        std::size_t next = 0;
        for (int c = 1; c <= 3; c++) {
            if (setup.inc[c - 1] == 0) {
                continue;
            }
            double b = 0.0;
            double size = 0.0;
            for (std::size_t j = 0; j < s.size(); j++) {
                const double t = d.time(s[j]);
                const double z = c == 1 ? 1.0 : (c == 2 ? std::sqrt(t) : t);
                b += sg.s[c] * z * q[j];
                size += std::fabs(sg.s[c] * z * q[j]);
            }
            EXPECT_NEAR(subject.at("effects")[next].get<double>(), b, 1e-9 * size + 1e-300)
                << "subject " << i + 1 << ", " << kComponent[c];
            next++;
        }
        row += s.size();
    }
}

// The error stream holds the reader's summary, its numbers those of the data, and nothing
// else but warnings.
void check_summary(const RunSetup& setup, const Data& d, const std::string& err) {
    ReadSummary s;
    ASSERT_TRUE(parse_read_summary(err, s)) << err;
    EXPECT_EQ(s.file, setup.data);
    EXPECT_EQ(s.records, d.nObs);
    EXPECT_EQ(s.subjects, static_cast<long>(d.subjects.size()));
    EXPECT_EQ(s.covariates, d.nCovs);
    std::size_t fewest = d.subjects[0].size();
    std::size_t most = fewest;
    double first = d.time(d.subjects[0][0]);
    double last = first;
    for (const std::vector<Obs>& subject : d.subjects) {
        fewest = std::min(fewest, subject.size());
        most = std::max(most, subject.size());
        for (const Obs& o : subject) {
            first = std::min(first, d.time(o));
            last = std::max(last, d.time(o));
        }
    }
    EXPECT_EQ(s.fewestOccasions, static_cast<long>(fewest));
    EXPECT_EQ(s.mostOccasions, static_cast<long>(most));
    EXPECT_EQ(s.firstTime, fmt(first));
    EXPECT_EQ(s.lastTime, fmt(last));
    EXPECT_FALSE(s.ended) << "the data end before the end of the file";
    bool partial = false;
    const std::vector<std::string> lines = split_lines(err, &partial);
    EXPECT_FALSE(partial);
    // The closing summary of the likelihood ends a finished run.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(starts_with(lines.back(), "knotwise: log-likelihood (ML) ")) << lines.back();
    for (std::size_t k = 1; k + 1 < lines.size(); k++) {
        EXPECT_TRUE(starts_with(lines[k], "knotwise: warning: ")) << lines[k];
    }
}

// Everything that must hold of a correct run of setup in dir.
void check_run(const RunSetup& setup, const std::string& dir, const RunResult& r) {
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const Data d = read_data(source_path(setup.data), setup.columns);
    ASSERT_GT(d.nObs, 0);
    check_summary(setup, d, r.err);
    std::vector<IterationLog> log;
    std::string why;
    ASSERT_TRUE(parse_transcript(r.out, setup, log, why)) << why;
    std::vector<Block> blocks;
    ASSERT_TRUE(parse_output(read_file(dir + "/" + setup.outFile), blocks, why)) << why;
    ASSERT_EQ(blocks.size(), log.size()) << "one block of the output file per iteration";

    // The first iteration starts from the total sum of squares about the mean.
    double sum = 0.0;
    for (const std::vector<Obs>& s : d.subjects) {
        for (const Obs& o : s) {
            sum += o.y;
        }
    }
    double tss = 0.0;
    for (const std::vector<Obs>& s : d.subjects) {
        for (const Obs& o : s) {
            tss += (o.y - sum / d.nObs) * (o.y - sum / d.nObs);
        }
    }
    EXPECT_NEAR(num(log[0].initialRss), tss, half_unit(log[0].initialRss) + 1e-10 * tss);

    Refit last;
    for (std::size_t k = 0; k < log.size(); k++) {
        SCOPED_TRACE("iteration " + std::to_string(k + 1));
        const IterationLog& it = log[k];
        const Block& b = blocks[k];
        check_forward(setup, d, it, b);
        check_backward(setup, d, it, b);

        // The covariance of this iteration: unit variance and no component in the first,
        // then the estimates printed at the end of the previous one.
        Sigmas sg;
        std::vector<std::string> sigmaTexts;
        std::vector<std::string> begins = {"1"};
        for (int c = 0; c < setup.included(); c++) {
            begins.push_back("0");
        }
        if (k > 0) {
            sigmaTexts = log[k - 1].ends;
            sg = sigmas_from(sigmaTexts, setup.inc);
            begins = log[k - 1].ends;
            // The starting model's RSS is that of the intercept alone under this covariance.
            const Refit intercept = refit(d, {Term()}, sg, sigmaTexts);
            ASSERT_TRUE(intercept.fit.ok);
            EXPECT_NEAR(
                num(it.initialRss), intercept.fit.rss, intercept.rssTol + half_unit(it.initialRss));
        }
        EXPECT_EQ(it.begins, begins);
        ASSERT_EQ(static_cast<int>(it.ends.size()), 1 + setup.included());
        EXPECT_GT(num(it.ends[0]), 0.0);

        std::vector<Term> retained;
        for (int t : b.retained) {
            retained.push_back(b.terms[t - 1]);
        }
        const Refit fit = refit(d, retained, sg, sigmaTexts);
        ASSERT_TRUE(fit.fit.ok) << "the retained terms are not of full rank";
        expect_within(b.beta, fit.fit.beta, fit.betaTol, "coefficient");
        expect_within(b.se, fit.fit.se, fit.seTol, "standard error");
        EXPECT_NEAR(num(b.bestRss), fit.fit.rss, fit.rssTol + half_unit(b.bestRss));

        Vector residuals(d.nObs);
        std::size_t o = 0;
        for (const std::vector<Obs>& s : d.subjects) {
            for (const Obs& ob : s) {
                residuals[o] = ob.y - fit.fit.fitted[o];
                o++;
            }
        }
        check_sigma_estimate(d, it, setup.inc, residuals);
        last = fit;
    }
    check_final_files(setup, dir, d, log.back(), last);
    check_model_file(setup, dir, d, log, blocks);
}

int most_factors(const Block& b) {
    std::size_t most = 0;
    for (const Term& t : b.terms) {
        most = std::max(most, t.size());
    }
    return static_cast<int>(most);
}

}  // namespace

TEST(Acceptance, SingleObservationsRunOneIterationInTheWorkingDirectory) {
    const std::string dir = fresh_dir("acc_single");
    copy_data(dir, "single.dat");
    ASSERT_EQ(mkdir((dir + "/results").c_str(), 0775), 0);
    RunSetup setup;
    setup.data = "single.dat";
    setup.single = true;
    setup.maxTerms = 12;
    // The output file lies in another directory; the report files take the base name of its
    // last component before the first dot and are written here.
    setup.outFile = "results/single.run.txt";
    setup.base = "single";
    check_run(setup, dir, run(dir, setup));
}

TEST(Acceptance, EveryChoiceOfCovarianceComponentsGivesAConsistentRun) {
    const std::string dir = fresh_dir("acc_cov");
    copy_data(dir, "visits.dat");
    for (int mask = 0; mask < 8; mask++) {
        RunSetup setup;
        setup.data = "visits.dat";
        setup.inc = {{mask & 1, (mask >> 1) & 1, (mask >> 2) & 1}};
        setup.outFile = "cov" + std::to_string(mask) + ".out";
        setup.base = "cov" + std::to_string(mask);
        SCOPED_TRACE(setup.answers());
        check_run(setup, dir, run(dir, setup));
    }
}

TEST(Acceptance, ForcedTermsEnterFirstAndAreNeverDeleted) {
    const std::string dir = fresh_dir("acc_forced");
    copy_data(dir, "visits.dat");
    RunSetup setup;
    setup.data = "visits.dat";
    setup.inc = {{1, 0, 0}};
    // Covariate 2 is noise: only the forcing keeps it in the model.
    setup.forced = {2, 4};
    check_run(setup, dir, run(dir, setup));
}

TEST(Acceptance, InterceptOnlyModelsEndTheirFormulaWithALineEnd) {
    // At most one term: no forward step, no deletion, and each iteration's formula is the
    // intercept alone, a line of its own, so the next term list starts a line of its own (the
    // parser of check_run holds the layout).
    const std::string dir = fresh_dir("acc_intercept");
    copy_data(dir, "visits.dat");
    RunSetup setup;
    setup.data = "visits.dat";
    setup.maxTerms = 1;
    setup.inc = {{1, 0, 0}};
    check_run(setup, dir, run(dir, setup));
    const std::string out = read_file(dir + "/fit.out");
    EXPECT_NE(out.find("Final model in TeX format:\n"), std::string::npos);
    EXPECT_EQ(out.back(), '\n');
}

TEST(Acceptance, InteractionsOfDegreeTwoAndThree) {
    const std::string dir = fresh_dir("acc_interact");
    copy_data(dir, "interact.dat");
    for (int degree : {2, 3}) {
        RunSetup setup;
        setup.data = "interact.dat";
        setup.maxTerms = 10;
        setup.maxInteraction = degree;
        setup.inc = {{1, 0, 0}};
        setup.outFile = "deg" + std::to_string(degree) + ".out";
        setup.base = "deg" + std::to_string(degree);
        SCOPED_TRACE(degree);
        const RunResult r = run(dir, setup);
        check_run(setup, dir, r);
        // The mean holds products of two and of three covariates: the forward step reaches
        // the allowed degree.
        std::vector<Block> blocks;
        std::string why;
        ASSERT_TRUE(parse_output(read_file(dir + "/" + setup.outFile), blocks, why)) << why;
        for (const Block& b : blocks) {
            EXPECT_EQ(most_factors(b), degree);
        }
    }
}

TEST(Acceptance, TiesInCovariatesAndTimes) {
    const std::string dir = fresh_dir("acc_ties");
    copy_data(dir, "ties.dat");
    const std::array<int, 3> choices[] = {{{1, 0, 1}}, {{0, 1, 0}}};
    for (const std::array<int, 3>& inc : choices) {
        RunSetup setup;
        setup.data = "ties.dat";
        setup.inc = inc;
        setup.outFile = "ties" + std::to_string(inc[1]) + ".out";
        setup.base = "ties" + std::to_string(inc[1]);
        SCOPED_TRACE(setup.answers());
        check_run(setup, dir, run(dir, setup));
    }
    // The identifier that comes back after another one starts a subject of its own.
    const Data d = read_data(source_path("ties.dat"), 6);
    EXPECT_EQ(d.subjects.size(), 50u);
}

TEST(Acceptance, RecordsOutOfTimeOrderGiveTheSameResults) {
    // shuffled.dat holds the records of visits.dat with every subject's records out of time
    // order; with distinct times the reader's sort makes the two runs identical.
    const std::string sorted = fresh_dir("acc_sorted");
    const std::string shuffled = fresh_dir("acc_shuffled");
    copy_data(sorted, "visits.dat");
    copy_data(shuffled, "shuffled.dat");
    RunSetup setup;
    setup.inc = {{1, 1, 0}};
    setup.data = "visits.dat";
    const RunResult a = run(sorted, setup);
    setup.data = "shuffled.dat";
    const RunResult b = run(shuffled, setup);
    check_run(setup, shuffled, b);
    EXPECT_EQ(a.out, b.out);
    for (const char* file : {"fit.out", "fit.res", "fit.uve", "fit.s"}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(read_file(sorted + "/" + file), read_file(shuffled + "/" + file));
    }
}

TEST(Acceptance, SecondRunAppendsToTheOutputFileAndReplacesTheOthers) {
    const std::string dir = fresh_dir("acc_append");
    const std::string alone = fresh_dir("acc_append_alone");
    copy_data(dir, "visits.dat");
    copy_data(alone, "visits.dat");
    RunSetup first;
    first.data = "visits.dat";
    first.inc = {{1, 0, 0}};
    first.maxTerms = 8;
    RunSetup second = first;
    second.inc = {{0, 0, 1}};
    second.maxTerms = 6;
    check_run(first, dir, run(dir, first));
    const std::string before = read_file(dir + "/fit.out");
    const RunResult r = run(dir, second);
    ASSERT_EQ(r.status, 0) << r.err;
    const RunResult fresh = run(alone, second);
    check_run(second, alone, fresh);
    EXPECT_EQ(r.out, fresh.out);
    const std::string after = read_file(dir + "/fit.out");
    EXPECT_EQ(after, before + read_file(alone + "/fit.out"));
    for (const char* file : {"fit.res", "fit.uve", "fit.s", "fit.json"}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(read_file(dir + "/" + file), read_file(alone + "/" + file));
    }
}
