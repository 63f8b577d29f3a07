// bench/lane_bytes.cpp: the bytes of one lane of the forward step's candidate search beyond
// the first, by the step's own count (candidate_lane_bytes, forward/forward_step.h), for the
// whole-run script's memory figures (bench/whole_run.sh):
//
//   lane_bytes SUBJECTS RECORDS MAX_TERMS [low-rank]
//
// SUBJECTS subjects of RECORDS records each; the whitening blocks are held unless low-rank is
// given. Prints the bytes on one line.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "data/input.h"
#include "forward/forward_step.h"

int main(int argc, char** argv) {
    if (argc < 4 || argc > 5 || (argc == 5 && std::string(argv[4]) != "low-rank")) {
        std::fprintf(stderr, "usage: lane_bytes SUBJECTS RECORDS MAX_TERMS [low-rank]\n");
        return 2;
    }
    const long subjects = std::strtol(argv[1], nullptr, 10);
    const long records = std::strtol(argv[2], nullptr, 10);
    const long maxTerms = std::strtol(argv[3], nullptr, 10);
    if (subjects < 1 || records < 1 || maxTerms < 1 || subjects * records > 1000000000L) {
        std::fprintf(stderr, "lane_bytes: SUBJECTS, RECORDS and MAX_TERMS must be positive\n");
        return 2;
    }
    const ObservationLayout layout(
        std::vector<int>(static_cast<std::size_t>(subjects), static_cast<int>(records)), 1);
    // The count asks only whether the blocks are held: their pointer array, without blocks.
    std::vector<double**> blocks(static_cast<std::size_t>(subjects) + 1, nullptr);
    const bool lowRank = argc == 5;
    std::printf(
        "%lld\n",
        candidate_lane_bytes(
            layout, layout.nObs, static_cast<int>(maxTerms), lowRank ? nullptr : blocks.data()));
    return 0;
}
