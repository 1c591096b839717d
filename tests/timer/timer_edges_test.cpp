// SPDX-License-Identifier: Apache-2.0
// The timer list at the edges of its tick arithmetic: a deadline half the
// tick range away, and lists whose deadlines spread over more than half the
// range, where list order is no longer deadline order.
#include <gtest/gtest.h>

#include <vector>

#include "timer_fixture.h"

namespace {

using namespace timer_test;

constexpr kel_tick_t half_range = 0x7FFFFFFEu;

class TimerEdges : public TimerTest {
protected:
    void SetUp() override
    {
        TimerTest::SetUp();
        bring_up();
    }

    void TearDown() override
    {
        for (kel_timer *t : listed())
            kel_timer_detach(t);
        TimerTest::TearDown();
    }
};

// Catches a due test one tick short: the largest distance the list compares
// still counts as reached, one more looks like a deadline ahead.
TEST_F(TimerEdges, ATimerOverdueByHalfTheRangeStillFires)
{
    Probe &overdue = start_at(probe(1, 10), 1000);  // 1010
    tick = 1010 + half_range;
    kel_soft_timer_check();
    EXPECT_EQ(fired, std::vector<int>{1});
    EXPECT_TRUE(self_linked(*overdue.t));

    fired.clear();
    Probe &ahead = start_at(probe(2, 10), 1000);
    tick = 1010 + half_range + 1;
    kel_soft_timer_check();
    EXPECT_TRUE(fired.empty());
    EXPECT_EQ(listed(), std::vector<kel_timer *>{ahead.t});
}

// Catches an index that keeps searching a list whose end has moved more
// than half the range past its first deadline: list order is then no
// longer deadline order, and only the walk from the head puts a start in
// its place.
TEST_F(TimerEdges, AnIndexedListThatGrowsPastHalfTheRangeAtItsEndIsWalkedFromTheHead)
{
    std::vector<kel_timer *> reference;  // where the walk from the head puts each start
    auto walk_start = [&](kel_timer *t, kel_tick_t at) {
        tick = at;
        ASSERT_EQ(kel_timer_start(t), 0);
        const kel_tick_t d = t->timeout_tick;
        auto place = reference.begin();
        while (place != reference.end() && !((*place)->timeout_tick != d &&
                                             kel_tick_t((*place)->timeout_tick - d) <= half_range))
            ++place;
        reference.insert(place, t);
        ASSERT_EQ(listed(), reference) << "start at deadline " << d;
    };

    constexpr int n = 200;  // enough for the list to get its index
    std::vector<kel_timer> timers(n + 4);
    for (int i = 0; i < n; ++i) {
        kel_timer_init(&timers[i], "long", probe_fired, nullptr, kel_tick_t(1 + i), 0);  // 1001 ... 1200
        walk_start(&timers[i], 1000);
    }
    ASSERT_GT(_kel_timer_index_bytes(), 0u);

    // Half the range and one past the first deadline: the walk puts it last.
    kel_timer &end = timers[n];
    kel_timer_init(&end, "end", probe_fired, nullptr, 100, 0);
    walk_start(&end, 1001 + half_range + 1 - 100);
    ASSERT_EQ(listed().back(), &end);

    // Seen from 1001 the end looks earlier, and every timer after the first
    // later: the walk stops behind the first; a search that took the list
    // as sorted would go behind the end.
    const struct {
        kel_tick_t at, time;
    } starts[] = {{1000, 1}, {1000, 150}, {1000, 500}};
    for (size_t i = 0; i < std::size(starts); ++i) {
        kel_timer_init(&timers[n + 1 + i], "more", probe_fired, nullptr, starts[i].time, 0);
        walk_start(&timers[n + 1 + i], starts[i].at);
    }
    for (kel_timer &t : timers)
        kel_timer_detach(&t);
}

// Catches a sweep that tells from deadlines alone whether a timer started
// during it stands in front of the first one started before: in a list that
// is not sorted the deadlines do not tell, and the new timer, due and first,
// would fire in the sweep that started it.
TEST_F(TimerEdges, ATimerStartedDuringASweepOfAnUnsortedListWaitsForTheNextSweep)
{
    constexpr kel_tick_t now = 1000;
    constexpr kel_tick_t far = now + half_range + 2;  // more than half the range from now
    Probe &first = start_at(probe(1, 0), now);         // due
    start_at(probe(2, 5), now);                          // now + 5
    start_at(probe(3, 16), far - 16);                    // far: the list is not sorted
    Probe &before = probe(4, 16);  // started first in the sweep, at far: last in the list
    Probe &due = probe(5, 0);      // started next, at now: first in the list
    first.action = [&](Probe &) {
        start_at(before, far - 16);
        start_at(due, now);
    };
    tick = now;
    kel_soft_timer_check();
    EXPECT_EQ(fired, std::vector<int>{1});
    ASSERT_FALSE(listed().empty());
    EXPECT_EQ(listed().front(), due.t);

    fired.clear();
    kel_soft_timer_check();
    EXPECT_EQ(fired, std::vector<int>{5});
}

}  // namespace
