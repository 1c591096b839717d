// SPDX-License-Identifier: Apache-2.0
// The heartbeat on the simulated kernel's virtual time: the tick moves only
// when the test advances it, so every beat lands on its exact tick, however
// fast or slow the machine is.
#include <gtest/gtest.h>

#include <kelsim.h>

#include "heartbeat.h"

class Heartbeat : public ::testing::Test
{
protected:
    // Virtual time is chosen before the first kernel call. The timer
    // service must run before any timer starts; it runs until the process
    // ends, so it is started once.
    static void SetUpTestSuite()
    {
        kelsim_use_virtual_time(1);
        kel_system_timer_init(4096);
    }
};

TEST_F(Heartbeat, BeatsOnEveryPeriodAndStopsAfterTheLast)
{
    struct heartbeat hb;
    ASSERT_EQ(heartbeat_start(&hb, 100, 3), 0);

    // kelsim_advance returns once the threads it woke (the timer service,
    // then the worker) have blocked again: what they did is visible here.
    kelsim_advance(250);
    ASSERT_EQ(hb.seen, 2u);
    EXPECT_EQ(hb.at[0], 100u);
    EXPECT_EQ(hb.at[1], 200u);

    kelsim_advance(50);
    ASSERT_EQ(hb.seen, 3u);
    EXPECT_EQ(hb.at[2], 300u);

    kelsim_advance(1000);
    EXPECT_EQ(hb.seen, 3u) << "the timer beat on after the last beat";
    heartbeat_finish(&hb);
}

TEST_F(Heartbeat, ABeatComesOnItsDeadlineTickAndNotBefore)
{
    struct heartbeat hb;
    ASSERT_EQ(heartbeat_start(&hb, 30, 2), 0);
    kelsim_advance(29);
    EXPECT_EQ(hb.seen, 0u);
    kelsim_advance(1);
    ASSERT_EQ(hb.seen, 1u);
    EXPECT_EQ(hb.at[0], 30u);
    kelsim_advance(30);
    ASSERT_EQ(hb.seen, 2u);
    EXPECT_EQ(hb.at[1], 60u);
    heartbeat_finish(&hb);
}

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
