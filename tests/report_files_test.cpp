// tests/report_files_test.cpp: the one writer of the report files and the runs that stop:
// the report base name, staged files that appear only when the run commits them, a commit
// that fails part way and puts back what it had done, and, through the built program, every
// way a run can stop leaving every file exactly as it was.
#include "io/report_files.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <grp.h>
#include <map>
#include <set>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "numeric/run_settings.h"
#include "test_support.h"

namespace {

void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

unsigned mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777u;
}

// The names in dir that the writer made for itself (hidden, "." + name + "." + six letters),
// the report lock file (".BASE.lock") left out.
std::set<std::string> temporaries(const std::string& dir) {
    std::set<std::string> hidden;
    for (const std::string& name : entries_of(dir)) {
        const bool lock = name.size() > 5 && name.compare(name.size() - 5, 5, ".lock") == 0;
        if (name[0] == '.' && !lock) {
            hidden.insert(name);
        }
    }
    return hidden;
}

}  // namespace

TEST(WriteRanges, GivesTheBytesOfWritingEveryItemInTurnInTheStreamsFormat) {
    // More items than one batch of ranges, and counts that end inside a range; the stream's
    // precision and flags carry over to every range.
    struct EightWorkers {
        int saved = runSettings.threads;
        EightWorkers() {
            runSettings.threads = 8;
        }
        ~EightWorkers() {
            runSettings.threads = saved;
        }
    } workers;
    for (int last : {1, 8191, 8193, 600001}) {
        SCOPED_TRACE(last);
        std::ostringstream direct;
        std::ostringstream ranged;
        for (std::ostringstream* o : {&direct, &ranged}) {
            o->precision(9);
            o->setf(std::ios::showpos);
            *o << "head ";
        }
        const auto item = [](std::ostream& o, int i) { o << i / 7.0 << (i % 5 == 0 ? "\n" : " "); };
        for (int i = 1; i <= last; i++) {
            item(direct, i);
        }
        write_ranges(ranged, 1, last, [&](int begin, int end, std::ostream& text) {
            for (int i = begin; i <= end; i++) {
                item(text, i);
            }
        });
        EXPECT_EQ(ranged.str(), direct.str());
    }
}

TEST(Trans1, ReversesInPlaceAndReturnsTheSameString) {
    for (const std::string text : {"", "a", "ab", "abc", "fit.old/runs"}) {
        std::string s = text;
        std::string& r = trans1(s);
        EXPECT_EQ(&r, &s);
        EXPECT_EQ(s, std::string(text.rbegin(), text.rend()));
    }
}

TEST(ReportBaseName, LastComponentCutBeforeItsFirstDot) {
    const struct {
        const char* outFile;
        const char* base;
    } cases[] = {
        {"results.out", "results"},
        {"runs/fit.old.txt", "fit"},
        {"data.d/model", "model"},  // a dot in a directory does not cut
        {"run3", "run3"},
        {".model", ""},
        {"dir\\sub.x\\fit.txt", "fit"},  // either separator ends the component
        {"a/b\\c.d/e.f", "e"},
        {"runs/", ""},
        {"", ""},
        {"/abs/path/name..twice", "name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outFile);
        EXPECT_EQ(report_base_name(c.outFile), c.base);
    }
}

TEST(ReportBaseName, NamesOfAnyLengthAreKeptWhole) {
    // Far past any fixed buffer: 300 directory characters and a 250-character base.
    const std::string base(250, 'q');
    const std::string name = std::string(300, 'd') + "/" + base + ".out.txt";
    EXPECT_EQ(report_base_name(name), base);
}

TEST(ReportFiles, NothingIsVisibleBeforeTheCommitAndEverythingAfterIt) {
    const std::string dir = fresh_dir("staging");
    WorkingDirectory here(dir);
    ASSERT_TRUE(here.ok());
    write_text("out.txt", "before\n");
    write_text("r.res", "old residuals\n");
    ASSERT_EQ(chmod("r.res", 0640), 0);
    const auto before = snapshot(".");
    // The files are created while the run writes them, so the umask of that time counts.
    const mode_t mask = umask(0);

    append_to_report("out.txt") << "block " << 1 << '\n';
    replace_report("r.res") << "first iteration\n";
    close_report("r.res");
    // A later iteration's content replaces the earlier one's, which leaves no file behind.
    replace_report("r.res") << "second iteration " << 2.5 << '\n';
    close_report("r.res");
    append_to_report("out.txt") << "block 2\n";
    stage_report("new.json", "{}\n");
    umask(mask);

    // Until the commit only the writer's own hidden files are new: one a replaced file.
    auto during = snapshot(".");
    const std::set<std::string> hidden = temporaries(".");
    ASSERT_EQ(hidden.size(), 2u);
    EXPECT_EQ(hidden.begin()->rfind(".new.json.", 0), 0u);
    EXPECT_EQ(hidden.rbegin()->rfind(".r.res.", 0), 0u);
    EXPECT_EQ(during[*hidden.rbegin()], "second iteration 2.5\n");
    for (const std::string& h : hidden) {
        during.erase(h);
    }
    EXPECT_EQ(during, before);

    commit_reports();
    const std::map<std::string, std::string> after = {
        {"out.txt", "before\nblock 1\nblock 2\n"},
        {"r.res", "second iteration 2.5\n"},
        {"new.json", "{}\n"},
    };
    EXPECT_EQ(snapshot("."), after);
    // A replaced file keeps the mode the file had; a new one is rw-rw-r-- (less the umask,
    // here none).
    EXPECT_EQ(mode_of("r.res"), 0640u);
    EXPECT_EQ(mode_of("new.json"), 0664u);

    // The commit leaves nothing staged: a second one changes nothing.
    commit_reports();
    EXPECT_EQ(snapshot("."), after);
}

TEST(ReportFiles, DiscardRemovesTheTemporaryFilesAndForgetsEverything) {
    const std::string dir = fresh_dir("discard");
    WorkingDirectory here(dir);
    ASSERT_TRUE(here.ok());
    write_text("out.txt", "kept\n");
    const auto before = snapshot(".");
    append_to_report("out.txt") << "lost\n";
    replace_report("x.uve") << "lost\n";  // left open, as a stop in the middle would
    stage_report("x.s", "lost\n");
    discard_reports();
    EXPECT_EQ(snapshot("."), before);
    commit_reports();
    EXPECT_EQ(snapshot("."), before);
}

TEST(ReportFiles, SymbolicLinksAreReplacedAndTheirTargetsLeftAlone) {
    const std::string dir = fresh_dir("links");
    WorkingDirectory here(dir);
    ASSERT_TRUE(here.ok());
    write_text("target.txt", "the user's file\n");
    ASSERT_EQ(symlink("target.txt", "r.res"), 0);
    ASSERT_EQ(symlink("nowhere.txt", "r.uve"), 0);  // dangling: its target must not appear
    replace_report("r.res") << "residuals\n";
    replace_report("r.uve") << "parts\n";
    commit_reports();
    const std::map<std::string, std::string> after = {
        {"target.txt", "the user's file\n"},
        {"r.res", "residuals\n"},
        {"r.uve", "parts\n"},
    };
    EXPECT_EQ(snapshot("."), after);
}

TEST(ReportFilesDeathTest, AFailedCommitPutsBackWhatItHadDone) {
    // Forked children share this process's directories, so the parent can look at what each
    // left.
    GTEST_FLAG_SET(death_test_style, "fast");
    const struct {
        const char* name;
        std::function<void()> prepare;
        const char* appended;
        std::vector<const char*> replaced;
        const char* message;
    } cases[] = {
        // The append fails: nothing has been renamed yet.
        {"full device", [] {}, "/dev/full", {"a.res"}, "^cannot write /dev/full: No space left"},
        // The append went through and a.res was renamed when b.res fails: both are taken back.
        {"rename over a directory",
         [] { ASSERT_EQ(mkdir("b.res", 0775), 0); },
         "out.txt",
         {"a.res", "b.res"},
         "^cannot replace b.res: Is a directory\n$"},
        // An output file the run created is removed again.
        {"new output file",
         [] {
             ASSERT_EQ(unlink("out.txt"), 0);
             ASSERT_EQ(mkdir("b.res", 0775), 0);
         },
         "out.txt",
         {"b.res"},
         "^cannot replace b.res: Is a directory\n$"},
        {"missing directory",
         [] {},
         "missing/out.txt",
         {"a.res"},
         "^cannot open missing/out.txt: No such file or directory\n$"},
        {"symbolic link",
         [] { ASSERT_EQ(symlink("a.res", "link.out"), 0); },
         "link.out",
         {"new.res"},
         "^cannot open link.out: it is a symbolic link, which is not followed\n$"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = fresh_dir("commit_fails");
        WorkingDirectory here(dir);
        ASSERT_TRUE(here.ok());
        write_text("out.txt", "before\n");
        write_text("a.res", "old a\n");
        c.prepare();
        const auto before = snapshot(".");
        EXPECT_EXIT(
            {
                append_to_report(c.appended) << "the run's block\n";
                for (const char* name : c.replaced) {
                    replace_report(name) << "new content of " << name << '\n';
                }
                commit_reports();
            },
            testing::ExitedWithCode(255),
            c.message);
        EXPECT_EQ(snapshot("."), before);
    }
}

TEST(ReportFilesDeathTest, WritesPastTheFileSizeLimitFailAndLeaveTheFilesAsTheyWere) {
    // The limit makes write() fail with EFBIG part way through, without needing a full disk:
    // the temporary file's writes, and the append, which has put part of the block in the
    // file by then and must cut it back.
    GTEST_FLAG_SET(death_test_style, "fast");
    const std::string big(3000, 'x');
    const struct {
        const char* name;
        std::function<void()> write;
        const char* message;
    } cases[] = {
        {"replaced file",
         [&] {
             replace_report("r.res") << big;
             close_report("r.res");
         },
         "^cannot write r.res: File too large\n$"},
        {"appended block",
         [&] {
             append_to_report("out.txt") << big;
             commit_reports();
         },
         "^cannot write out.txt: File too large\n$"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = fresh_dir("size_limit");
        WorkingDirectory here(dir);
        ASSERT_TRUE(here.ok());
        write_text("out.txt", std::string(1500, 'o'));
        write_text("r.res", "old residuals\n");
        const auto before = snapshot(".");
        EXPECT_EXIT(
            {
                signal(SIGXFSZ, SIG_IGN);
                rlimit limit{};
                limit.rlim_cur = limit.rlim_max = 2048;
                setrlimit(RLIMIT_FSIZE, &limit);
                c.write();
            },
            testing::ExitedWithCode(255),
            c.message);
        EXPECT_EQ(snapshot("."), before);
    }
}

namespace {

std::string source_file(const std::string& path) {
    return std::string(KNOTWISE_SOURCE_DIR) + "/" + path;
}

const char* const kGrowthAnswers = "15 2 6 1 0 1 0";

// A directory holding the growth data (earlier.dat), the constant data (step.dat), a data
// file with a bad field (bad.dat) and the four files of an earlier, successful run with the
// output file earlierOut.
std::string earlier_run(const std::string& name, const std::string& earlierOut) {
    const std::string dir = fresh_dir(name);
    write_text(dir + "/earlier.dat", read_file(source_file("examples/growth.dat")));
    write_text(dir + "/step.dat", constant_within_subjects());
    write_text(dir + "/bad.dat", "1 0.5 2.5 1 3.25\n1 0.5 2.5 2 x\n");
    const RunResult r = run_knotwise(dir, "earlier.dat " + earlierOut, kGrowthAnswers);
    EXPECT_EQ(r.status, 0) << r.err;
    return dir;
}

// An output file whose name a directory takes (252 characters) and whose report file
// BASE.res it does not (256).
const std::string kLongOutput = "earlier.dat " + std::string(252, 'n');

}  // namespace

TEST(FailedRun, EveryStopLeavesTheEarlierRunsFilesByteIdentical) {
    const struct {
        const char* name;
        std::function<void(const std::string& dir)> prepare;
        const char* args;
        const char* answers;
        const char* message;        // a part of the error stream
        const char* stdoutTo;       // "" for the captured transcript
        bool refusedBeforeFitting;  // no iteration starts
    } cases[] = {
        {"bad answer",
         nullptr,
         "earlier.dat fit.out",
         "15 x",
         "knotwise: the answer \"x\" to \"Choose the maximally allowed number of interactions:\"",
         "",
         true},
        {"bad data", nullptr, "bad.dat fit.out", "15 2 5", "bad.dat", "", true},
        {"numerical stop in the second iteration",
         nullptr,
         "step.dat fit.out",
         "6 2 4 1 0 0 0",
         "knotwise: stopped: Inverse nearly singular matrix: ",
         "",
         false},
        {"output file on a full device",
         nullptr,
         "earlier.dat /dev/full",
         kGrowthAnswers,
         "cannot write /dev/full: No space left on device\n",
         "",
         false},
        {"transcript on a full device",
         nullptr,
         "earlier.dat fit.out",
         kGrowthAnswers,
         "cannot write standard output: No space left on device\n",
         "/dev/full",
         true},
        {"help on a full device",
         nullptr,
         "--help",
         "",
         "cannot write standard output: No space left on device\n",
         "/dev/full",
         true},
        {"residual file is a directory",
         [](const std::string& dir) {
             ASSERT_EQ(unlink((dir + "/fit.res").c_str()), 0);
             ASSERT_EQ(mkdir((dir + "/fit.res").c_str(), 0775), 0);
         },
         "earlier.dat fit.out",
         kGrowthAnswers,
         "knotwise: the report file fit.res is a directory\n",
         "",
         true},
        {"output directory missing",
         nullptr,
         "earlier.dat nowhere/fit.out",
         kGrowthAnswers,
         "knotwise: the directory nowhere of the output file nowhere/fit.out cannot be used: "
         "No such file or directory\n",
         "",
         true},
        {"output file is the data file",
         nullptr,
         "earlier.dat ./earlier.dat",
         kGrowthAnswers,
         "knotwise: the output file ./earlier.dat is the data file earlier.dat\n",
         "",
         true},
        {"output file is a hard link of the data file",
         [](const std::string& dir) {
             ASSERT_EQ(link((dir + "/earlier.dat").c_str(), (dir + "/same.dat").c_str()), 0);
         },
         "earlier.dat same.dat",
         kGrowthAnswers,
         "knotwise: the output file same.dat is the data file earlier.dat\n",
         "",
         true},
        {"output file is a symbolic link",
         [](const std::string& dir) {
             ASSERT_EQ(symlink("fit.out", (dir + "/link.out").c_str()), 0);
         },
         "earlier.dat link.out",
         kGrowthAnswers,
         "knotwise: the output file link.out is a symbolic link",
         "",
         true},
        {"output file is a directory",
         [](const std::string& dir) { ASSERT_EQ(mkdir((dir + "/dir.out").c_str(), 0775), 0); },
         "earlier.dat dir.out",
         kGrowthAnswers,
         "knotwise: the output file dir.out is a directory\n",
         "",
         true},
        {"output file is a report file",
         nullptr,
         "earlier.dat fit.uve",
         kGrowthAnswers,
         "knotwise: the output file fit.uve is also the report file fit.uve\n",
         "",
         true},
        {"empty report base name",
         nullptr,
         "earlier.dat .out",
         kGrowthAnswers,
         "knotwise: the output file name \".out\" leaves the report files no base name",
         "",
         true},
        {"a third file argument",
         nullptr,
         "earlier.dat fit.out extra.out",
         kGrowthAnswers,
         "knotwise: too many arguments: a fit takes at most a data file and an output file, and "
         "\"extra.out\" is a third",
         "",
         true},
        {"a report file name longer than a file name may be",
         nullptr,
         kLongOutput.c_str(),
         kGrowthAnswers,
         ".res cannot be used: File name too long\n",
         "",
         true},
        {"the report lock file is a symbolic link",
         [](const std::string& dir) {
             ASSERT_EQ(symlink("fit.out", (dir + "/.fit.lock").c_str()), 0);
         },
         "earlier.dat fit.out",
         kGrowthAnswers,
         "knotwise: the lock file .fit.lock of the report files of fit is a symbolic link\n",
         "",
         true},
        {"the report lock file is a FIFO",
         [](const std::string& dir) { ASSERT_EQ(mkfifo((dir + "/.fit.lock").c_str(), 0664), 0); },
         "earlier.dat fit.out",
         kGrowthAnswers,
         "knotwise: the lock file .fit.lock of the report files of fit is not a regular file\n",
         "",
         true},
        {"a report file would replace the data file",
         [](const std::string& dir) {
             ASSERT_EQ(rename((dir + "/earlier.dat").c_str(), (dir + "/data.res").c_str()), 0);
         },
         "data.res data.out",
         kGrowthAnswers,
         "knotwise: the report file data.res would replace the data file data.res\n",
         "",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = earlier_run("failed_run", "fit.out");
        // The device's own base name: its report files are those of the earlier run.
        if (std::string(c.args).find("/dev/full") != std::string::npos) {
            const RunResult r = run_knotwise(dir, "earlier.dat full.out", kGrowthAnswers);
            ASSERT_EQ(r.status, 0) << r.err;
        }
        if (c.prepare) {
            c.prepare(dir);
        }
        const auto before = snapshot(dir);
        const RunResult r = run_knotwise(dir, c.args, c.answers, c.stdoutTo);
        EXPECT_EQ(r.status, 255) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(snapshot(dir), before);
        if (c.refusedBeforeFitting) {
            EXPECT_EQ(r.out.find("*********** Iteration"), std::string::npos) << r.out;
        }
    }
}

TEST(FailedRun, NumericalStopsKeepTheirTranscriptAndTellTheErrorStream) {
    const std::string dir = earlier_run("numerical_stop", "fit.out");
    const RunResult r = run_knotwise(dir, "step.dat fit.out", "6 2 4 1 0 0 0");
    ASSERT_EQ(r.status, 255);
    // The two lines of the stop end the transcript, and the error stream has them in one.
    const std::size_t at = r.out.rfind("Inverse nearly singular matrix: ");
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("*********** Iteration 1 ***********"), std::string::npos);
    const std::string headline = r.out.substr(at, r.out.find('\n', at) - at);
    const std::string detail = r.out.substr(at + headline.size() + 1);
    ASSERT_FALSE(detail.empty());
    EXPECT_EQ(detail.find('\n'), detail.size() - 1) << "the detail is the last line";
    // Beside the data reader's summary.
    EXPECT_EQ(
        without_summary(r.err),
        "knotwise: stopped: " + headline + " (" + detail.substr(0, detail.size() - 1) + ")\n");
}

TEST(FailedRun, SymbolicLinksAsReportFilesAreReplacedAndTheirTargetsKept) {
    const std::string clean = fresh_dir("links_clean");
    ASSERT_EQ(
        run_knotwise(clean, source_file("examples/growth.dat") + " fit.out", kGrowthAnswers).status,
        0);
    const std::string dir = fresh_dir("links_run");
    const std::string keep = fresh_dir("links_keep");
    write_text(keep + "/residuals.txt", "keep me\n");
    write_text(keep + "/script.txt", "and me\n");
    ASSERT_EQ(symlink((keep + "/residuals.txt").c_str(), (dir + "/fit.res").c_str()), 0);
    ASSERT_EQ(symlink((keep + "/script.txt").c_str(), (dir + "/fit.s").c_str()), 0);
    ASSERT_EQ(symlink((keep + "/absent.txt").c_str(), (dir + "/fit.uve").c_str()), 0);
    const auto kept = snapshot(keep);

    const RunResult r =
        run_knotwise(dir, source_file("examples/growth.dat") + " fit.out", kGrowthAnswers);
    ASSERT_EQ(r.status, 0) << r.err;
    // The links became the run's files, the same as in a clean directory, with nothing else
    // left behind; the files they pointed to are unchanged and the dangling one not created.
    EXPECT_EQ(snapshot(dir), snapshot(clean));
    EXPECT_EQ(snapshot(keep), kept);
}

TEST(FailedRun, ATerminationWhileWaitingToAppendRemovesTheTemporaryFiles) {
    // The output file is a pipe with no reader: the run has written every temporary file and
    // waits to open the pipe when the signal comes.
    const std::string dir = earlier_run("signal", "fit.out");
    ASSERT_EQ(mkfifo((dir + "/fit.pipe").c_str(), 0664), 0);
    write_text(dir + "/answers", std::string(kGrowthAnswers) + "\n");
    const auto before = snapshot(dir);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (chdir(dir.c_str()) == 0 && freopen("answers", "r", stdin) != nullptr &&
            freopen("transcript", "w", stdout) != nullptr) {
            execl(KNOTWISE_BINARY, "knotwise", "earlier.dat", "fit.pipe", nullptr);
        }
        _exit(127);
    }
    // BASE.res, BASE.uve, BASE.s and BASE.json each have a temporary file.
    bool waiting = false;
    for (int i = 0; i < 3000 && !waiting; i++) {
        waiting = temporaries(dir).size() == 4;
        if (!waiting) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    EXPECT_TRUE(waiting) << "the run never reached its commit";
    kill(pid, waiting ? SIGTERM : SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    auto after = snapshot(dir);
    after.erase("transcript");
    EXPECT_EQ(after, before);
}

TEST(FailedRun, AFullFileSystemLeavesEveryFileAsItWas) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    }
    const std::string dir = fresh_dir("full_fs");
    const std::string mnt = dir + "/small";
    ASSERT_EQ(mkdir(mnt.c_str(), 0775), 0);
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) {
        GTEST_SKIP() << "no tmpfs could be mounted here";
    }
    struct Unmount {
        std::string at;
        ~Unmount() {
            EXPECT_EQ(umount(at.c_str()), 0);
        }
    } unmount{mnt};
    write_text(dir + "/earlier.dat", read_file(source_file("examples/growth.dat")));
    // Fills the file system to its last byte.
    auto fill = [&mnt] {
        const int fd = open((mnt + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0664);
        const std::string chunk(512, 'f');
        while (write(fd, chunk.data(), chunk.size()) > 0) {
        }
        close(fd);
    };

    // The report files on the full file system: writing the residual file's temporary file
    // fails.
    ASSERT_EQ(run_knotwise(mnt, "../earlier.dat fit.out", kGrowthAnswers).status, 0);
    fill();
    auto before = snapshot(mnt);
    RunResult r = run_knotwise(mnt, "../earlier.dat fit.out", kGrowthAnswers);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(without_summary(r.err), "cannot write fit.res: No space left on device\n");
    EXPECT_EQ(snapshot(mnt), before);
    ASSERT_EQ(unlink((mnt + "/filler").c_str()), 0);
    for (const char* name : {"fit.out", "fit.res", "fit.uve", "fit.s", "fit.json"}) {
        ASSERT_EQ(unlink((mnt + "/" + name).c_str()), 0);
    }

    // Only the output file there, its last page nearly full: the append writes a little,
    // fails, and is cut back.
    ASSERT_EQ(run_knotwise(dir, "earlier.dat small/fit.out", kGrowthAnswers).status, 0);
    struct stat st {};
    ASSERT_EQ(stat((mnt + "/fit.out").c_str(), &st), 0);
    std::ofstream(mnt + "/fit.out", std::ios::app)
        << std::string(4096 - st.st_size % 4096 - 40, 'p');
    fill();
    before = snapshot(dir);
    const auto beforeSmall = snapshot(mnt);
    r = run_knotwise(dir, "earlier.dat small/fit.out", kGrowthAnswers);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(without_summary(r.err), "cannot write small/fit.out: No space left on device\n");
    EXPECT_EQ(snapshot(dir), before);
    EXPECT_EQ(snapshot(mnt), beforeSmall);

    // No inode left once the earlier run's five files and the run's report lock file are
    // there (the seventh is the root): the residual file's temporary file cannot be created.
    for (const std::string& name : entries_of(mnt)) {
        ASSERT_EQ(unlink((mnt + "/" + name).c_str()), 0);
    }
    ASSERT_EQ(mount("tmpfs", mnt.c_str(), "tmpfs", MS_REMOUNT, "size=64k,nr_inodes=7"), 0);
    ASSERT_EQ(run_knotwise(mnt, "../earlier.dat fit.out", kGrowthAnswers).status, 0);
    before = snapshot(mnt);
    r = run_knotwise(mnt, "../earlier.dat fit.out", kGrowthAnswers);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(without_summary(r.err), "cannot open file: fit.res: No space left on device\n");
    EXPECT_EQ(snapshot(mnt), before);
}

namespace {

// A run of a built program started in dir and not waited for: its standard input, output and
// error are files beside dir; hook, when not empty, is its KNOTWISE_TEST_HOOK. With a user id
// other than 0 (for a test run as root) the run is that user's, in the group of that number,
// with the umask 022.
struct Started {
    pid_t pid = -1;
    std::string out;
    std::string err;
};

Started start_run(const char* binary,
                  const std::string& dir,
                  const std::vector<std::string>& args,
                  const std::string& answers,
                  const std::string& hook,
                  const std::string& tag,
                  uid_t uid = 0) {
    Started run;
    const std::string in = dir + "." + tag + ".stdin";
    run.out = dir + "." + tag + ".stdout";
    run.err = dir + "." + tag + ".stderr";
    write_text(in, answers + "\n");
    std::vector<std::string> argv = {"knotwise"};
    argv.insert(argv.end(), args.begin(), args.end());
    run.pid = fork();
    if (run.pid == 0) {
        std::vector<char*> raw;
        for (std::string& a : argv) {
            raw.push_back(&a[0]);
        }
        raw.push_back(nullptr);
        if (!hook.empty()) {
            setenv("KNOTWISE_TEST_HOOK", hook.c_str(), 1);
        }
        umask(022);
        if (chdir(dir.c_str()) == 0 && freopen(in.c_str(), "r", stdin) != nullptr &&
            freopen(run.out.c_str(), "w", stdout) != nullptr &&
            freopen(run.err.c_str(), "w", stderr) != nullptr &&
            (uid == 0 || (setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0))) {
            execv(binary, raw.data());
        }
        _exit(127);
    }
    return run;
}

// The status of the run as run_knotwise gives it (1000 + the signal for a run ended by one),
// once it has ended.
int wait_for(const Started& run) {
    int raw = 0;
    if (waitpid(run.pid, &raw, 0) != run.pid) {
        return -1;
    }
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : 1000 + (WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
}

// Whether the run has ended, reaping it then (its status in status).
bool ended(const Started& run, int& status) {
    int raw = 0;
    if (waitpid(run.pid, &raw, WNOHANG) != run.pid) {
        return false;
    }
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 1000 + (WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
    return true;
}

// The FIFOs through which a run of knotwise_hooked is held at a step of its commit
// (tests/hooked_knotwise.cpp) and let go again.
struct Hold {
    std::string dir;
    explicit Hold(const std::string& name) : dir(fresh_dir(name)) {
        EXPECT_EQ(mkfifo((dir + "/held").c_str(), 0600), 0);
        EXPECT_EQ(mkfifo((dir + "/go").c_str(), 0600), 0);
    }
    std::string hook(const std::string& step, int n) const {
        return "hold " + step + " " + std::to_string(n) + " " + dir;
    }
    // Waits until the run says it is held (true) or has ended (false, status set). Looks at
    // the run's state until one of the two is so: no guess of how long the run takes.
    bool wait_until_held(const Started& run, int& status) const {
        const int fd = open((dir + "/held").c_str(), O_RDONLY | O_NONBLOCK);
        std::string said;
        for (int i = 0; i < 60000 && said.find('\n') == std::string::npos; i++) {
            char buf[16];
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) {
                said.append(buf, static_cast<std::size_t>(n));
            } else if (ended(run, status)) {
                break;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        close(fd);
        return said == "held\n";
    }
    // Lets the held run go on (nothing to do once it has ended).
    void release(const Started& run) const {
        for (int i = 0; i < 60000; i++) {
            const int fd = open((dir + "/go").c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                close(fd);
                return;
            }
            if (kill(run.pid, 0) != 0) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
};

// Whether sig waits, pending for the whole process, for a thread that does not block it.
bool pending_for_process(pid_t pid, int sig) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("ShdPnd:", 0) == 0) {
            const unsigned long long set = std::strtoull(line.c_str() + 7, nullptr, 16);
            return (set >> (sig - 1) & 1ULL) != 0;
        }
    }
    return false;
}

// The files of dir after the runs given one after the other, each with its arguments and
// answers, in a fresh copy of dir: what runs at the same time must end with.
std::map<std::string, std::string> after_runs_in_turn(
    const std::string& dir, const std::vector<std::pair<std::string, std::string>>& runs) {
    const std::string copy = fresh_dir("in_turn");
    for (const auto& entry : snapshot(dir)) {
        write_text(copy + "/" + entry.first, entry.second);
    }
    for (const auto& run : runs) {
        const RunResult r = run_knotwise(copy, run.first, run.second);
        EXPECT_EQ(r.status, 0) << r.err;
    }
    return snapshot(copy);
}

// The names whose entries differ between two snapshots, for a failure that is read at a
// glance.
std::set<std::string> differing(const std::map<std::string, std::string>& a,
                                const std::map<std::string, std::string>& b) {
    std::set<std::string> names;
    for (const auto& e : a) {
        const auto other = b.find(e.first);
        if (other == b.end() || other->second != e.second) {
            names.insert(e.first);
        }
    }
    for (const auto& e : b) {
        if (a.count(e.first) == 0) {
            names.insert(e.first);
        }
    }
    return names;
}

// Answers of a run whose every file differs from the earlier run's (at most 9 terms).
const char* const kOtherAnswers = "9 2 6 1 0 1 0";

}  // namespace

TEST(CommitUnderSignal, ATerminationInTheMiddleOfTheCommitEndsWithTheWholeNewSet) {
    // The run is held between its first and second rename, the termination request sent, and
    // the run let go once the request is seen waiting for the process: no thread, worker or
    // not, takes it before the commit is through. The files are then the new set, byte for
    // byte, and the run ends by the signal.
    for (const int threads : {1, 2, 8}) {
        SCOPED_TRACE("-j " + std::to_string(threads));
        const std::string dir = earlier_run("commit_signal", "fit.out");
        const auto before = snapshot(dir);
        const std::vector<std::string> args = {
            "-j", std::to_string(threads), "earlier.dat", "fit.out"};
        const auto after = after_runs_in_turn(dir, {{"-j 1 earlier.dat fit.out", kOtherAnswers}});
        ASSERT_NE(after.at("fit.res"), before.at("fit.res"));
        ASSERT_NE(after.at("fit.json"), before.at("fit.json"));

        const Hold hold("commit_signal_hold");
        const Started run = start_run(
            KNOTWISE_HOOKED_BINARY, dir, args, kOtherAnswers, hold.hook("rename", 2), "a");
        int status = -1;
        ASSERT_TRUE(hold.wait_until_held(run, status))
            << "the run ended with " << status << ": " << read_file(run.err);
        ASSERT_EQ(kill(run.pid, SIGTERM), 0);
        bool gone = false;
        for (int i = 0; i < 60000 && !gone && !pending_for_process(run.pid, SIGTERM); i++) {
            gone = ended(run, status);
            if (!gone) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        if (!gone) {
            hold.release(run);
            status = wait_for(run);
        }
        EXPECT_FALSE(gone) << "a thread took the signal in the middle of the commit";
        EXPECT_EQ(status, 1000 + SIGTERM) << read_file(run.err);
        const auto files = snapshot(dir);
        EXPECT_TRUE(files == before || files == after);
        EXPECT_EQ(differing(files, after), std::set<std::string>{});
    }
}

TEST(ConcurrentRuns, ASecondRunOnTheSameBaseWaitsForTheFirstAndTheFilesAreThoseOfBothInTurn) {
    // The first run is held in the middle of its commit; the second, on the same data and
    // output file in the same folder, must wait for it, say so, and then run whole: the files
    // end as after the two runs one after the other.
    const std::string dir = earlier_run("concurrent", "fit.out");
    const auto expected = after_runs_in_turn(
        dir, {{"earlier.dat fit.out", kOtherAnswers}, {"earlier.dat fit.out", kGrowthAnswers}});
    const Hold hold("concurrent_hold");
    const Started first = start_run(KNOTWISE_HOOKED_BINARY,
                                    dir,
                                    {"earlier.dat", "fit.out"},
                                    kOtherAnswers,
                                    hold.hook("rename", 2),
                                    "first");
    int status = -1;
    ASSERT_TRUE(hold.wait_until_held(first, status)) << status << ": " << read_file(first.err);
    const Started second =
        start_run(KNOTWISE_BINARY, dir, {"earlier.dat", "fit.out"}, kGrowthAnswers, "", "second");
    const std::string waiting =
        "knotwise: another run is writing the report files of fit here; waiting for it to end "
        "(lock file .fit.lock)\n";
    bool said = false;
    bool secondEnded = false;
    int secondStatus = -1;
    for (int i = 0; i < 60000 && !said && !secondEnded; i++) {
        said = read_file(second.err).find(waiting) != std::string::npos;
        secondEnded = !said && ended(second, secondStatus);
        if (!said && !secondEnded) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    EXPECT_TRUE(said) << read_file(second.err);
    hold.release(first);
    EXPECT_EQ(wait_for(first), 0) << read_file(first.err);
    if (!secondEnded) {
        secondStatus = wait_for(second);
    }
    EXPECT_EQ(secondStatus, 0) << read_file(second.err);
    EXPECT_EQ(differing(snapshot(dir), expected), std::set<std::string>{});
}

TEST(ConcurrentRuns, ALockFileLeftByAKilledRunHoldsNoRunUpAndIsKept) {
    const std::string dir = earlier_run("stale_lock", "fit.out");
    const auto expected = after_runs_in_turn(dir, {{"earlier.dat fit.out", kOtherAnswers}});
    write_text(dir + "/.fit.lock", "");
    const RunResult r = run_knotwise(dir, "earlier.dat fit.out", kOtherAnswers);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("another run"), std::string::npos) << r.err;
    auto files = snapshot(dir);
    EXPECT_EQ(files.at(".fit.lock"), "");
    files.erase(".fit.lock");
    EXPECT_EQ(files, expected);
}

TEST(CommitCleanup, ASecondNameThatCannotBeRemovedIsNamedAndTheCommitStands) {
    // The first replaced file's second name (the earlier content, kept until the commit is
    // through) cannot be removed: the run still ends with status 0 and the new set, and the
    // warning names the file left over, which holds the earlier content.
    const std::string dir = earlier_run("backup_left", "fit.out");
    const auto before = snapshot(dir);
    const auto expected = after_runs_in_turn(dir, {{"earlier.dat fit.out", kOtherAnswers}});
    const Started run = start_run(KNOTWISE_HOOKED_BINARY,
                                  dir,
                                  {"earlier.dat", "fit.out"},
                                  kOtherAnswers,
                                  "fail remove-backup 1 " + std::to_string(EIO),
                                  "run");
    EXPECT_EQ(wait_for(run), 0);
    const std::string err = read_file(run.err);
    const std::string lead = "knotwise: warning: the earlier content of ";
    const std::size_t at = err.find(lead);
    ASSERT_NE(at, std::string::npos) << err;
    const std::size_t nameEnd = err.find(" is left as ", at);
    const std::size_t backupEnd = err.find(", which could not be removed: Input/output error\n");
    ASSERT_NE(nameEnd, std::string::npos) << err;
    ASSERT_NE(backupEnd, std::string::npos) << err;
    const std::string name = err.substr(at + lead.size(), nameEnd - at - lead.size());
    const std::string backup = err.substr(nameEnd + 12, backupEnd - nameEnd - 12);
    auto files = snapshot(dir);
    ASSERT_EQ(files.count(backup), 1u) << backup;
    EXPECT_EQ(files.at(backup), before.at(name));
    files.erase(backup);
    EXPECT_EQ(files, expected);
}

TEST(FailedRun, AnotherUsersFilesInAStickyFolderAreRefusedBeforeFitting) {
    // In a folder with the sticky bit (as /tmp) a rename may not replace another user's file,
    // even one that user lets everyone write: the run is refused before it fits, and nothing
    // is left behind (no second name of a file it could neither replace nor remove).
    if (geteuid() != 0) {
        GTEST_SKIP() << "files of two users can only be made by root";
    }
    const uid_t owner = 65534;
    const uid_t other = 65533;
    const std::string base = fresh_dir("sticky");
    const std::string shared = base + "/shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    write_text(base + "/growth.dat", read_file(source_file("examples/growth.dat")));
    const Started earlier = start_run(
        KNOTWISE_BINARY, shared, {"../growth.dat", "fit.out"}, kGrowthAnswers, "", "owner", owner);
    ASSERT_EQ(wait_for(earlier), 0) << read_file(earlier.err);
    write_text(shared + "/predicted.txt", "the owner's predictions\n");
    ASSERT_EQ(chown((shared + "/predicted.txt").c_str(), owner, owner), 0);
    for (const std::string& name : entries_of(shared)) {
        ASSERT_EQ(chmod((shared + "/" + name).c_str(), 0666), 0);
    }
    const auto before = snapshot(shared);
    const struct {
        std::vector<std::string> args;
        const char* answers;
        const char* message;
    } cases[] = {
        {{"../growth.dat", "fit.out"},
         kGrowthAnswers,
         "knotwise: the report file fit.res cannot be replaced: it belongs to another user, in a "
         "directory where only a file's owner may replace it\n"},
        {{"predict", "-o", "predicted.txt", "fit.json", "../growth.dat"},
         "",
         "knotwise: the output file predicted.txt cannot be replaced: it belongs to another user, "
         "in a directory where only a file's owner may replace it\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const Started run =
            start_run(KNOTWISE_BINARY, shared, c.args, c.answers, "", "other", other);
        EXPECT_EQ(wait_for(run), 255);
        EXPECT_EQ(without_summary(read_file(run.err)), c.message);
        EXPECT_EQ(read_file(run.out).find("*********** Iteration"), std::string::npos);
        EXPECT_EQ(differing(snapshot(shared), before), std::set<std::string>{});
    }
}
