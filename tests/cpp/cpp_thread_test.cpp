// SPDX-License-Identifier: Apache-2.0
// kel::thread on the hosted kernel: callables of any size run on their own
// kel thread, are destroyed there, and cost one allocation; joins, moves,
// detaching and creations that fail.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "cpp_support.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using namespace std::chrono_literals;
using cpp_test::tracked;
using cpp_test::VirtualTime;

struct leaks_ignored {
#if defined(__SANITIZE_ADDRESS__)
    leaks_ignored() { __lsan_disable(); }
    ~leaks_ignored() { __lsan_enable(); }
#else
    leaks_ignored() {}  // user-provided, so an unused one draws no warning
#endif
};

class CppThread : public VirtualTime {};

TEST_F(CppThread, LambdaWithCapturesRunsOnItsOwnThreadAndIsJoined)
{
    std::atomic<int> alive{0};
    int by_reference = 0;
    kel::thread::id ran_on = nullptr;
    {
        tracked capture(&alive);
        const std::array<int, 3> by_value{1, 2, 3};
        kel::thread t("summer", [&, by_value, capture] {
            ran_on = kel::this_thread::get_id();
            for (int v : by_value)
                by_reference += v;
        });
        ASSERT_TRUE(t);
        EXPECT_TRUE(t.joinable());
        const kel::thread::id id = t.get_id();
        EXPECT_NE(id, kel::this_thread::get_id());
        EXPECT_TRUE(t.join());
        EXPECT_EQ(ran_on, id);
        EXPECT_FALSE(t.joinable());
        EXPECT_FALSE(t.join());
    }
    EXPECT_EQ(by_reference, 6);
    EXPECT_EQ(alive, 0);
}

// The callable's copy is destroyed on the new thread, before join returns.
TEST_F(CppThread, TheCallableIsDestroyedOnItsThreadBeforeJoinReturns)
{
    std::atomic<int> alive{0};
    kel::semaphore go(0);
    tracked capture(&alive);
    kel::thread t("holder", [&go, capture] { go.acquire(); });
    kelsim_settle();
    EXPECT_EQ(alive, 2);  // the test's and the thread's
    go.release();
    EXPECT_TRUE(t.join());
    EXPECT_EQ(alive, 1);
}

TEST_F(CppThread, ACallableOfAnySizeCostsOneAllocation)
{
    int small_ran = 0;
    std::array<char, 4096> big{};
    big[4095] = 'z';
    char seen = 0;
    kel::thread small("small", [&small_ran] { ++small_ran; });
    EXPECT_EQ(cpp_test::allocations(), 1u);
    kel::thread large("large", [big, &seen] { seen = big[4095]; });
    EXPECT_EQ(cpp_test::allocations(), 2u);
    EXPECT_TRUE(small.join());
    EXPECT_TRUE(large.join());
    EXPECT_EQ(small_ran, 1);
    EXPECT_EQ(seen, 'z');
}

TEST_F(CppThread, OverAlignedCallablesAreAligned)
{
    struct alignas(64) wide {
        char bytes[64];
    };
    wide w{};
    std::uintptr_t address = 1;
    kel::thread t("aligned", [w, &address] { address = reinterpret_cast<std::uintptr_t>(&w); });
    EXPECT_TRUE(t.join());
    EXPECT_EQ(address % 64, 0u);
}

TEST_F(CppThread, NameAndOptionsReachTheKernel)
{
    kel::semaphore go(0);
    kel::thread t("named", [&go] { go.acquire(); }, kel::thread_options{8192, 7, 3});
    ASSERT_TRUE(t);
    char name[] = "named";
    EXPECT_EQ(kel_thread_find(name), t.native_handle());
    go.release();
}

// Each way creation can fail leaves an object that tests false, runs
// nothing, destroys the callable it was given, and leaves no kernel thread
// behind (one made and then refused its start is deleted).
TEST_F(CppThread, FailedCreationsTestFalseAndDropTheCallable)
{
    const cpp_test::creation_failure failures[] = {
        cpp_test::no_memory,
        cpp_test::no_semaphore,
        {"no thread", [] { kelsim_fail_next_create(_NRSYS_thread_create); }},
        {"no start-up", [] { kelsim_script(_NRSYS_thread_startup, static_cast<uintptr_t>(KELSIM_ENOMEM), 1); }},
    };
    // A thread that never starts keeps the start context libkel made for
    // it; the C interface has no call that frees it.
    leaks_ignored scope;
    for (const cpp_test::creation_failure &f : failures) {
        std::atomic<int> alive{0};
        std::atomic<bool> ran{false};
        {
            tracked capture(&alive);
            f.inject();
            kel::thread t("doomed", [&ran, capture] { ran = true; });
            EXPECT_FALSE(t) << f.what;
            EXPECT_FALSE(t.joinable()) << f.what;
            EXPECT_FALSE(t.join()) << f.what;
            EXPECT_EQ(t.get_id(), nullptr) << f.what;
            EXPECT_EQ(alive, 1) << f.what;
        }
        kelsim_settle();
        EXPECT_FALSE(ran) << f.what;
        EXPECT_EQ(alive, 0) << f.what;
        char name[] = "doomed";
        EXPECT_EQ(kel_thread_find(name), nullptr) << f.what;
    }
}

// Runs `step` on a kel thread and tells whether it is still under way after
// the kernel has settled, and whether it ended once `ticks` went by.
template <class Step>
std::pair<bool, bool> waits_for_ticks(Step step, kel_tick_t ticks)
{
    std::atomic<bool> over{false};
    kel::thread driver("driver", [&] {
        step();
        over = true;
    });
    kelsim_settle();
    const bool waited = !over;
    kelsim_advance(ticks);
    return {waited, over.load()};
}

// A callable that sleeps 10 ticks, then counts.
auto sleeps_then_counts(std::atomic<int> &finished)
{
    return [&finished] {
        kel::this_thread::sleep_for(10ms);
        ++finished;
    };
}

TEST_F(CppThread, MovesHandTheThreadOver)
{
    std::atomic<int> finished{0};
    kel::thread a("a", sleeps_then_counts(finished));
    const kel::thread::id id = a.get_id();
    kel::thread b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_FALSE(a.join());
    EXPECT_EQ(b.get_id(), id);
    EXPECT_EQ(a.get_id(), nullptr);
    kelsim_advance(10);
    EXPECT_TRUE(b.join());
    EXPECT_EQ(finished, 1);
}

TEST_F(CppThread, AssignmentAndDestructionWaitForTheCallable)
{
    std::atomic<int> finished{0};
    std::optional<kel::thread> target;
    target.emplace("first", sleeps_then_counts(finished));
    const auto assigned = waits_for_ticks([&] { *target = kel::thread("second", [] {}); }, 10);
    EXPECT_TRUE(assigned.first);
    EXPECT_TRUE(assigned.second);
    EXPECT_EQ(finished, 1);

    *target = kel::thread("third", sleeps_then_counts(finished));
    const auto destroyed = waits_for_ticks([&] { target.reset(); }, 10);
    EXPECT_TRUE(destroyed.first);
    EXPECT_TRUE(destroyed.second);
    EXPECT_EQ(finished, 2);
}

// A thread that destroys its own object cannot join itself: it is detached,
// and frees what it holds when its callable returns (the leak checker of
// the sanitizer legs watches that).
TEST_F(CppThread, AThreadThatDestroysItsOwnObjectIsDetached)
{
    std::atomic<int> alive{0};
    std::optional<kel::thread> self;
    kel::semaphore made(0), gone(0);
    std::atomic<bool> join_refused{false};
    {
        tracked capture(&alive);
        self.emplace("self", [&, capture] {
            made.acquire();
            join_refused = !self->join();
            self.reset();
            gone.release();
        });
    }
    made.release();
    EXPECT_TRUE(gone.acquire());
    kelsim_settle();
    EXPECT_TRUE(join_refused);
    EXPECT_EQ(alive, 0);
}

// However a thread's object lets go of it, the block that holds its
// callable and the semaphore that a join waits on are given back once each,
// by whichever side lets go last.
TEST_F(CppThread, EveryWayOfLettingGoFreesTheBlockAndTheSemaphoreOnce)
{
    struct way {
        const char *what;
        void (*let_go)(std::optional<kel::thread> &worker);
    };
    const way ways[] = {
        {"joined while it runs",
         [](std::optional<kel::thread> &worker) {
             kel::thread joiner("joiner", [&worker] { EXPECT_TRUE(worker->join()); });
             kelsim_settle();
             kelsim_advance(10);
         }},
        {"joined once it has ended",
         [](std::optional<kel::thread> &worker) {
             kelsim_advance(10);
             EXPECT_TRUE(worker->join());
         }},
        {"destroyed while it runs",
         [](std::optional<kel::thread> &worker) {
             kel::thread destroyer("destroyer", [&worker] { worker.reset(); });
             kelsim_settle();
             kelsim_advance(10);
         }},
        {"join refused",
         [](std::optional<kel::thread> &worker) {
             kelsim_script(_NRSYS_sem_take, static_cast<uintptr_t>(KELSIM_EINTR), 1);
             EXPECT_FALSE(worker->join());
             kelsim_advance(10);
         }},
        {"detached",
         [](std::optional<kel::thread> &worker) {
             EXPECT_TRUE(worker->detach());
             kelsim_advance(10);
         }},
    };
    for (const way &w : ways) {
        cpp_test::reset_allocations();
        kelsim_trace_enable(1);
        std::atomic<int> finished{0};
        {
            std::optional<kel::thread> worker;
            worker.emplace("worker", sleeps_then_counts(finished));
            w.let_go(worker);
        }
        kelsim_settle();
        EXPECT_EQ(finished, 1) << w.what;
        // The joiner and destroyer are kel::threads too, with blocks of their own.
        std::vector<void *> freed = cpp_test::frees();
        std::sort(freed.begin(), freed.end());
        EXPECT_EQ(std::adjacent_find(freed.begin(), freed.end()), freed.end()) << w.what << ": a block freed twice";
        EXPECT_EQ(freed.size(), cpp_test::allocations()) << w.what;
        EXPECT_EQ(cpp_test::calls_of(_NRSYS_sem_delete), cpp_test::allocations()) << w.what;
        kelsim_trace_enable(0);
    }
}

TEST_F(CppThread, DetachedThreadsRunToTheEnd)
{
    std::atomic<bool> done{false};
    kel::semaphore go(0);
    kel::thread t("loose", [&] {
        go.acquire();
        done = true;
    });
    EXPECT_TRUE(t.detach());
    EXPECT_FALSE(t);
    EXPECT_FALSE(t.detach());
    go.release();
    kelsim_settle();
    EXPECT_TRUE(done);
}

}  // namespace
