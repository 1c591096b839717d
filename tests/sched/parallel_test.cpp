// SPDX-License-Identifier: Apache-2.0
// The calls that wait for progress under the parallel scheduler, in virtual
// time: a kel thread's own settle, and an advance past a delay.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "kel.h"
#include "file_text.h"
#include "kelsim.h"

namespace {

class Parallel : public ::testing::Test {
protected:
    void SetUp() override
    {
        kelsim_use_virtual_time(1);
        // A settle that waits for itself fails in seconds, not in a minute.
        kelsim_set_settle_limit_ms(2000);
        ASSERT_EQ(kelsim_set_scheduler(KELSIM_SCHED_PARALLEL), 0);
    }

    // Starts `entry` and lets the kernel settle.
    static void start(const char *name, void (*entry)(void *), void *parameter)
    {
        kel_thread_t t = kel_thread_create(name, entry, parameter, 16384, 10, 10);
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(kel_thread_startup(t), 0);
        ASSERT_EQ(kelsim_settle(), KELSIM_OK);
    }
};

std::atomic<int> settled_status{-1};
std::atomic<bool> woke{false};

// A kel thread that settles does not wait for itself.
TEST_F(Parallel, AKelThreadsOwnSettleAnswersOk)
{
    start(
        "settler", [](void *) { settled_status = kelsim_settle(); }, nullptr);
    EXPECT_EQ(settled_status.load(), KELSIM_OK);
}

TEST_F(Parallel, AnAdvancePastADelayWakesTheThread)
{
    start(
        "sleeper",
        [](void *) {
            kel_thread_mdelay(10);
            woke = true;
        },
        nullptr);
    ASSERT_EQ(kelsim_advance(9), KELSIM_OK);
    EXPECT_FALSE(woke.load());
    ASSERT_EQ(kelsim_advance(1), KELSIM_OK);
    EXPECT_TRUE(woke.load());
}

// Its timeline shows a thread ready from its start until its host thread
// first runs, then running and blocked.
TEST_F(Parallel, TimelineShowsAThreadReadyAtItsStart)
{
    const std::string path = "parallel_timeline_" + std::to_string(getpid()) + ".json";
    ASSERT_EQ(kelsim_timeline_open(path.c_str()), 0);
    start(
        "napper", [](void *) { kel_thread_mdelay(5); }, nullptr);
    ASSERT_EQ(kelsim_advance(5), KELSIM_OK);
    kelsim_timeline_close();
    const std::string text = sched_test::file_text(path);
    std::remove(path.c_str());
    for (const char *state : {"\"state\":\"ready\"", "\"state\":\"running\"", "\"state\":\"blocked\""})
        EXPECT_NE(text.find(state), std::string::npos) << state << " in\n" << text;
}

}  // namespace
