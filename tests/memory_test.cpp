// tests/memory_test.cpp: runs that need more memory than there is end with a message and
// status 255, never with an abort or an uncaught exception. Answers and data whose work
// arrays are too large are refused before the arrays are allocated, with the size needed and
// what drives it; an allocation that fails later is a message as well. The limits are set
// here, on the run alone (sh -c 'ulimit -v N; exec ...'), and the tests that need one skip
// where it cannot be set, or under AddressSanitizer, whose shadow memory needs more address
// space than any such limit leaves.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "numeric/arrays.h"
#include "test_support.h"

#if defined(__SANITIZE_ADDRESS__)
#define KNOTWISE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KNOTWISE_ASAN 1
#endif
#endif

namespace {

// nSub subjects of `visits` records: identifier, x1, the time, the response.
std::string records(int nSub, int visits, std::uint64_t seed) {
    Random rng(seed);
    std::ostringstream out;
    for (int s = 1; s <= nSub; s++) {
        for (int v = 1; v <= visits; v++) {
            const double x = rng.uniform();
            out << s << ' ' << x << ' ' << v + rng.uniform(0.0, 0.5) << ' '
                << x + 0.1 * v + rng.normal() << '\n';
        }
    }
    return out.str();
}

// A size as the program writes it: decimal units, one decimal.
std::string gigabytes(double bytes) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(1) << bytes / 1e9 << " GB";
    return text.str();
}

bool can_limit_memory() {
#ifdef KNOTWISE_ASAN
    return false;
#else
    return std::system("ulimit -v 100000 2>/dev/null") == 0;
#endif
}

// Nothing of a refused run reaches a report file, and the fit never started.
void expect_no_reports(const std::string& dir, const RunResult& r) {
    EXPECT_EQ(read_file(dir + "/out.txt"), "");
    EXPECT_EQ(read_file(dir + "/out.res"), "");
    EXPECT_EQ(r.out.find("*********** Iteration 1"), std::string::npos);
}

}  // namespace

TEST(Memory, TermsBeyondPhysicalMemoryAreRefusedBeforeAllocating) {
    // termWork alone is (maxTerms + 4) rows of nObs + 1 doubles: 80 GB here.
    const int maxTerms = 100000;
    const int nObs = 100000;
    const double termWork = (maxTerms + 4.0) * (nObs + 1.0) * sizeof(double);
    const double physical =
        static_cast<double>(sysconf(_SC_PHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGESIZE));
    if (!(physical > 0.0) || physical > 0.9 * termWork) {
        GTEST_SKIP() << "this machine has room for the arrays";
    }
    const std::string dir = fresh_dir("memory_terms");
    std::ofstream(dir + "/data.txt") << records(nObs / 4, 4, 1);
    const RunResult r = run_knotwise(dir, "data.txt out.txt", "100000 2 4 1 0 0 0\n");
    EXPECT_EQ(r.status, 255) << r.err;
    for (const std::string& w :
         {std::string("the work arrays of this run need at least "),
          "of the machine's physical memory; most of it, " + gigabytes(termWork) +
              ", is the term work array, 100004 rows of 100000 records, set by the answer "
              "100000 to \"Choose the maximally allowed number of terms:\""}) {
        EXPECT_NE(r.err.find(w), std::string::npos) << "missing: " << w << "\nin: " << r.err;
    }
    expect_no_reports(dir, r);
}

TEST(Memory, ALargeSubjectBeyondTheLimitIsNamed) {
    if (!can_limit_memory()) {
        GTEST_SKIP() << "no limit on the address space can be set here";
    }
    // Five covariance blocks and three decomposition matrices of 2000 by 2001 doubles: 256 MB
    // for subject 7 alone, against a limit of 200 MB.
    const std::string dir = fresh_dir("memory_subject");
    std::string data;
    for (int v = 1; v <= 2000; v++) {
        data += "7 " + std::to_string(v % 17) + " " + std::to_string(v) + " " +
                std::to_string(v % 5) + "\n";
    }
    data += records(3, 2, 2);
    std::ofstream(dir + "/data.txt") << data;
    // The blocks are asked for: beyond the limit, and the refusal says what makes none.
    const RunResult r =
        run_knotwise(dir, "--full-blocks data.txt out.txt", "10 2 4 1 0 0 0\n", "", 200000);
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_NE(r.err.find("more than the 204.8 MB of the limit on the process's address space"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("subject 7 (number 1, from line 1) has 2000 records; the low-rank "
                         "form (--low-rank, and the default for a subject of more than 12 "
                         "records) makes no blocks: leave out --full-blocks"),
              std::string::npos)
        << r.err;
    expect_no_reports(dir, r);
    // Without the option the subject takes the low-rank form by itself, and the run fits
    // under the same limit.
    const RunResult low = run_knotwise(dir, "data.txt out.txt", "10 2 4 1 0 0 0\n", "", 200000);
    EXPECT_EQ(low.status, 0) << low.err;
    EXPECT_NE(low.err.find("knotwise: note: subject 7 (number 1, from line 1) has 2000 records, "
                           "more than 12: the covariance blocks are taken in low-rank form"),
              std::string::npos)
        << low.err;
}

TEST(Memory, ManySubjectsBlocksBeyondTheLimitNameTheLowRankForm) {
    if (!can_limit_memory()) {
        GTEST_SKIP() << "no limit on the address space can be set here";
    }
    // 20,000 subjects of 12 records: about 135 MB of blocks, most of the work arrays, against
    // a limit of 150 MB; with --low-rank none are made and the arrays fit.
    const std::string dir = fresh_dir("memory_subjects");
    std::ofstream(dir + "/data.txt") << records(20000, 12, 5);
    const RunResult r = run_knotwise(dir, "data.txt out.txt", "10 2 4 1 0 0 0\n", "", 150000);
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_NE(r.err.find("is the covariance blocks of the 20000 subjects, five square blocks of "
                         "its number of records for each; the low-rank form (--low-rank) makes "
                         "no blocks"),
              std::string::npos)
        << r.err;
    expect_no_reports(dir, r);
}

TEST(Memory, EveryLimitEndsTheRunInOneOfItsOwnWays) {
    if (!can_limit_memory()) {
        GTEST_SKIP() << "no limit on the address space can be set here";
    }
    // From a limit that leaves the program hardly room to start up to one that lets the run
    // complete: below the work arrays' size the run is refused up front, between that and
    // what the run really takes an allocation fails on the way, and each way ends with a
    // message and status 255.
    const std::string dir = fresh_dir("memory_sweep");
    std::ofstream(dir + "/data.txt") << records(1000, 5, 3);
    bool failedOnTheWay = false;
    bool completed = false;
    for (long kb = 4000; kb <= 64000 && !completed; kb += 2000) {
        SCOPED_TRACE(kb);
        const RunResult r = run_knotwise(dir, "data.txt out.txt", "10 2 4 1 0 0 0\n", "", kb);
        if (r.status == 127 &&
            r.err.find("error while loading shared libraries") != std::string::npos) {
            continue;  // too little to map the program and its libraries at all
        }
        ASSERT_TRUE(r.status == 0 || r.status == 255) << r.status << "\n" << r.err;
        EXPECT_EQ(r.err.find("terminate"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("failed assertion"), std::string::npos) << r.err;
        if (r.status == 255) {
            const bool upFront =
                r.err.find("the work arrays of this run need") != std::string::npos;
            const bool onTheWay = r.err.find("knotwise: out of memory: ") != std::string::npos;
            EXPECT_TRUE(upFront || onTheWay) << r.err;
            failedOnTheWay = failedOnTheWay || onTheWay;
        }
        completed = r.status == 0;
    }
    EXPECT_TRUE(failedOnTheWay);
    EXPECT_TRUE(completed);
}

TEST(Memory, TheReadersStorageBeyondTheLimitIsAMessage) {
    if (!can_limit_memory()) {
        GTEST_SKIP() << "no limit on the address space can be set here";
    }
    // A million records, each its own subject: the reader's storage of the file (its values,
    // identifiers, counts and lines) grows past 32 MB before any array is made, and the
    // standard library's containers throw std::bad_alloc.
    const std::string dir = fresh_dir("memory_reader");
    {
        std::ofstream data(dir + "/data.txt");
        for (int i = 1; i <= 1000000; i++) {
            data << i << ' ' << i % 7 << ' ' << i % 3 << '\n';
        }
    }
    const RunResult r = run_knotwise(dir, "data.txt out.txt", "10 2 3 0\n", "", 32000);
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_NE(r.err.find("knotwise: out of memory: "), std::string::npos) << r.err;
    expect_no_reports(dir, r);
}

TEST(MemoryDeathTest, AFailedArrayAllocationNamesItsSize) {
    if (!can_limit_memory()) {
        GTEST_SKIP() << "no limit on the address space can be set here";
    }
    EXPECT_EXIT(
        {
            struct rlimit limit;
            limit.rlim_cur = limit.rlim_max = 512L << 20;
            setrlimit(RLIMIT_AS, &limit);
            double* v = myVector(99999999);  // 800 MB
            v[1] = 0.0;
            std::exit(0);
        },
        testing::ExitedWithCode(255),
        "knotwise: out of memory: an array could not be allocated \\(800.0 MB were asked for\\)");
}
