// SPDX-License-Identifier: Apache-2.0
// kel::timer on the hosted kernel's timer service, in virtual time:
// periodic and one-shot callables, a timer stopped or destroyed by its own
// callable, destruction while the callable runs on the service thread,
// moves and creations that fail.
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "cpp_support.h"

namespace {

using namespace std::chrono_literals;
using cpp_test::tracked;

class CppTimer : public cpp_test::VirtualTime {
protected:
    static void SetUpTestSuite()
    {
        VirtualTime::SetUpTestSuite();
        kel::timer::start_service();
    }

    // The ticks, relative to the start of the test, at which fire() ran.
    std::vector<kel_tick_t> fired()
    {
        kelsim_settle();
        std::lock_guard<std::mutex> g(lock);
        return ticks;
    }

    void fire()
    {
        std::lock_guard<std::mutex> g(lock);
        ticks.push_back(kelsim_tick() - t0);
    }

    const kel_tick_t t0 = kelsim_tick();
    std::mutex lock;
    std::vector<kel_tick_t> ticks;
};

TEST_F(CppTimer, PeriodicTimerStoppedByItsOwnCallable)
{
    int count = 0;
    bool stopped = false;
    kel::timer beat("beat", 10ms, [&] {
        fire();
        if (++count == 3)
            stopped = beat.stop();
    }, kel::timer::periodic);
    ASSERT_TRUE(beat);
    EXPECT_FALSE(beat.active());
    EXPECT_TRUE(beat.start());
    EXPECT_TRUE(beat.active());
    kelsim_advance(100);
    EXPECT_EQ(fired(), (std::vector<kel_tick_t>{10, 20, 30}));
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(beat.active());
    EXPECT_FALSE(beat.stop());
}

TEST_F(CppTimer, OneShotFiresOncePerStartAndTakesANewPeriodAtTheNext)
{
    kel::timer once("once", 5ms, [this] { fire(); }, kel::timer::one_shot);
    EXPECT_TRUE(once.start());
    kelsim_advance(4);
    EXPECT_TRUE(once.active());
    kelsim_advance(20);
    EXPECT_FALSE(once.active());
    EXPECT_TRUE(once.set_period(2500us));  // three ticks, from the next start
    EXPECT_TRUE(once.start());
    kelsim_advance(10);
    EXPECT_EQ(fired(), (std::vector<kel_tick_t>{5, 27}));
}

TEST_F(CppTimer, StopBeforeTheDeadlineKeepsItFromFiring)
{
    kel::timer t("t", 10ms, [this] { fire(); }, kel::timer::periodic);
    EXPECT_TRUE(t.start());
    kelsim_advance(9);
    EXPECT_TRUE(t.stop());
    kelsim_advance(50);
    EXPECT_TRUE(fired().empty());
}

// The callable destroys its own timer. The timer is gone at once, but the
// callable (and what it captured) lives until it has returned.
TEST_F(CppTimer, TimerDestroyedByItsOwnCallable)
{
    std::atomic<int> alive{0};
    std::optional<kel::timer> t;
    int canary_after_reset = 0;
    {
        tracked capture(&alive);
        t.emplace("self", 10ms, [&, capture] {
            fire();
            t.reset();
            canary_after_reset = capture.canary;
        }, kel::timer::periodic);
    }
    ASSERT_TRUE(*t);
    EXPECT_TRUE(t->start());
    kelsim_advance(50);
    EXPECT_EQ(fired(), (std::vector<kel_tick_t>{10}));
    EXPECT_FALSE(t.has_value());
    EXPECT_EQ(canary_after_reset, 0x5AFE);
    EXPECT_EQ(alive, 0);
}

// Destroying a timer on another thread while its callable runs on the
// service thread waits until the callable has returned.
TEST_F(CppTimer, DestructionWaitsForARunningCallable)
{
    std::atomic<int> alive{0};
    kel::semaphore entered(0), proceed(0);
    std::atomic<bool> returned{false};
    std::optional<kel::timer> t;
    {
        tracked capture(&alive);
        t.emplace("slow", 10ms, [&, capture] {
            entered.release();
            proceed.acquire();
            returned = true;
        }, kel::timer::one_shot);
    }
    EXPECT_TRUE(t->start());
    kelsim_advance(10);
    ASSERT_TRUE(entered.try_acquire());

    std::atomic<bool> destroyed{false};
    kel::thread destroyer("destroyer", [&] {
        t.reset();
        destroyed = returned.load();
    });
    kelsim_settle();
    EXPECT_FALSE(returned);
    EXPECT_EQ(alive, 1);  // the callable is still running
    proceed.release();
    EXPECT_TRUE(destroyer.join());
    EXPECT_TRUE(destroyed);  // it had returned when the destructor did
    EXPECT_EQ(alive, 0);
}

// The service may have taken a timer out of its list and be about to call
// its C function when the timer's object is destroyed on another thread.
// That late call, made here by hand with what the C record held, runs
// nothing: neither the destroyed timer's callable nor that of a timer made
// since, whatever memory it was given.
TEST_F(CppTimer, ACallOnItsWayWhenTheTimerGoesRunsNothing)
{
    int ran = 0;
    void (*function)(void *) = nullptr;
    void *parameter = nullptr;
    std::optional<kel::timer> t;
    t.emplace("late", 10ms, [&ran] { ++ran; }, kel::timer::one_shot);
    ASSERT_EQ(kel_timer_control(t->native_handle(), KEL_TIMER_GET_FUNC, &function), KEL_OK);
    ASSERT_EQ(kel_timer_control(t->native_handle(), KEL_TIMER_GET_PARAMETER, &parameter), KEL_OK);
    function(parameter);  // while the timer lives, the call is its callable's
    EXPECT_EQ(ran, 1);
    t.reset();
    kel::timer successor("next", 10ms, [&ran] { ran += 100; }, kel::timer::one_shot);
    function(parameter);
    EXPECT_EQ(ran, 1);
}

TEST_F(CppTimer, MovedTimersKeepFiring)
{
    kel::timer a("a", 10ms, [this] { fire(); }, kel::timer::periodic);
    const kel_timer_t record = a.native_handle();
    EXPECT_TRUE(a.start());
    kel::timer b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_FALSE(a.start());
    EXPECT_FALSE(a.stop());
    EXPECT_FALSE(a.active());
    EXPECT_FALSE(a.set_period(1ms));
    EXPECT_EQ(a.native_handle(), nullptr);
    EXPECT_EQ(b.native_handle(), record);
    kelsim_advance(20);

    kel::timer c("c", 1ms, [] {}, kel::timer::one_shot);
    c = std::move(b);  // c's own timer goes; b's fires on through c
    kelsim_advance(10);
    EXPECT_TRUE(c.stop());
    EXPECT_EQ(fired(), (std::vector<kel_tick_t>{10, 20, 30}));
}

TEST_F(CppTimer, DestructionStopsTheTimer)
{
    {
        kel::timer t("t", 10ms, [this] { fire(); }, kel::timer::periodic);
        EXPECT_TRUE(t.start());
        kelsim_advance(15);
    }
    kelsim_advance(50);
    EXPECT_EQ(fired(), (std::vector<kel_tick_t>{10}));
}

TEST_F(CppTimer, ACallableOfAnySizeCostsOneAllocation)
{
    char big[1000] = {};
    kel::timer small("small", 1ms, [] {}, kel::timer::one_shot);
    EXPECT_EQ(cpp_test::allocations(), 1u);
    kel::timer large("large", 1ms, [big] { (void)big; }, kel::timer::one_shot);
    EXPECT_EQ(cpp_test::allocations(), 2u);
}

TEST_F(CppTimer, FailedCreationsTestFalseAndDropTheCallable)
{
    for (const cpp_test::creation_failure &f :
         {cpp_test::no_memory, cpp_test::no_semaphore, cpp_test::no_timer_record}) {
        std::atomic<int> alive{0};
        {
            tracked capture(&alive);
            f.inject();
            kel::timer t("doomed", 1ms, [capture] {}, kel::timer::periodic);
            EXPECT_FALSE(t) << f.what;
            EXPECT_FALSE(t.start()) << f.what;
            EXPECT_EQ(t.native_handle(), nullptr) << f.what;
        }
        EXPECT_EQ(alive, 0) << f.what;
    }
}

// A creation refused at its last step, the C timer record, has listed its
// timer already: taking it out again leaves every other timer listed. The
// refusals run through enough keys that one of them shares the list's
// bucket with the timer that lives on.
TEST_F(CppTimer, RefusedCreationsLeaveTheOtherTimersListed)
{
    kel::timer survivor("survivor", 1ms, [this] { fire(); }, kel::timer::periodic);
    ASSERT_TRUE(survivor.start());
    for (int i = 0; i < 64; ++i) {
        cpp_test::refuse_next_timer_create();
        kel::timer doomed("doomed", 1ms, [] {}, kel::timer::one_shot);
        EXPECT_FALSE(doomed) << i;
    }
    kelsim_advance(3);
    EXPECT_EQ(fired(), (std::vector<kel_tick_t>{1, 2, 3}));
}

}  // namespace
