// SPDX-License-Identifier: Apache-2.0
// The heartbeat on the simulated kernel's virtual time: the tick moves only
// when the test advances it, so every beat lands on its exact tick, however
// fast or slow the machine is. The fixture (kelsim_gtest.hpp) chooses
// virtual time, starts the timer service once, checks the status of every
// advance, and turns a hang (a beat that never comes to a test waiting for
// it) into a failed test with the kernel's report.
#include <kelsim_gtest.hpp>

#include "heartbeat.h"

class Heartbeat : public kelsim_gtest::VirtualTimeTest
{
};

TEST_F(Heartbeat, BeatsOnEveryPeriodAndStopsAfterTheLast)
{
    struct heartbeat hb;
    ASSERT_EQ(heartbeat_start(&hb, 100, 3), 0);

    // An advance returns once the threads it woke (the timer service,
    // then the worker) have blocked again: what they did is visible here.
    ASSERT_TRUE(advance(250));
    ASSERT_EQ(hb.seen, 2u);
    EXPECT_EQ(hb.at[0], 100u);
    EXPECT_EQ(hb.at[1], 200u);

    ASSERT_TRUE(run_until([&] { return hb.seen == 3; }, 1000));
    EXPECT_EQ(hb.at[2], 300u);

    ASSERT_TRUE(advance(1000));
    EXPECT_EQ(hb.seen, 3u) << "the timer beat on after the last beat";
    heartbeat_finish(&hb);
}

TEST_F(Heartbeat, ABeatComesOnItsDeadlineTickAndNotBefore)
{
    struct heartbeat hb;
    ASSERT_EQ(heartbeat_start(&hb, 30, 2), 0);
    ASSERT_TRUE(advance(29));
    EXPECT_EQ(hb.seen, 0u);
    ASSERT_TRUE(advance(1));
    ASSERT_EQ(hb.seen, 1u);
    EXPECT_EQ(hb.at[0], 30u);
    ASSERT_TRUE(advance(30));
    ASSERT_EQ(hb.seen, 2u);
    EXPECT_EQ(hb.at[1], 60u);
    heartbeat_finish(&hb);
}

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
