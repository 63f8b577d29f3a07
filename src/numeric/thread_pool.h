// numeric/thread_pool.h: the run's worker threads, and the loop that shares a range of items
// among them. Relies on numeric/check.h (deferred outcomes) and numeric/run_settings.h.
//
// The pool is made once per calling thread (each fit running on a thread of its own has its
// own workers, which run its items under its fit context, numeric/fit_context.h): the calling
// thread is worker 0 and count - 1 std::threads wait for loops between uses. A loop hands out its
// items in chunks of consecutive items, in increasing order; each item is computed by one worker
// exactly as the serial code computes it, into storage of its own (a slot of the caller's arrays,
// or the worker's workspace), and the caller combines the slots in item order afterwards. Nothing
// is ever added into a shared sum as items finish, so the results are the same bits for every
// number of workers.
//
// The worker threads keep the signals that end the program (kEndingSignals) blocked for
// their whole life, so that only the thread that started the pool takes them: a step that
// must not be cut short by one (the commit of the report files) blocks them in its own
// thread and so holds them back from the whole process until it is through.
//
// Output and failures of an item are deferred (numeric/check.h): every item runs with an
// WorkOutcome of its own, and the loop delivers the outcomes in item order once every item before
// the first failure has run. The transcript and the failure that stops the program are
// therefore those of a run on one thread. Items past a failed one may or may not have run;
// their outcomes are dropped, as a serial run would never have reached them.
#ifndef NUMERIC_THREAD_POOL_H_
#define NUMERIC_THREAD_POOL_H_

#include <csignal>
#include <functional>
#include <memory>
#include <signal.h>
#include <vector>

#include "numeric/check.h"

// The signals that end the program and that the worker threads never take.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

// Holds kEndingSignals back from the calling thread for its lifetime, and restores the mask
// it found. A thread starts with the mask of the thread that makes it, so threads made while
// one is held never take them; a step that must not be cut short (the commit of the report
// files) holds them back from the whole process this way.
class EndingSignalsBlocked {
   public:
    EndingSignalsBlocked() {
        sigset_t ending;
        sigemptyset(&ending);
        for (const int sig : kEndingSignals) {
            sigaddset(&ending, sig);
        }
        pthread_sigmask(SIG_BLOCK, &ending, &saved_);
    }
    ~EndingSignalsBlocked() {
        pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    EndingSignalsBlocked(const EndingSignalsBlocked&) = delete;
    EndingSignalsBlocked& operator=(const EndingSignalsBlocked&) = delete;

   private:
    sigset_t saved_;
};

// Largest number of workers accepted from the command line or KNOTWISE_THREADS.
constexpr int kMaxThreads = 1024;

// The number of workers the run asks for: runSettings.threads when it is positive, otherwise
// KNOTWISE_THREADS from the environment when it is set, otherwise the number of processors in
// the calling thread's affinity mask (sched_getaffinity; the hardware's count where there is
// none), at least 1. A KNOTWISE_THREADS that is not a whole number in 1..kMaxThreads stops the
// program as bad input, naming the variable and its value.
int configured_threads();

// The processors the calling thread may run on: configured_threads()'s default. Work that
// costs memory per worker (the candidate lanes) takes no more workers than this, whatever the
// count asked for.
int runnable_threads();

// Workers of the pool, starting it with configured_threads() workers when there is none yet
// or when runSettings.threads has changed since (never from inside an item). When the system
// will not start that many threads the pool has as many as it could start (at least the
// calling thread), which changes no result.
int worker_count();

// Ends the pool's threads (a later loop starts a new pool). Also done at exit.
void stop_workers();

// The bytes that workspaces may still take: 80 % of the machine's physical memory less what
// the process already holds, and no more than 80 % of what a limit on the address space
// leaves (ulimit -v); 0 when nothing is left. Read afresh on every call.
long long workspace_budget();

// The bytes the process holds now (its resident set); 0 where the system does not say.
long long resident_bytes();

// The outcome of one item that printed something or failed.
struct ItemOutcome {
    int item;
    WorkOutcome outcome;
};

// Runs body(item, worker) for item = first..last (nothing when last < first); worker is the
// index 0..worker_count() - 1 of the thread that runs it, for per-worker workspaces. Every
// item runs with its own deferred outcome; returns those that are not empty, in item order,
// up to and including the first failure, for the caller to deliver (deliver_in_order, or in
// an order of its own where items stand for several subjects). grain is the number of
// consecutive items handed out at once; 0 chooses one from the count and the workers.
// Called from inside an item (a nested loop), the items run in order on the calling thread,
// straight into that item's outcome, and the result is empty.
std::vector<ItemOutcome> run_items(int first,
                                   int last,
                                   const std::function<void(int item, int worker)>& body,
                                   int grain = 0);

// Delivers the outcomes in their order (WorkOutcome::deliver): prints their lines and stops the
// program at a failure.
void deliver_in_order(const std::vector<ItemOutcome>& outcomes);

// run_items, then deliver_in_order. Returns true, except in a nested loop whose item failed:
// then the failure is in the enclosing item's outcome and the caller must return at once.
bool parallel_for(int first,
                  int last,
                  const std::function<void(int item, int worker)>& body,
                  int grain = 0);

// Runs body(begin, end) over first..last in ranges of grain consecutive items, for work whose
// items are independent and each computed the same way whatever range holds it (a slot of
// the caller's arrays each), that prints nothing, cannot fail and uses no per-worker
// workspace. Outside an item it is a loop over the ranges on every worker. Inside an item of a
// loop, the workers that have no item of that loop left help with the ranges instead of
// waiting for the loop's end (an early forward step has fewer candidates than workers); with
// none such, or inside such help, the ranges run on the calling thread.
void share_ranges(int first,
                  int last,
                  const std::function<void(int begin, int end)>& body,
                  int grain);

// One workspace per worker, made by the worker itself on first use (so a workspace is only
// made on a worker that takes part) and kept until the object ends. Each slot is touched by
// its own worker only, so no lock is needed.
template <typename Workspace>
class PerWorker {
   public:
    explicit PerWorker(std::function<Workspace*()> make)
        : make_(std::move(make)), slots_(worker_count()) {}
    Workspace& operator[](int worker) {
        std::unique_ptr<Workspace>& slot = slots_[worker];
        if (!slot) {
            slot.reset(make_());
        }
        return *slot;
    }

   private:
    std::function<Workspace*()> make_;
    std::vector<std::unique_ptr<Workspace>> slots_;
};

#endif  // NUMERIC_THREAD_POOL_H_
