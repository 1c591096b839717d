// SPDX-License-Identifier: Apache-2.0
// The timer service: bring-up, the re-arm of the kernel timer, the service
// thread and the sweep, through the scripted kernel.
#include <gtest/gtest.h>

#include <algorithm>

#include "timer_fixture.h"

namespace {

using namespace timer_test;
using kt::W;

class TimerService : public TimerTest {};

TEST_F(TimerService, BringUpCreatesSemaphoreLockKernelTimerAndAStartedServiceThread)
{
    kel_system_timer_init(0);
    const auto cs = kt::calls();
    ASSERT_EQ(cs.size(), 5u);
    EXPECT_EQ(cs[0].nr, _NRSYS_sem_create);
    EXPECT_EQ(text_at(cs[0].args.at(0)), "u_timer");
    EXPECT_EQ(cs[0].args, (std::vector<uintptr_t>{cs[0].args[0], 0, 0}));
    EXPECT_EQ(cs[1].nr, _NRSYS_mutex_create);
    EXPECT_EQ(text_at(cs[1].args.at(0)), "utm_mutex");
    EXPECT_EQ(cs[1].args, (std::vector<uintptr_t>{cs[1].args[0], 0}));
    EXPECT_EQ(cs[2].nr, _NRSYS_timer_create);
    EXPECT_EQ(text_at(cs[2].args.at(0)), "u_timer");
    EXPECT_EQ(cs[2].args, (std::vector<uintptr_t>{cs[2].args[0], kSem, 0, 0}));
    EXPECT_EQ(cs[3].nr, _NRSYS_thread_create);
    EXPECT_EQ(cs[4], kt::call(_NRSYS_thread_startup, kThread));

    ASSERT_EQ(thread_blocks.size(), 1u);
    const auto &block = thread_blocks[0];
    EXPECT_EQ(text_at(block[0]), "u_timer");
    EXPECT_EQ(block[4], 2u);   // priority
    EXPECT_EQ(block[5], 10u);  // time slice

    // The service thread takes the semaphore first; when that fails it
    // ends without running the handler.
    forget_calls();
    run_service(0);
    const auto runs = kt::thread_runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].parameter, nullptr);
    EXPECT_EQ(kt::calls(), (std::vector<kt::Call>{kt::call(_NRSYS_sem_take, kSem, KEL_WAIT_FOREVER)}));
}

TEST_F(TimerService, ServiceStackIsRaisedToAtLeast4096Bytes)
{
    struct Case {
        kel_uint32_t asked, given;
    };
    for (const Case c : {Case{0, 4096}, Case{4095, 4096}, Case{4096, 4096}, Case{8192, 8192}}) {
        kel_system_timer_init(c.asked);
        ASSERT_FALSE(thread_blocks.empty());
        EXPECT_EQ(thread_blocks.back()[3], c.given) << c.asked;
    }
}

TEST_F(TimerService, ALaterBringUpOnlyStartsOneMoreServiceThread)
{
    bring_up();
    kel_system_timer_init(0);
    const auto cs = kt::calls();
    ASSERT_EQ(cs.size(), 2u);
    EXPECT_EQ(cs[0].nr, _NRSYS_thread_create);
    EXPECT_EQ(cs[1], kt::call(_NRSYS_thread_startup, kThread));
}

TEST_F(TimerService, ARefusedThreadIsNotStarted)
{
    kt::on(_NRSYS_thread_create, [](const kt::Call &) { return uintptr_t{0}; });
    kel_system_timer_init(0);
    EXPECT_TRUE(calls_of({_NRSYS_thread_startup}).empty());
}

// A thread the kernel made but will not start would never take its start
// context: it is deleted, and the context with it.
TEST_F(TimerService, AThreadThatCannotBeStartedIsDeletedWithItsContext)
{
    kt::log_allocs(true);
    kt::on(_NRSYS_thread_startup, [](const kt::Call &) { return kt::W(-12); });
    kel_system_timer_init(0);
    EXPECT_EQ(calls_of({_NRSYS_thread_startup, _NRSYS_thread_delete}),
              (std::vector<kt::Call>{kt::call(_NRSYS_thread_startup, kThread), kt::call(_NRSYS_thread_delete, kThread)}));
    ASSERT_EQ(thread_blocks.size(), 1u);
    const auto freed = kt::alloc_log().freed;
    EXPECT_NE(std::find(freed.begin(), freed.end(), reinterpret_cast<void *>(thread_blocks[0].at(2))), freed.end());
    thread_blocks.clear();  // gone with its thread: nothing to run
}

// Re-arm after a start: stop, set the count, start, for a deadline that has
// not passed; nothing at all for one that has.
TEST_F(TimerService, StartReArmsTheKernelTimerForTheFirstDeadline)
{
    struct Case {
        kel_tick_t time;
        std::vector<kel_tick_t> counts;
    };
    // Times past half the range are beyond what start allows, but the sweep
    // does not find them due either: they are armed for their full count.
    for (const Case &c : {Case{7, {7}}, Case{0, {0}}, Case{0x7FFFFFFE, {0x7FFFFFFE}},
                          Case{0x7FFFFFFF, {0x7FFFFFFF}}, Case{0x80000001, {0x80000001}}}) {
        SCOPED_TRACE(c.time);
        _kel_timer_forget_service();
        bring_up();
        Probe &p = probe(1, c.time);
        start_at(p, 0xFFFFFFFC);
        EXPECT_EQ(without_addresses(kernel_timer_calls()), rearm_calls());
        EXPECT_EQ(armed_counts, c.counts);
    }

    // The first deadline one tick in the past: no kernel call.
    _kel_timer_forget_service();
    bring_up();
    start_at(probe(1, 10), 1000);  // 1010
    forget_calls();
    start_at(probe(2, 100), 1011);
    EXPECT_TRUE(kernel_timer_calls().empty());
    EXPECT_TRUE(armed_counts.empty());
}

TEST_F(TimerService, AWakeUpWithAnEmptyListMakesNoKernelTimerCall)
{
    bring_up();
    kel_system_timer_init(0);
    forget_calls();
    run_service(1);
    EXPECT_TRUE(kernel_timer_calls().empty());
    EXPECT_EQ(calls_of({_NRSYS_sem_take}).size(), 2u);
}

TEST_F(TimerService, SweepFiresTheDueTimersInOrderAndLeavesTheRest)
{
    bring_up();
    Probe &a = start_at(probe(1, 95), 900);    // 995
    Probe &b = start_at(probe(2, 100), 900);   // 1000
    Probe &c = start_at(probe(3, 101), 900);   // 1001
    Probe &d = start_at(probe(4, 1000), 0);    // 1000, started after b
    tick = 1000;
    kel_soft_timer_check();
    EXPECT_EQ(fired, (std::vector<int>{1, 2, 4}));
    EXPECT_EQ(listed(), std::vector<kel_timer *>{c.t});
    for (Probe *p : {&a, &b, &d}) {
        EXPECT_TRUE(self_linked(*p->t));
        EXPECT_EQ(p->t->parent.flag & KEL_TIMER_ACTIVE, 0);
    }
    EXPECT_EQ(c.t->parent.flag & KEL_TIMER_ACTIVE, KEL_TIMER_ACTIVE);
}

TEST_F(TimerService, DueTestUsesTheTickReadAgainAfterEachFunction)
{
    bring_up();
    Probe &a = start_at(probe(1, 0), 1000);  // 1000
    start_at(probe(2, 3), 1000);              // 1003
    start_at(probe(3, 9), 1000);              // 1009
    a.action = [this](Probe &) { tick = 1003; };
    kel_soft_timer_check();
    EXPECT_EQ(fired, (std::vector<int>{1, 2}));
}

TEST_F(TimerService, PeriodicTimerStartsAgainFromTheTickItsRestartReads)
{
    struct Case {
        kel_tick_t time, due, restart_tick, deadline;
    };
    for (const Case c : {Case{100, 1000, 1005, 1105}, Case{0, 1000, 1003, 1003},
                         Case{0x20, 0xFFFFFFE8u, 0xFFFFFFF0u, 0x10}}) {
        SCOPED_TRACE(c.time);
        _kel_timer_forget_service();
        bring_up();
        fired.clear();
        Probe &p = start_at(probe(1, c.time, KEL_TIMER_PERIODIC), c.due - c.time);
        tick = c.due;
        p.action = [&](Probe &) { tick = c.restart_tick; };
        kel_soft_timer_check();
        EXPECT_EQ(fired, std::vector<int>{1});
        EXPECT_EQ(p.t->timeout_tick, c.deadline);
        EXPECT_EQ(listed(), std::vector<kel_timer *>{p.t});
        EXPECT_EQ(p.t->parent.flag, KEL_TIMER_PERIODIC | KEL_TIMER_ACTIVE);
    }
}

TEST_F(TimerService, AFunctionKeepsItsPeriodicTimerFromStartingAgain)
{
    struct Case {
        const char *how;
        std::function<void(Probe &)> action;
        kel_uint8_t flags_after;
    };
    const Case cases[] = {
        {"stop", [](Probe &p) { EXPECT_EQ(kel_timer_stop(p.t), 0); }, KEL_TIMER_PERIODIC},
        {"one-shot", [](Probe &p) { EXPECT_EQ(kel_timer_control(p.t, KEL_TIMER_SET_ONESHOT, nullptr), 0); }, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.how);
        _kel_timer_forget_service();
        bring_up();
        Probe &p = start_at(probe(1, 10, KEL_TIMER_PERIODIC), 990);
        p.action = c.action;
        tick = 1000;
        kel_soft_timer_check();
        EXPECT_TRUE(listed().empty());
        EXPECT_TRUE(self_linked(*p.t));
        EXPECT_EQ(p.t->parent.flag, c.flags_after);
    }
}

TEST_F(TimerService, WakeUpSweepsReArmsOnceAndWaitsAgain)
{
    bring_up();
    kel_system_timer_init(0);
    start_at(probe(1, 10), 990);  // 1000
    start_at(probe(2, 20), 990);  // 1010
    forget_calls();
    tick = 1000;
    run_service(1);
    EXPECT_EQ(fired, std::vector<int>{1});
    // Only after the sweep, for the one left (10 ticks on): an arm before it
    // would be for the deadline it fires, with a count of 0, and so a
    // second wake-up.
    EXPECT_EQ(armed_counts, (std::vector<kel_tick_t>{10}));
    const auto cs = kt::calls();
    ASSERT_FALSE(cs.empty());
    EXPECT_EQ(cs.front(), kt::call(_NRSYS_sem_take, kSem, KEL_WAIT_FOREVER));
    EXPECT_EQ(cs.back(), kt::call(_NRSYS_sem_take, kSem, KEL_WAIT_FOREVER));
}

}  // namespace
