// SPDX-License-Identifier: Apache-2.0
// The kernel on real time (the default for applications), and the safety
// limit that keeps a settle from hanging on a thread blocked outside the
// kernel. Nothing here depends on how fast the host is: waits either end by
// a wake-up or run to a deadline the test only waits for.
#include <condition_variable>
#include <initializer_list>
#include <mutex>

#include "core_support.h"
#include "sys/kel_syscall.h"

extern "C" uintptr_t kel_hosted_syscall(long nr, int nargs, const uintptr_t *args);

namespace {

using core_test::kel_task;

class RealTime : public core_test::CoreTest {
protected:
    void SetUp() override { kelsim_use_virtual_time(0); }
};

uintptr_t gate(long nr, std::initializer_list<uintptr_t> words)
{
    return kel_hosted_syscall(nr, static_cast<int>(words.size()), words.begin());
}

TEST_F(RealTime, BlockedThreadIsWokenAndTimedWaitsRunOut)
{
    ASSERT_FALSE(kelsim_virtual_time());
    kel_sem_t sem = kel_sem_create("rt", 0, KEL_IPC_FLAG_FIFO);
    ASSERT_NE(sem, nullptr);
    kel_task &t = run([&] { return kel_sem_take(sem, KEL_WAIT_FOREVER); });
    EXPECT_FALSE(t.done());
    EXPECT_EQ(kel_sem_release(sem), 0);
    kelsim_settle();
    EXPECT_TRUE(t.done());

    const kel_tick_t before = kel_tick_get();
    EXPECT_EQ(kel_sem_take(sem, 0), KELSIM_ETIMEOUT);
    EXPECT_EQ(kel_sem_take(sem, 3), KELSIM_ETIMEOUT);
    EXPECT_GE(static_cast<kel_tick_t>(kel_tick_get() - before), 3u) << "a timed wait lasts at least its ticks";
    EXPECT_EQ(kel_sem_delete(sem), 0);
}

TEST_F(RealTime, KernelTimerReleasesItsSemaphore)
{
    kel_sem_t sem = kel_sem_create("rt_timer", 0, KEL_IPC_FLAG_FIFO);
    ASSERT_NE(sem, nullptr);
    uintptr_t timer =
        gate(_NRSYS_timer_create, {reinterpret_cast<uintptr_t>("rt"), reinterpret_cast<uintptr_t>(sem->data), 0, 0});
    ASSERT_NE(timer, 0u);
    kel_tick_t count = 2;
    gate(_NRSYS_timer_control, {timer, KEL_TIMER_SET_TIME, reinterpret_cast<uintptr_t>(&count)});
    const kel_tick_t started = kel_tick_get();
    gate(_NRSYS_timer_start, {timer});
    EXPECT_EQ(kel_sem_take(sem, KEL_WAIT_FOREVER), 0);
    EXPECT_GE(static_cast<kel_tick_t>(kel_tick_get() - started), 2u);
    EXPECT_EQ(gate(_NRSYS_timer_delete, {timer}), 0u);
    EXPECT_EQ(kel_sem_delete(sem), 0);
}

// A reply that reached its sender before the channel went away is the
// sender's answer, even when the close comes before the sender has run again.
// Whether the close got in first shows in the trace; over a few rounds it does
// at least once, since the replying thread runs on while the sender wakes.
TEST_F(RealTime, AReplyThatArrivedBeforeTheCloseIsStillTheAnswer)
{
    constexpr int rounds = 50;
    int close_came_first = 0;
    for (int round = 0; round < rounds; ++round) {
        const int fd = kel_channel_open("race", KEL_CHANNEL_FLAG_CREATE);
        ASSERT_GE(fd, 0);
        kel_channel_msg answer{};
        kelsim_trace_enable(1);
        kel_task &sender = run([&] {
            kel_channel_msg request{};
            request.type = 7;
            return kel_channel_send_recv(fd, &request, &answer);
        });
        kel_channel_msg in{};
        ASSERT_EQ(kel_channel_recv(fd, &in), 0);
        kel_channel_msg out = in;
        out.type = 8;
        ASSERT_EQ(kel_channel_reply(fd, &out), 0);
        ASSERT_EQ(kel_channel_close(fd), 0);
        kelsim_settle();

        ASSERT_TRUE(sender.done());
        EXPECT_EQ(sender.result(), 0) << "round " << round;
        EXPECT_EQ(answer.type, 8) << "round " << round;
        bool closed = false;
        for (size_t i = 0; i < kelsim_trace_count(); ++i) {
            kelsim_call c{};
            ASSERT_EQ(kelsim_trace_get(i, &c), 0);
            if (c.nr == _NRSYS_channel_close)
                closed = true;
            else if (c.nr == _NRSYS_channel_send_recv_timeout && closed)
                ++close_came_first;
        }
        kelsim_trace_enable(0);
    }
    EXPECT_GT(close_came_first, 0) << "no round had the close before the sender woke";
}

using Settle = core_test::CoreTest;

TEST_F(Settle, GivesUpWithAMessageOnAThreadBlockedOutsideTheKernel)
{
    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    kelsim_set_settle_limit_ms(50);
    ::testing::internal::CaptureStderr();
    kel_task &t = run([&] {
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [&] { return go; });
        return 0;
    });
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(t.done());
    EXPECT_NE(said.find("kelsim: gave up settling"), std::string::npos) << said;
    EXPECT_NE(said.find("1 kel thread(s) still running"), std::string::npos) << said;
    {
        std::lock_guard<std::mutex> lk(m);
        go = true;
    }
    cv.notify_all();
    kelsim_set_settle_limit_ms(60000);
    kelsim_settle();
    EXPECT_TRUE(t.done());
}

}  // namespace
