// forward/knot_walk.h: the program's knot search: the walk of forward/knot_scoring.h over
// packed copies of its inputs, held in a workspace that the caller owns.
//
// bestKnotPacked gives the plain form's results to the bit (bestKnot, forward/
// knot_reference.h: the knot, the gain added to h, the four candidate arrays as bestKnot
// leaves them, and the last group entered at the start of pairs) and stops on the same
// internal check first; tests/knot_search_test.cpp holds the two together. It differs only in
// where it reads: once a study outgrows the caches, the plain form's reads in the order of
// the covariate miss on almost every array of every entering observation, one miss waiting
// for the other.
//
// Sharing. A search writes its workspace, the four candidate arrays and pairs, and nothing
// else: two searches may run at once when each has a workspace, candidate arrays and pairs of
// its own. Everything else they read (x, p, q, Wr, invV, the orderings, termWork and the
// observation layout of data/input.h) may be one copy for all, as long as no one writes it
// while they run. A workspace holds no pointer into the caller's arrays between searches.
#ifndef FORWARD_KNOT_WALK_H_
#define FORWARD_KNOT_WALK_H_

#include <memory>
#include <vector>

#include "covariance/covariance.h"
#include "data/input.h"
#include "forward/knot_scoring.h"

// One record per observation of what the walk reads; defined in knot_walk.cpp.
struct KnotObservation;
struct KnotEntering;
struct KnotProjected;
struct KnotGroupSums;
struct KnotSingle;
struct KnotGroupWalk;

// Sorted positions per chunk of the walk over one observation per subject (SortedSubjects::
// chunks): what a chunk's later stages re-read stays in a core's second-level cache, also
// while a dozen chunks are on their way through the stages, and one stage of one chunk is
// work enough to hand to another worker.
constexpr int kChunkPositions = 1024;

// One covariate's sorted order as the walk reads it when every subject has one observation
// (knot_single_layout): the subject at each sorted position and each subject's position, with
// the lower end of each group's interval. Made once per covariate (sorted_subjects_make) and
// read, never written, by every search on it; a search without one makes its own.
struct SortedSubjects {
    std::vector<int> subject;   // subject[pos]: the subject at sorted position pos, 0 where
                                // the walk never reads one (below the last of group 1)
    std::vector<int> map;       // map[pos]: its observation (maps[subject][1]), 0 likewise
    std::vector<int> position;  // position[s]: the sorted position of subject s, 0 in group 1
    std::vector<double> lower;  // lower[k]: v_k, the lower end of interval k
    // chunks[c]: the top group of chunk c of the walk, which holds groups chunks[c] down to
    // chunks[c + 1] + 1 (the last entry is 0): consecutive groups of about kChunkPositions
    // positions in all, from group nDistinct - 1 down.
    std::vector<int> chunks;
    // True when no two sorted positions past group 1 name the same subject (the orderings the
    // program makes): each subject's entry can then be written straight to its position.
    bool oneToOne = false;
    // inverse[s]: V_s^-1 (a 1 by 1 block) of subject s, one copy for every covariate's order.
    std::shared_ptr<const std::vector<double>> inverse;
};

// The packed copies of one search. An empty workspace (as value-initialised) is valid: the
// first search sizes it. Sizes are what the storage was made for: nSub subjects, nObs
// observations and groups, recordSize doubles of subject records. Storage made for a layout
// of one observation per subject (single) holds no records: the walk reads each observation
// in sorted order (sorted), written once per search from the subjects' values (or gathered
// through bySubject when the order is not one to one).
// The workspace owns its storage: it is released with the workspace (or earlier by
// knot_workspace_release), also when a stop unwinds past its owner; it is not copied.
struct KnotWorkspace {
    KnotWorkspace() = default;
    KnotWorkspace(const KnotWorkspace&) = delete;
    KnotWorkspace& operator=(const KnotWorkspace&) = delete;
    ~KnotWorkspace();

    int nSub = 0;
    int nObs = 0;
    long long recordSize = 0;
    bool single = false;
    long long* start = nullptr;  // start[1..nSub]: offset of each subject's record
    double* record = nullptr;    // the subject records, one after the other, line-aligned
    KnotObservation* info = nullptr;
    KnotProjected* projected = nullptr;
    KnotEntering* entering = nullptr;
    int* spanOccasion = nullptr;  // span_occasions of a subject-level covariate, per subject
    KnotGroupSums* groups = nullptr;
    int* groupOf = nullptr;           // groupOf[obs]: the group observation obs enters with
    KnotSingle* bySubject = nullptr;  // single: p, q, Wr and V^-1 of each subject
    KnotSingle* sorted = nullptr;     // single: the same at each sorted position
    KnotGroupWalk* walk = nullptr;    // single: the running sums as each group enters
    SortedSubjects subjects;          // single: the order, when the caller shares none
};

// True when the walk can read the observations in sorted order alone: every subject of the
// current layout has one observation, and invV holds its blocks (not the low-rank form).
bool knot_single_layout(const ObservationLayout& layout, const double* const* const* invV);

// The sorted order of one covariate for knot_single_layout's layouts, with the walk's checks
// on the orderings and rowANDcol in the walk's order (the same stops as a search makes), and
// the blocks invV: inverse when it is given (subject_inverses of the same invV), else made;
// the walk's chunks of about chunkPositions positions each.
void sorted_subjects_make(const ObservationLayout& layout,
                          SortedSubjects& out,
                          const KnotCandidate& covariate,
                          const double* const* const* invV,
                          std::shared_ptr<const std::vector<double>> inverse = nullptr,
                          int chunkPositions = kChunkPositions);

// inverse[s] = invV[s][1][1] for every subject of a knot_single_layout layout.
std::shared_ptr<const std::vector<double>> subject_inverses(const ObservationLayout& layout,
                                                            const double* const* const* invV);

// Makes ws's storage for the current observation layout and nObs observations, releasing
// what it held first. The forward step calls it once, so that its searches do not pay a page
// fault per page of fresh storage each; a search on a workspace too small for its layout
// (or an empty one) makes it anew itself.
void knot_workspace_make(const ObservationLayout& layout,
                         KnotWorkspace& ws,
                         int nObs,
                         const double* const* const* invV);

// Releases ws's storage and empties it; nothing for an empty workspace.
void knot_workspace_release(KnotWorkspace& ws);

// The bytes of a workspace made for layout, nObs observations and blocks invV
// (knot_single_layout decides which storage), and of one covariate's SortedSubjects.
long long knot_workspace_bytes(const ObservationLayout& layout,
                               int nObs,
                               const double* const* const* invV);
long long sorted_subjects_bytes(const ObservationLayout& layout, int nObs);

// termWork rows 1..count copied into the sorted order of one covariate: rows[l][pos] is row l
// at the observation in sorted position pos (1..nObs). The copies hold the same values, so a
// search that reads them forms the same sums; they spare it a scattered read of every row at
// every entering observation. One set serves every search on that covariate, read only.
struct SortedRows {
    const double* const* rows = nullptr;
    int count = 0;
};

// sorted[l][pos] = termWork[l] at the observation in sorted position pos of sortIdx, for
// rows first..last and positions 1..nObs (0 where sortIdx names no observation of the layout;
// the search's check stops on those before it reads a row).
void sort_termWork_rows(const ObservationLayout& layout,
                        const double* const* termWork,
                        const int* sortIdx,
                        int first,
                        int last,
                        double** sorted,
                        int nObs);

// bestKnot (forward/knot_reference.h) on the packed copies in ws, with the same inputs. A
// low-rank run (basis.invV null) grows the quadratic forms from the factors of lowRankBlocks
// (covariance/low_rank.h), to rounding of the same sums.
//   ws       scratch, kept  about 22 + ntime[i] doubles per observation (18 for one
//                           observation per subject, 19 + ntime[i] when every block has
//                           order up to 16); grown when too small
//   scratch  the candidate arrays as bestKnot leaves them, unless they are null (a caller
//            that does not read them: they are not needed by the walk); pairs holds the
//            group of v_2 (when nDistinct >= 2) in its first entries, the entries after it
//            not written
//   sorted   in  rows 1..sorted.count of termWork in the order of sortIdx (rows of termWork
//            up to m beyond them are read where they are)
//   subjects in  the covariate's SortedSubjects, for a knot_single_layout layout; null: the
//            search makes them in ws
double bestKnotPacked(const ObservationLayout& layout,
                      const CovarianceModel& cov,
                      KnotWorkspace& ws,
                      double& h,
                      const KnotCandidate& candidate,
                      const KnotBasis& basis,
                      const KnotScratch& scratch,
                      const SortedRows& sorted = SortedRows(),
                      const SortedSubjects* subjects = nullptr);

#endif  // FORWARD_KNOT_WALK_H_
