// driver/work_memory.cpp: the work arrays' size against the memory there is (work_memory.h).
//
// Sizes are counted in doubles, in floating point: the products of the answers and the data
// (maxTerms times nObs, a subject's records squared) overflow an int long before they are
// refused.
#include "driver/work_memory.h"

#include <algorithm>
#include <sys/resource.h>
#include <unistd.h>

#include "covariance/low_rank.h"
#include "data/input.h"
#include "numeric/check.h"
#include "numeric/fit_context.h"
#include "numeric/run_settings.h"
#include "numeric/thread_pool.h"

namespace {

// The bytes of the work arrays, in three parts by what sets their size.
struct WorkMemory {
    double terms = 0.0;    // termWork and the term slots: maxTerms times the records
    double blocks = 0.0;   // the subjects' covariance blocks and their decompositions: the
                           // square of each subject's number of records
    double records = 0.0;  // the rest: the subject-shaped vectors and the orderings
};

WorkMemory work_memory(const ObservationLayout& layout, int maxTerms) {
    const int nObs = layout.nObs;
    const int maxTime = layout.maxTime;
    const double kDouble = sizeof(double);
    const double kInt = sizeof(int);
    const double kPointer = sizeof(double*);
    const double obs = nObs;
    const double subs = layout.n_sub;
    WorkMemory m;

    // Subject-shaped vectors: one row of ntime[i] + 1 doubles per subject and a row table.
    const double vectorBytes = (obs + subs) * kDouble + (subs + 1) * kPointer;
    // The responses, the forward step's whitened residual, the residuals, the within-subject
    // errors and the forward step's five candidate arrays, maps; the orderings sortIdx and
    // tieCount, n_covs rows of nObs + 1 ints each; ui, vi and the distinct counts.
    m.records = 9 * vectorBytes + (obs + subs) * kInt + (subs + 1) * kPointer +
                2.0 * layout.n_covs * (obs + 1) * kInt + 3.0 * (subs + 2) * kDouble;

    // One square block per subject: ntime[i] rows of ntime[i] + 1 doubles and a row table.
    double blockBytes = (subs + 1) * kPointer;
    for (int i = 1; i <= layout.n_sub; i++) {
        const double n = layout.ntime[i];
        blockBytes += n * (n + 1) * kDouble + (n + 1) * kPointer;
    }
    // invV and sqrtInvV for the run, with the two work blocks of the likelihood or of the
    // residual decomposition (DecompositionBlocks) or one more set in backward deletion, and
    // one set to spare; the three work matrices of the largest subject's inverse and square root,
    // on each worker that takes part (at most one per subject).
    const double largest = maxTime;
    const double workers = std::min(worker_count(), layout.n_sub);
    m.blocks = 5 * blockBytes + workers * 3 * largest * (largest + 1) * kDouble;
    if (run_settings().lowRank) {
        // No block is made: the factors of the low-rank form, and each worker's rows of U
        // and products of one subject.
        m.blocks = static_cast<double>(LowRankBlocks::bytes_for_layout(layout)) +
                   workers * 8 * (largest + 1) * kDouble;
    }

    // termWork, maxTerms + 4 rows of nObs + 1 doubles; termVec; the term and basis
    // slot tables.
    m.terms = (maxTerms + 4.0) * (obs + 1) * kDouble + (maxTerms + 3.0) * kDouble +
              2.0 * (maxTerms + 2.0) * kPointer;
    return m;
}

// The bytes this process can have; what names the bound.
double memory_available(std::string& what) {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    double available = -1.0;
    if (pages > 0 && pageSize > 0) {
        available = static_cast<double>(pages) * static_cast<double>(pageSize);
        what = "the machine's physical memory";
    }
    const struct {
        int resource;
        const char* name;
    } limits[] = {
        {RLIMIT_AS, "the limit on the process's address space (ulimit -v)"},
        {RLIMIT_DATA, "the limit on the process's data segment (ulimit -d)"},
    };
    for (const auto& l : limits) {
        struct rlimit r;
        if (getrlimit(l.resource, &r) == 0 && r.rlim_cur != RLIM_INFINITY) {
            const double bytes = static_cast<double>(r.rlim_cur);
            if (available < 0.0 || bytes < available) {
                available = bytes;
                what = l.name;
            }
        }
    }
    return available;
}

}  // namespace

double work_array_bytes(const ObservationLayout& layout, int maxTerms) {
    const WorkMemory m = work_memory(layout, maxTerms);
    return m.terms + m.blocks + m.records;
}

void refuse_work_beyond_memory(const ObservationLayout& layout,
                               int maxTerms,
                               const std::string& termsQuestion) {
    const int nObs = layout.nObs;
    const WorkMemory m = work_memory(layout, maxTerms);
    std::string bound;
    const double available = memory_available(bound);
    const double total = m.terms + m.blocks + m.records;
    if (available < 0.0 || total <= available) {
        return;
    }
    std::string cause;
    const double most = std::max(m.terms, std::max(m.blocks, m.records));
    if (most == m.terms) {
        cause = "the term work array, " + std::to_string(maxTerms + 4) + " rows of " +
                std::to_string(nObs) + " records, set by the answer " + std::to_string(maxTerms) +
                " to \"" + termsQuestion + "\"; a smaller number of terms needs less";
    } else if (most == m.blocks) {
        int largest = 1;
        for (int i = 2; i <= layout.n_sub; i++) {
            if (layout.ntime[i] > layout.ntime[largest]) {
                largest = i;
            }
        }
        // One subject of many records, or many subjects of a few.
        const double n = layout.ntime[largest];
        // Its five blocks and the work matrices of every worker that may decompose it.
        const double share = 5 + 3.0 * std::min(worker_count(), layout.n_sub);
        if (share * n * (n + 1) * sizeof(double) >= 0.5 * m.blocks) {
            cause =
                "the covariance blocks, which grow with the square of a subject's number of "
                "records: " +
                layout.subject_label(largest) + " has " + std::to_string(layout.ntime[largest]) +
                " records";
        } else {
            cause = "the covariance blocks of the " + std::to_string(layout.n_sub) +
                    " subjects, five square blocks of its number of records for each";
        }
        // The low-rank form keeps 3 doubles a record in place of the blocks.
        cause += run_settings().fullBlocks
                     ? "; the low-rank form (--low-rank, and the default for a subject of more "
                       "than " +
                           std::to_string(kLowRankAbove) +
                           " records) makes no blocks: leave out --full-blocks"
                     : "; the low-rank form (--low-rank) makes no blocks";
    } else {
        cause = "the work vectors of the " + std::to_string(nObs) + " records of the data file";
    }
    stop_bad_input("the work arrays of this run need at least " + byte_size_text(total) +
                   ", more than the " + byte_size_text(available) + " of " + bound +
                   "; most of it, " + byte_size_text(most) + ", is " + cause);
}
