// driver/work_memory.h: the size of the run's work arrays, known from the answers and the
// data before any of them is allocated, against the memory that the machine can give.
#ifndef DRIVER_WORK_MEMORY_H_
#define DRIVER_WORK_MEMORY_H_

#include <string>

#include "data/input.h"

// Stops the run before any work array is allocated when the arrays that the driver, the
// backward deletion and the decompositions make for maxTerms terms on layout (its nObs
// records, the largest subject having maxTime of them), need
// more than this process can have: the machine's physical memory, or less when a limit on
// the address space or the data segment is set (ulimit -v, ulimit -d). The message gives
// the size needed, the memory there is and the answer or the data that drives the size,
// and for the covariance blocks the option that makes none (--low-rank, or leaving out
// --full-blocks) (exit status -1); maxTerms is the answer to termsQuestion.
void refuse_work_beyond_memory(const ObservationLayout& layout,
                               int maxTerms,
                               const std::string& termsQuestion);

// The bytes of the work arrays that refuse_work_beyond_memory weighs for a fit of layout with
// maxTerms terms: what each of the fits a run makes side by side (the folds of a
// cross-validation) holds of its own.
double work_array_bytes(const ObservationLayout& layout, int maxTerms);

#endif  // DRIVER_WORK_MEMORY_H_
