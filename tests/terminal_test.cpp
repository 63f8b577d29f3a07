// tests/terminal_test.cpp: the program at a terminal. Through a pseudo-terminal, a refused
// answer prints its reason and the same question again, and the run ends as a redirected run
// with the accepted answers does; progress is drawn on the terminal and erased, so the screen
// reads as the redirected transcript. Progress is never written to a file unless --progress
// asks for it, and --quiet silences it at a terminal. The progress line itself: drawn at the
// start of a phase, redrawn with the latest count, erased at the end.
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "numeric/progress.h"
#include "numeric/run_settings.h"
#include "test_support.h"

namespace {

// What a terminal shows after text: "\b" moves one column left (not past the first), "\r"
// to the first column, "\n" to the next line, any other character overwrites the column and
// moves right. Trailing blanks of each line are dropped.
std::vector<std::string> screen(const std::string& text) {
    std::vector<std::string> lines(1);
    std::size_t column = 0;
    for (const char c : text) {
        std::string& l = lines.back();
        if (c == '\b') {
            column = column > 0 ? column - 1 : 0;
        } else if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            lines.emplace_back();
            column = 0;
        } else {
            if (l.size() <= column) {
                l.resize(column + 1, ' ');
            }
            l[column++] = c;
        }
    }
    for (std::string& l : lines) {
        l.erase(l.find_last_not_of(' ') + 1);
    }
    return lines;
}

struct TerminalRun {
    int status = -1;
    std::string output;  // everything the terminal received: echo, standard output and errors
};

// Runs the program in dir on a new pseudo-terminal that is its standard input, output and
// error, types input on it, and collects what it shows until it exits (at most 120 s).
TerminalRun run_at_terminal(const std::string& dir,
                            const std::vector<std::string>& args,
                            const std::string& input) {
    TerminalRun run;
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        ADD_FAILURE() << "no pseudo-terminal";
        return run;
    }
    const std::string slave = ::ptsname(master);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The child: a session of its own whose controlling terminal is the slave.
        ::setsid();
        const int fd = ::open(slave.c_str(), O_RDWR);
        if (fd < 0 || ::chdir(dir.c_str()) != 0) {
            ::_exit(127);
        }
        ::dup2(fd, 0);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::close(master);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>("knotwise"));
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        ::execv(KNOTWISE_BINARY, argv.data());
        ::_exit(127);
    }
    // Typed ahead: the terminal keeps the lines until the program reads them.
    if (::write(master, input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
        ADD_FAILURE() << "could not type the answers";
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    char buffer[4096];
    for (;;) {
        pollfd p = {master, POLLIN, 0};
        if (::poll(&p, 1, 1000) > 0) {
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0) {
                break;  // the slave side closed: the program has ended
            }
            run.output.append(buffer, static_cast<std::size_t>(n));
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the program did not end";
            ::kill(pid, SIGKILL);
            break;
        }
    }
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    ::close(master);
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 1000;
    return run;
}

// The lines of text (no terminal conversions).
std::vector<std::string> plain_lines(const std::string& text) {
    return screen(text);
}

// Index of the first of lines equal to want, or lines.size().
std::size_t find_line(const std::vector<std::string>& lines, const std::string& want) {
    for (std::size_t i = 0; i < lines.size(); i++) {
        if (lines[i] == want) {
            return i;
        }
    }
    return lines.size();
}

std::string copy_visits(const std::string& dir) {
    std::ofstream(dir + "/visits.dat")
        << read_file(std::string(KNOTWISE_SOURCE_DIR) + "/examples/acceptance/visits.dat");
    return dir;
}

// The error stream captured and runSettings.progress kept for a test of the progress line,
// both put back at the end.
class CapturedProgress {
   public:
    CapturedProgress()
        : saved_(std::cerr.rdbuf(captured_.rdbuf())), savedSetting_(runSettings.progress) {}
    ~CapturedProgress() {
        runSettings.progress = savedSetting_;
        std::cerr.rdbuf(saved_);
    }
    CapturedProgress(const CapturedProgress&) = delete;
    CapturedProgress& operator=(const CapturedProgress&) = delete;

    std::ostringstream& stream() {
        return captured_;
    }
    std::string str() const {
        return captured_.str();
    }

   private:
    std::ostringstream captured_;
    std::streambuf* saved_;
    int savedSetting_;
};

}  // namespace

TEST(Terminal, RefusedAnswersAreAskedAgainAndTheRunEndsAsWithTheAcceptedAnswers) {
    const std::string typed = fresh_dir("terminal_typed");
    const std::string redirected = fresh_dir("terminal_redirected");
    copy_visits(typed);
    copy_visits(redirected);
    // Each refused answer is followed by the accepted one.
    const TerminalRun t =
        run_at_terminal(typed,
                        {"visits.dat", "fit.out"},
                        "abc def\n10\n0\n2\n2\n6\n7\n1\n0\n0\nx\n1\n99\n1\n9\n2\n");
    ASSERT_EQ(t.status, 0) << t.output;
    const RunResult r = run_knotwise(redirected, "visits.dat fit.out", "10 2 6 1 0 0 1 1 2");
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* f : {"fit.out", "fit.res", "fit.uve", "fit.s", "fit.json"}) {
        EXPECT_EQ(read_file(typed + "/" + f), read_file(redirected + "/" + f)) << f;
    }

    // Each reason, then the question once more.
    const std::string& out = t.output;
    const struct {
        const char* reason;
        const char* question;
    } refusals[] = {
        {"knotwise: the answer \"abc\" to \"Choose the maximally allowed number of terms:\" is "
         "not a whole number",
         "Choose the maximally allowed number of terms: "},
        {"knotwise: the maximally allowed number of interactions must be at least 1; got 0",
         "Choose the maximally allowed number of interactions: "},
        {"knotwise: the number of columns must be at least 3 (identifier, time, response); got 2",
         "Enter the number of columns in your data: "},
        {"knotwise: the answer to \"Include constant term for covariance [const1]? (0 for no, 1 "
         "for yes)\" must be 0 or 1; got 7",
         "Include constant term for covariance [const1]? (0 for no, 1 for yes) "},
        {"knotwise: the answer \"x\" to \"(0 for no, 1 for yes)\" is not a whole number",
         "Do you want to enforce certain terms into the model? (0 for no, 1 for yes) "},
        {"knotwise: the number of forced terms must be between 0 and 9", "How many terms?"},
        {"knotwise: forced covariate number 1 is 9, outside 1..4",
         "Enter covariate number 1 of the forced terms: "},
    };
    std::size_t at = 0;
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.reason);
        const std::size_t reason = out.find(refusal.reason, at);
        ASSERT_NE(reason, std::string::npos) << out;
        const std::size_t again = out.find(refusal.question, reason);
        ASSERT_NE(again, std::string::npos);
        at = again;
    }
    // The rest of the refused line ("def") was dropped with it, not taken as an answer.
    EXPECT_EQ(out.find("\"def\""), std::string::npos);

    // Progress was drawn (the error stream is the terminal) and erased: from the first
    // iteration on, the screen reads exactly as the redirected transcript.
    EXPECT_NE(out.find(" terms in, candidate "), std::string::npos);
    EXPECT_NE(out.find("backward deletion, term"), std::string::npos);
    EXPECT_NE(out.find("variance components, evaluation"), std::string::npos);
    // The answers were typed ahead, so their echo came early and the first iteration's line
    // follows the last question on the same line.
    std::vector<std::string> shown = screen(out);
    const std::vector<std::string> want = plain_lines(r.out);
    const std::string first = "*********** Iteration 1 ***********";
    std::size_t s = 0;
    while (s < shown.size() &&
           (shown[s].size() < first.size() ||
            shown[s].compare(shown[s].size() - first.size(), first.size(), first) != 0)) {
        s++;
    }
    if (s < shown.size()) {
        shown[s] = first;
    }
    const std::size_t w = find_line(want, first);
    // The error stream's closing summary ends the screen, after the transcript.
    while (!shown.empty() && shown.back().empty()) {
        shown.pop_back();
    }
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back().rfind("knotwise: log-likelihood (ML) ", 0), 0u) << shown.back();
    shown.pop_back();
    shown.emplace_back();
    ASSERT_LT(s, shown.size()) << out;
    ASSERT_LT(w, want.size());
    EXPECT_EQ(std::vector<std::string>(shown.begin() + static_cast<long>(s), shown.end()),
              std::vector<std::string>(want.begin() + static_cast<long>(w), want.end()));
}

TEST(Terminal, QuietDrawsNoProgressAndAFileGetsItOnlyWhenAsked) {
    const std::string dir = copy_visits(fresh_dir("terminal_quiet"));
    const TerminalRun quiet = run_at_terminal(dir,
                                              {"--quiet",
                                               "-t",
                                               "6",
                                               "-d",
                                               "2",
                                               "-c",
                                               "6",
                                               "--covariance",
                                               "const1",
                                               "--force",
                                               "none",
                                               "visits.dat",
                                               "fit.out"},
                                              "");
    ASSERT_EQ(quiet.status, 0) << quiet.output;
    EXPECT_EQ(quiet.output.find('\b'), std::string::npos);
    EXPECT_EQ(quiet.output.find("candidate"), std::string::npos);

    const std::string options =
        "-t 6 -d 2 -c 6 --covariance const1 --force none visits.dat fit.out";
    const RunResult plain = run_knotwise(dir, options, "");
    ASSERT_EQ(plain.status, 0) << plain.err;
    // The reader's summary only.
    EXPECT_EQ(plain.err.find('\b'), std::string::npos);
    EXPECT_EQ(plain.err.find("candidate"), std::string::npos);
    const RunResult forced = run_knotwise(dir, "--progress " + options, "");
    ASSERT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(forced.out, plain.out);
    for (const char* phase : {"forward step, 1 terms in, candidate 1 of 4",
                              "backward deletion, term 1 of ",
                              "variance components, evaluation 1"}) {
        EXPECT_NE(forced.err.find(phase), std::string::npos) << phase;
    }
    // Every text drawn is erased again: the error stream reads as without it.
    EXPECT_EQ(screen(forced.err), screen(plain.err));
}

TEST(Progress, DrawsAtOnceRedrawsTheLatestCountAndErasesAtTheEnd) {
    CapturedProgress captured;

    runSettings.progress = 0;
    progress_phase("never");
    progress_count(1, 2);
    progress_end();
    EXPECT_EQ(captured.str(), "");

    runSettings.progress = 1;
    progress_phase("phase one");
    progress_count(7, 12);
    EXPECT_EQ(screen(captured.str()), std::vector<std::string>{"phase one 7 of 12"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    progress_tick();  // 8, without a total: a shorter text over a longer one
    EXPECT_EQ(screen(captured.str()), std::vector<std::string>{"phase one 8"});
    progress_end();
    EXPECT_EQ(screen(captured.str()), std::vector<std::string>{""});
    // After the end the cursor is back where the text began: what follows starts there.
    captured.stream() << "next";
    EXPECT_EQ(screen(captured.str()), std::vector<std::string>{"next"});
    const std::size_t before = captured.str().size();
    progress_count(9, 0);  // the phase is over: nothing
    EXPECT_EQ(captured.str().size(), before);

    // A new phase draws its first count at once, however soon.
    progress_phase("phase two");
    progress_count(1, 0);
    EXPECT_EQ(screen(captured.str()), std::vector<std::string>{"nextphase two 1"});
    progress_end();
}

TEST(Progress, ShowDrawsAWholeLineWhenItChangesAndErasesItAtTheEnd) {
    CapturedProgress captured;
    runSettings.progress = 1;
    progress_phase("cross-validation");
    progress_show("cross-validation: folds 1-3 of 5 fitting, 0 of 5 done");
    EXPECT_EQ(screen(captured.str()),
              std::vector<std::string>{"cross-validation: folds 1-3 of 5 fitting, 0 of 5 done"});
    // The same text again draws nothing; a new one, however soon, is drawn over it.
    const std::size_t before = captured.str().size();
    progress_show("cross-validation: folds 1-3 of 5 fitting, 0 of 5 done");
    EXPECT_EQ(captured.str().size(), before);
    progress_show("cross-validation: fold 5 of 5 fitting, 4 of 5 done");
    EXPECT_EQ(screen(captured.str()),
              std::vector<std::string>{"cross-validation: fold 5 of 5 fitting, 4 of 5 done"});
    progress_end();
    EXPECT_EQ(screen(captured.str()), std::vector<std::string>{""});
}

TEST(Terminal, CrossValidationShowsTheFoldsAndErasesThem) {
    const std::string dir = copy_visits(fresh_dir("terminal_cv"));
    const std::string options =
        "-t 6 -d 2 -c 6 --covariance const1 --force none -j 8 --select cv=4 visits.dat fit.out";
    const RunResult plain = run_knotwise(dir, options, "");
    ASSERT_EQ(plain.status, 0) << plain.err;
    const RunResult shown = run_knotwise(dir, "--progress " + options, "");
    ASSERT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.out, plain.out);
    EXPECT_NE(shown.err.find("cross-validation: "), std::string::npos) << shown.err;
    EXPECT_EQ(screen(shown.err), screen(plain.err));
}
