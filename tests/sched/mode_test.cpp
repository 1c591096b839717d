// SPDX-License-Identifier: Apache-2.0
// Choosing the scheduler: by call before the first kel thread starts, by
// KELSIM_SCHED at start-up, and fixed once a kel thread has started.
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "kel.h"
#include "kelsim.h"

namespace {

void nothing(void *) {}

// One test, since the first kel thread fixes the mode for the process.
TEST(SchedulerMode, ChosenUntilTheFirstKelThreadStartsThenFixed)
{
    if (std::getenv("KELSIM_SCHED") != nullptr)
        GTEST_SKIP() << "the environment chooses the scheduler";
    kelsim_use_virtual_time(0);
    EXPECT_EQ(kelsim_scheduler(), KELSIM_SCHED_PARALLEL);
    kelsim_use_virtual_time(1);
    EXPECT_EQ(kelsim_scheduler(), KELSIM_SCHED_SINGLE);

    EXPECT_EQ(kelsim_set_scheduler(7), -1);
    EXPECT_EQ(kelsim_set_scheduler(-1), -1);
    EXPECT_EQ(kelsim_scheduler(), KELSIM_SCHED_SINGLE);
    EXPECT_EQ(kelsim_set_scheduler(KELSIM_SCHED_PARALLEL), 0);
    EXPECT_EQ(kelsim_scheduler(), KELSIM_SCHED_PARALLEL);
    EXPECT_EQ(kelsim_set_scheduler(KELSIM_SCHED_DEFAULT), 0);
    EXPECT_EQ(kelsim_scheduler(), KELSIM_SCHED_SINGLE);

    kel_thread_t t = kel_thread_create("first", nothing, nullptr, 16384, 10, 10);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(kel_thread_startup(t), 0);
    kelsim_settle();

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(kelsim_set_scheduler(KELSIM_SCHED_PARALLEL), -1);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(kelsim_scheduler(), KELSIM_SCHED_SINGLE);
    EXPECT_NE(said.find("kelsim_set_scheduler"), std::string::npos) << said;
    EXPECT_EQ(said.find('\n'), said.size() - 1) << said;
    EXPECT_EQ(kelsim_set_scheduler(KELSIM_SCHED_SINGLE), 0);
}

// Run by tests/sched/environment.cmake with KELSIM_SCHED set, and plainly.
TEST(SchedulerMode, IsWhatTheEnvironmentSaysEvenInVirtualTime)
{
    kelsim_use_virtual_time(1);
    const char *chosen = std::getenv("KELSIM_SCHED");
    const int want = chosen == nullptr || std::strcmp(chosen, "single") == 0 ? KELSIM_SCHED_SINGLE
                                                                              : KELSIM_SCHED_PARALLEL;
    EXPECT_EQ(kelsim_scheduler(), want);
}

}  // namespace
