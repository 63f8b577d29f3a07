// numeric/thread_pool.cpp: the worker threads and the parallel loop (thread_pool.h).
#include "numeric/thread_pool.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "numeric/fit_context.h"
#include "numeric/run_settings.h"

namespace {

// One loop: the range, the next item to hand out, the first failed item (INT_MAX while none
// has failed) and each worker's outcomes.
struct Loop {
    int first = 0;
    int last = -1;
    int grain = 1;
    const std::function<void(int, int)>* body = nullptr;
    std::atomic<int> next{0};
    std::atomic<int> failedAt{INT_MAX};
    std::vector<std::vector<ItemOutcome>> outcomes;
    FitContext* context = nullptr;  // the caller's fit context, for the workers
    class Pool* pool = nullptr;     // the pool that runs it; null when run on the caller alone
};

// Work that an item of a loop shares with the workers that have no item of that loop left
// (share_ranges): chunks of consecutive items handed out in increasing order, and the
// workers helping with them (counted under the pool's lock).
struct Share {
    int first = 0;
    int last = -1;
    int grain = 1;
    long long chunks = 0;
    const std::function<void(int, int)>* body = nullptr;
    std::atomic<long long> next{0};
    int helpers = 0;
    FitContext* context = nullptr;
};

// Runs the chunks of the share that are left, on the calling thread.
void run_chunks(Share& share) {
    for (;;) {
        const long long c = share.next.fetch_add(1);
        if (c >= share.chunks) {
            return;
        }
        const long long begin = share.first + c * static_cast<long long>(share.grain);
        const long long end = std::min<long long>(begin + share.grain - 1, share.last);
        (*share.body)(static_cast<int>(begin), static_cast<int>(end));
    }
}

// Set on a thread while it runs an item, so that a loop started from inside one runs inline.
thread_local bool t_inItem = false;
thread_local int t_worker = 0;
// The pool whose loop the thread's item belongs to (null outside items and in loops run on the
// caller alone), and whether the thread is helping with a share (whose own shares run inline).
thread_local class Pool* t_loopPool = nullptr;
thread_local bool t_helping = false;

void lower_to(std::atomic<int>& value, int item) {
    int seen = value.load();
    while (item < seen && !value.compare_exchange_weak(seen, item)) {
    }
}

// Takes chunks of the loop until none is left, running each item with its own outcome.
void work_on(Loop& loop, int worker) {
    std::vector<ItemOutcome>& mine = loop.outcomes[worker];
    t_worker = worker;
    FitContext* const saved = fit_context();
    set_fit_context(loop.context);
    struct PutBack {
        FitContext* saved;
        ~PutBack() {
            set_fit_context(saved);
        }
    } putBack{saved};
    for (;;) {
        const long long begin = loop.first + static_cast<long long>(loop.next.fetch_add(1)) *
                                                 static_cast<long long>(loop.grain);
        if (begin > loop.last) {
            return;
        }
        const int end = static_cast<int>(std::min<long long>(begin + loop.grain - 1, loop.last));
        for (int item = static_cast<int>(begin); item <= end; item++) {
            if (item > loop.failedAt.load(std::memory_order_relaxed)) {
                break;
            }
            WorkOutcome outcome;
            set_deferred_outcome(&outcome);
            t_inItem = true;
            t_loopPool = loop.pool;
            (*loop.body)(item, worker);
            t_loopPool = nullptr;
            t_inItem = false;
            set_deferred_outcome(nullptr);
            if (!outcome.empty()) {
                const bool failed = outcome.failed();
                mine.push_back(ItemOutcome{item, std::move(outcome)});
                if (failed) {
                    lower_to(loop.failedAt, item);
                    break;
                }
            }
        }
    }
}

class Pool {
   public:
    explicit Pool(int count) : count_(1) {
        // A thread that cannot be started (no memory left for its stack under a limit on
        // the address space, or a limit on the processes) leaves the pool with the workers
        // it has: every result is the same for any number of them.
        // (Out of memory for the thread's own state is the same case.)
        // A thread starts with the mask of the thread that makes it: the ending signals are
        // blocked while the workers are made, and only then unblocked again here.
        const EndingSignalsBlocked block;
        try {
            threads_.reserve(static_cast<std::size_t>(count));
            for (int w = 1; w < count; w++) {
                threads_.emplace_back([this, w] { wait_for_loops(w); });
                count_ = w + 1;
            }
        } catch (...) {
        }
    }
    ~Pool() {
        end_threads();
    }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    int count() const {
        return count_;
    }
    // The process that started the threads: a child made by fork() has none of them.
    pid_t process() const {
        return process_;
    }

    // Runs the loop on every worker, the calling thread being worker 0, and returns when every
    // worker has left it.
    void run(Loop& loop) {
        loop.pool = this;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            loop_ = &loop;
            busy_ = static_cast<int>(threads_.size());
            inLoop_ = count_;
            generation_++;
        }
        wake_.notify_all();
        work_on(loop, 0);
        help_until_loop_ends();
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return busy_ == 0; });
        loop_ = nullptr;
    }

    // Shares the work with the workers that have left the loop, works on it itself, and
    // returns when every chunk is done.
    void share(Share& work) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            shares_.push_back(&work);
        }
        help_.notify_all();
        run_chunks(work);
        std::unique_lock<std::mutex> lock(mutex_);
        shares_.erase(std::find(shares_.begin(), shares_.end(), &work));
        shareDone_.wait(lock, [&work] { return work.helpers == 0; });
    }

   private:
    void wait_for_loops(int worker) {
        unsigned long long seen = 0;
        for (;;) {
            Loop* loop = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this, seen] { return quit_ || generation_ != seen; });
                if (quit_) {
                    return;
                }
                seen = generation_;
                loop = loop_;
            }
            work_on(*loop, worker);
            help_until_loop_ends();
            {
                std::lock_guard<std::mutex> lock(mutex_);
                busy_--;
            }
            done_.notify_one();
        }
    }

    // A share with chunks not yet handed out, or null.
    Share* open_share() const {
        for (Share* s : shares_) {
            if (s->next.load() < s->chunks) {
                return s;
            }
        }
        return nullptr;
    }

    // After a worker has left the loop: helps with the shares of the items still running
    // until no worker is left in the loop (when none can be shared any more).
    void help_until_loop_ends() {
        std::unique_lock<std::mutex> lock(mutex_);
        inLoop_--;
        if (inLoop_ == 0) {
            help_.notify_all();
        }
        for (;;) {
            Share* work = nullptr;
            help_.wait(lock, [this, &work] {
                work = open_share();
                return inLoop_ == 0 || work != nullptr;
            });
            if (work == nullptr) {
                return;
            }
            work->helpers++;
            lock.unlock();
            {
                FitContext* const saved = fit_context();
                set_fit_context(work->context);
                WorkOutcome outcome;
                set_deferred_outcome(&outcome);
                t_inItem = true;
                t_helping = true;
                run_chunks(*work);
                t_helping = false;
                t_inItem = false;
                set_deferred_outcome(nullptr);
                set_fit_context(saved);
            }
            lock.lock();
            work->helpers--;
            if (work->helpers == 0) {
                shareDone_.notify_all();
            }
        }
    }

    void end_threads() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : threads_) {
            // A worker that ends the program itself (an internal check stops with abort, which
            // runs no destructor, but a stray exit would) cannot wait for itself.
            if (t.get_id() == std::this_thread::get_id()) {
                t.detach();
            } else {
                t.join();
            }
        }
        threads_.clear();
    }

    int count_;
    pid_t process_ = getpid();
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::condition_variable help_;       // a share is open, or the loop has no worker left
    std::condition_variable shareDone_;  // a share's last helper has left it
    std::vector<Share*> shares_;
    int inLoop_ = 0;  // workers that have not yet left the current loop
    Loop* loop_ = nullptr;
    unsigned long long generation_ = 0;
    int busy_ = 0;
    bool quit_ = false;
};

// The pool of the calling thread: each thread that runs a fit (the main thread, or the thread
// of a library fit) has workers of its own, so that two fits never wait for each other's
// loops. Its destructor ends the threads when the thread ends (at exit for the main thread).
thread_local std::unique_ptr<Pool> pool;
// What the pool was made for: the settings' value, so that a change of them is seen.
thread_local int poolSetting = -1;

// The processors the calling thread may run on (its affinity mask, as taskset or a batch
// system sets it), else the hardware's count; at least 1, at most kMaxThreads. More workers
// than processors would only wait for each other and each hold a lane's memory.
int hardware_threads() {
    unsigned n = 0;
#if defined(__linux__)
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof mask, &mask) == 0) {
        n = static_cast<unsigned>(CPU_COUNT(&mask));
    }
#endif
    if (n == 0) {
        n = std::thread::hardware_concurrency();
    }
    if (n == 0) {
        return 1;
    }
    return n > static_cast<unsigned>(kMaxThreads) ? kMaxThreads : static_cast<int>(n);
}

}  // namespace

int runnable_threads() {
    return hardware_threads();
}

long long resident_bytes() {
    long long size = 0;
    long long resident = 0;
    std::ifstream statm("/proc/self/statm");
    statm >> size >> resident;
    return statm ? resident * sysconf(_SC_PAGESIZE) : 0;
}

long long workspace_budget() {
    const long page = sysconf(_SC_PAGESIZE);
    const long pages = sysconf(_SC_PHYS_PAGES);
    long long size = 0;
    long long resident = 0;
    {
        std::ifstream statm("/proc/self/statm");
        statm >> size >> resident;
    }
    double budget = 0.8 * static_cast<double>(pages) * page - static_cast<double>(resident) * page;
    rlimit r{};
    if (getrlimit(RLIMIT_AS, &r) == 0 && r.rlim_cur != RLIM_INFINITY) {
        const double left =
            0.8 * (static_cast<double>(r.rlim_cur) - static_cast<double>(size) * page);
        budget = std::min(budget, left);
    }
    return budget > 0.0 ? static_cast<long long>(budget) : 0;
}

int configured_threads() {
    if (run_settings().threads > 0) {
        return run_settings().threads;
    }
    const char* text = std::getenv("KNOTWISE_THREADS");
    if (text == nullptr || *text == '\0') {
        return hardware_threads();
    }
    // Digits only: no sign, no blanks, no more of them than a count up to kMaxThreads has.
    long value = 0;
    bool digits = true;
    for (const char* c = text; *c != '\0'; c++) {
        digits = digits && *c >= '0' && *c <= '9' && c - text < 6;
        if (digits) {
            value = value * 10 + (*c - '0');
        }
    }
    if (!digits || value < 1 || value > kMaxThreads) {
        stop_bad_input("KNOTWISE_THREADS must be a whole number of threads from 1 to " +
                       std::to_string(kMaxThreads) + "; got \"" + text + "\"");
    }
    return static_cast<int>(value);
}

int worker_count() {
    if (pool && pool->process() != getpid()) {
        // A child of fork() (a death test, a forking caller) has the pool's object but none of
        // its threads, whose locks may even be held: it is left alone, never ended or waited
        // for, and a pool of the child's own is started.
        static_cast<void>(pool.release());
        poolSetting = -1;
    }
    if (pool && (t_inItem || poolSetting == run_settings().threads)) {
        return pool->count();
    }
    const int count = configured_threads();
    INTERNAL_CHECK(count >= 1 && count <= kMaxThreads);
    poolSetting = run_settings().threads;
    if (!pool || pool->count() != count) {
        pool.reset();
        pool.reset(new Pool(count));
    }
    return pool->count();
}

void stop_workers() {
    pool.reset();
    poolSetting = -1;
}

std::vector<ItemOutcome> run_items(int first,
                                   int last,
                                   const std::function<void(int item, int worker)>& body,
                                   int grain) {
    std::vector<ItemOutcome> result;
    if (last < first) {
        return result;
    }
    if (t_inItem) {
        // Inside an item: its outcome collects what these items print, in order, and the
        // first failure ends the loop as it would end a serial one.
        WorkOutcome* enclosing = deferred_outcome();
        for (int item = first; item <= last; item++) {
            body(item, t_worker);
            if (enclosing != nullptr && enclosing->failed()) {
                break;
            }
        }
        return result;
    }
    const int workers = worker_count();
    const long long count = static_cast<long long>(last) - first + 1;
    Loop loop;
    loop.first = first;
    loop.last = last;
    if (grain <= 0) {
        // About sixteen chunks per worker: enough to even out items of unequal cost, few
        // enough that handing them out costs nothing beside them.
        const long long g = count / (16LL * workers);
        grain = g < 1 ? 1 : static_cast<int>(std::min<long long>(g, INT_MAX));
    }
    loop.grain = grain;
    loop.body = &body;
    loop.context = fit_context();
    loop.outcomes.resize(workers);
    if (workers == 1 || count == 1) {
        work_on(loop, 0);
    } else {
        pool->run(loop);
    }
    for (std::vector<ItemOutcome>& mine : loop.outcomes) {
        for (ItemOutcome& o : mine) {
            result.push_back(std::move(o));
        }
    }
    std::sort(result.begin(), result.end(), [](const ItemOutcome& a, const ItemOutcome& b) {
        return a.item < b.item;
    });
    // Items past the first failure may have run on other workers; a serial run would not
    // have reached them.
    const int failedAt = loop.failedAt.load();
    while (!result.empty() && result.back().item > failedAt) {
        result.pop_back();
    }
    return result;
}

void deliver_in_order(const std::vector<ItemOutcome>& outcomes) {
    for (const ItemOutcome& o : outcomes) {
        o.outcome.deliver();
    }
}

void share_ranges(int first,
                  int last,
                  const std::function<void(int begin, int end)>& body,
                  int grain) {
    if (last < first) {
        return;
    }
    if (grain < 1) {
        grain = 1;
    }
    const long long chunks = (static_cast<long long>(last) - first) / grain + 1;
    if (!t_inItem) {
        run_items(
            0,
            static_cast<int>(std::min<long long>(chunks - 1, INT_MAX)),
            [&](int c, int) {
                const long long begin = first + static_cast<long long>(c) * grain;
                body(static_cast<int>(begin),
                     static_cast<int>(std::min<long long>(begin + grain - 1, last)));
            },
            1);
        return;
    }
    if (t_loopPool == nullptr || t_helping || chunks == 1) {
        body(first, last);
        return;
    }
    Share work;
    work.first = first;
    work.last = last;
    work.grain = grain;
    work.chunks = chunks;
    work.body = &body;
    work.context = fit_context();
    t_loopPool->share(work);
}

bool parallel_for(int first,
                  int last,
                  const std::function<void(int item, int worker)>& body,
                  int grain) {
    const bool nested = t_inItem;
    deliver_in_order(run_items(first, last, body, grain));
    if (nested) {
        const WorkOutcome* enclosing = deferred_outcome();
        return enclosing == nullptr || !enclosing->failed();
    }
    return true;
}
