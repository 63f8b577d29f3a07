// driver/options.cpp: the command line (options.h). The answers' rules come from
// driver/answers.h and data/input.h, so that an option is refused exactly where the dialogue
// would refuse the same answer, with the same reason.
#include "driver/options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>

#include "data/dialogue.h"
#include "data/input.h"
#include "driver/answers.h"
#include "driver/cross_validation.h"
#include "numeric/check.h"
#include "numeric/fit_context.h"
#include "numeric/run_settings.h"
#include "numeric/thread_pool.h"

namespace {

// A whole number in the range of long long, written in decimal.
bool parse_long_long(const std::string& value, long long& v) {
    // An empty text needs its own refusal: strtoll would leave end at the start, which for an
    // empty string is also its end, so the test below would accept it as 0.
    if (value.empty()) {
        return false;
    }
    // strtoll sets errno only on failure and never clears it, so an ERANGE left by an earlier call
    // would refuse a good number.
    errno = 0;
    char* end = nullptr;
    v = std::strtoll(value.c_str(), &end, 10);
    // The whole text must be used up, so "12x" fails because end stops at the x. An overflowing
    // number is consumed entirely and clamped, and only ERANGE tells it from a real one. Leading
    // blanks and a sign pass, as strtoll skips them. v may be written even when the result is
    // false.
    return end == value.c_str() + value.size() && errno != ERANGE;
}

// Splits at each comma and keeps empty items, so that the callers can refuse them: "a,,b" gives
// "a", "" and "b". Only an empty value gives an empty list, which the callers take as a missing
// answer.
std::vector<std::string> split_list(const std::string& value) {
    std::vector<std::string> items;
    std::string item;
    std::istringstream in(value);
    while (std::getline(in, item, ',')) {
        items.push_back(item);
    }
    // "a," has an empty last item that getline does not return.
    if (!value.empty() && value.back() == ',') {
        items.push_back("");
    }
    return items;
}

// A whole number that check accepts.
std::string take_checked(const std::string& value, const AnswerCheck& check, int& target) {
    // Parsed into a local, so target keeps its former value when the text is no number or check
    // refuses it.
    int v = 0;
    if (!parse_int(value, v)) {
        return "\"" + value + "\" is not a whole number";
    }
    // An AnswerCheck returns the reason for a refusal, or an empty string to accept, the same
    // convention as the take functions; its result can therefore be handed on unchanged.
    const std::string reason = check(v);
    if (reason.empty()) {
        target = v;
    }
    return reason;
}

// Collects the choice in a local array and copies it into line only when every name is known.
// Order and repeats make no difference: "const3,const1,const1" gives {1, 0, 1}. The word none
// counts only as the whole value; within a list it is refused like any other unknown name.
std::string take_covariance(const std::string& value, CommandLine& line) {
    std::array<int, 3> inclusion{{0, 0, 0}};
    if (value != "none") {
        const std::vector<std::string> names = split_list(value);
        if (names.empty()) {
            return "expected a comma-separated list of const1, const2 and const3, or none";
        }
        for (const std::string& name : names) {
            if (name == "const1") {
                inclusion[0] = 1;
            } else if (name == "const2") {
                inclusion[1] = 1;
            } else if (name == "const3") {
                inclusion[2] = 1;
            } else {
                return "\"" + name +
                       "\" is not a covariance component (const1, const2, const3, or none)";
            }
        }
    }
    // The flag is needed because {0, 0, 0} is a valid answer (none) and also the default, so the
    // array alone cannot tell whether the question was answered.
    line.covarianceGiven = true;
    line.covariance = inclusion;
    return "";
}

// Reads the forced covariates in the order given. Only what the list itself can show is checked
// here: whole numbers, from 1 up, no repeats. The limits set by -c and -t wait for
// check_combinations, since those options may come later on the command line.
std::string take_force(const std::string& value, CommandLine& line) {
    std::vector<int> covariates;
    if (value != "none") {
        const std::vector<std::string> items = split_list(value);
        if (items.empty()) {
            return "expected a comma-separated list of covariate numbers, or none";
        }
        for (std::size_t i = 0; i < items.size(); i++) {
            int c = 0;
            if (!parse_int(items[i], c)) {
                return "\"" + items[i] + "\" is not a covariate number";
            }
            // The upper end, the number of covariates, is checked once it is known.
            if (c < 1) {
                // The message gives the position in the list, counted from 1, and then the value:
                // "3,0" is refused with "forced covariate number 2 is 0".
                return "forced covariate number " + std::to_string(i + 1) + " is " +
                       std::to_string(c) + "; covariates are numbered from 1";
            }
            // covariates holds just the numbers accepted before this one; c is appended after the
            // check so that it is not among the numbers it is compared with.
            const std::string repeat =
                forced_repeat_problem(static_cast<int>(i + 1), c, covariates);
            if (!repeat.empty()) {
                return repeat;
            }
            covariates.push_back(c);
        }
    }
    // As with the covariance, the flag separates "none" from an option not given, because both
    // leave the list empty. The assignment replaces the list, so a second --force overrides the
    // first instead of adding to it.
    line.forceGiven = true;
    line.forced = covariates;
    return "";
}

// Accepts any text but an empty one. The refusal matters because an empty outFile means that no -o
// was given; "--output=" would otherwise pass silently as if the option were absent.
std::string take_word(const std::string& value, std::string& target) {
    if (value.empty()) {
        return "the file name is empty";
    }
    target = value;
    return "";
}

// Looks for an exact match with either name; long names cannot be abbreviated. The result points
// into table, so it is valid only while the table lives and is unchanged.
const OptionSpec* find_option(const std::vector<OptionSpec>& table, const std::string& name) {
    for (const OptionSpec& o : table) {
        // Many entries have no short name, and comparing a std::string with a null pointer is
        // undefined, so the null test must come first.
        if ((o.shortName != nullptr && name == o.shortName) || name == o.longName) {
            return &o;
        }
    }
    return nullptr;
}

[[noreturn]] void refuse_option(const std::string& name, const std::string& reason) {
    stop_bad_input("option " + name + ": " + reason);
}

// Checks that involve two options, or an option and a positional argument.
void check_combinations(const CommandLine& line, const std::vector<OptionSpec>& table) {
    // The table is recognised by its address, not its contents: a caller must pass kFitOptions
    // itself, since a copy of it would skip every check below. For predict nothing is checked
    // here.
    if (&table != &kFitOptions) {
        return;
    }
    // Each of the two options is valid alone and they may come in either order, so the conflict
    // can be seen only after all options have been read.
    if (run_settings().cvFolds > 0 && run_settings().converge) {
        stop_bad_input(
            "option --select: cross-validation chooses the model of the last iteration, whose "
            "number --converge does not fix in advance; give --iterations N instead");
    }
    if (line.arguments.size() > 2) {
        stop_bad_input(
            "too many arguments: a fit takes at most a data file and an output file, "
            "and \"" +
            line.arguments[2] +
            "\" is a third (knotwise [options] [data-file "
            "[output-file]])");
    }
    if (run_settings().lowRank && run_settings().fullBlocks) {
        stop_bad_input(
            "options --low-rank and --full-blocks ask for two forms of the covariance blocks: "
            "give one of them");
    }
    // An outFile that is not empty can come only from -o, as take_word refuses an empty name. The
    // second positional argument is the other place for the output file, and neither is given
    // precedence.
    if (!line.outFile.empty() && line.arguments.size() >= 2) {
        stop_bad_input("the output file is named twice: by -o/--output (" + line.outFile +
                       ") and as the second argument (" + line.arguments[1] + ")");
    }
    for (std::size_t i = 0; i < line.forced.size(); i++) {
        // columns is 0 when -c was not given; the number of covariates is then unknown and the
        // upper limit cannot be checked here. Otherwise two columns, the identifier and the
        // response, are not covariates: -c 6 leaves covariates 1 to 4.
        if (line.columns != 0) {
            const std::string reason =
                forced_covariate_problem(static_cast<int>(i + 1), line.forced[i], line.columns - 2);
            if (!reason.empty()) {
                refuse_option("--force", reason);
            }
        }
    }
    // The same holds for -t: with maxTerms at 0 there is no limit yet to hold the number of forced
    // covariates against.
    if (line.maxTerms != 0) {
        const std::string reason =
            forced_count_problem(static_cast<int>(line.forced.size()), line.maxTerms);
        if (!reason.empty()) {
            refuse_option("--force", reason);
        }
    }
}

// One line per option: its names from column 2, its description from column 26, wrapped
// before column 80.
void write_table(std::ostream& out, const std::vector<OptionSpec>& table) {
    const std::size_t indent = 26;
    const std::size_t width = 80;
    for (const OptionSpec& o : table) {
        std::string text = "  ";
        // Four blanks stand in for a missing short name and its comma, so that the long names line
        // up in one column.
        text += o.shortName != nullptr ? std::string(o.shortName) + ", " : "    ";
        text += o.longName;
        if (o.valueName != nullptr) {
            text += std::string(" ") + o.valueName;
        }
        std::size_t column = text.size();
        // Names that leave no room for a blank before the description get a line of their own. "
        // -t, --max-terms N" has 19 characters and is padded by 7; "      --span-where-nonzero"
        // has 26, and its description starts on the next line.
        if (column + 1 > indent) {
            text += "\n";
            column = 0;
        }
        std::istringstream words(o.help);
        std::string word;
        bool first = true;
        while (words >> word) {
            // Breaks before a word that would bring the line to 80 characters, so a wrapped line
            // has at most 79. The first word is exempt: its line holds no description yet, and a
            // break would leave the name alone on it.
            if (!first && column + 1 + word.size() >= width) {
                text += "\n";
                column = 0;
            }
            // column is below indent only before the first word and right after a break, where it
            // is 0. There the gap is filled up to the description column; between later words a
            // single blank is enough.
            if (column < indent) {
                text += std::string(indent - column, ' ');
                column = indent;
            } else {
                text += ' ';
                column++;
            }
            text += word;
            column += word.size();
            first = false;
        }
        out << text << '\n';
    }
}

}  // namespace

// Turns the range, both ends included, into a check for take_checked, so that numbers with a plain
// range and those with a dialogue rule are parsed in the same way. With 1 to 100, "0" gives "must
// be between 1 and 100; got 0", and target is not touched.
std::string take_int(const std::string& value, int lo, int hi, int& target) {
    return take_checked(
        value,
        [lo, hi](int v) {
            return v < lo || v > hi ? "must be between " + std::to_string(lo) + " and " +
                                          std::to_string(hi) + "; got " + std::to_string(v)
                                    : std::string();
        },
        target);
}

std::string take_real(const std::string& value, double lo, double hi, double& target) {
    // Cleared for the same reason as in parse_long_long: the tests below read errno, which strtod
    // leaves alone on success.
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(value.c_str(), &end);
    // strtod also reads "inf" and "nan" to their end, without an error, so they are refused here
    // as not finite. 1e400 gives an infinity too, but with ERANGE; it is let through to get the
    // more exact message below.
    if (value.empty() || end != value.c_str() + value.size() ||
        (!std::isfinite(v) && errno != ERANGE)) {
        return "\"" + value + "\" is not a finite number";
    }
    // A finite number written beyond the range of a double: strtod gives an infinity for one
    // too large and 0 or a subnormal (a value kept with fewer digits) for one too small. Both
    // are refused, as what they are.
    if (errno == ERANGE) {
        std::ostringstream reason;
        reason << "\"" << value << "\" is a number ";
        // With ERANGE set, the result is either an infinity or at most the smallest normal double
        // in size, so any bound between the two separates the cases. fabs makes -1e400 count as
        // too large as well.
        if (std::fabs(v) > 1.0) {
            reason << "too large to be represented (the largest is "
                   << std::numeric_limits<double>::max() << ")";
        } else {
            reason << "too small to be represented in full precision (the smallest is "
                   << std::numeric_limits<double>::min() << "; write 0 for zero)";
        }
        return reason.str();
    }
    // Both ends are accepted; an option with an open end must test it itself, as --side-knots does
    // for 0. The message repeats the text as typed, not the rounded double.
    if (!(v >= lo && v <= hi)) {
        std::ostringstream reason;
        reason << "must be between " << lo << " and " << hi << "; got " << value;
        return reason.str();
    }
    target = v;
    return "";
}

// The entries appear in the usage in this order. The lambdas capture nothing, which lets them
// convert to the plain function pointer in OptionSpec; whatever they keep has to go into line or
// the run settings. They run in command-line order, so when two options write the same field, the
// later one wins.
const std::vector<OptionSpec> kFitOptions = {
    {"-t",
     "--max-terms",
     "N",
     "the maximally allowed number of terms, the intercept included (1 to 100000)",
     [](const std::string& v, CommandLine& line) {
         return take_checked(v, max_terms_problem, line.maxTerms);
     }},
    {"-d",
     "--degree",
     "N",
     "the maximally allowed number of interactions: factors in one term (at least 1)",
     [](const std::string& v, CommandLine& line) {
         return take_checked(v, interactions_problem, line.maxInteraction);
     }},
    {"-c",
     "--columns",
     "N",
     "the number of columns of the data file (at least 3)",
     [](const std::string& v, CommandLine& line) {
         return take_checked(v, columns_problem, line.columns);
     }},
    {nullptr,
     "--covariance",
     "LIST",
     "the covariance components: a comma-separated subset of const1,const2,const3, or none",
     take_covariance},
    {nullptr,
     "--force",
     "LIST",
     "covariate numbers to force into the model (comma-separated), or none",
     take_force},
    {"-o",
     "--output",
     "FILE",
     "the output file, in place of the second argument",
     [](const std::string& v, CommandLine& line) { return take_word(v, line.outFile); }},
    {"-q",
     "--quiet",
     nullptr,
     "no progress on the error stream",
     [](const std::string&, CommandLine&) {
         // Shares its field with --progress, which sets 1. The two are not refused together; the
         // later one on the command line decides.
         run_settings().progress = 0;
         return std::string();
     }},
    {nullptr,
     "--progress",
     nullptr,
     "progress on the error stream even when it is not a terminal",
     [](const std::string&, CommandLine&) {
         run_settings().progress = 1;
         return std::string();
     }},
    {nullptr,
     "--span-where-nonzero",
     nullptr,
     "the default: the records a knot needs on each side are counted where the parent term "
     "is not zero (at least 8 of them, more with more covariates and records; subjects, "
     "for a covariate constant within every subject)",
     [](const std::string&, CommandLine&) {
         run_settings().spanWhereNonzero = true;
         return std::string();
     }},
    {nullptr,
     "--forward-gain",
     "X",
     "the share of the residual sum of squares a linear factor must gain to enter, a "
     "truncated one twice it (0 to 1; default 0.005)",
     [](const std::string& v, CommandLine&) {
         RunSettings& settings = run_settings();
         // Marked as given before the value is read. That does no harm on a refusal, because
         // parse_command_line then stops the program.
         settings.forwardGainGiven = true;
         if (settings.forwardNoiseFromRefine) {  // the user's gain rule, not --refine's noise rule
             // -1 lies outside the 0 to 1000 that --forward-noise accepts, so it cannot be
             // confused with a threshold the user gave. A threshold from an explicit
             // --forward-noise has its mark cleared and is therefore kept here.
             settings.forwardNoise = -1.0;
             settings.forwardNoiseFromRefine = false;
         }
         return take_real(v, 0.0, 1.0, settings.forwardGain);
     }},
    {nullptr,
     "--forward-noise",
     "T",
     "in place of --forward-gain: a linear factor enters when it gains at least T times the "
     "residual variance of the step's model (whitened RSS / (records - terms)), a truncated "
     "one when it gains more than 2T (0 to 1000)",
     [](const std::string& v, CommandLine&) {
         // From here on the threshold is the user's own; without clearing the mark, a later
         // --forward-gain would reset it as if --refine had set it.
         run_settings().forwardNoiseFromRefine = false;
         return take_real(v, 0.0, 1000.0, run_settings().forwardNoise);
     }},
    {nullptr,
     "--interaction-gain",
     "M",
     "a factor on a parent term other than the intercept (an interaction) must gain M times "
     "what a main effect's must, under --forward-gain or --forward-noise (1 to 100; default 1; "
     "--refine 2)",
     [](const std::string& v, CommandLine&) {
         // The mark tells a value typed by the user from the default even when they are equal, as
         // with "--interaction-gain 1".
         run_settings().interactionGainGiven = true;
         return take_real(v, 1.0, 100.0, run_settings().interactionGain);
     }},
    {nullptr,
     "--collinear-share",
     "S",
     "a candidate term whose whitened squared length new to the model is not above S per "
     "factor of its whole squared length is collinear and does not enter (0 to 1; default "
     "0.015; --refine 1e-3)",
     [](const std::string& v, CommandLine&) {
         run_settings().collinearShareGiven = true;
         return take_real(v, 0.0, 1.0, run_settings().collinearShare);
     }},
    {nullptr,
     "--grow",
     nullptr,
     "the forward step runs to the maximal number of terms (any gain enters) and backward "
     "deletion, down to the intercept, makes the choice",
     [](const std::string&, CommandLine&) {
         run_settings().grow = true;
         return std::string();
     }},
    {nullptr,
     "--gcv-df",
     "D",
     "the GCV charge per term beyond the intercept (0 to 100; default 5)",
     [](const std::string& v, CommandLine&) {
         return take_real(v, 0.0, 100.0, run_settings().gcvDf);
     }},
    {nullptr,
     "--gcv-linear-df",
     "L",
     "the GCV charge of a term without a truncated factor (0 to 100; default: that of any "
     "term); backward deletion then removes the term whose loss leaves the lowest GCV",
     [](const std::string& v, CommandLine&) {
         return take_real(v, 0.0, 100.0, run_settings().gcvLinearDf);
     }},
    {nullptr,
     "--cubic",
     nullptr,
     "refit the retained model with every truncated factor replaced by its C1 piecewise "
     "cubic",
     [](const std::string&, CommandLine&) {
         run_settings().cubic = true;
         return std::string();
     }},
    {nullptr,
     "--side-knots",
     "W|data",
     "the cubic refit's side knots W of the way from a knot to the next knot or the data's "
     "end (0 < W <= 0.5; default 0.5, midway), or data: the width among 1/8, 1/4 and 1/2 "
     "that --select cv prefers, else the one with the smallest RSS",
     [](const std::string& v, CommandLine&) {
         if (v == "data") {
             // -1 stands for the word data; it cannot clash with a width, since accepted widths
             // lie above 0 and up to 0.5.
             run_settings().sideKnots = -1.0;
             return std::string();
         }
         // take_real includes its lower end and would store a 0 before the test for it, so the
         // width goes through a local. "0" passes take_real and is refused below, leaving
         // sideKnots as it was; "0.25" passes both and is stored.
         double w = 0.0;
         std::string reason = take_real(v, 0.0, 0.5, w);
         if (reason.empty() && !(w > 0.0)) {
             reason = "must be above 0 (or data); got " + v;
         }
         if (reason.empty()) {
             run_settings().sideKnots = w;
         }
         return reason;
     }},
    {nullptr,
     "--select",
     "cv[=K]",
     "choose the model size, and the hinges or their cubic refit, by K-fold "
     "cross-validation over subjects (default K = 5) instead of GCV",
     [](const std::string& v, CommandLine&) {
         // True for any value other than the bare "cv", so "cv=10" counts as an explicit number of
         // folds, and so does "cv=5" although it equals the default.
         run_settings().cvFoldsGiven = v != "cv";
         return cv_select_problem(v, run_settings().cvFolds);
     }},
    {nullptr,
     "--cv-seed",
     "S",
     "the seed that deals the subjects to the folds of --select cv (0 to 2^63 - 1; "
     "default 1)",
     [](const std::string& v, CommandLine&) {
         long long seed = 0;
         // The upper limit needs no test of its own: 2^63 overflows long long and is refused by
         // the parser. With negative values refused too, the cast to unsigned below keeps the
         // value.
         if (!parse_long_long(v, seed) || seed < 0) {
             return "\"" + v + "\" is not a whole number from 0 to 2^63 - 1";
         }
         run_settings().cvSeed = static_cast<unsigned long long>(seed);
         return std::string();
     }},
    {nullptr,
     "--iterations",
     "N",
     "the number of fitting iterations (1 to 100; default 2, 1 with one record per "
     "subject); with --converge, the most",
     [](const std::string& v, CommandLine&) {
         return take_int(v, 1, 100, run_settings().iterations);
     }},
    {nullptr,
     "--converge",
     nullptr,
     "iterate until every variance parameter changes by less than 1e-4 of its value (at "
     "most 20 iterations) and report the count",
     [](const std::string&, CommandLine&) {
         run_settings().converge = true;
         return std::string();
     }},
    {nullptr,
     "--reml",
     nullptr,
     "estimate the variance components by restricted maximum likelihood (the default is "
     "maximum likelihood)",
     [](const std::string&, CommandLine&) {
         run_settings().reml = true;
         return std::string();
     }},
    {nullptr,
     "--refine",
     nullptr,
     "--span-where-nonzero --gcv-linear-df 1.5 --cubic --forward-noise 4 --interaction-gain 2 "
     "--collinear-share 1e-3, the recommended mode of the simulation study (docs/study.md); "
     "explicit options win, --forward-gain keeps the classical stopping rule",
     [](const std::string&, CommandLine&) {
         // Acts at its place on the command line: earlier options have already left their values
         // and marks in the settings, and later ones write over what is set here. A new option
         // that --refine also covers has to work in both orders.
         apply_refine(run_settings());
         return std::string();
     }},
    {"-j",
     "--threads",
     "N",
     "worker threads (1 to 1024; default KNOTWISE_THREADS, else every processor the run may "
     "use); every result is the same for any number",
     [](const std::string& v, CommandLine&) {
         // The limit comes from kMaxThreads, while the help above spells the number out; a change
         // of the constant has to be carried into that text.
         return take_int(v, 1, kMaxThreads, run_settings().threads);
     }},
    {nullptr,
     "--low-rank",
     nullptr,
     "each covariance block as sigma0 I plus at most three components' rank: its products "
     "in O(n) for subjects with many records, agreeing with the blocks to rounding (taken by "
     "itself when a subject has more than 12 records)",
     [](const std::string&, CommandLine&) {
         // Can be set together with fullBlocks while options are being read; check_combinations
         // refuses the pair at the end.
         run_settings().lowRank = true;
         return std::string();
     }},
    {nullptr,
     "--full-blocks",
     nullptr,
     "keep every covariance block whole, decomposed, also for subjects of more than 12 "
     "records (which otherwise take the low-rank form, faster there)",
     [](const std::string&, CommandLine&) {
         run_settings().fullBlocks = true;
         return std::string();
     }},
    {"-h",
     "--help",
     nullptr,
     "this text",
     [](const std::string&, CommandLine& line) {
         // Only sets a flag, so parsing goes on: "--help --bogus" is still refused for the unknown
         // option.
         line.help = true;
         return std::string();
     }},
    {"-V",
     "--version",
     nullptr,
     "the program's version",
     [](const std::string&, CommandLine& line) {
         line.version = true;
         return std::string();
     }},
};

// Uses the same take convention as kFitOptions, but its options write only to line. An option not
// listed here, such as -t, is unknown to predict.
const std::vector<OptionSpec> kPredictOptions = {
    {"-c",
     "--columns",
     "N",
     "fields per record: the model's covariates + 2 with the response (the default, the "
     "model's own count), + 1 without it",
     [](const std::string& v, CommandLine& line) {
         // A separate rule from the fit's -c, which asks for at least 3 columns: here the response
         // may be left out, so the least is one lower.
         return take_checked(
             v,
             [](int columns) {
                 // The identifier and the time at least: a model of one covariate predicts
                 // from records of two fields.
                 return columns < 2 ? "the number of columns must be at least 2 (identifier, "
                                      "time); got " +
                                          std::to_string(columns)
                                    : std::string();
             },
             line.columns);
     }},
    {"-o",
     "--output",
     "FILE",
     "write the predictions to FILE instead of standard output",
     [](const std::string& v, CommandLine& line) { return take_word(v, line.outFile); }},
    {nullptr,
     "--csv",
     nullptr,
     "comma-separated values with a header line",
     [](const std::string&, CommandLine& line) {
         line.csv = true;
         return std::string();
     }},
    {nullptr,
     "--subjects",
     nullptr,
     "add each subject's predicted random parts for identifiers of the fit (a last column "
     "level: subject, or population for a new identifier)",
     [](const std::string&, CommandLine& line) {
         line.subjects = true;
         return std::string();
     }},
    {"-h",
     "--help",
     nullptr,
     "the usage",
     [](const std::string&, CommandLine& line) {
         line.help = true;
         return std::string();
     }},
};

// Takes the arguments one by one, starting at first: each is either positional or an option, which
// is looked up in table and handed with its value to its take function. Any refusal ends the
// program, so a returned CommandLine has passed every check. Options that set run settings take
// effect during the loop, not through the result.
CommandLine parse_command_line(int argc,
                               char** argv,
                               int first,
                               const std::vector<OptionSpec>& table) {
    CommandLine line;
    bool optionsEnded = false;
    for (int a = first; a < argc; a++) {
        const std::string arg = argv[a];
        // The size test makes "-" and an empty argument positional, and it must precede arg[0] and
        // arg[1]. A text such as "-5" counts as an option unless it follows "--".
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            line.arguments.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        // "--name=value", "--name value", "-xVALUE" or "-x value".
        std::string name = arg;
        std::string value;
        bool attached = false;
        if (arg[1] == '-') {
            // Splits at the first '=' only, so the value may contain more of them:
            // "--select=cv=10" gives the name --select and the value "cv=10".
            const std::size_t eq = arg.find('=');
            if (eq != std::string::npos) {
                name = arg.substr(0, eq);
                value = arg.substr(eq + 1);
                attached = true;
            }
        } else if (arg.size() > 2) {
            // All that follows the two-character name is the value: "-t20" gives "20". An '=' is
            // no separator in the short form, so "-o=x" names the file "=x".
            name = arg.substr(0, 2);
            value = arg.substr(2);
            attached = true;
        }
        const OptionSpec* o = find_option(table, name);
        // Short switches cannot be joined: "-qh" is reported as an unknown option. A long switch
        // with a value, such as "--quiet=1", is known by name and falls through to the clearer
        // message below.
        if (o == nullptr || (attached && o->valueName == nullptr && arg[1] != '-')) {
            stop_bad_input("unknown option \"" + arg + "\" (knotwise --help lists the options)");
        }
        if (o->valueName == nullptr && attached) {
            refuse_option(name, "takes no value");
        }
        if (o->valueName != nullptr && !attached) {
            if (a + 1 >= argc) {
                refuse_option(name, std::string("needs a value (") + o->valueName + ")");
            }
            // The next argument is taken whatever it looks like, even with a leading '-', so
            // "--cv-seed -1" reaches the seed's own range check. Advancing a keeps the value from
            // being read again as an argument.
            value = argv[++a];
        }
        // For a switch, value is still empty here. An attached but empty value, as in "--force=",
        // also arrives as an empty string, and the take function has to refuse it.
        const std::string reason = o->take(value, line);
        if (!reason.empty()) {
            refuse_option(name, reason);
        }
    }
    // Must follow the loop, because the options may come in any order and a pair can be judged
    // only when both have been read.
    check_combinations(line, table);
    return line;
}

// The option lists are built from the same tables the parser uses, so a new entry shows up here by
// itself. The text around them is fixed and has to be kept in step by hand.
void write_usage(std::ostream& out) {
    out << "usage: knotwise [options] [data-file [output-file]]\n"
           "       knotwise predict [options] MODEL.json DATA-FILE\n"
           "       knotwise --help | --version\n"
           "\n"
           "Fits a spline regression to longitudinal data. The questions that no option\n"
           "answers are asked on standard input, in this order: the data file and output file\n"
           "names (when not on the command line), the maximally allowed number of terms, the\n"
           "maximally allowed number of interactions, the number of columns of the data file,\n"
           "the three covariance components (when some subject has more than one record) and\n"
           "the covariates to force into the model. All answers can be given in advance on\n"
           "standard input; at a terminal, a refused answer is asked for again.\n"
           "\n"
           "Covariance of two records of one subject at times s and t: sigma0 (the residual\n"
           "variance, on the diagonal only) plus the components chosen:\n"
           "  const1  a random intercept: the variance of a subject's constant shift\n"
           "  const2  times sqrt(s t): the variance of a random coefficient on sqrt(t)\n"
           "  const3  times s t: a random slope on t, the variance of its coefficient\n"
           "The final model is refitted by GLS under the estimated components: its standard\n"
           "errors are sqrt(diag((X'V^-1 X)^-1)), and its log-likelihood, AIC and BIC compare\n"
           "covariance structures for the same terms (the terms were selected on the data).\n"
           "\n"
           "Options of a fit:\n";
    write_table(out, kFitOptions);
    // "--" is handled by the parser and has no table entry, so its line is written out, with the
    // description aligned by hand to column 26 as in write_table.
    out << "  --                      end of the options\n"
           "\n"
           "Options of predict (writes per record its identifier, time, predicted mean and,\n"
           "with the response, the residual):\n";
    write_table(out, kPredictOptions);
    out << "\n"
           "Data file: whitespace-separated numbers, line breaks do not matter. Each record\n"
           "is a subject identifier (a whole number), the covariates (the last one the time of\n"
           "the observation) and the response. Consecutive records with the same identifier\n"
           "form one subject. The data end at the first identifier that is text (NA, END) on\n"
           "a line after the last record's; an identifier such as 16.0 is an error.\n"
           "\n"
           "Files written (BASE is the output file name's last component before its first dot,\n"
           "created in the current directory):\n"
           "  output-file  term lists, backward deletion, coefficients, SE, TeX formula "
           "(appended)\n"
           "  BASE.res     times and residuals\n"
           "  BASE.uve     predicted random parts, fitted values and within-subject errors\n"
           "  BASE.s       a plotting script that reads BASE.uve\n"
           "  BASE.json    the model file: every answer and option, every iteration's terms,\n"
           "               coefficients, standard errors and variance components, the final\n"
           "               model's refit with its coefficient covariance, log-likelihood, AIC,\n"
           "               BIC and the subjects' predicted random parts, in full precision\n"
           "               (read by knotwise predict)\n";
}
