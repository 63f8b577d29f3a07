// forward/knot_walk.cpp: the program's knot search, a walk over packed copies (knot_walk.h).
//
// Reads the observation layout it is handed (n_sub, ntime, maps, rowANDcol). The four
// candidate arrays and pairs belong to the caller, the packed copies to the caller's
// workspace; each search keeps its running sums in storage of its own.
#include "forward/knot_walk.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "covariance/low_rank.h"
#include "data/input.h"
#include "forward/knot_scoring.h"
#include "numeric/arrays.h"
#include "numeric/check.h"
#include "numeric/thread_pool.h"

// The walk visits the observations in the order of the covariate, which has nothing to do
// with the order of the subjects, so once nObs outgrows the caches every array it reads per
// entering observation is a cache miss, and each miss waits for the one before it (sortIdx,
// then rowANDcol, then the row pointers, then the rows). The search was many times slower per
// observation on large studies than on small ones. This walk therefore works on packed copies:
//  - one record per subject holding, for each occasion, p, q, Wr and the subject's entries of
//    the four candidate arrays, followed by its invV block stored by columns, so that one
//    entering observation touches one or two cache lines instead of some twenty;
//  - what the walk needs of each observation, gathered once in observation order (where every
//    array is read in sequence) and then copied into sorted order, so that the walk and the
//    projections read it in sequence;
//  - the projections onto the basis run one termWork row at a time over the whole walk (one
//    row stays in the cache where all m rows at once do not), their squares kept per group.
// When every block has order up to kCopiedOrder (most longitudinal data) the records hold p, q
// and the entering group of each occasion beside the block, and the walk writes nothing: an
// occasion's candidate fields at the time a group enters follow from its group (block_growth),
// so an entering observation reads three lines of its subject, hinted well ahead, and none is
// written back.
// Every sum is formed from the same values in the same order as the plain form's new_ci,
// recurrence_1to2, recurrence and recurrence_3to5 (forward/knot_reference.h) form it, so the gains
// and knots are the same to the bit, and the checks are made in the walk's order before any sum, so
// a failure reports the same check.
namespace {

// The fields of a record, for each occasion l of the subject. The candidate fields hold what
// Pnew, Qnew, Pold and Qold hold at that observation: 0 or an exact copy of p or q.
constexpr int kFields = 7;
constexpr int kP = 0;
constexpr int kQ = 1;
constexpr int kWr = 2;
constexpr int kPnew = 3;
constexpr int kQnew = 4;
constexpr int kPold = 5;
constexpr int kQold = 6;
// Blocks up to this order are copied into the record; a larger block would double the
// memory of invV for little gain and is read where it is.
constexpr int kCopiedOrder = 16;
// The fields of a block record (block_records), for each occasion l: p, q and the group of
// the covariate's sorted order that the occasion enters with (0: it never enters).
constexpr int kBlockFields = 3;
constexpr int kGroup = 2;

}  // namespace

// What the walk reads of one observation: its subject's record, occasion and size, maps of
// it, p, q and x there. valid is 0 when rowANDcol names no observation of the layout, which
// the walk's check then reports.
struct KnotObservation {
    long long record;
    double p;
    double q;
    double x;
    double wr;
    int subject;
    int occasion;
    int size;
    int map;
    int valid;
};

// What the projections onto the basis read of the observation at a sorted position.
struct KnotProjected {
    double q;
    double p;
    int map;
};

// What the walk reads of the observation at a sorted position to find its record.
struct KnotEntering {
    long long record;
    double wr;  // Wr there (read by the walk over block records)
    int subject;
    int occasion;
    int size;
};

// The sums of one group that new_ci forms from termWork: c3, c4, c5 before the subtraction,
// and the lower end v_k of the interval.
struct KnotGroupSums {
    double c3;
    double c4;
    double c5;
    double lower;
};

// What the walk reads of an observation when every subject has one: p, q, Wr and the 1 by 1
// block V^-1 there; one per subject, or one per sorted position, in half a cache line.
struct alignas(32) KnotSingle {
    double p;
    double q;
    double w;
    double a;
};

// The walk's running sums c1, c2, c6, c7, c8 once a group has entered, and what the span rule
// counts of the active set then: what the scoring of the group's interval reads.
struct KnotGroupWalk {
    double c1;
    double c2;
    double c6;
    double c7;
    double c8;
    int counted;
};

namespace {

// The sums of recurrence(invV, Pnew, Pold, Pnew, Pold), (.., Pnew, Pold, Qnew, Qold) and
// (.., Qnew, Qold, Qnew, Qold) for one entering occasion j of one subject, each added in
// increasing l; A(l) is invV[s][l][j].
template <typename Column>
inline void add_quadratic_growth(
    const double* rec, int n, int j, const Column& A, double& s6, double& s7, double& s8) {
    const double* rj = rec + kFields * (j - 1);
    const double pNewJ = rj[kPnew];
    const double qNewJ = rj[kQnew];
    for (int l = 1; l <= n; l++) {
        const double* rl = rec + kFields * (l - 1);
        const double a = A(l);
        s6 += (rl[kPold] * pNewJ + rl[kPold] * pNewJ + rl[kPnew] * pNewJ) * a;
        s7 += (rl[kPold] * qNewJ + rl[kQold] * pNewJ + rl[kPnew] * qNewJ) * a;
        s8 += (rl[kQold] * qNewJ + rl[kQold] * qNewJ + rl[kQnew] * qNewJ) * a;
    }
}

// A hint that the line at p is about to be read; it changes no value. The walk's reads are
// scattered but known well ahead (sorted positions go down one group after another), so the
// hint lets the misses of several observations overlap instead of waiting one after another.
inline void prefetch(const void* p) {
#if defined(__GNUC__)
    __builtin_prefetch(p);
#else
    (void)p;
#endif
}

// A hint that the line at p is about to be written.
inline void prefetch_for_write(const void* p) {
#if defined(__GNUC__)
    __builtin_prefetch(p, 1);
#else
    (void)p;
#endif
}

// How far ahead the walks hint, in sorted positions.
constexpr int kAhead = 16;

// Subjects per range of the gather shared among the workers.
constexpr int kSubjectsPerRange = 16384;

// The same three growths for a low-rank block (covariance/low_rank.h), where
// V^-1 = I / base + U C U^T: with g = U^T P and h = U^T Q over the subject's active
// observations (gh[0..2] and gh[3..5]), the observation j entering with p and q adds
//   p^2 / base + 2 p u_j^T C g + p^2 u_j^T C u_j
// to P^T V^-1 P, and likewise to P^T V^-1 Q and Q^T V^-1 Q; then g and h take in p u_j and
// q u_j. One observation at a time gives the growth of the whole group, in O(rank) each.
inline void add_low_rank_growth(const LowRankBlock& b,
                                int j,
                                double p,
                                double q,
                                double* gh,
                                double& s6,
                                double& s7,
                                double& s8) {
    const double* u = b.u + 3 * (j - 1);
    double uCg = 0.0;
    double uCh = 0.0;
    double uCu = 0.0;
    for (int k = 0; k < b.rank; k++) {
        const double c = b.correction(BlockPower::kInverse, k);
        uCg += u[k] * c * gh[k];
        uCh += u[k] * c * gh[3 + k];
        uCu += u[k] * c * u[k];
    }
    s6 += p * p / b.base + 2.0 * p * uCg + p * p * uCu;
    s7 += p * q / b.base + p * uCh + q * uCg + p * q * uCu;
    s8 += q * q / b.base + 2.0 * q * uCh + q * q * uCu;
    for (int k = 0; k < b.rank; k++) {
        gh[k] += p * u[k];
        gh[3 + k] += q * u[k];
    }
}

// Hints the lines of a subject's record that hold the fields of its occasions, which every
// entering observation of the subject reads. (Hinting the block's column as well made the
// walk slower where it was measured.) With low-rank blocks an entering observation reads its
// own fields only.
inline void prefetch_record(const double* record, const KnotEntering& o, bool lowRank) {
    const double* rec = record + o.record;
    if (lowRank) {
        prefetch(rec + kFields * (o.occasion - 1));
        return;
    }
    const int fields = kFields * o.size;
    for (int f = 0; f < fields; f += 8) {
        prefetch(rec + f);
    }
}

// The observation at a sorted position, with the walk's check on its subject and occasion.
const KnotObservation& checked(const ObservationLayout& layout,
                               const KnotObservation* info,
                               int obs) {
    const KnotObservation& o = info[obs];
    if (o.valid == 0) {
        const int i1 = layout.rowANDcol[2 * obs - 1];
        const int j1 = layout.rowANDcol[2 * obs];
        {
            // The check reads as it always has, in the layout's own names.
            const int n_sub = layout.n_sub;
            const int* const ntime = layout.ntime;
            INTERNAL_CHECK(i1 >= 1 && i1 <= n_sub && j1 >= 1 && j1 <= ntime[i1]);
        }
    }
    return o;
}

// Doubles per cache line: every subject record starts on a line of its own.
constexpr long long kLine = 8;

// True when every subject's record holds its block (invV given, every block of order up to
// kCopiedOrder) and the layout is not one of one observation per subject: the records are then
// block records, p, q and the entering group of each occasion and the block by columns, and
// the walk reads them without writing (walk_block_groups).
bool block_records(const ObservationLayout& layout, const double* const* const* invV) {
    if (invV == nullptr) {
        return false;
    }
    bool several = false;
    for (int s = 1; s <= layout.n_sub; s++) {
        if (layout.ntime[s] > kCopiedOrder) {
            return false;
        }
        several = several || layout.ntime[s] != 1;
    }
    return several;
}

// Offsets of the subject records of the current layout in start[1..n_sub], block records or
// the records of the candidate fields (blocks false); returns their total size.
long long record_offsets(const ObservationLayout& layout, long long* start, bool blocks) {
    long long size = 0;
    for (int s = 1; s <= layout.n_sub; s++) {
        if (start != nullptr) {
            start[s] = size;
        }
        const long long n = layout.ntime[s];
        const long long doubles =
            blocks ? kBlockFields * n + n * n : kFields * n + (n <= kCopiedOrder ? n * n : 0);
        size += (doubles + kLine - 1) / kLine * kLine;
    }
    return size;
}

// Line-aligned storage for n doubles (record[0 .. n - 1]), with the toolkit's allocation
// check; released by release_lines.
double* lines_of(long long n) {
    double* lines = new (std::align_val_t(kLine * sizeof(double)), std::nothrow) double[n + 1];
    return checked_allocation(lines, n + 1);
}

void release_lines(double* lines) {
    if (lines != nullptr) {
        ::operator delete[](lines, std::align_val_t(kLine * sizeof(double)));
    }
}

// A one-based vector of n elements of any type, with the toolkit's allocation check.
template <typename Element>
Element* vector_of(long long n) {
    Element* tmp_vec = checked_allocation(new (std::nothrow) Element[n + 1], n + 1);
    return tmp_vec;
}

// Storage for nSub subjects, nObs observations (and at most nObs groups) and recordSize
// doubles of subject records, or for a layout of one observation per subject (single), in
// place of what ws held.
void make_storage(KnotWorkspace& ws, int nSub, int nObs, long long recordSize, bool single) {
    knot_workspace_release(ws);
    ws.nSub = nSub;
    ws.nObs = nObs;
    ws.single = single;
    ws.groups = vector_of<KnotGroupSums>(nObs);
    if (single) {
        ws.bySubject = vector_of<KnotSingle>(nSub);
        ws.sorted = vector_of<KnotSingle>(nObs);
        ws.walk = vector_of<KnotGroupWalk>(nObs);
        return;
    }
    ws.recordSize = recordSize;
    ws.start = vector_of<long long>(nSub);
    ws.record = lines_of(recordSize);
    ws.info = vector_of<KnotObservation>(nObs);
    ws.projected = vector_of<KnotProjected>(nObs);
    ws.entering = vector_of<KnotEntering>(nObs);
    ws.groupOf = vector_of<int>(nObs);
    ws.spanOccasion = vector_of<int>(nSub);
}

}  // namespace

bool knot_single_layout(const ObservationLayout& layout, const double* const* const* invV) {
    if (invV == nullptr) {
        return false;
    }
    for (int s = 1; s <= layout.n_sub; s++) {
        if (layout.ntime[s] != 1) {
            return false;
        }
    }
    return true;
}

void knot_workspace_make(const ObservationLayout& layout,
                         KnotWorkspace& ws,
                         int nObs,
                         const double* const* const* invV) {
    const bool single = knot_single_layout(layout, invV);
    make_storage(ws,
                 layout.n_sub,
                 nObs,
                 single ? 0 : record_offsets(layout, nullptr, block_records(layout, invV)),
                 single);
}

long long knot_workspace_bytes(const ObservationLayout& layout,
                               int nObs,
                               const double* const* const* invV) {
    const long long groups = static_cast<long long>(sizeof(KnotGroupSums)) * (nObs + 1);
    if (knot_single_layout(layout, invV)) {
        return groups + static_cast<long long>(sizeof(KnotSingle)) * (layout.n_sub + nObs + 2LL) +
               static_cast<long long>(sizeof(KnotGroupWalk)) * (nObs + 1LL) +
               sorted_subjects_bytes(layout, nObs);
    }
    return groups + static_cast<long long>(sizeof(long long)) * (layout.n_sub + 1) +
           static_cast<long long>(sizeof(double)) *
               (record_offsets(layout, nullptr, block_records(layout, invV)) + 1) +
           static_cast<long long>(sizeof(KnotObservation) + sizeof(KnotProjected) +
                                  sizeof(KnotEntering) + sizeof(int)) *
               (nObs + 1) +
           static_cast<long long>(sizeof(int)) * (layout.n_sub + 1);
}

long long sorted_subjects_bytes(const ObservationLayout& layout, int nObs) {
    // The chunks: about one per kChunkPositions positions.
    return static_cast<long long>(2 * sizeof(int) + sizeof(double)) * (nObs + 1LL) +
           static_cast<long long>(sizeof(int) + sizeof(double)) * (layout.n_sub + 1LL) +
           static_cast<long long>(sizeof(int)) * (nObs / kChunkPositions + 2LL);
}

void sort_termWork_rows(const ObservationLayout& layout,
                        const double* const* termWork,
                        const int* sortIdx,
                        int first,
                        int last,
                        double** sorted,
                        int nObs) {
    // The map of each sorted position once, then one row at a time: a row stays in the
    // cache while the positions go through it.
    std::vector<int> map(static_cast<std::size_t>(nObs) + 1, 0);
    for (int pos = 1; pos <= nObs; pos++) {
        const int obs = sortIdx[pos];
        if (obs < 1 || obs > nObs) {
            continue;
        }
        const int s = layout.rowANDcol[2 * obs - 1];
        const int j = layout.rowANDcol[2 * obs];
        if (s >= 1 && s <= layout.n_sub && j >= 1 && j <= layout.ntime[s]) {
            map[pos] = layout.maps[s][j];
        }
    }
    for (int l = first; l <= last; l++) {
        const double* row = termWork[l];
        double* out = sorted[l];
        for (int pos = 1; pos <= nObs; pos++) {
            out[pos] = map[pos] >= 1 && map[pos] <= nObs ? row[map[pos]] : 0.0;
        }
    }
}

void knot_workspace_release(KnotWorkspace& ws) {
    delete[] ws.groups;
    delete[] ws.groupOf;
    delete[] ws.entering;
    delete[] ws.spanOccasion;
    delete[] ws.projected;
    delete[] ws.info;
    delete[] ws.sorted;
    delete[] ws.bySubject;
    delete[] ws.walk;
    release_lines(ws.record);
    delete[] ws.start;
    ws.nSub = 0;
    ws.nObs = 0;
    ws.recordSize = 0;
    ws.single = false;
    ws.start = nullptr;
    ws.record = nullptr;
    ws.info = nullptr;
    ws.projected = nullptr;
    ws.entering = nullptr;
    ws.spanOccasion = nullptr;
    ws.groups = nullptr;
    ws.groupOf = nullptr;
    ws.bySubject = nullptr;
    ws.sorted = nullptr;
    ws.walk = nullptr;
    ws.subjects = SortedSubjects();
}

KnotWorkspace::~KnotWorkspace() {
    knot_workspace_release(*this);
}

namespace {

// One group's share of row l: the running projections grow by the group's sums a and b, and
// their products go into the group's c3, c4, c5 (the order of new_ci's additions).
inline void add_group_products(KnotGroupSums& gs, double& sumQ, double& sumP, double a, double b) {
    sumQ += a;
    sumP += b;
    gs.c3 += sumQ * sumQ;
    gs.c4 += sumQ * sumP;
    gs.c5 += sumP * sumP;
}

// span_occasions, as the records are packed: subject s's first occasion l where the parent p is
// not zero, which counts the subject.
inline void mark_span_occasion(const KnotWorkspace& ws, int s, int l, double p, int& subjects) {
    if (ws.spanOccasion[s] == 0 && p != 0.0) {
        ws.spanOccasion[s] = l;
        subjects++;
    }
}

// Subject block V (1..n by 1..n) by columns into block.
inline void copy_block_by_columns(double* block, const double* const* V, int n) {
    for (int l = 1; l <= n; l++) {
        for (int j = 1; j <= n; j++) {
            block[(j - 1) * n + (l - 1)] = V[l][j];
        }
    }
}

// What the span rule counts of the entering observation o whose parent value is p: 1 where p
// is not zero, or with occasion (span_occasions of a subject-level covariate) where o is its
// subject's counted occasion.
inline int span_counted(double p, const KnotEntering& o, const int* occasion) {
    if (occasion == nullptr) {
        return p != 0.0 ? 1 : 0;
    }
    return o.occasion == occasion[o.subject] ? 1 : 0;
}

// The four candidate arrays cleared, as a search with no interval leaves them.
void clear_candidate_arrays(const ObservationLayout& layout, const KnotScratch& scratch) {
    set_A_to_a3(scratch.Pnew, 0.0, layout.n_sub, layout.ntime);
    set_A_to_a3(scratch.Qnew, 0.0, layout.n_sub, layout.ntime);
    set_A_to_a3(scratch.Pold, 0.0, layout.n_sub, layout.ntime);
    set_A_to_a3(scratch.Qold, 0.0, layout.n_sub, layout.ntime);
}

// The workspace as it is when it is large enough for this layout and nDistinct groups,
// otherwise made anew; its record offsets set for the layout. Every entry the search reads
// is written first, so what an earlier search left there never reaches a result.
void fit_storage(const ObservationLayout& layout,
                 KnotWorkspace& ws,
                 int nObs,
                 int nDistinct,
                 bool single,
                 bool blocks) {
    const long long size = single ? 0 : record_offsets(layout, nullptr, blocks);
    if (ws.groups == nullptr || ws.single != single || ws.nSub < layout.n_sub || ws.nObs < nObs ||
        ws.nObs < nDistinct || ws.recordSize < size) {
        make_storage(ws, layout.n_sub, nObs > nDistinct ? nObs : nDistinct, size, single);
    }
    if (!single) {
        record_offsets(layout, ws.start, blocks);
    }
}

// The subject records: p, q and Wr of every occasion, the candidate fields cleared (as the
// arrays would be), and the invV block by columns where it is copied. Also span_occasions, in
// ws.spanOccasion, for the span rule of a subject-level covariate: returns the subjects counted.
int pack_records(const ObservationLayout& layout,
                 const KnotWorkspace& ws,
                 const KnotCandidate& c,
                 const KnotBasis& b) {
    int subjects = 0;
    for (int s = 1; s <= layout.n_sub; s++) {
        const int n = layout.ntime[s];
        double* rec = ws.record + ws.start[s];
        ws.spanOccasion[s] = 0;
        for (int l = 1; l <= n; l++) {
            double* rl = rec + kFields * (l - 1);
            mark_span_occasion(ws, s, l, c.p[s][l], subjects);
            rl[kP] = c.p[s][l];
            rl[kQ] = c.q[s][l];
            rl[kWr] = b.Wr[s][l];
            rl[kPnew] = 0.0;
            rl[kQnew] = 0.0;
            rl[kPold] = 0.0;
            rl[kQold] = 0.0;
        }
        if (n <= kCopiedOrder && b.invV != nullptr) {
            copy_block_by_columns(rec + kFields * n, b.invV[s], n);
        }
    }
    return subjects;
}

// Every observation's entry, in observation order: rowANDcol, ntime, maps and the records are
// read in sequence here, and only the entries in sequence afterwards. Returns the number of
// observations where the parent is not zero; subjectLevel: whether the covariate takes one
// value on all the records of every subject (subject_level).
int gather_observations(const ObservationLayout& layout,
                        const KnotWorkspace& ws,
                        const KnotCandidate& c,
                        const KnotBasis& b,
                        bool blocks,
                        bool& subjectLevel) {
    int nonzeroTotal = 0;
    bool level = true;
    for (int k = 1; k <= c.order.nObs; k++) {
        KnotObservation& o = ws.info[k];
        const int s = layout.rowANDcol[2 * k - 1];
        const int j = layout.rowANDcol[2 * k];
        o.valid = s >= 1 && s <= layout.n_sub && j >= 1 && j <= layout.ntime[s] ? 1 : 0;
        if (o.valid == 0) {
            continue;
        }
        o.record = ws.start[s];
        double* rj = ws.record + ws.start[s] + (blocks ? kBlockFields : kFields) * (j - 1);
        if (blocks) {
            rj[kGroup] = ws.groupOf[k];
        }
        o.p = rj[kP];
        nonzeroTotal += o.p != 0.0 ? 1 : 0;
        o.q = rj[kQ];
        o.x = c.x[s][j];
        level = level && o.x == c.x[s][1];
        o.wr = b.Wr[s][j];
        o.subject = s;
        o.occasion = j;
        o.size = layout.ntime[s];
        o.map = layout.maps[s][j];
    }
    subjectLevel = level;
    return nonzeroTotal;
}

// The hint for the entry of the observation at sorted position pos.
inline void prefetch_entry(const KnotWorkspace& ws, const CovariateOrder& order, int pos) {
    const int ahead = order.sortIdx[pos];
    if (ahead >= 1 && ahead <= order.nObs) {
        prefetch(ws.info + ahead);
    }
}

// The walk's checks, in its order, and the entering observations of group k (sorted
// positions T[k] + 1 .. T[k + 1]) copied to their sorted positions, with the lower end of
// each group's interval.
void sort_entering(const ObservationLayout& layout,
                   const KnotWorkspace& ws,
                   const CovariateOrder& order) {
    const int* T = order.tieCount;
    for (int k = order.nDistinct - 1; k >= 1; k--) {
        {
            // Names as in nonZeroIndex's check.
            const int* ni = T;
            const int i = k;
            const int nT = order.nObs;
            // clang-format off
            INTERNAL_CHECK(ni[i] >= 1 && ni[i+1] <= nT);
            // clang-format on
        }
        // Ahead: the observations of the groups that follow, and those further on in a
        // large group.
        if (T[k] > kAhead) {
            prefetch_entry(ws, order, T[k] - kAhead);
        }
        for (int pos = T[k] + 1; pos <= T[k + 1]; pos++) {
            if (pos + kAhead <= T[k + 1]) {
                prefetch_entry(ws, order, pos + kAhead);
            }
            const KnotObservation& o = checked(layout, ws.info, order.sortIdx[pos]);
            ws.projected[pos] = KnotProjected{o.q, o.p, o.map};
            ws.entering[pos] = KnotEntering{o.record, o.wr, o.subject, o.occasion, o.size};
        }
        KnotGroupSums& g = ws.groups[k];
        g.lower = checked(layout, ws.info, order.sortIdx[T[k]]).x;
        g.c3 = 0.0;
        g.c4 = 0.0;
        g.c5 = 0.0;
    }
}

// Groups top, top - 1, ..., bottom of a covariate's order: the walk's order, from the largest
// value down.
struct GroupRange {
    int top;
    int bottom;
};

// Basis rows read from their copies in sorted order at a time: as many as fit the
// registers beside the group's sums, so that a pass reads the entries once for them all.
constexpr int kRowBlock = 4;

// Rows rows[0..R-1], read from their copies in sorted order, walked group by group: sumQ[r] and
// sumP[r] grow exactly as new_ci grows projSums[1][l] and projSums[2][l] for row r, and the
// group's sums receive the rows' products in the order of the rows. at[pos] holds p and q at
// sorted position pos. The running sums of a group are locals, so that they stay in
// registers, and so are the rows.
template <typename Entry>
void project_one_row(KnotGroupSums* groups,
                     const CovariateOrder& order,
                     const GroupRange& range,
                     const Entry* at,
                     const double* row,
                     double& sumQ,
                     double& sumP) {
    const int* T = order.tieCount;
    double q0 = sumQ;
    double p0 = sumP;
    for (int k = range.top; k >= range.bottom; k--) {
        double a = 0.0;
        double b = 0.0;
        for (int pos = T[k] + 1; pos <= T[k + 1]; pos++) {
            a += row[pos] * at[pos].q;
            b += row[pos] * at[pos].p;
        }
        add_group_products(groups[k], q0, p0, a, b);
    }
    sumQ = q0;
    sumP = p0;
}

// Kept out of line: inlined into the search, its eight running sums no longer all fit the
// registers beside the search's own values.
template <typename Entry>
#if defined(__GNUC__)
__attribute__((noinline))
#endif
void project_four_rows(KnotGroupSums* groups,
                       const CovariateOrder& order,
                       const GroupRange& range,
                       const Entry* at,
                       const double* const* rows,
                       double* sumQ,
                       double* sumP) {
    static_assert(kRowBlock == 4, "four rows at a time");
    const int* T = order.tieCount;
    const double* r0 = rows[0];
    const double* r1 = rows[1];
    const double* r2 = rows[2];
    const double* r3 = rows[3];
    // The running projections in locals: through sumQ and sumP, which might be any double
    // the group's sums are, every group would store and load them again.
    double q0 = sumQ[0];
    double q1 = sumQ[1];
    double q2 = sumQ[2];
    double q3 = sumQ[3];
    double p0 = sumP[0];
    double p1 = sumP[1];
    double p2 = sumP[2];
    double p3 = sumP[3];
    for (int k = range.top; k >= range.bottom; k--) {
        double a0 = 0.0;
        double a1 = 0.0;
        double a2 = 0.0;
        double a3 = 0.0;
        double b0 = 0.0;
        double b1 = 0.0;
        double b2 = 0.0;
        double b3 = 0.0;
        for (int pos = T[k] + 1; pos <= T[k + 1]; pos++) {
            const double q = at[pos].q;
            const double p = at[pos].p;
            a0 += r0[pos] * q;
            b0 += r0[pos] * p;
            a1 += r1[pos] * q;
            b1 += r1[pos] * p;
            a2 += r2[pos] * q;
            b2 += r2[pos] * p;
            a3 += r3[pos] * q;
            b3 += r3[pos] * p;
        }
        KnotGroupSums g = groups[k];
        add_group_products(g, q0, p0, a0, b0);
        add_group_products(g, q1, p1, a1, b1);
        add_group_products(g, q2, p2, a2, b2);
        add_group_products(g, q3, p3, a3, b3);
        groups[k] = g;
    }
    sumQ[0] = q0;
    sumQ[1] = q1;
    sumQ[2] = q2;
    sumQ[3] = q3;
    sumP[0] = p0;
    sumP[1] = p1;
    sumP[2] = p2;
    sumP[3] = p3;
}

// The same for a row read where it is, at mapAt(pos), the observation at sorted position pos.
template <typename Entry, typename MapAt>
void project_row_in_place(KnotGroupSums* groups,
                          const CovariateOrder& order,
                          const GroupRange& range,
                          const Entry* at,
                          const MapAt& mapAt,
                          const double* row,
                          double& sumQ,
                          double& sumP) {
    const int* T = order.tieCount;
    for (int k = range.top; k >= range.bottom; k--) {
        if (T[k] - kAhead > T[1]) {
            const int ahead = mapAt(T[k] - kAhead);
            if (ahead >= 1 && ahead <= order.nObs) {
                prefetch(row + ahead);
            }
        }
        double a = 0.0;
        double b = 0.0;
        for (int pos = T[k] + 1; pos <= T[k + 1]; pos++) {
            if (pos + kAhead <= T[k + 1]) {
                const int ahead = mapAt(pos + kAhead);
                if (ahead >= 1 && ahead <= order.nObs) {
                    prefetch(row + ahead);
                }
            }
            a += row[mapAt(pos)] * at[pos].q;
        }
        for (int pos = T[k] + 1; pos <= T[k + 1]; pos++) {
            b += row[mapAt(pos)] * at[pos].p;
        }
        add_group_products(groups[k], sumQ, sumP, a, b);
    }
}

// c3, c4, c5 before the subtraction, per group: for l = 1..m in turn, the running projections
// grow group by group exactly as in new_ci, and their products are added into the group's
// sums, which therefore receive them in increasing l as new_ci adds them (a block of rows
// walked together adds its rows' products group by group in increasing l too). A row with a
// sorted copy is read from it in sequence, with the same products in the same order.
template <typename Entry, typename MapAt>
void project_onto_basis(KnotGroupSums* groups,
                        const CovariateOrder& order,
                        const Entry* at,
                        const MapAt& mapAt,
                        const KnotBasis& b,
                        const SortedRows& sorted) {
    // Each row's running projections start at 0, as projSums does.
    const GroupRange all{order.nDistinct - 1, 1};
    const int copied = b.m < sorted.count ? b.m : sorted.count;
    int l = 1;
    for (; l + kRowBlock - 1 <= copied; l += kRowBlock) {
        double sumQ[kRowBlock] = {};
        double sumP[kRowBlock] = {};
        project_four_rows(groups, order, all, at, sorted.rows + l, sumQ, sumP);
    }
    for (; l <= copied; l++) {
        double sumQ = 0.0;
        double sumP = 0.0;
        project_one_row(groups, order, all, at, sorted.rows[l], sumQ, sumP);
    }
    for (; l <= b.m; l++) {
        double sumQ = 0.0;
        double sumP = 0.0;
        project_row_in_place(groups, order, all, at, mapAt, b.termWork[l], sumQ, sumP);
    }
}

// The record fields of the observation at a sorted position.
inline double* fields_at(const KnotWorkspace& ws, int pos) {
    const KnotEntering& o = ws.entering[pos];
    return ws.record + o.record + kFields * (o.occasion - 1);
}

// The group at sorted positions first..last enters: its candidate fields take p and q.
// Returns what the span rule counts of it: its observations where the parent is not zero, or
// with occasion (span_occasions of a subject-level covariate) the subjects counted at them.
int enter_group(
    const KnotWorkspace& ws, int first, int last, int floor, bool lowRank, const int* occasion) {
    // Ahead: the records of the groups that follow, and those further on in a large group
    // (every position past floor, the end of the lowest group, has its entry).
    if (first - kAhead > floor) {
        prefetch_record(ws.record, ws.entering[first - kAhead], lowRank);
    }
    int nonzero = 0;
    for (int pos = first; pos <= last; pos++) {
        if (pos + kAhead <= last) {
            prefetch_record(ws.record, ws.entering[pos + kAhead], lowRank);
        }
        double* rj = fields_at(ws, pos);
        rj[kPnew] = rj[kP];
        rj[kQnew] = rj[kQ];
        nonzero += span_counted(rj[kP], ws.entering[pos], occasion);
    }
    return nonzero;
}

// What one entering group adds to c1, c2, c6, c7 and c8.
struct GroupGrowth {
    double s1 = 0.0;
    double s2 = 0.0;
    double s6 = 0.0;
    double s7 = 0.0;
    double s8 = 0.0;
};

// The growth of the group at sorted positions first..last, once it has entered: c1 and c2 as
// recurrence_1to2 forms them, c6, c7 and c8 as recurrence does (or from the low-rank factors,
// with U^T P and U^T Q per subject in lowRankSums).
GroupGrowth group_growth(const CovarianceModel& cov,
                         const KnotWorkspace& ws,
                         int first,
                         int last,
                         const double* const* const* invV,
                         double* lowRankSums) {
    GroupGrowth g;
    for (int pos = first; pos <= last; pos++) {
        const double* rj = fields_at(ws, pos);
        g.s1 += rj[kWr] * rj[kQnew];
    }
    for (int pos = first; pos <= last; pos++) {
        const double* rj = fields_at(ws, pos);
        g.s2 += rj[kWr] * rj[kPnew];
    }
    for (int pos = first; pos <= last; pos++) {
        const KnotEntering& o = ws.entering[pos];
        const int n = o.size;
        const int j = o.occasion;
        const double* rec = ws.record + o.record;
        if (invV == nullptr) {
            const double* rj = rec + kFields * (j - 1);
            add_low_rank_growth((*cov.lowRankBlocks)[o.subject],
                                j,
                                rj[kP],
                                rj[kQ],
                                lowRankSums + 6 * static_cast<std::size_t>(o.subject),
                                g.s6,
                                g.s7,
                                g.s8);
        } else if (n <= kCopiedOrder) {
            const double* column = rec + kFields * n + (j - 1) * n;
            add_quadratic_growth(
                rec, n, j, [column](int l) { return column[l - 1]; }, g.s6, g.s7, g.s8);
        } else {
            const double* const* A = invV[o.subject];
            add_quadratic_growth(
                rec, n, j, [A, j](int l) { return A[l][j]; }, g.s6, g.s7, g.s8);
        }
    }
    return g;
}

// The entering group becomes part of the active set, which keeps Pnew, Qnew zero off the next
// group and Pold, Qold zero on it.
void settle_group(const KnotWorkspace& ws, int first, int last) {
    for (int pos = first; pos <= last; pos++) {
        double* rj = fields_at(ws, pos);
        rj[kPnew] = 0.0;
        rj[kQnew] = 0.0;
        rj[kPold] = rj[kP];
        rj[kQold] = rj[kQ];
    }
}

// The best interval so far.
struct BestKnot {
    double knot;
    double gain;
};

// The walk's running state: ci, the upper end of the next interval and what the span rule
// counts of the active set (observations where the parent is not zero, or subjects).
struct WalkSums {
    std::vector<double> ci = std::vector<double>(13, 0.0);
    double upper = 0.0;
    int countedActive = 0;
};

// Interval k, once its group's growth g has joined the sums, scored and compared with the best.
void score_interval(const ObservationLayout& layout,
                    WalkSums& w,
                    const GroupGrowth& g,
                    const KnotGroupSums& sums,
                    const KnotCandidate& c,
                    int k,
                    int countedTotal,
                    BestKnot& best) {
    const int* T = c.order.tieCount;
    const int D = c.order.nDistinct;
    double* ci = w.ci.data();
    ci[1] += g.s1;
    ci[2] += g.s2;
    ci[6] += g.s6;
    ci[7] += g.s7;
    ci[8] += g.s8;
    orthogonal_parts(ci, sums.c3, sums.c4, sums.c5);
    const double lower = sums.lower;
    double knot = lower;
    const double gain = interval_gain(layout,
                                      ci,
                                      lower,
                                      w.upper,
                                      knot,
                                      c.share,
                                      c.F,
                                      rule_count(T[D] - T[k], w.countedActive),
                                      rule_count(T[k], countedTotal - w.countedActive));
    w.upper = lower;
    // Strictly greater: the walk runs from the largest values down, so on equal gains the
    // higher interval stays best.
    if (gain > best.gain) {
        best.gain = gain;
        best.knot = knot;
    }
}

// The walk over the groups from the largest value down, scoring each interval as it opens;
// best starts at the largest value with gain 0. countedTotal: what the span rule counts in
// all, observations where the parent is not zero or, with occasion (span_occasions), subjects.
void walk_groups(const ObservationLayout& layout,
                 const CovarianceModel& cov,
                 const KnotWorkspace& ws,
                 const KnotCandidate& c,
                 const KnotBasis& b,
                 int countedTotal,
                 const int* occasion,
                 BestKnot& best) {
    const int* T = c.order.tieCount;
    // Low-rank blocks: U^T P and U^T Q over each subject's active observations.
    std::vector<double> lowRankSums(
        b.invV == nullptr ? 6 * (static_cast<std::size_t>(layout.n_sub) + 1) : 0, 0.0);
    WalkSums w;
    w.upper = best.knot;
    for (int k = c.order.nDistinct - 1; k >= 1; k--) {
        // The group holding v_{k+1} joins the active set: for t in [v_k, v_{k+1}] the
        // candidate is Q - t P with P, Q on x >= v_{k+1}.
        const int first = T[k] + 1;
        const int last = T[k + 1];
        w.countedActive += enter_group(ws, first, last, T[1], b.invV == nullptr, occasion);
        const GroupGrowth g = group_growth(cov, ws, first, last, b.invV, lowRankSums.data());
        score_interval(layout, w, g, ws.groups[k], c, k, countedTotal, best);
        settle_group(ws, first, last);
    }
}

// The candidate arrays as the walk over them would leave them.
void copy_back(const ObservationLayout& layout,
               const KnotWorkspace& ws,
               const KnotScratch& scratch) {
    for (int s = 1; s <= layout.n_sub; s++) {
        const double* rec = ws.record + ws.start[s];
        for (int l = 1; l <= layout.ntime[s]; l++) {
            const double* rl = rec + kFields * (l - 1);
            scratch.Pnew[s][l] = rl[kPnew];
            scratch.Qnew[s][l] = rl[kQnew];
            scratch.Pold[s][l] = rl[kPold];
            scratch.Qold[s][l] = rl[kQold];
        }
    }
}

// With one observation per subject (knot_single_layout) the walk needs no subject records:
// an entering observation's Pold and Qold are 0 and its block is V^-1 alone, so everything a
// group adds is read from its sorted positions, in sequence.

// The subject of observation obs, with the walk's check on its subject and occasion.
int checked_subject(const ObservationLayout& layout, int obs) {
    const int i1 = layout.rowANDcol[2 * obs - 1];
    const int j1 = layout.rowANDcol[2 * obs];
    {
        // The check reads as it always has, in the layout's own names.
        const int n_sub = layout.n_sub;
        const int* const ntime = layout.ntime;
        INTERNAL_CHECK(i1 >= 1 && i1 <= n_sub && j1 >= 1 && j1 <= ntime[i1]);
    }
    return i1;
}

// Each subject's p, q, Wr and V^-1 read in subject order (every array in sequence), by ranges
// of subjects on the workers that have nothing else to do, and written to the subject's sorted
// position when order is one to one (no position past group 1 shares its subject), else kept
// by subject for the pipeline to gather. Returns the number of observations where the parent
// is not zero (a count, the same in any order).
int enter_by_subject(const ObservationLayout& layout,
                     const KnotWorkspace& ws,
                     const KnotCandidate& c,
                     const KnotBasis& b,
                     const SortedSubjects& order) {
    // The blocks from order's copy, read in sequence (the same values as b.invV's).
    const double* inverse = order.inverse->data();
    const int* position = order.position.data();
    const bool scatter = order.oneToOne;
    std::atomic<int> nonzeroTotal{0};
    share_ranges(
        1,
        layout.n_sub,
        [&](int first, int last) {
            int nonzero = 0;
            for (int s = first; s <= last; s++) {
                const double p = c.p[s][1];
                const KnotSingle e{p, c.q[s][1], b.Wr[s][1], inverse[s]};
                nonzero += p != 0.0 ? 1 : 0;
                if (!scatter) {
                    ws.bySubject[s] = e;
                    continue;
                }
                if (s + kAhead <= last) {
                    prefetch_for_write(ws.sorted + position[s + kAhead]);
                }
                if (position[s] != 0) {
                    ws.sorted[position[s]] = e;
                }
            }
            nonzeroTotal.fetch_add(nonzero, std::memory_order_relaxed);
        },
        kSubjectsPerRange);
    return nonzeroTotal.load();
}

// What the group at sorted positions first..last adds, as group_growth forms it from the
// records: the same products in the same order, with the entering observations' Pold and
// Qold, which are 0, written as such.
GroupGrowth single_growth(const KnotSingle* at, int first, int last, int& nonzero) {
    GroupGrowth g;
    const double old = 0.0;
    for (int pos = first; pos <= last; pos++) {
        const KnotSingle& e = at[pos];
        nonzero += e.p != 0.0 ? 1 : 0;
        g.s1 += e.w * e.q;
        g.s2 += e.w * e.p;
        g.s6 += (old * e.p + old * e.p + e.p * e.p) * e.a;
        g.s7 += (old * e.q + old * e.p + e.p * e.q) * e.a;
        g.s8 += (old * e.q + old * e.q + e.q * e.q) * e.a;
    }
    return g;
}

// The search over one observation per subject, as a pipeline over the walk's chunks (runs of
// consecutive groups, SortedSubjects::chunks) and stages. Each chunk goes through the stages in
// turn: its entries gathered into sorted order and each group's growth formed (single_growth);
// the running sums c1, c2, c6, c7, c8 and the span rule's count grown over its groups from
// those growths; the running projections of each block of basis rows grown and their products
// added into its groups' sums, block after block in increasing row; its intervals scored. A
// stage that carries running sums takes the chunks in the walk's order, each after the one
// before it, so every running sum is formed in the walk's order and every group's sums receive
// the rows' products in increasing row: the same operations in the same order as the walk
// group by group. The gather and the scoring carry nothing: each group's results are its own,
// so those stages are cut into parts of a chunk that any workers may run at once. The best
// interval of each part is compared with the best so far in the walk's order, strictly greater
// winning, as the walk compares them one by one.
//
// Run on one thread, the items go chunk by chunk, each chunk through the stages in turn, so a
// chunk's entries and group sums are still in the cache for its later stages. With more
// workers, those with nothing else to do take the items that follow (share_ranges), handed out
// by diagonals of chunks and stages; an item waits until the items it reads are done, all of
// which were handed out before it, so the search ends whatever the number of helpers. The
// chunks are small enough that the diagonal's chunks still fit a core's cache.
class SinglePipeline {
   public:
    SinglePipeline(const ObservationLayout& layout,
                   const KnotWorkspace& ws,
                   const KnotCandidate& c,
                   const KnotBasis& b,
                   const SortedRows& sorted,
                   const SortedSubjects& order,
                   int nonzeroTotal,
                   double topValue)
        : layout_(layout),
          ws_(ws),
          c_(c),
          b_(b),
          sorted_(sorted),
          order_(order),
          nonzeroTotal_(nonzeroTotal),
          topValue_(topValue),
          chunks_(static_cast<int>(order.chunks.size()) - 1) {
        add_stage(StageKind::kGather, 0, kGatherParts);
        add_stage(StageKind::kChain, 0, 1);
        const int copied = b.m < sorted.count ? b.m : sorted.count;
        int l = 1;
        for (; l + kRowBlock - 1 <= copied; l += kRowBlock) {
            add_stage(StageKind::kFourRows, l, 1);
        }
        for (; l <= copied; l++) {
            add_stage(StageKind::kOneRow, l, 1);
        }
        for (; l <= b.m; l++) {
            add_stage(StageKind::kInPlace, l, 1);
        }
        add_stage(StageKind::kScore, 0, kScoreParts);
        const long long flags = static_cast<long long>(chunks_) * stages_.size();
        done_.reset(new std::atomic<int>[flags]);
        for (long long i = 0; i < flags; i++) {
            done_[i].store(0, std::memory_order_relaxed);
        }
        partBest_.assign(static_cast<std::size_t>(chunks_) * kScoreParts, BestKnot{topValue, 0.0});
    }

    // Every item, on the workers free to help; then the best interval into best, which holds
    // the largest value with gain 0.
    void run(BestKnot& best) {
        const int perChunk = static_cast<int>(items_.size());
        if (worker_count() == 1) {
            // One thread: chunk by chunk, each through every stage while it is in the cache.
            for (int chunk = 0; chunk < chunks_; chunk++) {
                for (const Item& item : items_) {
                    run_item(chunk, item);
                }
            }
        } else {
            // Handed out by diagonals: diagonal d holds stage s of chunk d - s, whose items
            // wait only for items of diagonal d - 1, so consecutive items can run at once,
            // whatever the number of workers taking them.
            const int stages = static_cast<int>(stages_.size());
            share_ranges(
                0,
                (chunks_ + stages - 1) * perChunk - 1,
                [this, perChunk](int first, int last) {
                    for (int item = first; item <= last; item++) {
                        const Item& it = items_[item % perChunk];
                        const int chunk = item / perChunk - it.stage;
                        if (chunk >= 0 && chunk < chunks_) {
                            run_item(chunk, it);
                        }
                    }
                },
                1);
        }
        for (const BestKnot& part : partBest_) {
            if (part.gain > best.gain) {
                best = part;
            }
        }
    }

   private:
    enum class StageKind { kGather, kChain, kFourRows, kOneRow, kInPlace, kScore };
    // Parts of a chunk for the stages that carry nothing: about as much work each as one of
    // the stages that carry running sums.
    static constexpr int kGatherParts = 3;
    static constexpr int kScoreParts = 2;

    // A stage and the running sums it carries from chunk to chunk (a block of rows' running
    // projections), each on a line of its own.
    struct alignas(64) Stage {
        StageKind kind;
        int row;    // the first basis row of a projection stage
        int parts;  // parts per chunk (1: the stage carries running sums)
        double sumQ[kRowBlock];
        double sumP[kRowBlock];
    };

    // One item of a chunk: a part of a stage.
    struct Item {
        int stage;
        int part;
    };

    void add_stage(StageKind kind, int row, int parts) {
        const int s = static_cast<int>(stages_.size());
        stages_.push_back(Stage{kind, row, parts, {}, {}});
        for (int p = 0; p < parts; p++) {
            items_.push_back(Item{s, p});
        }
    }

    // Waits until every part of stage s of the chunk is done.
    void wait_for(int chunk, int s) const {
        const std::atomic<int>& count = done_[index(chunk, s)];
        const int parts = stages_[s].parts;
        for (int spins = 0; count.load(std::memory_order_acquire) < parts; spins++) {
            if (spins >= 64) {
                std::this_thread::yield();
            }
        }
    }

    long long index(int chunk, int s) const {
        return static_cast<long long>(chunk) * static_cast<long long>(stages_.size()) + s;
    }

    // The groups of part p of parts of the chunk's groups (top down), empty when bottom > top.
    GroupRange part_of(int chunk, int p, int parts) const {
        const int top = order_.chunks[chunk];
        const int count = top - order_.chunks[chunk + 1];
        return GroupRange{top - (p * count) / parts, top - ((p + 1) * count) / parts + 1};
    }

    void run_item(int chunk, const Item& item) {
        Stage& st = stages_[item.stage];
        if (item.stage > 0) {
            wait_for(chunk, item.stage - 1);
        }
        if (chunk > 0 && st.parts == 1) {
            wait_for(chunk - 1, item.stage);
        }
        const GroupRange range = part_of(chunk, item.part, st.parts);
        const CovariateOrder& order = c_.order;
        switch (st.kind) {
            case StageKind::kGather:
                gather(range);
                break;
            case StageKind::kChain:
                chain(range);
                break;
            case StageKind::kFourRows:
                project_four_rows(
                    ws_.groups, order, range, ws_.sorted, sorted_.rows + st.row, st.sumQ, st.sumP);
                break;
            case StageKind::kOneRow:
                project_one_row(ws_.groups,
                                order,
                                range,
                                ws_.sorted,
                                sorted_.rows[st.row],
                                st.sumQ[0],
                                st.sumP[0]);
                break;
            case StageKind::kInPlace: {
                const int* map = order_.map.data();
                project_row_in_place(
                    ws_.groups,
                    order,
                    range,
                    ws_.sorted,
                    [map](int pos) { return map[pos]; },
                    b_.termWork[st.row],
                    st.sumQ[0],
                    st.sumP[0]);
                break;
            }
            case StageKind::kScore:
                score(range, partBest_[static_cast<std::size_t>(chunk) * kScoreParts + item.part]);
                break;
        }
        done_[index(chunk, item.stage)].fetch_add(1, std::memory_order_release);
    }

    // The entries of the groups gathered to their sorted positions (unless enter_by_subject has
    // written them there), each group's sums started and its growth formed (in walk, the
    // growth alone until chain adds it up).
    void gather(const GroupRange& range) const {
        if (range.bottom > range.top) {
            return;
        }
        const int* T = c_.order.tieCount;
        if (!order_.oneToOne) {
            const int end = T[c_.order.nDistinct];
            const int* subject = order_.subject.data();
            for (int pos = T[range.bottom] + 1; pos <= T[range.top + 1]; pos++) {
                if (pos + kAhead <= end) {
                    prefetch(ws_.bySubject + subject[pos + kAhead]);
                }
                ws_.sorted[pos] = ws_.bySubject[subject[pos]];
            }
        }
        for (int k = range.top; k >= range.bottom; k--) {
            ws_.groups[k] = KnotGroupSums{0.0, 0.0, 0.0, order_.lower[k]};
            int nonzero = 0;
            const GroupGrowth g = single_growth(ws_.sorted, T[k] + 1, T[k + 1], nonzero);
            ws_.walk[k] = KnotGroupWalk{g.s1, g.s2, g.s6, g.s7, g.s8, nonzero};
        }
    }

    // The running sums over the chunk's groups, as each group's interval sees them: ci[i] +=
    // the group's growth, as the walk adds it.
    void chain(const GroupRange& range) {
        for (int k = range.top; k >= range.bottom; k--) {
            KnotGroupWalk& w = ws_.walk[k];
            ci_[1] += w.c1;
            ci_[2] += w.c2;
            ci_[6] += w.c6;
            ci_[7] += w.c7;
            ci_[8] += w.c8;
            counted_ += w.counted;
            w = KnotGroupWalk{ci_[1], ci_[2], ci_[6], ci_[7], ci_[8], counted_};
        }
    }

    // The groups' intervals scored (score_interval's operations), the best of them in best.
    void score(const GroupRange& range, BestKnot& best) const {
        const int* T = c_.order.tieCount;
        const int D = c_.order.nDistinct;
        // interval_gain's rule, its count the same at every interval (the two sides together
        // are every record the rule counts).
        const int need = records_needed(layout_, rule_count(T[D], nonzeroTotal_));
        double ci[13] = {};
        for (int k = range.top; k >= range.bottom; k--) {
            const KnotGroupWalk& w = ws_.walk[k];
            const KnotGroupSums& sums = ws_.groups[k];
            ci[1] = w.c1;
            ci[2] = w.c2;
            ci[6] = w.c6;
            ci[7] = w.c7;
            ci[8] = w.c8;
            orthogonal_parts(ci, sums.c3, sums.c4, sums.c5);
            const double lower = sums.lower;
            const double upper = k == D - 1 ? topValue_ : order_.lower[k + 1];
            double knot = lower;
            const double found = candiateKnot(ci, lower, upper, knot, c_.share, c_.F);
            const int above = rule_count(T[D] - T[k], w.counted);
            const int below = rule_count(T[k], nonzeroTotal_ - w.counted);
            const double gain = above < need || below < need ? 0.0 : found;
            // Strictly greater: on equal gains the higher interval stays best.
            if (gain > best.gain) {
                best.gain = gain;
                best.knot = knot;
            }
        }
    }

    const ObservationLayout& layout_;
    const KnotWorkspace& ws_;
    const KnotCandidate& c_;
    const KnotBasis& b_;
    const SortedRows& sorted_;
    const SortedSubjects& order_;
    const int nonzeroTotal_;
    const double topValue_;
    const int chunks_;
    std::vector<Stage> stages_;
    std::vector<Item> items_;                   // the items of one chunk, in their order
    std::unique_ptr<std::atomic<int>[]> done_;  // parts done per chunk and stage
    std::vector<BestKnot> partBest_;            // per chunk and part of the scoring
    // The chain stage's running sums (ci[1], ci[2], ci[6..8]) and count of the active set.
    double ci_[9] = {};
    int counted_ = 0;
};

// The candidate arrays as the walk over them would leave them: p and q in Pold and Qold on the
// observations above group 1, 0 everywhere else.
void copy_back_single(const ObservationLayout& layout,
                      const KnotCandidate& c,
                      const SortedSubjects& order,
                      const KnotScratch& out) {
    for (int s = 1; s <= layout.n_sub; s++) {
        const bool active = order.position[s] != 0;
        out.Pnew[s][1] = 0.0;
        out.Qnew[s][1] = 0.0;
        out.Pold[s][1] = active ? c.p[s][1] : 0.0;
        out.Qold[s][1] = active ? c.q[s][1] : 0.0;
    }
}

// The search on a knot_single_layout layout, in fitted storage.
void search_single(const ObservationLayout& layout,
                   const KnotWorkspace& ws,
                   const KnotCandidate& c,
                   const KnotBasis& b,
                   const KnotScratch& scratch,
                   const SortedRows& sorted,
                   const SortedSubjects& order,
                   BestKnot& best) {
    const int nonzeroTotal = enter_by_subject(layout, ws, c, b, order);
    SinglePipeline pipeline(layout, ws, c, b, sorted, order, nonzeroTotal, best.knot);
    pipeline.run(best);
    if (scratch.Pnew != nullptr) {
        copy_back_single(layout, c, order, scratch);
    }
}
// With block records (block_records) the walk writes nothing: whether an occasion's Pnew and
// Pold hold p at the time the group k enters (Pnew: the occasion is of group k; Pold: of a
// group above, entered earlier; otherwise 0) follows from the group each occasion enters
// with, which the record holds. So each entering observation reads its subject's p, q and
// groups and its block's column, and nothing of it is written back.

// The block records: p and q of every occasion, its group cleared (gather_observations sets
// it), and the invV block by columns. Also span_occasions in ws.spanOccasion, as pack_records:
// returns the subjects counted.
int pack_block_records(const ObservationLayout& layout,
                       const KnotWorkspace& ws,
                       const KnotCandidate& c,
                       const KnotBasis& b) {
    int subjects = 0;
    for (int s = 1; s <= layout.n_sub; s++) {
        const int n = layout.ntime[s];
        double* rec = ws.record + ws.start[s];
        ws.spanOccasion[s] = 0;
        for (int l = 1; l <= n; l++) {
            double* rl = rec + kBlockFields * (l - 1);
            mark_span_occasion(ws, s, l, c.p[s][l], subjects);
            rl[kP] = c.p[s][l];
            rl[kQ] = c.q[s][l];
            rl[kGroup] = 0.0;
        }
        copy_block_by_columns(rec + kBlockFields * n, b.invV[s], n);
    }
    return subjects;
}

// groupOf[obs]: the group k whose entry brings observation obs into the active set (sorted
// positions T[k] + 1 .. T[k + 1], k = 1..nDistinct - 1), 0 for the positions up to T[1]. Only
// positions and observations within 1..nObs are read and written: the walk's checks on the
// orderings come after (sort_entering), before any sum.
void mark_groups(const KnotWorkspace& ws, const CovariateOrder& order) {
    const int* T = order.tieCount;
    for (int obs = 1; obs <= order.nObs; obs++) {
        ws.groupOf[obs] = 0;
    }
    for (int k = order.nDistinct - 1; k >= 1; k--) {
        const int first = T[k] + 1 > 1 ? T[k] + 1 : 1;
        const int last = T[k + 1] < order.nObs ? T[k + 1] : order.nObs;
        for (int pos = first; pos <= last; pos++) {
            const int obs = order.sortIdx[pos];
            if (obs >= 1 && obs <= order.nObs) {
                ws.groupOf[obs] = k;
            }
        }
    }
}

// x where mask is all ones, +0.0 where it is zero, bit for bit and without a branch (which
// of an entering subject's occasions are new or old follows no pattern a branch could learn).
inline double kept_or_zero(double x, std::uint64_t mask) {
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    bits &= mask;
    std::memcpy(&x, &bits, sizeof bits);
    return x;
}

// group_growth for group k at sorted positions first..last over block records: the same
// products in the same order, each occasion's Pnew, Qnew, Pold and Qold taken as the record
// of the candidate fields would hold them (p and q or 0).
GroupGrowth block_growth(const KnotWorkspace& ws, int k, int first, int last, int floor) {
    GroupGrowth g;
    const KnotProjected* at = ws.projected;
    const KnotEntering* entering = ws.entering;
    for (int pos = first; pos <= last; pos++) {
        g.s1 += entering[pos].wr * at[pos].q;
    }
    for (int pos = first; pos <= last; pos++) {
        g.s2 += entering[pos].wr * at[pos].p;
    }
    const double group = k;
    for (int pos = first; pos <= last; pos++) {
        // Ahead by kAhead entering observations: later in this group, or past its end in the
        // groups below, which enter next (with tie groups of a few records each, most of the
        // observations ahead are in other groups).
        const int ahead = pos + kAhead <= last ? pos + kAhead : first - (pos + kAhead - last);
        if (ahead > floor) {
            // The lines it reads: its subject's fields and its column of the block.
            const KnotEntering& e = entering[ahead];
            const double* rec = ws.record + e.record;
            const int fields = kBlockFields * e.size;
            for (int f = 0; f < fields; f += kLine) {
                prefetch(rec + f);
            }
            prefetch(rec + fields + (e.occasion - 1) * e.size);
        }
        const KnotEntering& o = entering[pos];
        const int n = o.size;
        const int j = o.occasion;
        const double* rec = ws.record + o.record;
        const double* column = rec + kBlockFields * n + (j - 1) * n;
        const double* rj = rec + kBlockFields * (j - 1);
        const double pNewJ = rj[kP];
        const double qNewJ = rj[kQ];
        for (int l = 1; l <= n; l++) {
            const double* rl = rec + kBlockFields * (l - 1);
            const std::uint64_t isNew = rl[kGroup] == group ? ~std::uint64_t{0} : 0;
            const std::uint64_t isOld = rl[kGroup] > group ? ~std::uint64_t{0} : 0;
            const double pNew = kept_or_zero(rl[kP], isNew);
            const double qNew = kept_or_zero(rl[kQ], isNew);
            const double pOld = kept_or_zero(rl[kP], isOld);
            const double qOld = kept_or_zero(rl[kQ], isOld);
            const double a = column[l - 1];
            g.s6 += (pOld * pNewJ + pOld * pNewJ + pNew * pNewJ) * a;
            g.s7 += (pOld * qNewJ + qOld * pNewJ + pNew * qNewJ) * a;
            g.s8 += (qOld * qNewJ + qOld * qNewJ + qNew * qNewJ) * a;
        }
    }
    return g;
}

// walk_groups over block records.
void walk_block_groups(const ObservationLayout& layout,
                       const KnotWorkspace& ws,
                       const KnotCandidate& c,
                       int countedTotal,
                       const int* occasion,
                       BestKnot& best) {
    const int* T = c.order.tieCount;
    WalkSums w;
    w.upper = best.knot;
    for (int k = c.order.nDistinct - 1; k >= 1; k--) {
        const int first = T[k] + 1;
        const int last = T[k + 1];
        // What the span rule counts of the group, as enter_group counts it.
        for (int pos = first; pos <= last; pos++) {
            w.countedActive += span_counted(ws.projected[pos].p, ws.entering[pos], occasion);
        }
        const GroupGrowth g = block_growth(ws, k, first, last, T[1]);
        score_interval(layout, w, g, ws.groups[k], c, k, countedTotal, best);
    }
}

// The candidate arrays as the walk over them would leave them: p and q in Pold and Qold on the
// occasions that entered, 0 everywhere else.
void copy_back_blocks(const ObservationLayout& layout,
                      const KnotWorkspace& ws,
                      const KnotScratch& scratch) {
    for (int s = 1; s <= layout.n_sub; s++) {
        const double* rec = ws.record + ws.start[s];
        for (int l = 1; l <= layout.ntime[s]; l++) {
            const double* rl = rec + kBlockFields * (l - 1);
            const bool entered = rl[kGroup] > 0.0;
            scratch.Pnew[s][l] = 0.0;
            scratch.Qnew[s][l] = 0.0;
            scratch.Pold[s][l] = entered ? rl[kP] : 0.0;
            scratch.Qold[s][l] = entered ? rl[kQ] : 0.0;
        }
    }
}

// What both searches over packed records do between packing and walking: every observation's
// entry gathered (blocks: a block_records layout), sorted into the covariate's order and
// projected onto the basis. Returns what the span rule counts in all (the subjects counted when
// the covariate is subject-level, bySubject, else the observations where the parent is not
// zero: knot_scoring.h).
int enter_sorted(const ObservationLayout& layout,
                 const KnotWorkspace& ws,
                 const KnotCandidate& c,
                 const KnotBasis& b,
                 const SortedRows& sorted,
                 bool blocks,
                 int subjectsCounted,
                 bool& bySubject) {
    const int nonzeroTotal = gather_observations(layout, ws, c, b, blocks, bySubject);
    sort_entering(layout, ws, c.order);
    const KnotProjected* projected = ws.projected;
    project_onto_basis(
        ws.groups,
        c.order,
        projected,
        [projected](int pos) { return projected[pos].map; },
        b,
        sorted);
    return bySubject ? subjectsCounted : nonzeroTotal;
}

// The search on a block_records layout, in fitted storage.
void search_blocks(const ObservationLayout& layout,
                   const KnotWorkspace& ws,
                   const KnotCandidate& c,
                   const KnotBasis& b,
                   const KnotScratch& scratch,
                   const SortedRows& sorted,
                   BestKnot& best) {
    const int subjectsCounted = pack_block_records(layout, ws, c, b);
    mark_groups(ws, c.order);
    bool bySubject = false;
    const int countedTotal =
        enter_sorted(layout, ws, c, b, sorted, true, subjectsCounted, bySubject);
    walk_block_groups(layout, ws, c, countedTotal, bySubject ? ws.spanOccasion : nullptr, best);
    if (scratch.Pnew != nullptr) {
        copy_back_blocks(layout, ws, scratch);
    }
}

// The search on any other layout, in fitted storage.
void search_records(const ObservationLayout& layout,
                    const CovarianceModel& cov,
                    const KnotWorkspace& ws,
                    const KnotCandidate& c,
                    const KnotBasis& b,
                    const KnotScratch& scratch,
                    const SortedRows& sorted,
                    BestKnot& best) {
    const int subjectsCounted = pack_records(layout, ws, c, b);
    bool bySubject = false;
    const int countedTotal =
        enter_sorted(layout, ws, c, b, sorted, false, subjectsCounted, bySubject);
    walk_groups(layout, cov, ws, c, b, countedTotal, bySubject ? ws.spanOccasion : nullptr, best);
    if (scratch.Pnew != nullptr) {
        copy_back(layout, ws, scratch);
    }
}

}  // namespace

std::shared_ptr<const std::vector<double>> subject_inverses(const ObservationLayout& layout,
                                                            const double* const* const* invV) {
    std::shared_ptr<std::vector<double>> inverse =
        std::make_shared<std::vector<double>>(static_cast<std::size_t>(layout.n_sub) + 1, 0.0);
    for (int s = 1; s <= layout.n_sub; s++) {
        (*inverse)[s] = invV[s][1][1];
    }
    return inverse;
}

void sorted_subjects_make(const ObservationLayout& layout,
                          SortedSubjects& out,
                          const KnotCandidate& covariate,
                          const double* const* const* invV,
                          std::shared_ptr<const std::vector<double>> inverse,
                          int chunkPositions) {
    out.inverse = inverse ? std::move(inverse) : subject_inverses(layout, invV);
    const CovariateOrder& order = covariate.order;
    const int* T = order.tieCount;
    out.subject.assign(static_cast<std::size_t>(order.nObs) + 1, 0);
    out.map.assign(static_cast<std::size_t>(order.nObs) + 1, 0);
    out.position.assign(static_cast<std::size_t>(layout.n_sub) + 1, 0);
    out.lower.assign(static_cast<std::size_t>(order.nDistinct) + 1, 0.0);
    // The checks of sort_entering, in its order.
    for (int k = order.nDistinct - 1; k >= 1; k--) {
        {
            // Names as in nonZeroIndex's check.
            const int* ni = T;
            const int i = k;
            const int nT = order.nObs;
            // clang-format off
            INTERNAL_CHECK(ni[i] >= 1 && ni[i+1] <= nT);
            // clang-format on
        }
        for (int pos = T[k] + 1; pos <= T[k + 1]; pos++) {
            const int s = checked_subject(layout, order.sortIdx[pos]);
            out.subject[pos] = s;
            out.map[pos] = layout.maps[s][1];
            out.position[s] = pos;
        }
        out.lower[k] = covariate.x[checked_subject(layout, order.sortIdx[T[k]])][1];
    }
    // One to one: every position past group 1 took a subject that no other position took.
    int placed = 0;
    for (int s = 1; s <= layout.n_sub; s++) {
        placed += out.position[s] != 0 ? 1 : 0;
    }
    out.oneToOne = order.nDistinct >= 2 && placed == T[order.nDistinct] - T[1];
    // The chunks of the walk: from the top group down, each as many groups as make up
    // chunkPositions positions (one group when it alone holds more).
    out.chunks.clear();
    for (int k = order.nDistinct - 1; k >= 1;) {
        out.chunks.push_back(k);
        int bottom = k;
        while (bottom > 1 && T[k + 1] - T[bottom] < chunkPositions) {
            bottom--;
        }
        k = bottom - 1;
    }
    out.chunks.push_back(0);
}

double bestKnotPacked(const ObservationLayout& layout,
                      const CovarianceModel& cov,
                      KnotWorkspace& ws,
                      double& h,
                      const KnotCandidate& candidate,
                      const KnotBasis& basis,
                      const KnotScratch& scratch,
                      const SortedRows& sorted,
                      const SortedSubjects* subjects) {
    const CovariateOrder& order = candidate.order;
    const int top = order.sortIdx[order.tieCount[order.nDistinct]];
    BestKnot best{candidate.x[layout.rowANDcol[2 * top - 1]][layout.rowANDcol[2 * top]], 0.0};
    if (order.nDistinct < 2) {
        // No interval: the candidate arrays are only cleared.
        if (scratch.Pnew != nullptr) {
            clear_candidate_arrays(layout, scratch);
        }
        return best.knot;
    }
    const bool single = knot_single_layout(layout, basis.invV);
    const bool blocks = block_records(layout, basis.invV);
    fit_storage(layout, ws, order.nObs, order.nDistinct, single, blocks);
    if (single) {
        if (subjects == nullptr) {
            sorted_subjects_make(layout, ws.subjects, candidate, basis.invV);
            subjects = &ws.subjects;
        }
        search_single(layout, ws, candidate, basis, scratch, sorted, *subjects, best);
    } else if (blocks) {
        search_blocks(layout, ws, candidate, basis, scratch, sorted, best);
    } else {
        search_records(layout, cov, ws, candidate, basis, scratch, sorted, best);
    }
    // pairs holds the last group entered, as nonZeroIndex leaves it.
    nonZeroIndex(layout, order.sortIdx, order.tieCount, 1, scratch.pairs, order.nObs);
    h = h + best.gain;
    return best.knot;
}
