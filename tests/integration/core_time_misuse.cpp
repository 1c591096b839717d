// SPDX-License-Identifier: Apache-2.0
// Misuse of the test's control of time: a second advance while one is under
// way, and a change of clock once the kernel is in use. Each is refused with
// one line on stderr and leaves time exactly as it was.
#include <algorithm>
#include <string>

#include <gmock/gmock.h>

#include "core_support.h"

namespace {

using core_test::CoreTest;
using core_test::kel_task;
using ::testing::HasSubstr;

long lines(const std::string &s) { return std::count(s.begin(), s.end(), '\n'); }

using Advance = CoreTest;

// The kel thread's advance comes while the test's advance waits for that very
// thread to settle, so the two overlap on every run.
TEST_F(Advance, OneMadeWhileAnotherIsUnderWayIsRefused)
{
    const kel_tick_t start = kel_tick_get();
    kel_tick_t seen = 0;
    kel_task &t = run([&] {
        kel_thread_mdelay(5);
        kelsim_advance(1000);
        seen = kel_tick_get() - start;
        return 0;
    });
    ::testing::internal::CaptureStderr();
    kelsim_advance(100);
    const std::string err = ::testing::internal::GetCapturedStderr();

    ASSERT_TRUE(t.done());
    EXPECT_EQ(seen, 5u) << "the refused advance moved the clock";
    EXPECT_EQ(kel_tick_get() - start, 100u);
    EXPECT_EQ(lines(err), 1) << err;
    EXPECT_THAT(err, HasSubstr("kelsim_advance"));

    kelsim_advance(1);
    EXPECT_EQ(kel_tick_get() - start, 101u) << "once the first is over, advancing works again";
}

// GetParam(): the mode the process starts in. Each case must be the first to
// choose a mode in its process, as it is when ctest runs it.
class ClockChoice : public ::testing::TestWithParam<int> {};

TEST_P(ClockChoice, IsFixedByTheFirstKernelCall)
{
    const int mode = GetParam();
    kelsim_use_virtual_time(mode);
    ASSERT_EQ(kelsim_virtual_time(), mode) << "another case chose the clock first in this process";

    const kel_tick_t start = kel_tick_get();
    ::testing::internal::CaptureStderr();
    kelsim_use_virtual_time(!mode);
    const int after_switch = kelsim_virtual_time();
    kelsim_use_virtual_time(mode);  // the clock it already has: no switch, no message
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(after_switch, mode) << "the refused switch changed the clock";
    EXPECT_EQ(lines(err), 1) << err;
    EXPECT_THAT(err, HasSubstr("kelsim_use_virtual_time"));
    if (mode == 1) {
        kelsim_advance(7);
        EXPECT_EQ(kel_tick_get() - start, 7u) << "virtual time still moves only by advancing";
    }
}

INSTANTIATE_TEST_SUITE_P(FromEitherClock, ClockChoice, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int> &p) { return p.param ? "Virtual" : "Real"; });

}  // namespace
