// SPDX-License-Identifier: Apache-2.0
// Durations become kernel tick counts: rounded up, held below "forever",
// never blocking when zero or negative; deadlines on the kernel's clock
// survive the tick's wrap.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "cpp_support.h"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using cpp_test::VirtualTime;

constexpr kel_int32_t longest = 0x7FFFFFFE;

struct conversion {
    const char *what;
    kel::timeout given;
    kel_int32_t ticks;
};

TEST(CppTimeout, DurationsRoundUpToTicksAndStayBelowForever)
{
    using thirds = duration<std::int64_t, std::ratio<1, 3>>;
    using weeks = duration<std::int32_t, std::ratio<604800>>;
    // Ratios whose terms, taken together, do not fit 64 bits.
    constexpr std::intmax_t most = std::numeric_limits<std::intmax_t>::max();
    using odd = duration<long long, std::ratio<999999937, 1000000007>>;  // about 1 s
    using smallest = duration<long long, std::ratio<1, most>>;
    using largest = duration<long long, std::ratio<most>>;
    using nearly_one = duration<long long, std::ratio<most, most - 1>>;  // a hair over 1 s
    using nearly_a_thousandth = duration<long long, std::ratio<most / 1000, most>>;  // a hair under 1 ms
    using kiloseconds_and_a_bit = duration<long long, std::ratio<1000000007, 1000>>;
    // 10,240,000,000,000,001 of these make a hair over 512 ms; dividing out
    // the remainder's share meets a partial remainder equal to the divisor.
    using fifty_attoseconds = duration<long long, std::ratio<1, 20000000000000001>>;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const conversion table[] = {
        {"forever", kel::forever, KEL_WAIT_FOREVER},
        {"zero", 0ms, 0},
        {"negative", -5ms, 0},
        {"most negative", nanoseconds::min(), 0},
        {"one nanosecond", 1ns, 1},
        {"999 microseconds", 999us, 1},
        {"one millisecond", 1000us, 1},
        {"a hair over one", 1001us, 2},
        {"seconds", 2s, 2000},
        {"a third of a second", thirds(1), 334},
        {"the longest wait", milliseconds(longest), longest},
        {"one more", milliseconds(longest + 1LL), longest},
        {"a week of int32", weeks(1), 604800000},
        {"weeks past the limit", weeks(5), longest},
        {"most hours", hours::max(), longest},
        {"most nanoseconds", nanoseconds::max(), longest},
        {"unsigned milliseconds", duration<std::uint32_t, std::milli>(0xFFFFFFFFu), longest},
        {"odd ratio, beyond the cap", odd(959230900), longest},
        {"odd ratio, just below the cap", odd(2147483), 2147482850},
        {"the shortest unit, a second of it", smallest(most), 1000},
        {"the shortest unit, once", smallest(1), 1},
        {"the longest unit, once", largest(1), longest},
        {"a hair over a second", nearly_one(1), 1001},
        {"most of a hair over a second", nearly_one(most), longest},
        {"a hair under three milliseconds", nearly_a_thousandth(3), 3},
        {"exact, far above a second", kiloseconds_and_a_bit(2), 2000000014},
        {"a remainder step equal to the divisor", fifty_attoseconds(10240000000000001), 513},
        {"unsigned, far beyond the cap", duration<unsigned long long, std::ratio<7, 4096>>(~0ULL), longest},
        {"fractional seconds", duration<double>(1.0005), 1001},
        {"whole fractional", duration<double, std::milli>(7.0), 7},
        {"tiny fraction", duration<double>(1e-12), 1},
        {"negative fraction", duration<double>(-0.5), 0},
        {"not a number", duration<double>(nan), 0},
        {"infinite", duration<double>(inf), longest},
        {"minus infinite", duration<double>(-inf), 0},
    };
    for (const conversion &c : table)
        EXPECT_EQ(c.given.count(), c.ticks) << c.what;
}

TEST(CppTimeout, ConstantDurationsConvertAtCompileTime)
{
    static_assert(kel::timeout(10ms).count() == 10);
    static_assert(kel::timeout(kel::forever).count() == KEL_WAIT_FOREVER);
    static_assert(kel::timeout(24h * 30).count() == longest);
    static_assert(kel::timeout(duration<long long, std::ratio<999999937, 1000000007>>(959230900)).count() == longest);
    SUCCEED();
}

class CppClock : public VirtualTime {};

TEST_F(CppClock, ReadsTheKernelTick)
{
    kelsim_set_tick(1234);
    EXPECT_EQ(kel::clock::now().time_since_epoch().count(), 1234);
    kelsim_advance(6);
    EXPECT_EQ(kel::clock::now().time_since_epoch().count(), 1240);
}

// A wait until a deadline that lies beyond the wrap of the tick lasts as
// long as the distance; one whose deadline has passed does not block.
TEST_F(CppClock, DeadlinesAcrossTheWrapWaitTheirDistance)
{
    kelsim_set_tick(0xFFFFFFF0u);
    kel::semaphore never(0);
    std::atomic<bool> finished{false}, taken{true};
    const auto deadline = kel::clock::now() + 20ms;  // tick 4, past the wrap
    kel::thread waiter("waiter", [&] {
        taken = never.try_acquire_until(deadline);
        finished = true;
    });
    kelsim_settle();
    kelsim_advance(19);
    EXPECT_FALSE(finished);
    kelsim_advance(1);
    EXPECT_TRUE(finished);
    EXPECT_FALSE(taken);
    EXPECT_EQ(kelsim_tick(), 4u);

    kelsim_trace_enable(1);
    EXPECT_FALSE(never.try_acquire_until(kel::clock::now() - 1ms));
    EXPECT_FALSE(never.try_acquire_until(steady_clock::now() - 1s));
    const std::vector<kelsim_call> takes = cpp_test::calls(_NRSYS_sem_take);
    ASSERT_EQ(takes.size(), 2u);
    for (const kelsim_call &take : takes)
        EXPECT_EQ(static_cast<kel_int32_t>(take.args[1]), 0);
}

// A deadline on the kernel's clock that falls within a tick waits to the
// end of that tick, as the same distance given as a duration does; one that
// has passed by less than a tick does not wait.
TEST_F(CppClock, SubTickDeadlinesRoundUpAsDurationsDo)
{
    const nanoseconds offsets[] = {1ns, 999us, 1ms, 1001us, 1500us, 2ms - 1ns, -1ns, -999us};
    kel::semaphore ready(100);  // every take is met at once, so only its timeout counts
    for (const kel_tick_t tick : {kel_tick_t{1000}, kel_tick_t{0xFFFFFFFFu}}) {
        kelsim_set_tick(tick);
        kelsim_trace_enable(1);
        for (const nanoseconds offset : offsets)
            EXPECT_TRUE(ready.try_acquire_until(kel::clock::now() + offset));
        const std::vector<kelsim_call> takes = cpp_test::calls(_NRSYS_sem_take);
        ASSERT_EQ(takes.size(), std::size(offsets));
        for (std::size_t i = 0; i < std::size(offsets); ++i)
            EXPECT_EQ(static_cast<kel_int32_t>(takes[i].args[1]), kel::timeout(offsets[i]).count())
                << offsets[i].count() << " ns from tick " << tick;
        kelsim_trace_enable(0);
    }
}

TEST_F(CppClock, SleepingRoundsUpToWholeTicks)
{
    std::atomic<bool> awake{false};
    kel::thread sleeper("sleeper", [&] {
        kel::this_thread::sleep_for(14200us);
        awake = true;
    });
    kelsim_settle();
    kelsim_advance(14);
    EXPECT_FALSE(awake);
    kelsim_advance(1);
    EXPECT_TRUE(awake);

    kelsim_trace_enable(1);
    EXPECT_TRUE(kel::this_thread::sleep_for(0s));
    EXPECT_TRUE(kel::this_thread::sleep_for(-3ms));
    EXPECT_EQ(cpp_test::calls_of(_NRSYS_kel_thread_mdelay), 0u);
}

}  // namespace
