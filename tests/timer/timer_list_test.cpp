// SPDX-License-Identifier: Apache-2.0
// The ordered timer list: where a started timer is linked, on a tick the
// test sets, across the wrap of the tick and at the half-range boundary.
#include <gtest/gtest.h>

#include <array>

#include "timer_fixture.h"

namespace {

using namespace timer_test;

void nothing(void *) {}

class TimerList : public TimerTest {
protected:
    void SetUp() override
    {
        TimerTest::SetUp();
        bring_up();
    }

    // Sets up a one-shot timer of `time` ticks and starts it at `at`.
    kel_timer &start_at(kel_timer &t, kel_tick_t at, kel_tick_t time)
    {
        kel_timer_init(&t, "t", nothing, nullptr, time, 0);
        tick = at;
        EXPECT_EQ(kel_timer_start(&t), 0);
        return t;
    }
};

TEST_F(TimerList, TimersStartedAtOneTickStandInDeadlineOrder)
{
    std::array<kel_timer, 3> t{};
    start_at(t[0], 5000, 50);
    start_at(t[1], 5000, 10);
    start_at(t[2], 5000, 30);
    EXPECT_EQ(listed(), (std::vector<kel_timer *>{&t[1], &t[2], &t[0]}));
    EXPECT_EQ(deadlines(), (std::vector<kel_tick_t>{5010, 5030, 5050}));
}

TEST_F(TimerList, EqualDeadlinesStandInStartOrderBetweenEarlierAndLaterOnes)
{
    std::array<kel_timer, 5> t{};
    start_at(t[0], 100, 20);  // 120
    start_at(t[1], 100, 5);   // 105
    start_at(t[2], 110, 10);  // 120
    start_at(t[3], 90, 30);   // 120
    start_at(t[4], 100, 40);  // 140
    EXPECT_EQ(listed(), (std::vector<kel_timer *>{&t[1], &t[0], &t[2], &t[3], &t[4]}));
}

TEST_F(TimerList, ADeadlineThatWrappedPastZeroGoesAfterOneJustBeforeTheWrap)
{
    std::array<kel_timer, 3> t{};
    start_at(t[0], 0xFFFFFFE0u, 0x10);  // 0xFFFFFFF0
    start_at(t[1], 0xFFFFFFF0u, 0x20);  // 0x00000010
    start_at(t[2], 0xFFFFFFE0u, 0x08);  // 0xFFFFFFE8, earliest
    EXPECT_EQ(deadlines(), (std::vector<kel_tick_t>{0xFFFFFFE8u, 0xFFFFFFF0u, 0x10}));

    // And the other way round: the wrapped one first, the earlier one in front of it.
    _kel_timer_forget_service();
    bring_up();
    std::array<kel_timer, 2> u{};
    start_at(u[0], 0xFFFFFFF0u, 0x20);  // 0x10
    start_at(u[1], 0xFFFFFFE0u, 0x10);  // 0xFFFFFFF0
    EXPECT_EQ(listed(), (std::vector<kel_timer *>{&u[1], &u[0]}));
}

// A listed deadline ahead of the new one by 0x7FFFFFFE is later; by
// 0x7FFFFFFF it counts as earlier, so the new timer goes behind it.
TEST_F(TimerList, HalfTheTickRangeDecidesWhichDeadlineIsEarlier)
{
    struct Case {
        kel_tick_t listed_ahead_by;
        bool new_goes_first;
    };
    for (const Case c : {Case{0x7FFFFFFEu, true}, Case{0x7FFFFFFFu, false}, Case{1, true}}) {
        SCOPED_TRACE(c.listed_ahead_by);
        _kel_timer_forget_service();
        bring_up();
        kel_timer old{}, fresh{};
        start_at(old, 0x10 + c.listed_ahead_by, 0);
        start_at(fresh, 0x10, 0);
        const std::vector<kel_timer *> fresh_first{&fresh, &old}, old_first{&old, &fresh};
        EXPECT_EQ(listed(), c.new_goes_first ? fresh_first : old_first);
    }
}

TEST_F(TimerList, StartingAListedTimerMovesItAndListsItOnce)
{
    std::array<kel_timer, 3> t{};
    start_at(t[0], 100, 10);  // 110
    start_at(t[1], 100, 20);  // 120
    start_at(t[2], 100, 30);  // 130
    tick = 125;
    ASSERT_EQ(kel_timer_start(&t[0]), 0);  // 135
    EXPECT_EQ(listed(), (std::vector<kel_timer *>{&t[1], &t[2], &t[0]}));
    tick = 90;
    ASSERT_EQ(kel_timer_start(&t[2]), 0);  // 120, behind t[1]
    EXPECT_EQ(listed(), (std::vector<kel_timer *>{&t[1], &t[2], &t[0]}));
    EXPECT_EQ(deadlines(), (std::vector<kel_tick_t>{120, 120, 135}));
}

TEST_F(TimerList, StartIntoAnEmptyListLinksRightAfterTheHeadAndTimeZeroIsDueAtTheTickRead)
{
    kel_timer t{};
    start_at(t, 0xABCDEF01u, 0);
    kel_list_t *head = _kel_timer_list_head();
    EXPECT_EQ(head->next, &t.row[0]);
    EXPECT_EQ(head->prev, &t.row[0]);
    EXPECT_EQ(t.row[0].next, head);
    EXPECT_EQ(t.row[0].prev, head);
    EXPECT_EQ(t.timeout_tick, 0xABCDEF01u);
    EXPECT_EQ(t.parent.flag & KEL_TIMER_ACTIVE, KEL_TIMER_ACTIVE);
}

}  // namespace
