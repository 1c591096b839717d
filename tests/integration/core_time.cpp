// SPDX-License-Identifier: Apache-2.0
// The tick on virtual time: its start value, wrap-around, and timed waits
// that cross the wrap or a change of the start value.
#include "core_support.h"

namespace {

using core_test::CoreTest;
using core_test::kel_task;

using Tick = CoreTest;

TEST_F(Tick, StartsWhereTheTestSetsItAndWrapsModulo2To32)
{
    kelsim_set_tick(0xFFFFFFFD);
    EXPECT_EQ(kel_tick_get(), 0xFFFFFFFDu);
    EXPECT_EQ(kelsim_tick(), 0xFFFFFFFDu);
    kelsim_advance(2);
    EXPECT_EQ(kel_tick_get(), 0xFFFFFFFFu);
    // From 0xFFFFFFFF three ticks lead through 0 and 1 to 2.
    kelsim_advance(3);
    EXPECT_EQ(kel_tick_get(), 2u);
    kelsim_advance(0);
    EXPECT_EQ(kel_tick_get(), 2u) << "time stands still between advances";
}

TEST_F(Tick, TimedWaitAcrossTheWrapEndsOnTime)
{
    kel_sem_t sem = kel_sem_create("wrap", 0, KEL_IPC_FLAG_FIFO);
    ASSERT_NE(sem, nullptr);
    // Set before the task starts waiting, so its 5 ticks end at 2, past the wrap. That deadline is
    // a smaller number than the starting tick, so a plain comparison of the two would end the wait
    // at once.
    kelsim_set_tick(0xFFFFFFFD);
    kel_tick_t woke = 0;
    kel_task &t = run([&] {
        kel_err_t r = kel_sem_take(sem, 5);
        woke = kel_tick_get();
        return r;
    });
    kelsim_advance(4);
    EXPECT_FALSE(t.done());
    kelsim_advance(1);
    ASSERT_TRUE(t.done());
    EXPECT_EQ(t.result(), KELSIM_ETIMEOUT);
    EXPECT_EQ(woke, 2u);
    EXPECT_EQ(kel_sem_delete(sem), 0);
}

TEST_F(Tick, SettingTheTickLeavesPendingWaitsTheirTicks)
{
    kel_task &t = run([] { return kel_thread_mdelay(10); });
    kelsim_advance(5);
    // Half of the delay is over. The remaining 5 ticks must still pass after the jump, so the task
    // ends at tick 5 of the new count.
    kelsim_set_tick(0);
    kelsim_advance(4);
    EXPECT_FALSE(t.done());
    kelsim_advance(1);
    EXPECT_TRUE(t.done());
    EXPECT_EQ(kel_tick_get(), 5u);
}

TEST_F(Tick, WaitersWithDifferentDeadlinesWakeInDeadlineOrderWithinOneAdvance)
{
    kel_tick_t woke[3] = {};
    const kel_tick_t start = kel_tick_get();
    // Started in the order 30, 10, 20, so waking in start order would not pass for waking by
    // deadline.
    kel_task &late = run([&] { kel_thread_mdelay(30); woke[2] = kel_tick_get(); return 0; });
    kel_task &early = run([&] { kel_thread_mdelay(10); woke[0] = kel_tick_get(); return 0; });
    kel_task &mid = run([&] { kel_thread_mdelay(20); woke[1] = kel_tick_get(); return 0; });
    // One advance covers all three deadlines. Each task notes the tick it woke at; if time jumped
    // straight to the end, all would note start + 1000.
    kelsim_advance(1000);
    EXPECT_TRUE(late.done() && early.done() && mid.done());
    EXPECT_EQ(woke[0], start + 10);
    EXPECT_EQ(woke[1], start + 20);
    EXPECT_EQ(woke[2], start + 30);
    EXPECT_EQ(kel_tick_get(), start + 1000);
}

}  // namespace
