// driver/work_memory.h: the size of the run's work arrays, known from the answers and the
// data before any of them is allocated, against the memory that the machine can give.
// Reads the observation layout of data/input.h.
#ifndef DRIVER_WORK_MEMORY_H_
#define DRIVER_WORK_MEMORY_H_

#include <string>

// The bytes of the work arrays, in three parts by what sets their size.
struct WorkMemory {
    double terms = 0.0;    // termWork and the term slots: maxTerms times the records
    double blocks = 0.0;   // the subjects' covariance blocks and their decompositions:
                           // the square of each subject's number of records
    double records = 0.0;  // the rest: the subject-shaped vectors and the orderings
    double total() const {
        return terms + blocks + records;
    }
};

// The work arrays that the driver, the backward deletion and the decompositions allocate
// for maxTerms terms on the current layout (n_sub, ntime, n_covs) of nObs records, the
// largest subject having maxTime of them.
WorkMemory work_memory(int maxTerms, int nObs, int maxTime);

// The bytes this process can have: the machine's physical memory, or less when a limit on
// the address space or the data segment is set (ulimit -v, ulimit -d); what names the bound.
double memory_available(std::string& what);

// Stops the run before any work array is allocated when work_memory is more than
// memory_available: a message giving the size needed, the memory there is and the answer or
// the data that drives the size (exit status -1). maxTerms is the answer to
// termsQuestion.
void refuse_work_beyond_memory(int maxTerms,
                               int nObs,
                               int maxTime,
                               const std::string& termsQuestion);

#endif  // DRIVER_WORK_MEMORY_H_
