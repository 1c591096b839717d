// SPDX-License-Identifier: Apache-2.0
// Threads on the hosted kernel: creation and start-up through the library's
// trampoline, self, find, delete, delays on virtual time and the critical
// section.
#include <atomic>

#include "core_support.h"
#include "sys/kel_syscall.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// A thread deleted before it runs keeps its start context for good, by
// design; the leak checker is told so.
struct expected_leak {
#if defined(__SANITIZE_ADDRESS__)
    // LeakSanitizer ignores what the calling thread allocates between these two calls, so the
    // guard's scope should hold just the create whose context is expected to stay.
    expected_leak() { __lsan_disable(); }
    ~expected_leak() { __lsan_enable(); }
#else
    ~expected_leak() {}  // a guard that does nothing here, not an unused variable
#endif
};

using core_test::CoreTest;
using core_test::kel_task;

using Thread = CoreTest;

// The kernel's thread writes these while the test's thread reads them, hence atomics.
struct entry_seen {
    std::atomic<int> runs{0};
    std::atomic<void *> parameter{nullptr};
    std::atomic<kel_thread_t> self{nullptr};
};

// Shared by the tests of this process and not reset between them. The first test expects a count
// of 0, so no earlier test may run record_entry; a later one must compare with a count it read
// itself.
entry_seen seen;

void record_entry(void *parameter)
{
    seen.parameter = parameter;
    seen.self = kel_thread_self();
    // Counted last, so whoever sees the new count also sees the parameter and handle stored before
    // it.
    ++seen.runs;
}

TEST_F(Thread, RunsItsEntryWithItsParameterOnlyOnceStarted)
{
    int marker = 0;
    kel_thread_t t = kel_thread_create("entry", record_entry, &marker, 4096, 5, 10);
    ASSERT_NE(t, nullptr);
    // Gives a thread that create had started by mistake the time to run; without it the 0 below
    // could be mere luck.
    kelsim_settle();
    EXPECT_EQ(seen.runs, 0) << "created, not started";
    EXPECT_EQ(kel_thread_find(const_cast<char *>("entry")), t);

    ASSERT_EQ(kel_thread_startup(t), 0);
    kelsim_settle();
    EXPECT_EQ(seen.runs, 1);
    EXPECT_EQ(seen.parameter, &marker);
    EXPECT_EQ(seen.self, t) << "kel_thread_self answers the handle that create gave";
    EXPECT_EQ(kel_thread_find(const_cast<char *>("entry")), nullptr) << "an ended thread is gone";
    EXPECT_EQ(kel_thread_startup(t), KELSIM_ERROR);
}

TEST_F(Thread, StartingTwiceIsRefused)
{
    // With a count of 0 the thread stays blocked in its take, so its handle is still live for the
    // second start. An ended thread would answer KELSIM_ERROR instead, as in the test above.
    kel_sem_t hold = kel_sem_create("hold", 0, KEL_IPC_FLAG_FIFO);
    ASSERT_NE(hold, nullptr);
    kel_task &t = run([&] { return kel_sem_take(hold, KEL_WAIT_FOREVER); }, "twice");
    kel_thread_t handle = kel_thread_find(const_cast<char *>("twice"));
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(kel_thread_startup(handle), KELSIM_EBUSY);
    EXPECT_EQ(kel_sem_release(hold), 0);
    kelsim_settle();
    EXPECT_TRUE(t.done());
    EXPECT_EQ(kel_sem_delete(hold), 0);
}

TEST_F(Thread, DeletedBeforeStartItNeverRuns)
{
    // Taken as a baseline because earlier tests may already have raised the count.
    const int before = seen.runs;
    kel_thread_t t;
    {
        expected_leak context;
        t = kel_thread_create("dropped", record_entry, nullptr, 4096, 5, 10);
    }
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(kel_thread_delete(t), 0);
    EXPECT_EQ(kel_thread_startup(t), KELSIM_ERROR);
    EXPECT_EQ(kel_thread_delete(t), KELSIM_ERROR);
    EXPECT_EQ(kel_thread_find(const_cast<char *>("dropped")), nullptr);
    kelsim_settle();
    EXPECT_EQ(seen.runs, before);
}

// As on the board: the deleted thread never takes what it waited for, nor
// runs its own code again.
TEST_F(Thread, DeletingABlockedThreadEndsItInItsWait)
{
    kel_sem_t go = kel_sem_create("go", 0, KEL_IPC_FLAG_FIFO);
    ASSERT_NE(go, nullptr);
    // Its own: the deleted thread never touches it again.
    kel_task t([&] { return kel_sem_take(go, KEL_WAIT_FOREVER); });
    // Created by hand rather than through run(): this task never gets done, and TearDown would
    // release such a task without freeing it.
    kel_thread_t handle = kel_thread_create("victim", kel_task::entry, &t, 16384, 10, 10);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(kel_thread_startup(handle), 0);
    kelsim_settle();
    EXPECT_EQ(kel_thread_delete(handle), 0);
    EXPECT_EQ(kel_thread_find(const_cast<char *>("victim")), nullptr);
    // Nobody waits any more, so the count goes from 0 to 1 and stays there. The take with no wait
    // further down succeeds only if that count is still unclaimed.
    EXPECT_EQ(kel_sem_release(go), 0);
    kelsim_settle();
    EXPECT_FALSE(t.done());
    EXPECT_EQ(kel_sem_take(go, 0), 0) << "the deleted thread took the count";
    EXPECT_EQ(kel_sem_delete(go), 0);
}

TEST_F(Thread, TheTestThreadHasAHandleToo)
{
    kel_thread_t self = kel_thread_self();
    EXPECT_NE(self, nullptr);
    EXPECT_EQ(kel_thread_self(), self);
    kel_thread_t other = nullptr;
    run([&] {
        other = kel_thread_self();
        return 0;
    });
    EXPECT_NE(other, nullptr);
    EXPECT_NE(other, self);
}

TEST_F(Thread, DelayCountsTicksOfVirtualTime)
{
    kel_tick_t woke = 0;
    // run() returns with the thread already blocked in its delay, and virtual time stands still
    // until advanced, so `start` below is also the tick the delay began at. Advancing 9 stops one
    // tick short; 1 more ends it at start + 10.
    kel_task &t = run([&] {
        kel_err_t r = kel_thread_mdelay(10);
        woke = kel_tick_get();
        return r;
    });
    const kel_tick_t start = kel_tick_get();
    kelsim_advance(9);
    EXPECT_FALSE(t.done());
    kelsim_advance(1);
    ASSERT_TRUE(t.done());
    EXPECT_EQ(t.result(), 0);
    EXPECT_EQ(woke, start + 10);
}

// The laps end at ticks 4, 8 and so on: 996 is the 249th, 1000 the 250th. An advance that jumped
// straight to its end would wake the thread once, and its next delay would count from there,
// leaving far fewer laps.
TEST_F(Thread, ALoopOfDelaysSeesEveryStepOfALongAdvance)
{
    std::atomic<int> laps{0};
    kel_tick_t last = 0;
    kel_task &t = run([&] {
        for (int i = 0; i < 250; ++i) {
            kel_thread_mdelay(4);
            last = kel_tick_get();
            ++laps;
        }
        return 0;
    });
    const kel_tick_t start = kel_tick_get();
    kelsim_advance(999);
    EXPECT_EQ(laps, 249);
    kelsim_advance(1);
    EXPECT_TRUE(t.done());
    EXPECT_EQ(laps, 250);
    EXPECT_EQ(last, start + 1000);
}

TEST_F(Thread, CriticalSectionAdmitsItsHolderAgainAndShutsOutOthers)
{
    kel_enter_critical();
    kel_enter_critical();
    // The thread blocks on entry because the test holds the section twice. The first exit takes
    // the depth from 2 to 1 and must not let it in; the second takes it to 0 and does.
    kel_task &t = run([] {
        kel_enter_critical();
        kel_exit_critical();
        return 0;
    });
    kel_exit_critical();
    kelsim_settle();
    EXPECT_FALSE(t.done()) << "one enter still unmatched";
    kel_exit_critical();
    kelsim_settle();
    EXPECT_TRUE(t.done());
}

TEST_F(Thread, CreateThatTheKernelRefusesReturnsNull)
{
    // Makes the create below fail inside the kernel, after the library has been entered. The test
    // then checks the null handle, the error number and that no thread of that name was left
    // behind.
    kelsim_fail_next_create(_NRSYS_thread_create);
    EXPECT_EQ(kel_thread_create("refused", record_entry, nullptr, 4096, 5, 10), nullptr);
    EXPECT_EQ(kel_get_errno(), KELSIM_ENOMEM);
    EXPECT_EQ(kel_thread_find(const_cast<char *>("refused")), nullptr);
}

}  // namespace
