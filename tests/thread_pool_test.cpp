// tests/thread_pool_test.cpp: the worker threads and their loop: every item once, into its own
// slot, for any number of workers; the lines and failures of the items delivered in item order,
// up to the first failure, whatever order the items finished in; nested loops; the number of
// threads from the settings and KNOTWISE_THREADS.
#include "numeric/thread_pool.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "numeric/check.h"
#include "numeric/run_settings.h"

namespace {

// Sets runSettings.threads for one test and puts it back afterwards.
class Threads {
   public:
    explicit Threads(int count) : saved_(runSettings.threads) {
        runSettings.threads = count;
    }
    ~Threads() {
        runSettings.threads = saved_;
    }

   private:
    int saved_;
};

// A cost that differs from item to item, so that items finish out of order on several workers.
double busy(int item) {
    double x = 0.0;
    for (int k = 0; k < (item * 7919) % 613; k++) {
        x += std::sqrt(static_cast<double>(k + item));
    }
    return x;
}

const int kWorkerCounts[] = {1, 2, 3, 8};

TEST(ParallelFor, EveryItemRunsOnceIntoItsOwnSlotForEveryWorkerCountAndGrain) {
    for (int workers : kWorkerCounts) {
        for (int grain : {0, 1, 7, 100000}) {
            SCOPED_TRACE(::testing::Message() << workers << " workers, grain " << grain);
            Threads threads(workers);
            EXPECT_EQ(worker_count(), workers);
            const int first = 3;
            const int last = 4000;
            std::vector<std::atomic<int>> runs(last + 1);
            std::vector<double> slot(last + 1, 0.0);
            std::vector<int> workerOf(last + 1, -1);
            parallel_for(
                first,
                last,
                [&](int item, int worker) {
                    runs[item]++;
                    slot[item] = busy(item);
                    workerOf[item] = worker;
                },
                grain);
            for (int item = 0; item <= last; item++) {
                EXPECT_EQ(runs[item].load(), item >= first ? 1 : 0) << item;
                if (item >= first) {
                    // The serial value, recomputed here: the slots hold the same bits.
                    EXPECT_EQ(slot[item], busy(item)) << item;
                    EXPECT_GE(workerOf[item], 0);
                    EXPECT_LT(workerOf[item], workers);
                }
            }
        }
    }
}

TEST(ParallelFor, AnEmptyRangeRunsNothing) {
    Threads threads(3);
    int runs = 0;
    parallel_for(5, 4, [&](int, int) { runs++; });
    EXPECT_EQ(runs, 0);
}

// Items 1..n; item i prints "item i" when i is a multiple of 97 and fails at 1500 (a stop on
// standard output) and at 1600 (an internal check). Returns what run_items collected.
std::vector<ItemOutcome> printing_and_failing_items(int n) {
    return run_items(1, n, [](int item, int) {
        busy(item);
        if (item % 97 == 0) {
            say_line("item " + std::to_string(item));
        }
        if (item == 1500) {
            fail_on_output_stream("stopped at 1500");
            return;
        }
        if (item == 1600) {
            const int failing = item;
            if (!CHECK_OR_FAIL(failing != 1600)) {
                return;
            }
        }
    });
}

TEST(RunItems, OutcomesComeInItemOrderUpToTheFirstFailure) {
    for (int workers : kWorkerCounts) {
        SCOPED_TRACE(::testing::Message() << workers << " workers");
        Threads threads(workers);
        const std::vector<ItemOutcome> outcomes = printing_and_failing_items(3000);
        // The multiples of 97 below 1500, then the failure; nothing after it, although items
        // past 1500 (the internal check at 1600 among them) may have run on other workers.
        std::vector<int> want;
        for (int item = 97; item < 1500; item += 97) {
            want.push_back(item);
        }
        want.push_back(1500);
        std::vector<int> got;
        for (const ItemOutcome& o : outcomes) {
            got.push_back(o.item);
        }
        EXPECT_EQ(got, want);
        for (std::size_t k = 0; k + 1 < outcomes.size(); k++) {
            EXPECT_FALSE(outcomes[k].outcome.failed());
            EXPECT_EQ(outcomes[k].outcome.printed(),
                      "item " + std::to_string(outcomes[k].item) + "\n");
        }
        ASSERT_FALSE(outcomes.empty());
        EXPECT_TRUE(outcomes.back().outcome.failed());
        EXPECT_EQ(outcomes.back().outcome.stop_text(), "stopped at 1500");
    }
}

template <typename F>
void with_stdout_on_stderr(F f) {
    std::cout.rdbuf(std::cerr.rdbuf());
    f();
}

TEST(ParallelForDeathTest, DeliversTheLinesInItemOrderThenStopsAtTheFirstFailure) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string want = "^";
    for (int item = 97; item < 1500; item += 97) {
        want += "item " + std::to_string(item) + "\n";
    }
    // The stop's line on standard output, then the error stream's line naming it.
    want += "stopped at 1500\nknotwise: stopped: stopped at 1500\n$";
    for (int workers : kWorkerCounts) {
        SCOPED_TRACE(::testing::Message() << workers << " workers");
        EXPECT_EXIT(with_stdout_on_stderr([workers] {
                        Threads threads(workers);
                        deliver_in_order(printing_and_failing_items(3000));
                    }),
                    testing::ExitedWithCode(255),
                    want);
        // Without the stop at 1500 the internal check at 1600 is the first failure.
        EXPECT_DEATH(
            {
                Threads threads(workers);
                deliver_in_order(run_items(1, 3000, [](int item, int) {
                    const int failing = item;
                    if (item > 1500 && !CHECK_OR_FAIL(failing != 1600)) {
                        return;
                    }
                }));
            },
            "entire111101:[0-9]+: failed assertion `failing != 1600'");
    }
}

TEST(ParallelFor, ANestedLoopRunsInOrderInsideItsItemAndItsFailureIsTheItems) {
    for (int workers : kWorkerCounts) {
        SCOPED_TRACE(::testing::Message() << workers << " workers");
        Threads threads(workers);
        std::vector<int> innerOk(41, -1);
        const std::vector<ItemOutcome> outcomes = run_items(1, 40, [&](int item, int) {
            innerOk[item] = parallel_for(1, 3, [item](int inner, int) {
                say_line(std::to_string(item) + "." + std::to_string(inner));
                if (item == 30 && inner == 2) {
                    fail_on_output_stream("inner stop");
                }
            });
        });
        // Items 1..30 print three lines each, 30 only two before its inner failure.
        ASSERT_EQ(outcomes.size(), 30u);
        for (const ItemOutcome& o : outcomes) {
            std::string lines;
            for (int inner = 1; inner <= (o.item == 30 ? 2 : 3); inner++) {
                lines += std::to_string(o.item) + "." + std::to_string(inner) + "\n";
            }
            EXPECT_EQ(o.outcome.printed(), lines) << o.item;
            EXPECT_EQ(o.outcome.failed(), o.item == 30) << o.item;
            EXPECT_EQ(innerOk[o.item], o.item == 30 ? 0 : 1) << o.item;
        }
    }
}

TEST(ShareRanges, EveryItemRunsOnceOutsideAndInsideItemsAndIdleWorkersHelp) {
    // Outside any item, and inside the two items of a loop: every item once, its value the one
    // computed alone whatever thread took its range. With three or more workers some have no
    // item of the loop and help: the first range of each item's share waits (up to ten
    // seconds) until another thread has run one of that share's ranges. A share inside a
    // shared range runs inline.
    const int last = 20000;
    for (int workers : kWorkerCounts) {
        for (int grain : {1, 64, 100000}) {
            SCOPED_TRACE(::testing::Message() << workers << " workers, grain " << grain);
            Threads threads(workers);
            std::vector<std::vector<std::atomic<int>>> runs(3);
            std::vector<std::vector<double>> slot(3);
            std::vector<std::atomic<bool>> helped(3);
            for (int o = 0; o < 3; o++) {
                runs[o] = std::vector<std::atomic<int>>(last + 1);
                slot[o].assign(last + 1, 0.0);
            }
            const bool waitForHelp = workers >= 3 && grain < last;
            const auto fill = [&](int o) {
                const std::thread::id owner = std::this_thread::get_id();
                share_ranges(
                    1,
                    last,
                    [&, o](int begin, int end) {
                        if (std::this_thread::get_id() != owner) {
                            helped[o] = true;
                        }
                        for (int wait = 0;
                             o > 0 && waitForHelp && begin == 1 && !helped[o] && wait < 10000;
                             wait++) {
                            std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        }
                        for (int i = begin; i <= end; i++) {
                            runs[o][i]++;
                            slot[o][i] = busy(i % 97) + i;
                        }
                        std::atomic<int> inner{0};  // the nested ranges may run side by side
                        share_ranges(
                            1, 3, [&](int b, int e) { inner += e - b + 1; }, 1);
                        EXPECT_EQ(inner.load(), 3);
                    },
                    grain);
            };
            fill(0);
            parallel_for(
                0, 1, [&](int item, int) { fill(item + 1); }, 1);
            for (int o = 0; o < 3; o++) {
                for (int i = 1; i <= last; i++) {
                    ASSERT_EQ(runs[o][i].load(), 1) << "item " << i << " of share " << o;
                    ASSERT_EQ(slot[o][i], busy(i % 97) + i);
                }
                if (waitForHelp && o > 0) {
                    EXPECT_TRUE(helped[o]) << "share " << o;
                }
            }
        }
    }
}

// ThreadSanitizer refuses to start threads in the child of a process that has threads.
#if defined(__SANITIZE_THREAD__)
#define KNOTWISE_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KNOTWISE_UNDER_TSAN 1
#endif
#endif

TEST(ParallelForDeathTest, AForkedChildStartsWorkersOfItsOwn) {
#ifdef KNOTWISE_UNDER_TSAN
    GTEST_SKIP() << "a forked child cannot start threads under ThreadSanitizer";
#endif
    // The parent's pool is running; a child of fork() has its object but not its threads.
    GTEST_FLAG_SET(death_test_style, "fast");
    Threads threads(4);
    std::vector<int> slot(100, 0);
    parallel_for(0, 99, [&](int item, int) { slot[item] = item; });
    EXPECT_EXIT(
        {
            std::vector<int> mine(100, 0);
            parallel_for(0, 99, [&](int item, int) { mine[item] = 2 * item; });
            share_ranges(
                0, 99, [&](int b, int e) { mine[b] += e - b + 1; }, 10);
            std::exit(mine[99] == 198 && worker_count() == 4 ? 0 : 1);
        },
        testing::ExitedWithCode(0),
        "");
}

TEST(PerWorker, EachWorkerMakesItsOwnWorkspaceOnFirstUse) {
    Threads threads(4);
    std::atomic<int> made{0};
    PerWorker<std::vector<int>> space([&made] {
        made++;
        return new std::vector<int>();
    });
    std::vector<std::thread::id> owner(5);
    std::vector<std::atomic<int>> mismatches(5);
    parallel_for(
        1,
        2000,
        [&](int item, int worker) {
            std::vector<int>& mine = space[worker];
            mine.push_back(item);
            if (mine.size() == 1) {
                owner[worker] = std::this_thread::get_id();
            } else if (owner[worker] != std::this_thread::get_id()) {
                mismatches[worker]++;
            }
        },
        1);
    EXPECT_GE(made.load(), 1);
    EXPECT_LE(made.load(), 4);
    for (int w = 0; w < 4; w++) {
        EXPECT_EQ(mismatches[w].load(), 0) << "workspace " << w << " used by another thread";
    }
}

namespace {

// The processors in the calling thread's affinity mask, counted here.
int allowed_processors() {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    EXPECT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
    return CPU_COUNT(&mask);
}

}  // namespace

TEST(ConfiguredThreads, SettingsThenTheEnvironmentThenTheAffinityMask) {
    Threads threads(0);
    const char* saved = std::getenv("KNOTWISE_THREADS");
    const std::string kept = saved != nullptr ? saved : "";
    unsetenv("KNOTWISE_THREADS");
    EXPECT_EQ(configured_threads(), allowed_processors());
    setenv("KNOTWISE_THREADS", "", 1);
    EXPECT_EQ(configured_threads(), allowed_processors());
    setenv("KNOTWISE_THREADS", "3", 1);
    EXPECT_EQ(configured_threads(), 3);
    EXPECT_EQ(worker_count(), 3);
    runSettings.threads = 5;
    EXPECT_EQ(configured_threads(), 5);
    EXPECT_EQ(worker_count(), 5);
    if (saved != nullptr) {
        setenv("KNOTWISE_THREADS", kept.c_str(), 1);
    } else {
        unsetenv("KNOTWISE_THREADS");
    }
}

TEST(ConfiguredThreads, DefaultIsTheProcessorsOfTheAffinityMaskNotTheMachines) {
    // As under taskset: the thread may run on its first allowed processor, or its first two.
    Threads threads(0);
    const char* saved = std::getenv("KNOTWISE_THREADS");
    const std::string kept = saved != nullptr ? saved : "";
    unsetenv("KNOTWISE_THREADS");
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    for (const int wanted : {1, 2}) {
        cpu_set_t some;
        CPU_ZERO(&some);
        int taken = 0;
        for (int cpu = 0; cpu < CPU_SETSIZE && taken < wanted; cpu++) {
            if (CPU_ISSET(cpu, &all)) {
                CPU_SET(cpu, &some);
                taken++;
            }
        }
        ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
        EXPECT_EQ(configured_threads(), taken);
        stop_workers();
        EXPECT_EQ(worker_count(), taken);
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(configured_threads(), CPU_COUNT(&all));
    stop_workers();
    if (saved != nullptr) {
        setenv("KNOTWISE_THREADS", kept.c_str(), 1);
    }
}

TEST(ConfiguredThreadsDeathTest, AVariableThatIsNotACountIsRefused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const char* value : {"0", "-2", "abc", "3x", " 4", "1025", "99999999999"}) {
        SCOPED_TRACE(value);
        EXPECT_EXIT(
            {
                runSettings.threads = 0;
                setenv("KNOTWISE_THREADS", value, 1);
                configured_threads();
            },
            testing::ExitedWithCode(255),
            std::string("^knotwise: KNOTWISE_THREADS must be a whole number of threads from 1 "
                        "to 1024; got \"") +
                value + "\"\n$");
    }
}

}  // namespace
