// SPDX-License-Identifier: Apache-2.0
// The kernel timer the timer service relies on: made on a semaphore, it
// releases it once per expiry, `count` ticks after its start. libkel issues
// these calls only from inside its timer service, so the test enters the
// kernel through the gate entry, with a semaphore made through libkel.
#include <initializer_list>

#include "core_support.h"
#include "sys/kel_syscall.h"

// The hosted kernel's one entry, which libkel's gate calls.
extern "C" uintptr_t kel_hosted_syscall(long nr, int nargs, const uintptr_t *args);

namespace {

using core_test::CoreTest;
using core_test::kel_task;

kel_err_t status_of(uintptr_t word) { return static_cast<kel_err_t>(static_cast<uint32_t>(word)); }

uintptr_t gate(long nr, std::initializer_list<uintptr_t> words)
{
    return kel_hosted_syscall(nr, static_cast<int>(words.size()), words.begin());
}

class KernelTimer : public CoreTest {
protected:
    void SetUp() override
    {
        CoreTest::SetUp();
        sem_ = kel_sem_create("u_timer", 0, KEL_IPC_FLAG_FIFO);
        ASSERT_NE(sem_, nullptr);
        timer_ = gate(_NRSYS_timer_create, {reinterpret_cast<uintptr_t>("u_timer"), sem_word(), 0, 0});
        ASSERT_NE(timer_, 0u);
    }
    void TearDown() override
    {
        EXPECT_EQ(status_of(gate(_NRSYS_timer_delete, {timer_})), 0);
        EXPECT_EQ(kel_sem_delete(sem_), 0);
        CoreTest::TearDown();
    }

    uintptr_t sem_word() const { return reinterpret_cast<uintptr_t>(sem_->data); }

    // What the timer service does to re-arm: stop, set the count, start.
    void arm(kel_tick_t count)
    {
        EXPECT_EQ(status_of(gate(_NRSYS_timer_stop, {timer_})), 0);
        EXPECT_EQ(control(KEL_TIMER_SET_TIME, &count), 0);
        EXPECT_EQ(status_of(gate(_NRSYS_timer_start, {timer_})), 0);
    }
    kel_err_t control(uint32_t cmd, kel_tick_t *ticks)
    {
        return status_of(gate(_NRSYS_timer_control, {timer_, cmd, reinterpret_cast<uintptr_t>(ticks)}));
    }

    // Releases the semaphore has seen so far, without waiting.
    int releases()
    {
        int n = 0;
        while (kel_sem_take(sem_, 0) == 0)
            ++n;
        return n;
    }

    kel_sem_t sem_ = nullptr;
    uintptr_t timer_ = 0;
};

TEST_F(KernelTimer, ReleasesItsSemaphoreOnceAtExactlyTheArmedTick)
{
    kel_tick_t woke = 0;
    kel_task &t = run([&] {
        kel_err_t r = kel_sem_take(sem_, KEL_WAIT_FOREVER);
        woke = kel_tick_get();
        return r;
    });
    const kel_tick_t start = kel_tick_get();
    arm(7);
    kelsim_advance(6);
    EXPECT_FALSE(t.done());
    kelsim_advance(1);
    ASSERT_TRUE(t.done());
    EXPECT_EQ(t.result(), 0);
    EXPECT_EQ(woke, start + 7);
    kelsim_advance(100);
    EXPECT_EQ(releases(), 0) << "a one-shot timer expires once";
}

TEST_F(KernelTimer, CountZeroExpiresInTheStartCall)
{
    arm(0);
    EXPECT_EQ(releases(), 1);
}

TEST_F(KernelTimer, StopDisarmsAndARestartCountsFromTheNewStart)
{
    arm(10);
    kelsim_advance(5);
    EXPECT_EQ(status_of(gate(_NRSYS_timer_stop, {timer_})), 0);
    kelsim_advance(10);
    EXPECT_EQ(releases(), 0) << "stopped before it expired";

    arm(10);
    kelsim_advance(5);
    arm(3);  // re-armed while running: the earlier deadline is forgotten
    kelsim_advance(2);
    EXPECT_EQ(releases(), 0);
    kelsim_advance(1);
    EXPECT_EQ(releases(), 1);
    kelsim_advance(10);
    EXPECT_EQ(releases(), 0);
}

TEST_F(KernelTimer, ALongCountIsReachedWithoutWalkingEveryTick)
{
    arm(0x7FFFFFFE);
    kelsim_advance(0x7FFFFFFD);
    EXPECT_EQ(releases(), 0);
    kelsim_advance(1);
    EXPECT_EQ(releases(), 1);
}

TEST_F(KernelTimer, PeriodicModeReleasesEveryCountTicks)
{
    EXPECT_EQ(control(KEL_TIMER_SET_PERIODIC, nullptr), 0);
    arm(10);
    kelsim_advance(35);
    EXPECT_EQ(releases(), 3);
    EXPECT_EQ(control(KEL_TIMER_SET_ONESHOT, nullptr), 0);
    kelsim_advance(5);
    EXPECT_EQ(releases(), 1) << "the expiry already armed still comes";
    kelsim_advance(50);
    EXPECT_EQ(releases(), 0);
}

// Like a start, each re-arm of a periodic timer takes the count as it is then;
// a count set while the timer is armed never moves the pending expiry.
TEST_F(KernelTimer, ACountSetWhileArmedTakesEffectAtTheNextReArm)
{
    EXPECT_EQ(control(KEL_TIMER_SET_PERIODIC, nullptr), 0);
    arm(10);
    kelsim_advance(5);
    kel_tick_t count = 3;
    EXPECT_EQ(control(KEL_TIMER_SET_TIME, &count), 0);
    kelsim_advance(4);
    EXPECT_EQ(releases(), 0) << "the expiry armed for tick 10 stays there";
    kelsim_advance(1);
    EXPECT_EQ(releases(), 1);
    kelsim_advance(6);
    EXPECT_EQ(releases(), 2) << "then one every 3 ticks";

    count = 0;
    EXPECT_EQ(control(KEL_TIMER_SET_TIME, &count), 0);
    kelsim_advance(3);
    EXPECT_EQ(releases(), 1) << "the pending expiry still comes";
    kelsim_advance(30);
    EXPECT_EQ(releases(), 0) << "a periodic count of 0 does not re-arm";
}

TEST_F(KernelTimer, ControlReadsBackTheCountAndRefusesOtherCommands)
{
    kel_tick_t count = 42;
    EXPECT_EQ(control(KEL_TIMER_SET_TIME, &count), 0);
    kel_tick_t read = 0;
    EXPECT_EQ(control(KEL_TIMER_GET_TIME, &read), 0);
    EXPECT_EQ(read, 42u);
    EXPECT_EQ(control(KEL_TIMER_SET_TIME, nullptr), KELSIM_EINVAL);
    EXPECT_EQ(control(KEL_TIMER_GET_FUNC, &count), KELSIM_EINVAL) << "a command of the software timers only";
    EXPECT_EQ(control(4, &count), KELSIM_EINVAL) << "a number no command has";
}

TEST_F(KernelTimer, NeedsALiveSemaphoreAndForgetsADeletedTimer)
{
    EXPECT_EQ(gate(_NRSYS_timer_create, {reinterpret_cast<uintptr_t>("x"), 0, 0, 0}), 0u);
    EXPECT_EQ(kel_get_errno(), KELSIM_EINVAL);

    uintptr_t other = gate(_NRSYS_timer_create, {reinterpret_cast<uintptr_t>("x"), sem_word(), 0, 0});
    ASSERT_NE(other, 0u);
    EXPECT_NE(other, timer_);
    EXPECT_EQ(status_of(gate(_NRSYS_timer_delete, {other})), 0);
    for (long nr : {_NRSYS_timer_start, _NRSYS_timer_stop, _NRSYS_timer_delete})
        EXPECT_EQ(status_of(gate(nr, {other})), KELSIM_ERROR) << nr;
}

}  // namespace
