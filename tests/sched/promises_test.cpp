// SPDX-License-Identifier: Apache-2.0
// Promises of the single-CPU scheduler (virtual time) that no other test
// pins: a preempted thread's place among its equals, priority inheritance
// along a chain of owners in any creation order, the order of kernel-timer
// expiries at one deadline, and what a priority word beyond the range means.
#include <algorithm>
#include <array>
#include <initializer_list>
#include <string>
#include <vector>

#include "core_support.h"
#include "kel_thread_block.h"
#include "sys/kel_syscall.h"

extern "C" uintptr_t kel_hosted_syscall(long nr, int nargs, const uintptr_t *args);

namespace {

using core_test::CoreTest;
using core_test::kel_task;

uintptr_t gate(long nr, std::initializer_list<uintptr_t> words)
{
    return kel_hosted_syscall(nr, static_cast<int>(words.size()), words.begin());
}

kel_err_t status_of(uintptr_t word) { return static_cast<kel_err_t>(static_cast<uint32_t>(word)); }

// One kel thread runs at a time, so the threads share the log unguarded.
class Promise : public CoreTest {
protected:
    std::vector<std::string> log;
    std::vector<std::unique_ptr<kel_task>> tasks;

    void note(const std::string &what) { log.push_back(what); }

    // The entry of a thread made through the gate, not through libkel.
    static void least_entry(void *self) { static_cast<Promise *>(self)->note("least"); }

    kel_task &task(std::function<kel_err_t()> body)
    {
        tasks.push_back(std::make_unique<kel_task>(std::move(body)));
        return *tasks.back();
    }

    // Starts `t` as a kel thread of `priority` without waiting for it.
    void start(kel_task &t, const char *name, kel_uint8_t priority)
    {
        kel_thread_t h = kel_thread_create(name, kel_task::entry, &t, 16384, priority, 10);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(kel_thread_startup(h), 0);
    }

    // Runs `starter` at priority 0, so that what it starts is ready at once
    // when it ends, and waits until everything has blocked or ended.
    void from_the_top(std::function<void()> starter)
    {
        kel_task &t = task([starter] {
            starter();
            return 0;
        });
        start(t, "starter", 0);
        kelsim_settle();
    }

    void TearDown() override
    {
        CoreTest::TearDown();
        for (auto &t : tasks)
            if (!t->done())
                t.release();
    }
};

// `first` readies an urgent thread while its equal `second` is ready: the
// urgent one runs at once, and then `first`, which never gave the CPU up,
// goes on before `second`.
TEST_F(Promise, PreemptedThreadGoesOnBeforeTheEqualsThatWereReadyBehindIt)
{
    kel_sem_t go = kel_sem_create("go", 0, 0);
    run([&] {
        kel_err_t rc = kel_sem_take(go, KEL_WAIT_FOREVER);
        note("urgent");
        return rc;
    }, "urgent");  // priority 10
    kel_task &first = task([&] {
        note("first before");
        kel_sem_release(go);
        note("first after");
        return 0;
    });
    kel_task &second = task([&] {
        note("second");
        return 0;
    });
    from_the_top([&] {
        start(first, "first", 20);
        start(second, "second", 20);
    });
    EXPECT_EQ(log, (std::vector<std::string>{"first before", "urgent", "first after", "second"}));
    EXPECT_EQ(kel_sem_delete(go), 0);
}

// A chain high -> m[0] -> a -> m[1] -> b -> m[2] -> c: high waits for m[0],
// which a holds while it waits for m[1], and so on. c, the end of the chain,
// must run at high's priority ahead of a ready middle thread, whichever of
// the mutexes was made first.
class InheritanceChain : public Promise, public ::testing::WithParamInterface<std::array<int, 3>> {};

TEST_P(InheritanceChain, EndOfTheChainRunsAtTheWaitersPriority)
{
    const std::array<int, 3> creation_order = GetParam();
    std::array<kel_mutex_t, 3> m{};
    const char *names[] = {"m0", "m1", "m2"};
    for (int i : creation_order)
        m[static_cast<size_t>(i)] = kel_mutex_create(names[i], 0);
    kel_sem_t go_c = kel_sem_create("go_c", 0, 0), go_middle = kel_sem_create("go_mid", 0, 0);

    // Each link takes its own mutex, then waits for the next one; c, the
    // last, waits for go_c while it holds m[2].
    struct link {
        const char *name;
        kel_uint8_t priority;
        int holds;
    };
    const link links[] = {{"c", 50, 2}, {"b", 40, 1}, {"a", 30, 0}};
    for (const link &l : links) {
        kel_task &t = task([&, l] {
            kel_mutex_take(m[static_cast<size_t>(l.holds)], KEL_WAIT_FOREVER);
            if (l.holds == 2)
                kel_sem_take(go_c, KEL_WAIT_FOREVER);
            else
                kel_mutex_take(m[static_cast<size_t>(l.holds + 1)], KEL_WAIT_FOREVER);
            note(std::string(l.name) + " works");
            if (l.holds != 2)
                kel_mutex_release(m[static_cast<size_t>(l.holds + 1)]);
            kel_mutex_release(m[static_cast<size_t>(l.holds)]);
            return 0;
        });
        start(t, l.name, l.priority);
        kelsim_settle();
    }
    kel_task &middle = task([&] {
        kel_sem_take(go_middle, KEL_WAIT_FOREVER);
        note("middle runs");
        return 0;
    });
    start(middle, "middle", 20);
    kel_task &high = task([&] {
        kel_mutex_take(m[0], KEL_WAIT_FOREVER);
        note("high works");
        kel_mutex_release(m[0]);
        return 0;
    });
    start(high, "high", 5);
    kelsim_settle();
    from_the_top([&] {
        kel_sem_release(go_middle);
        kel_sem_release(go_c);
    });
    EXPECT_EQ(log, (std::vector<std::string>{"c works", "b works", "a works", "high works", "middle runs"}));
    for (kel_mutex_t x : m)
        EXPECT_EQ(kel_mutex_delete(x), 0);
    EXPECT_EQ(kel_sem_delete(go_c), 0);
    EXPECT_EQ(kel_sem_delete(go_middle), 0);
}

INSTANTIATE_TEST_SUITE_P(CreationOrders, InheritanceChain,
                         ::testing::Values(std::array<int, 3>{0, 1, 2}, std::array<int, 3>{0, 2, 1},
                                           std::array<int, 3>{1, 0, 2}, std::array<int, 3>{1, 2, 0},
                                           std::array<int, 3>{2, 0, 1}, std::array<int, 3>{2, 1, 0}));

// Kernel timers (the timer service's, entered here through the gate) armed
// at one tick for one deadline: each releases its own semaphore, and equal
// waiters run in the order of the releases.
TEST_F(Promise, KernelTimersWithOneDeadlineExpireInTheOrderTheyWereStarted)
{
    constexpr int count = 4;
    const int start_order[count] = {3, 1, 0, 2};
    kel_sem_t sems[count];
    uintptr_t timers[count];
    for (int i = 0; i < count; ++i) {
        sems[i] = kel_sem_create("expiry", 0, 0);
        ASSERT_NE(sems[i], nullptr);
        timers[i] = gate(_NRSYS_timer_create, {reinterpret_cast<uintptr_t>("expiry"),
                                                reinterpret_cast<uintptr_t>(sems[i]->data), 0, 0});
        ASSERT_NE(timers[i], 0u);
        run([&, i] {
            kel_err_t rc = kel_sem_take(sems[i], KEL_WAIT_FOREVER);
            note("timer " + std::to_string(i));
            return rc;
        }, "waiter");
    }
    for (int i : start_order) {
        kel_tick_t ticks = 5;
        ASSERT_EQ(status_of(gate(_NRSYS_timer_control, {timers[i], KEL_TIMER_SET_TIME, reinterpret_cast<uintptr_t>(&ticks)})), 0);
        ASSERT_EQ(status_of(gate(_NRSYS_timer_start, {timers[i]})), 0);
    }
    kelsim_advance(5);
    EXPECT_EQ(log, (std::vector<std::string>{"timer 3", "timer 1", "timer 0", "timer 2"}));
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(status_of(gate(_NRSYS_timer_delete, {timers[i]})), 0);
        EXPECT_EQ(kel_sem_delete(sems[i]), 0);
    }
}

// A waiter woken twice before the next scheduling point keeps the place of
// its first wake: A's object is released before B's and again after it,
// all inside one critical section, and A still runs first.
TEST_F(Promise, AWaiterWokenTwiceKeepsThePlaceOfItsFirstWake)
{
    kel_sem_t sa = kel_sem_create("sa", 0, 0);
    kel_sem_t sb = kel_sem_create("sb", 0, 0);
    kel_task &a = task([&] {
        kel_err_t rc = kel_sem_take(sa, KEL_WAIT_FOREVER);
        note("A");
        return rc;
    });
    kel_task &b = task([&] {
        kel_err_t rc = kel_sem_take(sb, KEL_WAIT_FOREVER);
        note("B");
        return rc;
    });
    start(a, "A", 20);
    start(b, "B", 20);
    kelsim_settle();
    from_the_top([&] {
        kel_enter_critical();
        kel_sem_release(sa);
        kel_sem_release(sb);
        kel_sem_release(sa);
        kel_exit_critical();
    });
    EXPECT_EQ(log, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(a.result(), 0);
    EXPECT_EQ(b.result(), 0);
    EXPECT_EQ(kel_sem_delete(sa), 0);
    EXPECT_EQ(kel_sem_delete(sb), 0);
}

// What arrives on the very tick a timed take runs out is taken: a kernel
// timer's expiry, and the release of a more urgent thread whose delay ends
// on that tick.
TEST_F(Promise, AnObjectArrivingOnTheDeadlinesTickIsTaken)
{
    kel_sem_t by_timer = kel_sem_create("by_timer", 0, 0);
    kel_sem_t by_thread = kel_sem_create("by_thread", 0, 0);
    const uintptr_t timer = gate(_NRSYS_timer_create, {reinterpret_cast<uintptr_t>("at10"),
                                                       reinterpret_cast<uintptr_t>(by_timer->data), 0, 0});
    ASSERT_NE(timer, 0u);
    kel_task &timer_take = run([&] { return kel_sem_take(by_timer, 10); }, "timer_take");
    kel_task &thread_take = run([&] { return kel_sem_take(by_thread, 10); }, "thread_take");
    kel_task &sender = task([&] {
        kel_thread_mdelay(10);
        return kel_sem_release(by_thread);
    });
    start(sender, "sender", 5);
    kel_tick_t ticks = 10;
    ASSERT_EQ(status_of(gate(_NRSYS_timer_control, {timer, KEL_TIMER_SET_TIME, reinterpret_cast<uintptr_t>(&ticks)})), 0);
    ASSERT_EQ(status_of(gate(_NRSYS_timer_start, {timer})), 0);
    EXPECT_EQ(kelsim_advance(10), KELSIM_OK);
    ASSERT_TRUE(timer_take.done() && thread_take.done());
    EXPECT_EQ(timer_take.result(), KEL_OK);
    EXPECT_EQ(thread_take.result(), KEL_OK);
    EXPECT_EQ(status_of(gate(_NRSYS_timer_delete, {timer})), 0);
    EXPECT_EQ(kel_sem_delete(by_timer), 0);
    EXPECT_EQ(kel_sem_delete(by_thread), 0);
}

// A thread made through the gate with a priority word past 255 runs as the
// least urgent: after a thread of 254 that was started after it.
class PriorityWord : public Promise, public ::testing::WithParamInterface<uintptr_t> {};

TEST_P(PriorityWord, BeyondTheRangeCountsAsTheLeastUrgent)
{
    kel_task &later = task([&] {
        note("254");
        return 0;
    });
    from_the_top([&] {
        kel::thread_block block{reinterpret_cast<uintptr_t>("word"), reinterpret_cast<uintptr_t>(&Promise::least_entry),
                                reinterpret_cast<uintptr_t>(this), 16384, GetParam(), 10};
        const uintptr_t h = gate(_NRSYS_thread_create, {reinterpret_cast<uintptr_t>(&block)});
        ASSERT_NE(h, 0u);
        ASSERT_EQ(status_of(gate(_NRSYS_thread_startup, {h})), 0);
        start(later, "later", 254);
    });
    EXPECT_EQ(log, (std::vector<std::string>{"254", "least"}));
}

INSTANTIATE_TEST_SUITE_P(Words, PriorityWord,
                         ::testing::Values(uintptr_t{255}, uintptr_t{256}, uintptr_t{0x10000}, uintptr_t{0x80000000u},
                                           uintptr_t{0xFFFFFFFFu}, ~uintptr_t{0},
                                           // on 64-bit hosts: words whose low half is urgent
                                           static_cast<uintptr_t>(sizeof(uintptr_t) > 4 ? uint64_t{1} << 40 : 0x100u),
                                           static_cast<uintptr_t>(sizeof(uintptr_t) > 4 ? uint64_t{1} << 32 : 0x101u)));

}  // namespace
