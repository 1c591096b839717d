// SPDX-License-Identifier: Apache-2.0
// Misuse of the test's control of time: a second advance while one is under
// way, and a change of clock once the kernel is in use. Each is refused with
// one line on stderr and leaves time exactly as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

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

// The test's own thread waits for what only time would bring, and nobody
// advances, while another host thread the kernel knows runs outside it:
// the kernel cannot tell whether that thread will advance, so the wait
// says so once the settle limit has passed, once, naming who waits on
// what, and still ends when the other thread advances after all. (That
// thread advances only once the line is there, so no timing is involved.)
TEST_F(Advance, AWaitOnTheTestsThreadThatOnlyTimeCouldEndSaysSo)
{
    kelsim_set_settle_limit_ms(100);
    kel_sem_t late = kel_sem_create("late", 0, KEL_IPC_FLAG_FIFO);
    ASSERT_NE(late, nullptr);
    kel_task &t = run([&] {
        kel_thread_mdelay(10);
        return kel_sem_release(late);
    });
    ::testing::internal::CaptureStderr();
    std::atomic<bool> line_seen{false};
    std::atomic<bool> known{false};
    std::thread rescuer([&] {
        kel_tick_get();  // from now on a host thread the kernel knows
        known = true;
        struct stat st {};
        for (int i = 0; i < 60000 && (fstat(STDERR_FILENO, &st) != 0 || st.st_size == 0); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        line_seen = st.st_size > 0;
        kelsim_advance(10);
    });
    while (!known)
        std::this_thread::yield();
    const kel_err_t taken = kel_sem_take(late, KEL_WAIT_FOREVER);
    rescuer.join();
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_TRUE(line_seen) << "nothing was said within a minute";
    EXPECT_EQ(taken, KEL_OK);
    ASSERT_TRUE(t.done());
    EXPECT_THAT(err, HasSubstr("waiting for time that nobody advances"));
    EXPECT_THAT(err, HasSubstr("blocked in sem_take on semaphore \"late\""));
    EXPECT_THAT(err, HasSubstr("kel thread \"core\" priority 10: blocked in kel_thread_mdelay"));
    EXPECT_THAT(err, HasSubstr("running, in no kernel wait"));
    kel_sem_delete(late);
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
