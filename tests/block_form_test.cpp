// tests/block_form_test.cpp: the form of the covariance blocks chosen by the subjects' sizes. A
// run whose largest subject has more than kLowRankAbove records takes the low-rank form, as
// --low-rank does, byte for byte; a run of smaller subjects keeps the decomposed blocks, as
// --full-blocks does; --full-blocks keeps them for large subjects too.
#include <algorithm>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "covariance/low_rank.h"
#include "test_support.h"

namespace {

// 30 subjects of 3 to 8 records and one of `largest`: identifier, x1, x2, the time, the
// response (a hinge in x1, a random intercept and slope).
std::string study(int largest) {
    Random rng(97);
    std::string text;
    for (int s = 1; s <= 31; s++) {
        const int n = s == 17 ? largest : rng.integer(3, 8);
        const double a = 0.8 * rng.normal();
        const double b = 0.2 * rng.normal();
        for (int v = 1; v <= n; v++) {
            const double x1 = rng.uniform();
            const double x2 = rng.uniform();
            const double t = v + 0.5 * rng.uniform();
            const double y =
                1.0 + 2.0 * std::max(x1 - 0.4, 0.0) - x2 + 0.3 * t + a + b * t + 0.5 * rng.normal();
            text += std::to_string(s) + " " + std::to_string(x1) + " " + std::to_string(x2) + " " +
                    std::to_string(t) + " " + std::to_string(y) + "\n";
        }
    }
    return text;
}

// Every file a run wrote into its own folder, by name.
std::string files_text(const std::string& dir) {
    std::string all;
    for (const std::string& name : files_in(dir)) {
        if (name != "data.dat") {
            all += "== " + name + "\n" + read_file(dir + "/" + name);
        }
    }
    return all;
}

struct FormRun {
    RunResult result;
    std::string files;
};

FormRun run_in(const std::string& name, const std::string& data, const std::string& options) {
    const std::string dir = fresh_dir(name);
    std::ofstream(dir + "/data.dat") << data;
    FormRun r;
    r.result = run_knotwise(dir,
                            "-q -t 12 -d 2 -c 5 --covariance const1,const3 --force none " +
                                options + " data.dat fit.out",
                            "");
    r.files = files_text(dir);
    return r;
}

TEST(BlockForm, TheLargestSubjectChoosesTheFormAndEachOptionKeepsItsOwn) {
    ASSERT_EQ(kLowRankAbove, 12);
    const struct {
        int largest;
        const char* same;  // the option whose run gives the same bytes
        bool note;
    } cases[] = {
        {12, "--full-blocks", false},
        {13, "--low-rank", true},
        {40, "--low-rank", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.largest);
        const std::string data = study(c.largest);
        const std::string tag = std::to_string(c.largest);
        const FormRun chosen = run_in("form_" + tag, data, "");
        const FormRun same = run_in("form_" + tag + "_same", data, c.same);
        ASSERT_EQ(chosen.result.status, 0) << chosen.result.err;
        ASSERT_EQ(same.result.status, 0) << same.result.err;
        EXPECT_EQ(chosen.result.out, same.result.out);
        std::string files = same.files;
        if (std::string(c.same) == "--full-blocks") {
            // The model file lists --full-blocks among the settings; nothing else differs.
            const std::string line = "\"full_blocks\": true,\n";
            const std::size_t at = files.find(line);
            ASSERT_NE(at, std::string::npos) << files;
            files.erase(files.find_last_of('\n', at - 1) + 1,
                        files.find('\n', at) - files.find_last_of('\n', at - 1));
        }
        EXPECT_EQ(chosen.files, files);
        const std::string note = "knotwise: note: subject 17 (number 17, from line ";
        EXPECT_EQ(chosen.result.err.find(note) != std::string::npos, c.note) << chosen.result.err;
        if (c.note) {
            EXPECT_NE(chosen.result.err.find(" has " + tag +
                                             " records, more than 12: the "
                                             "covariance blocks are taken in low-rank form"),
                      std::string::npos)
                << chosen.result.err;
            // --full-blocks keeps the blocks: the estimates agree to rounding, not to the bit.
            const FormRun full = run_in("form_" + tag + "_full", data, "--full-blocks");
            ASSERT_EQ(full.result.status, 0) << full.result.err;
            EXPECT_NE(full.files, chosen.files);
            EXPECT_EQ(full.result.err.find("knotwise: note:"), std::string::npos);
        }
    }
}

TEST(BlockForm, BothFormsAskedForAreRefused) {
    const std::string dir = fresh_dir("form_both");
    std::ofstream(dir + "/data.dat") << study(4);
    const RunResult r = run_knotwise(dir, "--low-rank --full-blocks data.dat fit.out", "");
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("options --low-rank and --full-blocks ask for two forms of the "
                         "covariance blocks: give one of them"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(files_in(dir), (std::set<std::string>{"data.dat"}));
}

}  // namespace
