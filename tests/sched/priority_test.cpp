// SPDX-License-Identifier: Apache-2.0
// Who runs under the single-CPU scheduler (virtual time): the most urgent
// ready thread, first come first served among equals, a more urgent thread
// readied by a call before that call returns, and an owner of a wanted
// mutex at its waiter's priority.
#include <string>
#include <vector>

#include "core_support.h"

namespace {

using core_test::CoreTest;
using core_test::kel_task;

// Only one kel thread runs at a time and the CPU changes hands inside the
// kernel, under its lock, so the threads may share this log unguarded.
class SchedTest : public CoreTest {
protected:
    std::vector<std::string> log;

    void note(const std::string &what) { log.push_back(what); }

    // Starts `body` as a kel thread of `priority` without waiting for it.
    void start(kel_task &task, const char *name, kel_uint8_t priority)
    {
        kel_thread_t t = kel_thread_create(name, kel_task::entry, &task, 16384, priority, 10);
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(kel_thread_startup(t), 0);
    }
};

TEST_F(SchedTest, SchedulerIsSingleInVirtualTime) { EXPECT_EQ(kelsim_scheduler(), KELSIM_SCHED_SINGLE); }

TEST_F(SchedTest, ReadiedMoreUrgentThreadRunsBeforeTheReadyingCallReturns)
{
    kel_sem_t go = kel_sem_create("go", 0, 0);
    run([&] {
        note("urgent waits");
        kel_err_t rc = kel_sem_take(go, KEL_WAIT_FOREVER);
        note("urgent runs");
        return rc;
    }, "urgent");  // priority 10
    kel_task low([&] {
        note("low releases");
        kel_err_t rc = kel_sem_release(go);
        note("low returns");
        return rc;
    });
    start(low, "low", 30);
    kelsim_settle();
    EXPECT_EQ(log, (std::vector<std::string>{"urgent waits", "low releases", "urgent runs", "low returns"}));
    EXPECT_EQ(kel_sem_delete(go), 0);
}

// A starter more urgent than all of them starts every thread, so they are
// all ready at once when it ends. Each thread makes kernel calls between its
// notes: none of them may let another thread in.
TEST_F(SchedTest, MostUrgentReadyThreadRunsFirstAndEqualsInArrivalOrder)
{
    struct entry {
        const char *name;
        kel_uint8_t priority;
    };
    const std::vector<entry> threads = {{"p30", 30}, {"p10a", 10}, {"p255", 255}, {"p20", 20}, {"p10b", 10}, {"p0", 0}};
    std::vector<std::unique_ptr<kel_task>> tasks;
    for (const entry &e : threads)
        tasks.push_back(std::make_unique<kel_task>([this, name = std::string(e.name)] {
            note(name + " begins");
            for (int i = 0; i < 3; ++i)
                kel_thread_self();
            kel_thread_mdelay(0);
            note(name + " ends");
            return 0;
        }));
    kel_task starter([&] {
        for (size_t i = 0; i < threads.size(); ++i)
            start(*tasks[i], threads[i].name, threads[i].priority);
        note("starter ends");
        return 0;
    });
    start(starter, "starter", 0);  // equal to p0, but it came first
    kelsim_settle();
    const std::vector<std::string> order = {"p0", "p10a", "p10b", "p20", "p30", "p255"};
    std::vector<std::string> want = {"starter ends"};
    for (const std::string &name : order) {
        want.push_back(name + " begins");
        want.push_back(name + " ends");
    }
    EXPECT_EQ(log, want);
}

TEST_F(SchedTest, KelThreadStartedByTheMainThreadRunsBeforeTheStartReturns)
{
    // The main thread is not a kel thread: it runs below all of them, so
    // each of its kernel calls returns once what the call readied has run.
    kel_task t([&] {
        note("ran");
        return 0;
    });
    start(t, "child", 200);
    EXPECT_EQ(log, std::vector<std::string>{"ran"});
}

// Low holds the mutex that high waits for; a middle thread is ready as well.
// With inheritance low runs ahead of middle until it lets the mutex go.
class Inheritance : public SchedTest {
protected:
    kel_sem_t go_low = nullptr;
    kel_sem_t go_middle = nullptr;
    kel_mutex_t mx = nullptr;

    void SetUp() override
    {
        SchedTest::SetUp();  // virtual time, before the first kernel call
        go_low = kel_sem_create("go_low", 0, 0);
        go_middle = kel_sem_create("go_mid", 0, 0);
        mx = kel_mutex_create("mx", 0);
    }

    void start_low()
    {
        run_as("low", [&] {
            kel_mutex_take(mx, KEL_WAIT_FOREVER);
            kel_sem_take(go_low, KEL_WAIT_FOREVER);
            note("low works");
            kel_mutex_release(mx);
            note("low done");
            return 0;
        });
        run_as("middle", [&] {
            kel_sem_take(go_middle, KEL_WAIT_FOREVER);
            note("middle runs");
            return 0;
        });
    }

    // Readies middle and low at once, from a thread more urgent than both.
    void ready_both()
    {
        kel_task releaser([&] {
            kel_sem_release(go_middle);
            kel_sem_release(go_low);
            return 0;
        });
        start(releaser, "releaser", 0);
        kelsim_settle();
    }

    // Starts one of the three at its priority and lets it run until it blocks.
    kel_task &run_as(const char *name, std::function<kel_err_t()> body)
    {
        tasks_.push_back(std::make_unique<kel_task>(std::move(body)));
        const std::string n = name;
        start(*tasks_.back(), name, n == "low" ? 30 : n == "middle" ? 20 : 5);
        kelsim_settle();
        return *tasks_.back();
    }

    void TearDown() override
    {
        SchedTest::TearDown();
        for (auto &t : tasks_)
            if (!t->done())
                t.release();
        kel_sem_delete(go_low);
        kel_sem_delete(go_middle);
        kel_mutex_delete(mx);
    }

    std::vector<std::unique_ptr<kel_task>> tasks_;
};

TEST_F(Inheritance, OwnerRunsAtItsWaitersPriorityAheadOfAReadyMiddleThread)
{
    start_low();
    run_as("high", [&] {
        kel_err_t rc = kel_mutex_take(mx, KEL_WAIT_FOREVER);
        note("high has the mutex");
        kel_mutex_release(mx);
        return rc;
    });
    ready_both();
    EXPECT_EQ(log, (std::vector<std::string>{"low works", "high has the mutex", "middle runs", "low done"}));
}

TEST_F(Inheritance, OwnerFallsBackWhenItsWaiterGivesUp)
{
    start_low();
    kel_task &high = run_as("high", [&] { return kel_mutex_take(mx, 5); });
    kelsim_advance(5);
    ASSERT_TRUE(high.done());
    EXPECT_EQ(high.result(), KELSIM_ETIMEOUT);
    ready_both();
    EXPECT_EQ(log, (std::vector<std::string>{"middle runs", "low works", "low done"}));
}

TEST_F(Inheritance, RaisedPriorityPassesDownAChainOfOwners)
{
    // low holds mx and waits for inner, which "middle2" holds while waiting
    // for go_low: high's wait on mx must raise low, and low's wait on inner
    // must raise middle2 in turn.
    kel_mutex_t inner = kel_mutex_create("inner", 0);
    kel_task holder([&] {
        kel_mutex_take(inner, KEL_WAIT_FOREVER);
        kel_sem_take(go_low, KEL_WAIT_FOREVER);
        note("holder works");
        kel_mutex_release(inner);
        return 0;
    });
    start(holder, "holder", 40);
    kelsim_settle();
    run_as("low", [&] {
        kel_mutex_take(mx, KEL_WAIT_FOREVER);
        kel_mutex_take(inner, KEL_WAIT_FOREVER);
        note("low has both");
        kel_mutex_release(inner);
        kel_mutex_release(mx);
        return 0;
    });
    run_as("middle", [&] {
        kel_sem_take(go_middle, KEL_WAIT_FOREVER);
        note("middle runs");
        return 0;
    });
    run_as("high", [&] {
        kel_mutex_take(mx, KEL_WAIT_FOREVER);
        note("high has the mutex");
        kel_mutex_release(mx);
        return 0;
    });
    ready_both();
    EXPECT_EQ(log, (std::vector<std::string>{"holder works", "low has both", "high has the mutex", "middle runs"}));
    EXPECT_EQ(kel_mutex_delete(inner), 0);
}

TEST_F(SchedTest, CriticalSectionHolderIsNotPreemptedByWhatItReadies)
{
    kel_sem_t go = kel_sem_create("go", 0, 0);
    run([&] {
        kel_sem_take(go, KEL_WAIT_FOREVER);
        note("urgent runs");
        return 0;
    }, "urgent");
    kel_task low([&] {
        kel_enter_critical();
        kel_sem_release(go);
        note("low still in the critical section");
        kel_exit_critical();
        note("low after it");
        return 0;
    });
    start(low, "low", 30);
    kelsim_settle();
    EXPECT_EQ(log, (std::vector<std::string>{"low still in the critical section", "urgent runs", "low after it"}));
    EXPECT_EQ(kel_sem_delete(go), 0);
}

// Waiters on one semaphore, of mixed priorities, blocked in the order
// started; a releaser more urgent than all of them releases three units
// before it ends. The units go to the most urgent waiters, the first blocked
// among equals; the others wait on for the next units, in the same order.
TEST_F(SchedTest, ReleasesServeOneSemaphoresWaitersMostUrgentFirstThenInBlockingOrder)
{
    kel_sem_t units = kel_sem_create("units", 0, 0);
    struct entry {
        const char *name;
        kel_uint8_t priority;
    };
    const std::vector<entry> waiters = {{"w20a", 20}, {"w10a", 10}, {"w30", 30}, {"w10b", 10}, {"w20b", 20}};
    std::vector<std::unique_ptr<kel_task>> tasks;
    for (const entry &e : waiters) {
        tasks.push_back(std::make_unique<kel_task>([this, units, name = std::string(e.name)] {
            const kel_err_t rc = kel_sem_take(units, KEL_WAIT_FOREVER);
            note(name);
            return rc;
        }));
        start(*tasks.back(), e.name, e.priority);
    }
    kel_task releaser([&] {
        for (int i = 0; i < 3; ++i)
            kel_sem_release(units);
        note("releaser ends");
        return 0;
    });
    start(releaser, "releaser", 1);
    kelsim_settle();
    EXPECT_EQ(log, (std::vector<std::string>{"releaser ends", "w10a", "w10b", "w20a"}));
    // One unit at a time from the main thread: each serves the next waiter.
    kel_sem_release(units);
    EXPECT_EQ(log.back(), "w20b");
    kel_sem_release(units);
    EXPECT_EQ(log.back(), "w30");
    EXPECT_EQ(kel_sem_delete(units), 0);
}

// Equals are readied in the order wakes reached them, not the order they
// blocked in, and a waiter woken twice before it is readied keeps the place
// of its first wake. Inside a critical section the wakes gather; they are
// resolved when it ends.
TEST_F(SchedTest, WokenEqualsAreReadiedInWakeOrderAndASecondWakeKeepsTheFirstPlace)
{
    kel_sem_t s = kel_sem_create("s", 0, 0);
    kel_event_t e = kel_event_create("e", 0);
    kel_task on_sem([&] {
        const kel_err_t rc = kel_sem_take(s, KEL_WAIT_FOREVER);
        note("on_sem");
        return rc;
    });
    kel_task on_event([&] {
        kel_uint32_t got = 0;
        const kel_err_t rc = kel_event_recv(e, 1, KEL_EVENT_FLAG_OR, KEL_WAIT_FOREVER, &got);
        note("on_event");
        return rc;
    });
    start(on_sem, "on_sem", 10);  // blocks first
    start(on_event, "on_event", 10);
    kel_task waker([&] {
        kel_enter_critical();
        kel_event_send(e, 1);   // on_event is woken first
        kel_sem_release(s);     // then on_sem
        kel_event_send(e, 1);   // on_event again: it keeps its place
        kel_exit_critical();
        note("waker ends");
        return 0;
    });
    start(waker, "waker", 1);
    kelsim_settle();
    EXPECT_EQ(log, (std::vector<std::string>{"waker ends", "on_event", "on_sem"}));
    EXPECT_EQ(kel_sem_delete(s), 0);
    EXPECT_EQ(kel_event_delete(e), 0);
}

}  // namespace
