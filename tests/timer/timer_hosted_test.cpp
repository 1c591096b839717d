// SPDX-License-Identifier: Apache-2.0
// The timer service on the hosted kernel in virtual time: the real service
// thread, woken by the real kernel timer, fires timers at the ticks their
// deadlines name, and nothing moves until the test advances time.
#include <gtest/gtest.h>

#include <mutex>
#include <utility>
#include <vector>

#include "kel.h"
#include "kelsim.h"

namespace {

using Fire = std::pair<int, kel_tick_t>;  // which timer, at which tick

// The timer functions append while the service runs them and the test reads the result, so record
// and fires() both take m.
struct Log {
    std::mutex m;
    std::vector<Fire> fires;
};

struct Probe {
    Log *log;
    int id;
    kel_timer_t timer = nullptr;
    // record acts on this after logging the fire. Any value but nothing needs timer set before the
    // start.
    enum { nothing, stop_self, delete_self } then = nothing;
};

void record(void *parameter)
{
    auto *p = static_cast<Probe *>(parameter);
    {
        // The inner block drops the lock before the stop or delete below, so neither runs with m
        // held.
        std::lock_guard<std::mutex> g(p->log->m);
        p->log->fires.emplace_back(p->id, kel_tick_get());
    }
    if (p->then == Probe::stop_self) {
        EXPECT_EQ(kel_timer_stop(p->timer), 0);
    } else if (p->then == Probe::delete_self) {
        EXPECT_EQ(kel_timer_delete(p->timer), 0);
    }
}

class HostedTimers : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Done once for the suite, so the tick runs on from test to test; tests measure from the
        // tick they read or set.
        kelsim_use_virtual_time(1);
        kel_system_timer_init(0);
    }

    void TearDown() override { kelsim_settle(); }

    std::vector<Fire> fires()
    {
        // Settle before locking: a timer function still to run needs m to log its fire.
        kelsim_settle();
        std::lock_guard<std::mutex> g(log.m);
        return log.fires;
    }

    Log log;
};

TEST_F(HostedTimers, PeriodicAndOneShotTimersFireAtTheirVirtualTicks)
{
    const kel_tick_t t0 = kelsim_tick();
    Probe p{&log, 1}, o{&log, 2};
    kel_timer periodic, once;
    kel_timer_init(&periodic, "per", record, &p, 10, KEL_TIMER_PERIODIC);
    kel_timer_init(&once, "once", record, &o, 25, 0);
    ASSERT_EQ(kel_timer_start(&periodic), 0);
    ASSERT_EQ(kel_timer_start(&once), 0);

    kelsim_advance(9);
    EXPECT_TRUE(fires().empty());
    // 9 + 91 = 100 ticks, ten periods of 10. The one-shot's 25 falls between 20 and 30, hence its
    // place after k == 2.
    kelsim_advance(91);
    std::vector<Fire> expected;
    for (kel_tick_t k = 1; k <= 10; ++k) {
        expected.emplace_back(1, t0 + 10 * k);
        if (k == 2)
            expected.emplace_back(2, t0 + 25);
    }
    EXPECT_EQ(fires(), expected);
    EXPECT_EQ(once.parent.flag & KEL_TIMER_ACTIVE, 0);
    // The tenth fire, at t0 + 100, has already set the next deadline.
    EXPECT_EQ(periodic.timeout_tick, t0 + 110);

    EXPECT_EQ(kel_timer_stop(&periodic), 0);
    kelsim_advance(50);
    EXPECT_EQ(fires().size(), expected.size());
}

TEST_F(HostedTimers, PeriodsCarryOnAcrossTheWrapOfTheTick)
{
    // From 0xFFFFFFF0, periods of 7 give 0xFFFFFFF7 and 0xFFFFFFFE, then wrap to 0x5. The fifth
    // falls 35 ticks on, inside the 36 advanced.
    kelsim_set_tick(0xFFFFFFF0u);
    Probe p{&log, 1};
    kel_timer periodic;
    kel_timer_init(&periodic, "wrap", record, &p, 7, KEL_TIMER_PERIODIC);
    ASSERT_EQ(kel_timer_start(&periodic), 0);
    kelsim_advance(36);
    const std::vector<Fire> expected{{1, 0xFFFFFFF7u}, {1, 0xFFFFFFFEu}, {1, 0x5}, {1, 0xC}, {1, 0x13}};
    EXPECT_EQ(fires(), expected);
    // The timer and its probe live in this frame, so the timer must be stopped before the test
    // returns.
    EXPECT_EQ(kel_timer_stop(&periodic), 0);
}

// Longer than start allows, yet callers give such times: the service must
// neither spin at the start's tick nor fire before the deadline.
TEST_F(HostedTimers, TimesBeyondHalfTheRangeWaitForTheirDeadline)
{
    for (const kel_tick_t time : {0x7FFFFFFFu, 0x80000000u, 0x80000001u}) {
        SCOPED_TRACE(time);
        // All three rounds share one log; an earlier round's fire would break the comparisons
        // below.
        log.fires.clear();
        const kel_tick_t t0 = kelsim_tick();
        Probe p{&log, 1};
        kel_timer once;
        kel_timer_init(&once, "far", record, &p, time, 0);
        ASSERT_EQ(kel_timer_start(&once), 0);
        kelsim_advance(5);
        EXPECT_EQ(kelsim_tick(), t0 + 5);
        EXPECT_TRUE(fires().empty());
        // 5 + (time - 5) lands exactly on the deadline.
        kelsim_advance(time - 5);
        EXPECT_EQ(fires(), (std::vector<Fire>{{1, t0 + time}}));
    }
}

TEST_F(HostedTimers, TimersTakenDownByTheirOwnFunctionsFireOnce)
{
    const kel_tick_t t0 = kelsim_tick();
    Probe s{&log, 1}, d{&log, 2};
    kel_timer stopping;
    kel_timer_init(&stopping, "stop", record, &s, 3, KEL_TIMER_PERIODIC);
    s.timer = &stopping;
    s.then = Probe::stop_self;
    d.timer = kel_timer_create("del", record, &d, 3, KEL_TIMER_PERIODIC);
    ASSERT_NE(d.timer, nullptr);
    d.then = Probe::delete_self;
    ASSERT_EQ(kel_timer_start(&stopping), 0);
    ASSERT_EQ(kel_timer_start(d.timer), 0);
    // Room for six periods of 3, so a timer still running would log more than one fire.
    kelsim_advance(20);
    EXPECT_EQ(fires(), (std::vector<Fire>{{1, t0 + 3}, {2, t0 + 3}}));
    // Comparing the whole flag shows that the stop cleared KEL_TIMER_ACTIVE and kept the timer
    // periodic.
    EXPECT_EQ(stopping.parent.flag, KEL_TIMER_PERIODIC);
    // A node that points to itself is in no list.
    EXPECT_EQ(stopping.row[0].next, &stopping.row[0]);
}

}  // namespace
