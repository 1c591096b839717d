// SPDX-License-Identifier: Apache-2.0
// Milliseconds to ticks: negative counts wait forever, everything else is
// exact at 1000 ticks a second, up to the largest count, and the kernel is
// never asked.
#include <gtest/gtest.h>

#include "kel.h"
#include "scripted_kernel.h"

namespace {

class TickConversionTest : public kt::ScriptedKernelTest {};

TEST_F(TickConversionTest, ConvertsEveryRangeWithoutTheKernel)
{
    struct Case {
        kel_int32_t ms;
        kel_tick_t ticks;
    };
    const Case cases[] = {
        {INT32_MIN, KEL_TICK_MAX},
        {-1000, KEL_TICK_MAX},
        {KEL_WAIT_FOREVER, KEL_TICK_MAX},
        {0, 0},
        {1, 1},
        {999, 999},
        {1000, 1000},
        {1001, 1001},
        {123456789, 123456789},
        {INT32_MAX, 0x7FFFFFFFu},
    };
    for (const Case &c : cases)
        EXPECT_EQ(kel_tick_from_millisecond(c.ms), c.ticks) << "ms " << c.ms;
    EXPECT_EQ(kt::call_count(), 0u);
}

}  // namespace
