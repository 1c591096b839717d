// SPDX-License-Identifier: Apache-2.0
// The timer service where a plain reading would leave it unsound: each test
// names the fault it would catch.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "timer_fixture.h"

namespace {

using namespace timer_test;

class TimerBehaviour : public TimerTest {
protected:
    void SetUp() override
    {
        TimerTest::SetUp();
        bring_up();
    }
};

// Catches a sweep that goes on from the node it noted before the function
// ran: a stopped node points to itself (and would fire), a moved one stands
// elsewhere (and the rest would be skipped), a freed one is gone.
TEST_F(TimerBehaviour, SweepGoesOnFromTheFirstNodeWhateverTheFunctionDidToTheNext)
{
    struct Case {
        const char *what;
        std::function<void(Probe &)> on_next;
        bool deletes;
    };
    const Case cases[] = {
        {"stopped", [](Probe &n) { EXPECT_EQ(kel_timer_stop(n.t), 0); }, false},
        {"moved later", [](Probe &n) { EXPECT_EQ(kel_timer_start(n.t), 0); }, false},
        {"deleted", [](Probe &n) { EXPECT_EQ(kel_timer_delete(n.t), 0); }, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        _kel_timer_forget_service();
        bring_up();
        fired.clear();
        Probe &a = start_at(probe(1, 95), 900);              // 995
        Probe &next = start_at(probe(2, 98, 0, true), 900);  // 998; a start moves it to 1050
        Probe &last = start_at(probe(3, 100), 900);          // 1000
        kel_tick_t moved_time = 50;
        ASSERT_EQ(kel_timer_control(next.t, KEL_TIMER_SET_TIME, &moved_time), 0);
        a.action = [&](Probe &) { c.on_next(next); };
        tick = 1000;
        kel_soft_timer_check();
        EXPECT_EQ(fired, (std::vector<int>{1, 3}));
        EXPECT_TRUE(self_linked(*last.t));
        if (!c.deletes) {
            EXPECT_EQ(listed(), next.t->parent.flag & KEL_TIMER_ACTIVE ? std::vector<kel_timer *>{next.t}
                                                                        : std::vector<kel_timer *>{});
            kel_timer_delete(next.t);
        }
        EXPECT_TRUE(listed().empty());
    }
}

// Catches a service that only re-arms before it sweeps: after a late
// wake-up the first deadline has passed, so that re-arm does nothing, and
// the timer that was not yet due would wait for a start that may never come.
TEST_F(TimerBehaviour, AfterALateWakeUpTheTimerLeftInTheListStillGetsTheKernelTimer)
{
    kel_system_timer_init(0);
    start_at(probe(1, 10), 990);  // 1000
    start_at(probe(2, 20), 990);  // 1010
    forget_calls();
    tick = 1005;
    run_service(1);
    EXPECT_EQ(fired, std::vector<int>{1});
    EXPECT_EQ(without_addresses(kernel_timer_calls()), rearm_calls());
    EXPECT_EQ(armed_counts, std::vector<kel_tick_t>{5});
}

// Catches a start that leaves the kernel timer alone because its own timer,
// now first, is already overdue when the kernel timer is set (time 0, with
// the tick moving on meanwhile): no wake-up was ever arranged for it.
TEST_F(TimerBehaviour, ATimerThatBecomesFirstAlreadyOverdueGetsAWakeUpAtOnce)
{
    start_at(probe(1, 50), 1000);  // 1050: armed for it
    armed_counts.clear();
    Probe &p = probe(2, 0);
    int reads = 0;
    kt::on(_NRSYS_kel_tick_get, [&](const kt::Call &) { return kt::W(++reads == 1 ? 1000 : 1001); });
    ASSERT_EQ(kel_timer_start(p.t), 0);  // deadline 1000, the re-arm reads 1001
    EXPECT_EQ(listed().front(), p.t);
    EXPECT_EQ(armed_counts, std::vector<kel_tick_t>{0});
}

// Catches a start that unlinks in one locked section and links in another:
// a second start of the same timer between the two would link it twice.
TEST_F(TimerBehaviour, AStartThatCutsInBetweenTheTickReadAndTheLinkLeavesTheTimerListedOnce)
{
    Probe &p = probe(1, 10);
    Probe &other = start_at(probe(2, 5), 1000);
    bool tick_read = false, cut_in = false;
    kt::on(_NRSYS_kel_tick_get, [&](const kt::Call &) {
        tick_read = true;
        return kt::W(tick);
    });
    kt::on(_NRSYS_mutex_take, [&](const kt::Call &) {
        ++lock_depth;
        if (tick_read && !cut_in) {
            cut_in = true;
            EXPECT_EQ(kel_timer_start(p.t), 0);  // another thread's start, at the worst moment
        }
        return uintptr_t{0};
    });
    ASSERT_EQ(kel_timer_start(p.t), 0);
    ASSERT_TRUE(cut_in);
    EXPECT_EQ(listed(), (std::vector<kel_timer *>{other.t, p.t}));
    kel_list_t *head = _kel_timer_list_head();
    EXPECT_EQ(head->prev, &p.t->row[0]);
    EXPECT_EQ(p.t->row[0].prev, &other.t->row[0]);
}

// Catches a re-arm outside the lock: two threads could interleave their
// stop, control and start of the one kernel timer.
TEST_F(TimerBehaviour, EveryKernelTimerCallIsMadeUnderTheLock)
{
    std::vector<int> depths;
    for (long nr : {_NRSYS_timer_stop, _NRSYS_timer_control, _NRSYS_timer_start})
        kt::on(nr, [&](const kt::Call &) {
            depths.push_back(lock_depth);
            return uintptr_t{0};
        });
    kel_system_timer_init(0);
    Probe &p = start_at(probe(1, 10, KEL_TIMER_PERIODIC), 990);
    start_at(probe(2, 30), 990);
    p.action = [](Probe &self) { kel_timer_start(self.t); };
    tick = 1000;
    run_service(1);
    EXPECT_EQ(fired, std::vector<int>{1});
    ASSERT_GE(depths.size(), 9u);  // two starts, the function's start (after which the sweep need not arm)
    EXPECT_TRUE(std::all_of(depths.begin(), depths.end(), [](int d) { return d >= 1; }));
    EXPECT_EQ(lock_depth, 0);
}

// Catches a sweep that writes to, frees again or restarts a timer that its
// own function deleted or detached.
TEST_F(TimerBehaviour, ATimerDeletedByItsOwnFunctionIsFreedOnceAfterTheFunctionReturns)
{
    Probe &p = start_at(probe(1, 10, KEL_TIMER_PERIODIC, true), 990);
    kel_timer_t record = p.t;
    kt::log_allocs(true);
    bool freed_inside = true;
    p.action = [&](Probe &self) {
        EXPECT_EQ(kel_timer_delete(self.t), 0);
        const auto freed = kt::alloc_log().freed;
        freed_inside = std::find(freed.begin(), freed.end(), record) != freed.end();
    };
    tick = 1000;
    kel_soft_timer_check();
    EXPECT_EQ(fired, std::vector<int>{1});
    EXPECT_FALSE(freed_inside);
    EXPECT_EQ(kt::alloc_log().freed, std::vector<void *>{record});
    EXPECT_TRUE(listed().empty());
}

TEST_F(TimerBehaviour, ATimerDetachedByItsOwnFunctionIsNotStartedAgainNorTouched)
{
    Probe &p = start_at(probe(1, 10, KEL_TIMER_PERIODIC), 990);
    kel_timer at_return{};
    p.action = [&](Probe &self) {
        EXPECT_EQ(kel_timer_detach(self.t), 0);
        at_return = *self.t;
    };
    tick = 1000;
    kel_soft_timer_check();
    EXPECT_EQ(fired, std::vector<int>{1});
    EXPECT_TRUE(listed().empty());
    EXPECT_EQ(std::memcmp(&at_return, p.t, sizeof at_return), 0);
    EXPECT_EQ(p.t->parent.flag, KEL_TIMER_PERIODIC | KEL_TIMER_ACTIVE);  // detach keeps the flag
}

// Catches a sweep that clears the active flag of a one-shot timer that its
// function started again: it would fire, yet stop would say it was not active.
TEST_F(TimerBehaviour, AOneShotTimerStartedAgainByItsFunctionStaysActive)
{
    Probe &p = start_at(probe(1, 10), 990);
    p.action = [](Probe &self) { EXPECT_EQ(kel_timer_start(self.t), 0); };
    tick = 1000;
    kel_soft_timer_check();
    EXPECT_EQ(fired, std::vector<int>{1});
    EXPECT_EQ(listed(), std::vector<kel_timer *>{p.t});
    EXPECT_EQ(p.t->timeout_tick, 1010u);
    EXPECT_EQ(p.t->parent.flag, KEL_TIMER_ACTIVE);
    EXPECT_EQ(kel_timer_stop(p.t), 0);
    EXPECT_TRUE(listed().empty());
}

// Catches a stop that tests and clears the flag apart from the sweep's
// restart: it would return 0 while the sweep puts the timer back in the
// list. The stop runs on another thread while the timer's function runs;
// the kernel lock here is a real one, and the stop's release of it is held
// back until the sweep has taken the lock again and moved on.
TEST_F(TimerBehaviour, AStopThatOverlapsTheSweepsRestartReallyStopsTheTimer)
{
    std::recursive_mutex kernel_lock;
    std::mutex m;
    std::condition_variable cv;
    bool in_function = false, stop_released = false, sweeper_retook = false, sweeper_moved_on = false;
    bool function_returned = false;
    std::thread::id sweeper, stopping;

    auto note_sweeper = [&] {
        std::lock_guard<std::mutex> g(m);
        if (std::this_thread::get_id() != sweeper || !function_returned)
            return;
        if (sweeper_retook)
            sweeper_moved_on = true;
        sweeper_retook = true;
        cv.notify_all();
    };
    kt::on(_NRSYS_mutex_take, [&](const kt::Call &) {
        kernel_lock.lock();
        note_sweeper();
        return uintptr_t{0};
    });
    kt::on(_NRSYS_mutex_release, [&](const kt::Call &) {
        note_sweeper();
        kernel_lock.unlock();
        std::unique_lock<std::mutex> g(m);
        if (std::this_thread::get_id() == stopping && !stop_released) {
            stop_released = true;
            cv.notify_all();
            cv.wait(g, [&] { return sweeper_moved_on; });
        }
        return uintptr_t{0};
    });

    Probe &p = start_at(probe(1, 10, KEL_TIMER_PERIODIC), 990);
    p.action = [&](Probe &) {
        std::unique_lock<std::mutex> g(m);
        in_function = true;
        cv.notify_all();
        cv.wait(g, [&] { return stop_released; });
        function_returned = true;
    };
    tick = 1000;
    kel_err_t stopped = 1;
    std::thread stopper([&] {
        {
            std::unique_lock<std::mutex> g(m);
            cv.wait(g, [&] { return in_function; });
            stopping = std::this_thread::get_id();
        }
        stopped = kel_timer_stop(p.t);
    });
    std::thread sweep([&] {
        {
            std::lock_guard<std::mutex> g(m);
            sweeper = std::this_thread::get_id();
        }
        kel_soft_timer_check();
    });
    sweep.join();
    stopper.join();
    EXPECT_EQ(stopped, 0);
    EXPECT_TRUE(listed().empty());
    EXPECT_TRUE(self_linked(*p.t));
    EXPECT_EQ(p.t->parent.flag & KEL_TIMER_ACTIVE, 0);
}

// Catches start, stop, detach, delete or a sweep trying a lock that was
// never made: kel_mutex_take answers KEL_BAD_HANDLE on every try, so the
// retry loop would never end. (See timer_ops_test for each operation.)
TEST_F(TimerBehaviour, ASweepBeforeTheServiceIsUpReturnsAtOnce)
{
    _kel_timer_forget_service();
    forget_calls();
    kt::on(_NRSYS_mutex_take, [](const kt::Call &) { return kt::W(KEL_BAD_HANDLE); });
    kel_soft_timer_check();
    EXPECT_EQ(kt::call_count(), 0u);
}

// Catches a bring-up that makes the head an empty list on every call: the
// timers in it would be cut off, their links still pointing at the head.
TEST_F(TimerBehaviour, ALaterBringUpKeepsTheTimersInTheList)
{
    Probe &a = start_at(probe(1, 10), 1000);
    kel_system_timer_init(0);
    Probe &b = start_at(probe(2, 5), 1000);
    EXPECT_EQ(listed(), (std::vector<kel_timer *>{b.t, a.t}));
    EXPECT_EQ(kel_timer_stop(a.t), 0);
    EXPECT_EQ(listed(), std::vector<kel_timer *>{b.t});
}

// Catches a sweep that fires whatever is due at the first node: a periodic
// timer of time 0 would be due again at once after every restart, and a
// timer restarted by its own function likewise, so the sweep never ends.
TEST_F(TimerBehaviour, OneSweepFiresATimerAtMostOnce)
{
    Probe &periodic = start_at(probe(1, 0, KEL_TIMER_PERIODIC), 1000);
    Probe &again = start_at(probe(2, 0), 1000);
    again.action = [](Probe &self) { kel_timer_start(self.t); };
    Probe &late = start_at(probe(3, 0), 1000);  // due, started before the sweep: fires
    Probe &started = probe(4, 0);               // started by a function: waits
    late.action = [&](Probe &) { kel_timer_start(started.t); };
    kel_soft_timer_check();
    EXPECT_EQ(fired, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(listed(), (std::vector<kel_timer *>{periodic.t, again.t, started.t}));
    // What the sweep left is due: the kernel timer wakes the service at once.
    ASSERT_FALSE(armed_counts.empty());
    EXPECT_EQ(armed_counts.back(), 0u);

    fired.clear();
    tick = 1001;
    kel_soft_timer_check();
    EXPECT_EQ(fired, (std::vector<int>{1, 2, 4}));
}

// Catches a sweep that counts on an arm made while its function ran, when
// the other service thread took that arm's wake-up meanwhile and, finding
// the list empty, armed nothing: the sweep's restart of a periodic timer of
// time 0 stands first at the very deadline armed for, and nothing wakes the
// service again.
TEST_F(TimerBehaviour, ARestartAtTheDeadlineOfAWakeUpAnotherSweepTookStillGetsAWakeUp)
{
    Probe &periodic = start_at(probe(1, 0, KEL_TIMER_PERIODIC), 1000);
    Probe &other = probe(2, 0);
    bool raced = false;
    periodic.action = [&](Probe &) {
        if (raced)
            return;
        raced = true;
        ASSERT_EQ(kel_timer_start(other.t), 0);  // first, due now: armed to wake at once
        kel_soft_timer_check();                   // the other service thread, woken by it
    };
    armed_counts.clear();
    kel_soft_timer_check();
    EXPECT_EQ(fired, (std::vector<int>{1, 2}));
    EXPECT_EQ(listed(), std::vector<kel_timer *>{periodic.t});
    EXPECT_EQ(armed_counts, (std::vector<kel_tick_t>{0, 0}));  // the start's, then the sweep's for the restart
}

// Catches a sweep that stops at a timer restarted in it even when timers
// that were due before it stand in front: they fire in the same sweep.
TEST_F(TimerBehaviour, TimersDueBeforeTheSweepStillFireBehindARestartedOne)
{
    Probe &periodic = start_at(probe(1, 0, KEL_TIMER_PERIODIC), 1000);  // 1000, restarted at 1000
    start_at(probe(2, 0), 1000);                                          // 1000, behind it
    kel_soft_timer_check();
    EXPECT_EQ(fired, (std::vector<int>{1, 2}));
    EXPECT_EQ(listed(), std::vector<kel_timer *>{periodic.t});
}

// Catches a bring-up that reads the kernel handle of a semaphore that was
// not created.
TEST_F(TimerBehaviour, WithoutASemaphoreNoKernelTimerIsMadeUntilALaterBringUpHasOne)
{
    _kel_timer_forget_service();
    forget_calls();
    int sem_creates = 0;
    kt::on(_NRSYS_sem_create, [&](const kt::Call &) { return ++sem_creates == 1 ? uintptr_t{0} : kSem; });
    kel_system_timer_init(0);
    EXPECT_TRUE(calls_of({_NRSYS_timer_create}).empty());
    EXPECT_EQ(calls_of({_NRSYS_thread_create}).size(), 1u);

    kel_system_timer_init(0);
    EXPECT_EQ(sem_creates, 2);
    const auto creates = calls_of({_NRSYS_timer_create});
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(creates[0].args.at(1), kSem);
}

// Catches a sweep that sets the kernel timer for each periodic restart as
// well as when it ends: only the last setting can matter, since the sweep
// holds the lock from such a restart to its end. A start made by a timer's
// function is an application's start and still sets it at once: the
// function may go on for long.
TEST_F(TimerBehaviour, ASweepSetsTheKernelTimerOnceWhenItEndsWhateverItRestarts)
{
    struct Case {
        const char *what;
        std::vector<kel_tick_t> periods;  // periodic timers due at 1000
        bool one_shot_later;              // and a one-shot timer due at 1012
        bool function_starts;             // the first function starts a timer of 3 ticks
        size_t arms;
        kel_tick_t last_count;
    };
    const Case cases[] = {
        {"one periodic timer", {10}, false, false, 1, 10},
        {"periodic timers due together", {5, 10, 20}, false, false, 1, 5},
        {"a restart behind a listed timer", {30}, true, false, 1, 12},
        // The start arms for its timer, now first; the sweep leaves it so.
        {"a function's own start", {30}, true, true, 1, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        _kel_timer_forget_service();
        bring_up();
        fired.clear();
        std::vector<Probe *> periodic;
        for (size_t i = 0; i < c.periods.size(); ++i) {
            Probe &p = start_at(probe(int(i) + 1, 10, KEL_TIMER_PERIODIC), 990);  // 1000
            kel_tick_t period = c.periods[i];
            kel_timer_control(p.t, KEL_TIMER_SET_TIME, &period);
            periodic.push_back(&p);
        }
        if (c.one_shot_later)
            start_at(probe(10, 22), 990);  // 1012
        Probe &extra = probe(20, 3);
        if (c.function_starts)
            periodic.front()->action = [&](Probe &) { kel_timer_start(extra.t); };
        forget_calls();
        tick = 1000;
        kel_soft_timer_check();
        EXPECT_EQ(fired.size(), c.periods.size());
        EXPECT_EQ(kernel_timer_calls().size(), 3 * c.arms);
        ASSERT_FALSE(armed_counts.empty());
        EXPECT_EQ(armed_counts.back(), c.last_count);
        for (Probe *p : periodic)
            kel_timer_stop(p->t);
        kel_timer_stop(extra.t);
    }
}

}  // namespace
