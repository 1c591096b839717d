// SPDX-License-Identifier: Apache-2.0
// Bring-up that fails part-way and is tried again, and a bring-up made while
// the service runs: the service must come out whole either way.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "timer_fixture.h"

namespace {

using namespace timer_test;

class TimerBringUp : public TimerTest {
protected:
    // Back to a process that never brought the service up.
    void forget_everything()
    {
        _kel_timer_forget_service();
        forget_calls();
        hw = {};
        services.clear();
        wakeups = 0;
        fired.clear();
        tick = 1000;
    }

    // A bring-up with one creation refused, timers started after it, a second
    // bring-up that succeeds, and a timer started after that; every timer
    // that was started must fire. `refuse` arranges the refusal.
    void refused_once_then_retried(const std::function<void()> &refuse)
    {
        forget_everything();
        refuse();
        bring_up_running();
        kt::fail_next_allocs(0);
        script_kernel();

        Probe &once = probe(1, 10);                       // 1010
        Probe &periodic = probe(2, 20, KEL_TIMER_PERIODIC);  // 1020, 20 ticks after each restart
        const bool started = kel_timer_start(once.t) == KEL_OK;
        EXPECT_EQ(kel_timer_start(periodic.t), started ? KEL_OK : KEL_BAD_HANDLE);
        advance(50);  // both overdue if nothing woke the service

        bring_up_running();
        start_at(probe(3, 10), tick);  // 1060
        advance(50);

        const auto fires_of = [&](int id) { return std::count(fired.begin(), fired.end(), id); };
        EXPECT_EQ(fires_of(1), started ? 1 : 0);
        if (started) {
            EXPECT_GE(fires_of(2), 2);  // fires, and keeps firing
        }
        EXPECT_EQ(fires_of(3), 1);
        EXPECT_TRUE(hw.armed || listed().empty()) << "listed timers are left without a wake-up";
        kel_timer_stop(periodic.t);
    }
};

TEST_F(TimerBringUp, AKernelCreationRefusedOnceLeavesNoTimerWithoutAWakeUp)
{
    struct Case {
        const char *what;
        long nr;
    };
    for (const Case c : {Case{"semaphore", _NRSYS_sem_create}, Case{"lock", _NRSYS_mutex_create},
                         Case{"kernel timer", _NRSYS_timer_create}, Case{"thread", _NRSYS_thread_create}}) {
        SCOPED_TRACE(c.what);
        refused_once_then_retried([&] { kt::on(c.nr, [](const kt::Call &) { return uintptr_t{0}; }); });
    }
}

// Each allocation a bring-up makes (the handle records, the new thread's
// start context) refused in turn.
TEST_F(TimerBringUp, AnAllocationRefusedOnceLeavesNoTimerWithoutAWakeUp)
{
    int skip = 0;
    for (;; ++skip) {
        SCOPED_TRACE(::testing::Message() << "allocation " << skip);
        refused_once_then_retried([&] { kt::fail_next_allocs(1, skip); });
        if (kt::failed_allocs() == 0)
            break;  // the bring-up made fewer allocations: each has had its turn
        ASSERT_LT(skip, 16) << "a bring-up makes more allocations than expected";
    }
    EXPECT_GE(skip, 3);  // the semaphore's record, the lock's record, the thread's context
}

// The arm a late kernel timer gets is made under the lock, like every other.
TEST_F(TimerBringUp, TheKernelTimerMadeLateIsArmedUnderTheLock)
{
    forget_everything();
    kt::on(_NRSYS_timer_create, [](const kt::Call &) { return uintptr_t{0}; });
    bring_up_running();
    script_kernel();
    start_at(probe(1, 10), 1000);
    forget_calls();
    std::vector<int> depths;
    kt::on(_NRSYS_timer_start, [&](const kt::Call &) {
        depths.push_back(lock_depth);
        hw.armed = true;
        hw.due = tick + hw.count;
        return uintptr_t{0};
    });
    bring_up_running();
    EXPECT_EQ(depths, std::vector<int>{1});
    EXPECT_EQ(armed_counts, std::vector<kel_tick_t>{10});
    EXPECT_EQ(lock_depth, 0);
}

// A bring-up made while a sweep unlinks must not read the list without the
// lock. Nothing orders the two threads but relaxed flags, so
// ThreadSanitizer reports any such read.
TEST_F(TimerBringUp, ASecondBringUpWhileASweepUnlinksLeavesTheListToTheLock)
{
    bring_up();
    start_at(probe(1, 10), 990);  // 1000
    tick = 1000;
    std::atomic<bool> unlinked{false}, brought_up{false};
    bool first_release = true;
    kt::on(_NRSYS_mutex_release, [&](const kt::Call &) {
        --lock_depth;
        if (first_release) {  // the sweep lets go before the function: the first timer is out
            first_release = false;
            unlinked.store(true, std::memory_order_relaxed);
            while (!brought_up.load(std::memory_order_relaxed))
                std::this_thread::yield();
        }
        return uintptr_t{0};
    });
    std::thread sweep([] { kel_soft_timer_check(); });
    std::thread second([&] {
        while (!unlinked.load(std::memory_order_relaxed))
            std::this_thread::yield();
        kel_system_timer_init(0);
        brought_up.store(true, std::memory_order_relaxed);
    });
    sweep.join();
    second.join();
    EXPECT_EQ(fired, std::vector<int>{1});
    EXPECT_TRUE(listed().empty());
}

}  // namespace
