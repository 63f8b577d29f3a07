// fuzz/knotwise_fuzz.cpp: libFuzzer target that runs the whole program in-process on one
// data file and one set of dialogue answers per input.
//
// Input layout: the first line holds the answers to the dialogue, whitespace-separated, in
// the order the program asks them (maximal terms, maximal interactions, columns, the three
// covariance answers, the forced-terms flag, the forced count and covariate numbers). Whole
// numbers are folded into small ranges, so that most inputs reach the fitting and stay fast;
// other tokens are passed on unchanged, so that the dialogue's rejections are reached too.
// The rest of the input, up to kMaxDataBytes, is the data file.
//
// Each input must end in a complete run (run_program returns 0) or in a stop through
// exit_failure() (a message, exit status -1 in the real program). Everything else is a
// finding: an internal-check abort, a sanitizer report, an uncaught exception, a leak, an
// array still allocated after a complete run, a temporary report file left in the scratch
// folder, or a hang (libFuzzer's -timeout).
//
// Relies on the fuzz-only hook fuzz_exit_hook of numeric/check.h (a stop has removed the
// run's temporary report files before the hook runs) and on what stays process-wide in the
// program (the run's settings and the staged report files of io/report_files.h), which it
// resets before every run.
//
// Leaks after a stop: the real program ends there and the system takes its memory back;
// here the stop unwinds to the harness and every array the run still held would be lost.
// The program allocates all its own arrays with new[] (the one-based toolkit and the few
// work vectors made elsewhere), while the standard library's strings, vectors and streams
// use scalar operator new or free their buffers when unwinding destroys them. So this file
// replaces the array forms of operator new and delete, records every block made with new[]
// while a run is in progress, releases whatever is still recorded after a stop, and reports
// any block still recorded after a complete run (even one a global still points to, which
// LeakSanitizer would not call a leak). Releasing a block runs no destructor, and the aligned
// forms of new[] (over-aligned element types, line-aligned storage) are not replaced here: so
// arrays of elements that own storage (terms and their factors) and aligned storage must be
// owned by objects that unwinding destroys (a std::vector, a guard, a workspace that owns it),
// which release them before the harness sees the stop.
//
// Environment: KNOTWISE_FUZZ_VERBOSE=1 lets the program's output through to the terminal;
// KNOTWISE_FUZZ_DUMP=DIR writes DIR/data.txt and DIR/answers.txt, which reproduce the input
// with the real program: knotwise DIR/data.txt out.txt < DIR/answers.txt.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iostream>
#include <mutex>
#include <new>
#include <sstream>
#include <streambuf>
#include <string>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#include "covariance/covariance.h"
#include "covariance/low_rank.h"
#include "data/input.h"
#include "driver/driver.h"
#include "forward/forward_step.h"
#include "io/report_files.h"
#include "numeric/check.h"
#include "numeric/run_settings.h"
#include "variance/variance_components.h"

#ifndef KNOTWISE_FUZZ
#error "knotwise_fuzz.cpp needs a KNOTWISE_FUZZ build (cmake -DKNOTWISE_FUZZ=ON)"
#endif

namespace {

// The data part is cut here: the work of a run grows with the cube of a subject's number
// of observations (each subject's covariance is decomposed), and 1 KB of the shortest
// records keeps even one subject holding every record to a fraction of a second.
constexpr std::size_t kMaxDataBytes = 1024;

// Blocks made with new[] while a run is in progress and not yet released. The worker threads
// allocate too, so the record is kept under a lock.
bool g_tracking = false;
std::unordered_set<void*>* g_live = nullptr;
std::mutex* g_liveLock = nullptr;

void* allocate_array(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p != nullptr && g_tracking) {
        std::lock_guard<std::mutex> hold(*g_liveLock);
        g_live->insert(p);
    }
    return p;
}

void release_array(void* p) {
    if (p == nullptr) {
        return;
    }
    if (g_live != nullptr) {
        std::lock_guard<std::mutex> hold(*g_liveLock);
        g_live->erase(p);
    }
    std::free(p);
}

// Thrown by the exit hook, caught in LLVMFuzzerTestOneInput.
struct RunStopped {};

void throw_run_stopped() {
    throw RunStopped();
}

// Swallows what the program writes; with forward set, copies it to file descriptor 2.
// With keepAssertions set, lines of a failed internal check still reach descriptor 2, so
// that the reason for the abort stands in libFuzzer's crash report.
class Sink : public std::streambuf {
   public:
    Sink(bool forward, bool keepAssertions) : forward_(forward), keepAssertions_(keepAssertions) {}

   protected:
    int overflow(int c) override {
        if (c != traits_type::eof()) {
            const char ch = static_cast<char>(c);
            xsputn(&ch, 1);
        }
        return traits_type::not_eof(c);
    }

    std::streamsize xsputn(const char* s, std::streamsize n) override {
        if (forward_) {
            write_all(s, static_cast<std::size_t>(n));
        } else if (keepAssertions_) {
            for (std::streamsize i = 0; i < n; i++) {
                line_.push_back(s[i]);
                if (s[i] == '\n') {
                    if (line_.rfind("entire111101:", 0) == 0) {
                        write_all(line_.data(), line_.size());
                    }
                    line_.clear();
                }
            }
        }
        return n;
    }

   private:
    static void write_all(const char* s, std::size_t n) {
        while (n > 0) {
            const ssize_t w = ::write(2, s, n);
            if (w <= 0) {
                return;
            }
            s += w;
            n -= static_cast<std::size_t>(w);
        }
    }

    bool forward_;
    bool keepAssertions_;
    std::string line_;
};

struct Harness {
    std::string home;  // libFuzzer's working directory, for its corpus and file arguments
    std::string dir;   // scratch folder, the working directory during every run
    bool verbose = false;
    const char* dumpDir = nullptr;
    Sink* outSink = nullptr;
    Sink* errSink = nullptr;
    std::ios_base::fmtflags outFlags{};
    std::ios_base::fmtflags errFlags{};
    std::ios_base::fmtflags inFlags{};
    std::streamsize outPrecision = 6;
};

Harness* g_harness = nullptr;

void remove_scratch_dir() {
    if (g_harness != nullptr && !g_harness->dir.empty()) {
        for (const char* name :
             {"data.txt", "out.txt", "out.res", "out.uve", "out.s", "out.json"}) {
            std::remove((g_harness->dir + "/" + name).c_str());
        }
        ::rmdir(g_harness->dir.c_str());
    }
}

// Keeps v when it lies in [lo, hi], else folds it into [foldLo, hi].
long long fold(long long v, long long lo, long long hi, long long foldLo) {
    if (v >= lo && v <= hi) {
        return v;
    }
    const long long magnitude = v < 0 ? -(v + 1) : v;  // no overflow at the minimum
    return foldLo + magnitude % (hi - foldLo + 1);
}

// Whole numbers as the dialogue reads them: a sign and at most 18 digits here, so that the
// value fits a long long; longer ones pass unchanged and meet the dialogue's range check.
bool small_whole_number(const std::string& token, long long& value) {
    std::size_t start = (token[0] == '+' || token[0] == '-') ? 1 : 0;
    if (start == token.size() || token.size() - start > 18) {
        return false;
    }
    for (std::size_t i = start; i < token.size(); i++) {
        if (token[i] < '0' || token[i] > '9') {
            return false;
        }
    }
    value = std::strtoll(token.c_str(), nullptr, 10);
    return true;
}

// The answers, one token a line, with whole numbers folded by their place in the dialogue.
// The places assume the covariance questions are asked; when every subject has one record
// they are not, and the later answers shift, which the folding tolerates.
std::string make_answers(const std::string& line) {
    std::istringstream in(line);
    std::string token;
    std::string answers;
    int place = 0;
    while (in >> token) {
        place++;
        long long v = 0;
        if (small_whole_number(token, v)) {
            switch (place) {
                case 1:  // maximal number of terms
                    v = fold(v, -1, 12, 1);
                    break;
                case 2:  // maximal number of interactions
                    v = fold(v, -1, 3, 1);
                    break;
                case 3:  // columns
                    v = fold(v, 0, 8, 3);
                    break;
                case 4:  // the three covariance answers
                case 5:
                case 6:
                    v = fold(v, -1, 2, 0);
                    break;
                default:  // forced-terms flag, count and covariate numbers
                    v = fold(v, -1, 12, 0);
                    break;
            }
            token = std::to_string(v);
        }
        answers += token;
        answers += '\n';
    }
    return answers;
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Every process-wide variable back to its value at program start. Pointers are dropped,
// not released: after a complete run the driver has released them, after a stop
// release_live_arrays() has.
void reset_globals() {
    // Two workers: the parallel loops and their deferred stops are fuzzed too, at little cost
    // per input.
    runSettings = RunSettings();
    runSettings.threads = 2;
}

// The hidden files in the working directory: the writer's temporary files, which neither a
// complete run nor a stop may leave behind.
std::vector<std::string> hidden_files() {
    std::vector<std::string> names;
    DIR* d = ::opendir(".");
    if (d == nullptr) {
        return names;
    }
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name[0] == '.' && name != "." && name != "..") {
            names.push_back(name);
        }
    }
    ::closedir(d);
    return names;
}

void release_live_arrays() {
    std::vector<void*> blocks(g_live->begin(), g_live->end());
    g_live->clear();
    for (void* p : blocks) {
        std::free(p);
    }
}

void reset_streams(Harness& h, std::stringbuf& answers) {
    std::cout.flags(h.outFlags);
    std::cout.precision(h.outPrecision);
    std::cout.width(0);
    std::cout.fill(' ');
    std::cout.clear();
    std::cerr.flags(h.errFlags);
    std::cerr.width(0);
    std::cerr.clear();
    std::cin.rdbuf(&answers);
    std::cin.flags(h.inFlags);
    std::cin.clear();
}

}  // namespace

// Array forms of operator new and delete (see the file comment). Scalar new and delete
// stay the sanitizer's, so a block made with new[] and released with delete is still
// reported as a mismatch.
void* operator new[](std::size_t size) {
    void* p = allocate_array(size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return allocate_array(size);
}

void operator delete[](void* p) noexcept {
    release_array(p);
}

void operator delete[](void* p, const std::nothrow_t&) noexcept {
    release_array(p);
}

void operator delete[](void* p, std::size_t) noexcept {
    release_array(p);
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    g_harness = new Harness();
    Harness& h = *g_harness;
    g_liveLock = new std::mutex();
    g_live = new std::unordered_set<void*>();
    g_live->reserve(1 << 16);

    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/knotwise_fuzz.XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
        std::perror("knotwise_fuzz: scratch folder");
        std::abort();
    }
    h.dir = buffer.data();
    std::atexit(remove_scratch_dir);
    std::vector<char> cwd(4096);
    if (::getcwd(cwd.data(), cwd.size()) == nullptr) {
        std::perror("knotwise_fuzz: working directory");
        std::abort();
    }
    h.home = cwd.data();

    // A crash leaves libFuzzer's artifact in the working directory of that moment, which
    // is the scratch folder: without a prefix of the caller's, it goes where the run began.
    bool hasPrefix = false;
    for (int i = 1; i < *argc; i++) {
        hasPrefix = hasPrefix || std::strncmp((*argv)[i], "-artifact_prefix=", 17) == 0;
    }
    if (!hasPrefix) {
        static std::string prefixArg;
        prefixArg = "-artifact_prefix=" + h.home + "/";
        static std::vector<char*> args;
        args.assign(*argv, *argv + *argc);
        args.push_back(&prefixArg[0]);
        args.push_back(nullptr);
        *argc += 1;
        *argv = args.data();
    }

    const char* verbose = std::getenv("KNOTWISE_FUZZ_VERBOSE");
    h.verbose = verbose != nullptr && *verbose != '\0' && std::strcmp(verbose, "0") != 0;
    h.dumpDir = std::getenv("KNOTWISE_FUZZ_DUMP");
    h.outSink = new Sink(h.verbose, false);
    h.errSink = new Sink(h.verbose, true);
    std::cout.rdbuf(h.outSink);
    std::cerr.rdbuf(h.errSink);
    h.outFlags = std::cout.flags();
    h.outPrecision = std::cout.precision();
    h.errFlags = std::cerr.flags();
    h.inFlags = std::cin.flags();
    fuzz_exit_hook = throw_run_stopped;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    Harness& h = *g_harness;
    const std::string input(reinterpret_cast<const char*>(bytes), size);
    const std::size_t lineEnd = input.find('\n');
    const std::string answerLine = input.substr(0, lineEnd);
    std::string data = lineEnd == std::string::npos ? std::string() : input.substr(lineEnd + 1);
    if (data.size() > kMaxDataBytes) {
        data.resize(kMaxDataBytes);
    }
    const std::string answers = make_answers(answerLine);

    if (h.dumpDir != nullptr) {
        write_file(std::string(h.dumpDir) + "/data.txt", data);
        write_file(std::string(h.dumpDir) + "/answers.txt", answers);
    }
    if (::chdir(h.dir.c_str()) != 0) {
        std::perror("knotwise_fuzz: scratch folder");
        std::abort();
    }
    write_file("data.txt", data);
    for (const char* name : {"out.txt", "out.res", "out.uve", "out.s", "out.json"}) {
        std::remove(name);
    }

    std::stringbuf answerBuf(answers, std::ios::in);
    std::streambuf* const stdinBuf = std::cin.rdbuf();
    reset_globals();
    reset_streams(h, answerBuf);

    char arg0[] = "knotwise";
    char arg1[] = "data.txt";
    char arg2[] = "out.txt";
    char* argv[] = {arg0, arg1, arg2, nullptr};

    bool stopped = false;
    int status = 0;
    g_tracking = true;
    try {
        status = run_program(3, argv);
    } catch (const RunStopped&) {
        stopped = true;
    }
    g_tracking = false;
    std::cin.rdbuf(stdinBuf);
    const std::vector<std::string> left = hidden_files();
    if (!left.empty()) {
        std::fprintf(stderr,
                     "knotwise_fuzz: the run left the temporary file %s (stopped: %d)\n",
                     left.front().c_str(),
                     stopped ? 1 : 0);
        std::abort();
    }
    // Nothing is staged after a commit or a stop; this only keeps a fault from reaching the
    // next input.
    discard_reports();
    if (::chdir(h.home.c_str()) != 0) {
        std::perror("knotwise_fuzz: working directory");
        std::abort();
    }

    if (stopped) {
        release_live_arrays();
    } else {
        if (status != 0) {
            std::fprintf(stderr, "knotwise_fuzz: run_program returned %d\n", status);
            std::abort();
        }
        if (!g_live->empty()) {
            std::fprintf(stderr,
                         "knotwise_fuzz: %zu arrays made with new[] still allocated after a "
                         "complete run\n",
                         g_live->size());
            std::abort();
        }
    }
    reset_globals();
    return 0;
}
