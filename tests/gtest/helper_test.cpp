// SPDX-License-Identifier: Apache-2.0
// The GoogleTest fixture on virtual time: its clock, its timer service and
// its checked calls, whose failures say what the kernel answered.
#include <gmock/gmock.h>

#include <atomic>

#include "kelsim_gtest.hpp"

namespace {

using ::testing::HasSubstr;

class Fixture : public kelsim_gtest::VirtualTimeTest
{
};

// The fixture does not reset this count, so fires from one test stay visible to the next one in
// the same process. A test that must count from zero after another has run stores zero first.
std::atomic<int> fired{0};
void count_fire(void *) { ++fired; }

TEST_F(Fixture, ClockIsVirtualAndASoftwareTimerFiresOnItsTick)
{
    ASSERT_EQ(kelsim_virtual_time(), 1);
    kel_timer_t t = kel_timer_create("tenth", count_fire, nullptr, 30, KEL_TIMER_PERIODIC);
    ASSERT_NE(t, nullptr);
    const kel_tick_t start = now();
    ASSERT_EQ(kel_timer_start(t), KEL_OK);
    // The fires come 30, 60 and 90 ticks after the start, so the predicate first holds at 90, far
    // inside the limit of 1000.
    ASSERT_TRUE(run_until([] { return fired.load() == 3; }, 1000));
    EXPECT_EQ(now() - start, 90u) << "the third fire of a 30-tick timer";
    // This stops at tick 119 after the start, one short of the fourth fire at 120, so the count
    // must still be 3.
    EXPECT_TRUE(advance(29));
    EXPECT_EQ(fired.load(), 3);
    kel_timer_stop(t);
    kel_timer_delete(t);
}

TEST_F(Fixture, RunUntilFailsWithWhatHappenedWhenTheLimitPassesFirst)
{
    const kel_tick_t start = now();
    // The predicate never holds, so only the limit can end this call, and it must use up all 50
    // ticks.
    const ::testing::AssertionResult r = run_until([] { return false; }, 50);
    EXPECT_FALSE(r);
    EXPECT_THAT(r.message(), HasSubstr("did not come within 50 ticks"));
    EXPECT_EQ(now() - start, 50u);
    // A predicate that holds at once costs no time.
    EXPECT_TRUE(run_until([] { return true; }, 50));
    EXPECT_EQ(now() - start, 50u);
}

bool three_fired() { return fired.load() >= 3; }

// Any callable answering bool: a plain function too, by name or by pointer.
TEST_F(Fixture, RunUntilTakesAPlainFunction)
{
    kel_timer_t t = kel_timer_create("plain", count_fire, nullptr, 10, KEL_TIMER_PERIODIC);
    ASSERT_NE(t, nullptr);
    fired = 0;
    ASSERT_EQ(kel_timer_start(t), KEL_OK);
    EXPECT_TRUE(run_until(three_fired, 100));
    // The timer is still running. Without this reset the predicate would hold at once, and the
    // call through a pointer would pass without waiting for three new fires.
    fired = 0;
    EXPECT_TRUE(kelsim_gtest::run_until(&three_fired, 100));
    kel_timer_stop(t);
    kel_timer_delete(t);
}

TEST_F(Fixture, AdvanceFailsNamingTheStatusWhenAThreadWillNotGiveUpTheCpu)
{
    kelsim_set_scheduler(KELSIM_SCHED_SINGLE);
    // The spinner never blocks, so this limit is what makes advance() give up and answer.
    kelsim_set_settle_limit_ms(200);
    // Static storage lets the lambda use the flag without a capture, which its conversion to a
    // plain function pointer requires. It also keeps the flag alive if the thread reads it after
    // the test body has returned.
    static std::atomic<bool> stop{false};
    kel_thread_t spinner = kel_thread_create(
        "spinner", [](void *) {
            while (!stop.load()) {
            }
        },
        nullptr, 16384, 5, 10);
    ASSERT_NE(spinner, nullptr);
    ASSERT_EQ(kel_thread_startup(spinner), KEL_OK);
    const ::testing::AssertionResult r = advance(5);
    // Set before the checks, so the loop can end whatever they find.
    stop = true;
    EXPECT_FALSE(r);
    EXPECT_THAT(r.message(), HasSubstr("KELSIM_SPINNING (a kel thread would not give up the CPU)"));
}

TEST(StatusText, EveryStatusHasItsNameAndAnUnknownOneSaysSo)
{
    const struct {
        int status;
        const char *name;
    } cases[] = {{KELSIM_OK, "KELSIM_OK"},           {KELSIM_LIMIT, "KELSIM_LIMIT"},
                 {KELSIM_SPINNING, "KELSIM_SPINNING"}, {KELSIM_DEADLOCK, "KELSIM_DEADLOCK"},
                 {KELSIM_INVALID, "KELSIM_INVALID"},   {99, "unknown"}};
    for (const auto &c : cases)
        EXPECT_THAT(kelsim_gtest::status_text(c.status), HasSubstr(c.name)) << c.status;
    EXPECT_TRUE(kelsim_gtest::status_ok(KELSIM_OK, "x"));
    EXPECT_THAT(kelsim_gtest::status_ok(KELSIM_DEADLOCK, "kelsim_settle()").message(),
                HasSubstr("kelsim_settle() answered 3, KELSIM_DEADLOCK"));
}

}  // namespace
