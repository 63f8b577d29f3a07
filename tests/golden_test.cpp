// tests/golden_test.cpp: the demo and two acceptance runs against their stored transcripts
// and report files (tests/golden/), byte for byte. A run without options must keep writing
// exactly these; tests/golden/README.md says how to renew them.
#include <dirent.h>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

struct GoldenCase {
    std::string name;
    std::string data;
    std::string outFile;
    std::string answers;
};

std::string trim(const std::string& s) {
    const std::size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) {
        return "";
    }
    const std::size_t b = s.find_last_not_of(" \t");
    return s.substr(a, b - a + 1);
}

std::vector<GoldenCase> read_cases() {
    std::ifstream in(std::string(KNOTWISE_SOURCE_DIR) + "/tests/golden/cases.txt");
    std::vector<GoldenCase> cases;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::vector<std::string> fields;
        std::stringstream ss(line);
        std::string field;
        while (std::getline(ss, field, '|')) {
            fields.push_back(trim(field));
        }
        if (fields.size() == 4) {
            std::string answers;
            std::stringstream words(fields[3]);
            std::string w;
            while (words >> w) {
                answers += w + "\n";
            }
            cases.push_back({fields[0], fields[1], fields[2], answers});
        }
    }
    return cases;
}

class Golden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(Golden, TranscriptAndEveryFileMatchByteForByte) {
    const GoldenCase& c = GetParam();
    const std::string stored = std::string(KNOTWISE_SOURCE_DIR) + "/tests/golden/" + c.name;
    const std::string dir = fresh_dir("golden_" + c.name);
    // The data file is named as renew.sh names it, data/ and its own name, since the model
    // file records the name as given.
    const std::string data = "data/" + c.data.substr(c.data.rfind('/') + 1);
    ASSERT_EQ(::mkdir((dir + "/data").c_str(), 0775), 0);
    std::ofstream(dir + "/" + data) << read_file(std::string(KNOTWISE_SOURCE_DIR) + "/" + c.data);
    const RunResult r = run_knotwise(dir, data + " " + c.outFile, c.answers);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, read_file(stored + "/transcript.txt")) << "transcript of " << c.name;

    std::set<std::string> expected = files_in(stored);
    expected.erase("transcript.txt");
    EXPECT_EQ(files_in(dir), expected) << "the set of files written";
    for (const std::string& f : expected) {
        EXPECT_EQ(read_file(dir + "/" + f), read_file(stored + "/" + f)) << c.name << "/" << f;
    }
}

INSTANTIATE_TEST_SUITE_P(Stored,
                         Golden,
                         ::testing::ValuesIn(read_cases()),
                         [](const ::testing::TestParamInfo<GoldenCase>& param) {
                             return param.param.name;
                         });

}  // namespace
