// SPDX-License-Identifier: Apache-2.0
// Host threads and kel threads in virtual time under the single-CPU
// scheduler: a host call returns once what it started or woke has run, an
// advance from a second host thread ends a timed wait of the first, a
// settle waits for a host thread the kernel is about to resume, a deleted
// mutex wakes its waiter as a release does, and the timeline keeps the
// timer service's sweeps on its own track.
//
// Each test shows a fault the kernel once had. Runs that such a fault makes
// hang run in a child process with a deadline of a few seconds.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "child_deadline.h"
#include "core_support.h"
#include "file_text.h"
#include "sys/kel_syscall.h"

extern "C" uintptr_t kel_hosted_syscall(long nr, int nargs, const uintptr_t *args);

namespace {

using core_test::CoreTest;
using core_test::kel_task;

// Whether the host thread `tid` of this process is asleep (blocked), as
// the host's process table says.
bool asleep(pid_t tid)
{
    const std::string stat = sched_test::file_text("/proc/self/task/" + std::to_string(tid) + "/stat");
    const size_t after_name = stat.rfind(')');
    return after_name != std::string::npos && stat.compare(after_name, 3, ") S") == 0;
}

// An advance from a second host thread does not spin on the kernel lock in
// the wake-up of due waiters.
// The main thread waits 10 ticks on a semaphore nobody releases; a second
// host thread advances 20: the wait times out (at tick 10), the advance
// returns at tick 20.
TEST(HostThreads, AdvanceFromASecondHostThreadEndsTheFirstOnesTimedWait)
{
    const std::string what = sched_test::in_child_within(5, [] {
        kelsim_use_virtual_time(1);
        kelsim_set_scheduler(KELSIM_SCHED_SINGLE);
        kelsim_set_settle_limit_ms(2000);
        kel_sem_t s = kel_sem_create("never", 0, 0);
        std::atomic<bool> advanced{false};
        const pid_t main_thread = static_cast<pid_t>(syscall(SYS_gettid));
        std::thread mover([&] {
            // Once the main thread is blocked in its take.
            while (!asleep(main_thread))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            kelsim_advance(20);
            advanced = true;
        });
        const kel_err_t rc = kel_sem_take(s, 10);
        const kel_tick_t woke = kel_tick_get();
        mover.join();
        // The advance may go on to 20 between the take's return and the
        // tick read: this thread runs outside the kernel in between.
        if (rc != KELSIM_ETIMEOUT || woke < 10 || woke > 20 || !advanced || kel_tick_get() != 20)
            return 1;
        return 0;
    });
    EXPECT_EQ(what, "");
}

// A host call that starts a kel thread returns only once the threads that
// one started in turn have run too, a kel thread's settle or advance
// included.
// Main starts A (priority 10); A starts B (priority 20), which delays 3
// ticks, and then settles or advances 5: main's start returns after A has
// ended, at the tick A's advance reached. Four hundred rounds, since the early
// return happens only sometimes.
struct chain_start {
    std::atomic<bool> b_ran{false};
    std::atomic<bool> a_ended{false};
    bool advance = false;

    static void b_entry(void *self)
    {
        static_cast<chain_start *>(self)->b_ran = true;
        kel_thread_mdelay(3);
    }
    static void a_entry(void *self)
    {
        auto *c = static_cast<chain_start *>(self);
        kel_thread_t b = kel_thread_create("B", b_entry, c, 16384, 20, 10);
        if (b != nullptr)
            kel_thread_startup(b);
        if (c->advance)
            kelsim_advance(5);
        else
            kelsim_settle();
        c->a_ended = true;
    }
};

class StartChain : public ::testing::TestWithParam<bool> {};

TEST_P(StartChain, HostStartReturnsAfterTheThreadsItSetGoingHaveRun)
{
    const bool advance = GetParam();
    const std::string what = sched_test::in_child_within(10, [advance] {
        kelsim_use_virtual_time(1);
        kelsim_set_scheduler(KELSIM_SCHED_SINGLE);
        kelsim_set_settle_limit_ms(2000);
        for (int round = 0; round < 400; ++round) {
            auto *c = new chain_start;  // left to the threads: they may outlive a failed round
            c->advance = advance;
            const kel_tick_t start = kel_tick_get();
            kel_thread_t a = kel_thread_create("A", chain_start::a_entry, c, 16384, 10, 10);
            if (a == nullptr || kel_thread_startup(a) != 0)
                return 2;
            if (!c->b_ran || !c->a_ended)
                return 10 + round % 100;
            if (advance && kel_tick_get() - start != 5)
                return 10 + round % 100;
            kelsim_advance(5);  // B's delay ends before the next round
        }
        return 0;
    });
    EXPECT_EQ(what, "");
}

INSTANTIATE_TEST_SUITE_P(SettleOrAdvance, StartChain, ::testing::Values(false, true));

// A settle under the single-CPU scheduler waits for a second host thread
// whose kernel wait can end now.
// A second host thread waits on a semaphore; the main thread releases it
// and settles: the other thread's take has returned (the trace records a
// call as it returns) before the settle does. Twenty rounds, since the
// early return depends on which host thread gets the kernel's lock first.
TEST(HostThreads, SettleWaitsForASecondHostThreadThatCanGoOn)
{
    const std::string what = sched_test::in_child_within(10, [] {
        kelsim_use_virtual_time(1);
        kelsim_set_scheduler(KELSIM_SCHED_SINGLE);
        kelsim_set_settle_limit_ms(2000);
        for (int round = 0; round < 20; ++round) {
            kel_sem_t s = kel_sem_create("handoff", 0, 0);
            std::atomic<pid_t> tid{0};
            std::thread other([&] {
                tid = static_cast<pid_t>(syscall(SYS_gettid));
                kel_sem_take(s, KEL_WAIT_FOREVER);
            });
            // Until the other thread is blocked in its take.
            while (tid == 0 || !asleep(tid))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            kelsim_trace_enable(1);
            if (kel_sem_release(s) != 0)
                return 2;
            kelsim_settle();
            bool took = false;
            kelsim_call c{};
            for (size_t i = 0; kelsim_trace_get(i, &c) == 0; ++i)
                took = took || (c.nr == _NRSYS_sem_take && c.result == 0);
            other.join();
            kel_sem_delete(s);
            if (!took)
                return 10 + round;
        }
        return 0;
    });
    EXPECT_EQ(what, "");
}

// A host thread that waits in the kernel while another host thread runs
// outside it, past the settle limit, is told of under the single-CPU
// scheduler, once; the parallel scheduler says nothing.
class UnadvancedWait : public ::testing::TestWithParam<int> {};

TEST_P(UnadvancedWait, IsToldOfOnlyUnderTheSingleCpuScheduler)
{
    const int mode = GetParam();
    const std::string path = "unadvanced_wait_" + std::to_string(getpid()) + ".txt";
    const std::string what = sched_test::in_child_within(10, [&] {
        if (std::freopen(path.c_str(), "w", stderr) == nullptr)
            return 1;
        kelsim_use_virtual_time(1);
        kelsim_set_scheduler(mode);
        kelsim_set_settle_limit_ms(100);
        kel_sem_t s = kel_sem_create("later", 0, 0);
        std::atomic<pid_t> tid{0};
        std::thread waiter([&] {
            tid = static_cast<pid_t>(syscall(SYS_gettid));
            kel_sem_take(s, KEL_WAIT_FOREVER);
        });
        while (tid == 0 || !asleep(tid))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Outside the kernel, long past the limit: nobody can tell whether
        // this thread will advance.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        kel_sem_release(s);
        waiter.join();
        std::fflush(stderr);  // a file now, and the child ends with _exit
        return 0;
    });
    const std::string err = sched_test::file_text(path);
    std::remove(path.c_str());
    EXPECT_EQ(what, "");
    const bool told = err.find("Is it waiting for time that nobody advances?") != std::string::npos;
    EXPECT_EQ(told, mode == KELSIM_SCHED_SINGLE) << err;
}

INSTANTIATE_TEST_SUITE_P(Schedulers, UnadvancedWait, ::testing::Values(KELSIM_SCHED_SINGLE, KELSIM_SCHED_PARALLEL));

class Faults : public CoreTest {
protected:
    std::vector<std::string> log;
    void note(const std::string &what) { log.push_back(what); }
};

// A more urgent thread waits for the mutex that a less urgent one holds;
// the owner releases it, or deletes it: either way the waiter runs before
// the owner's call returns.
class OwnerLetsGo : public Faults {
protected:
    void check(bool deletes)
    {
        kel_mutex_t m = kel_mutex_create("m", 0);
        kel_sem_t go = kel_sem_create("go", 0, 0);
        kel_task &owner = run([&] {
            kel_mutex_take(m, KEL_WAIT_FOREVER);
            kel_sem_take(go, KEL_WAIT_FOREVER);
            const kel_err_t rc = deletes ? kel_mutex_delete(m) : kel_mutex_release(m);
            note("owner's call returned");
            return rc;
        }, "owner");  // priority 10
        kel_task waiter([&] {
            const kel_err_t rc = kel_mutex_take(m, KEL_WAIT_FOREVER);
            note("waiter woke");
            if (rc == 0)
                kel_mutex_release(m);
            return 0;
        });
        kel_thread_t t = kel_thread_create("waiter", kel_task::entry, &waiter, 16384, 5, 10);
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(kel_thread_startup(t), 0);
        EXPECT_EQ(kel_sem_release(go), 0);
        kelsim_settle();
        EXPECT_TRUE(owner.done());
        EXPECT_TRUE(waiter.done());
        EXPECT_EQ(log, (std::vector<std::string>{"waiter woke", "owner's call returned"}));
        if (!deletes) {
            EXPECT_EQ(kel_mutex_delete(m), 0);
        }
        EXPECT_EQ(kel_sem_delete(go), 0);
    }
};

TEST_F(OwnerLetsGo, WaiterRunsBeforeTheOwnersReleaseReturns) { check(false); }

// A mutex deleted by its owner wakes its waiter before the delete returns,
// as a release does.
TEST_F(OwnerLetsGo, WaiterRunsBeforeTheOwnersDeleteReturns) { check(true); }

// The timeline's software-timer sweep instant is only on the timer
// service's thread.
// A kel thread of this test takes the semaphore of a kernel timer (made
// through the gate; no timer service runs): the timeline shows the expiry,
// and no sweep.
TEST_F(Faults, TimelineShowsNoSweepWhereNoTimerServiceRuns)
{
    const std::string path = "virtual_time_sweep_" + std::to_string(getpid()) + ".json";
    ASSERT_EQ(kelsim_timeline_open(path.c_str()), 0);
    kel_sem_t s = kel_sem_create("expiry", 0, 0);
    const uintptr_t words[] = {reinterpret_cast<uintptr_t>("expiry"), reinterpret_cast<uintptr_t>(s->data), 0, 0};
    const uintptr_t timer = kel_hosted_syscall(_NRSYS_timer_create, 4, words);
    ASSERT_NE(timer, 0u);
    kel_task &taker = run([&] { return kel_sem_take(s, KEL_WAIT_FOREVER); }, "taker");
    kel_tick_t ticks = 2;
    const uintptr_t set[] = {timer, KEL_TIMER_SET_TIME, reinterpret_cast<uintptr_t>(&ticks)};
    ASSERT_EQ(kel_hosted_syscall(_NRSYS_timer_control, 3, set), 0u);
    ASSERT_EQ(kel_hosted_syscall(_NRSYS_timer_start, 1, &timer), 0u);
    kelsim_advance(2);
    EXPECT_TRUE(taker.done());
    kelsim_timeline_close();
    const std::string text = sched_test::file_text(path);
    std::remove(path.c_str());
    EXPECT_NE(text.find("kernel timer expires"), std::string::npos);
    EXPECT_EQ(text.find("software timers fire"), std::string::npos) << "a sweep on a thread that is no timer service";
    EXPECT_EQ(kel_hosted_syscall(_NRSYS_timer_delete, 1, &timer), 0u);
    EXPECT_EQ(kel_sem_delete(s), 0);
}

}  // namespace
