// SPDX-License-Identifier: Apache-2.0
// The timer service's concurrency contract, one race at a time. Each racing
// call is made at the very kernel call where it can land (a lock take or
// release, a tick read), so every test takes one path only and never waits
// on the clock. Where two threads must really overlap, the list lock is a
// real recursive mutex and the threads follow a script of named events.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "timer_fixture.h"

namespace {

using namespace timer_test;

// Named events that threads post and wait for.
class Events {
public:
    void post(const std::string &e)
    {
        std::lock_guard<std::mutex> g(m_);
        seen_.insert(e);
        cv_.notify_all();
    }
    void await(const std::string &e)
    {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [&] { return seen_.count(e) != 0; });
    }
    // Waits for either event; returns the one that came.
    std::string await_either(const std::string &a, const std::string &b)
    {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [&] { return seen_.count(a) != 0 || seen_.count(b) != 0; });
        return seen_.count(a) != 0 ? a : b;
    }
    void clear()
    {
        std::lock_guard<std::mutex> g(m_);
        seen_.clear();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::set<std::string> seen_;
};

class TimerRace : public TimerTest {
protected:
    void SetUp() override
    {
        TimerTest::SetUp();
        bring_up();
    }

    // The list lock becomes a real recursive mutex. `before_take` runs on
    // the taking thread before it may block, `after_take` once it holds the
    // lock, `after_release` once it has let go.
    void real_lock()
    {
        kt::on(_NRSYS_mutex_take, [this](const kt::Call &) {
            if (before_take)
                before_take();
            kernel_lock.lock();
            if (after_take)
                after_take();
            return uintptr_t{0};
        });
        kt::on(_NRSYS_mutex_release, [this](const kt::Call &) {
            kernel_lock.unlock();
            if (after_release)
                after_release();
            return uintptr_t{0};
        });
    }

    // A timer whose function runs `fires`, on whichever thread sweeps.
    kel_timer_t timer(kel_tick_t time, kel_uint8_t flag, bool on_heap = false)
    {
        kel_timer_t t = &storage;
        if (on_heap)
            t = kel_timer_create("race", run_action, &fires, time, flag);
        else
            kel_timer_init(t, "race", run_action, &fires, time, flag);
        EXPECT_NE(t, nullptr);
        return t;
    }

    static void run_action(void *action) { (*static_cast<std::function<void()> *>(action))(); }

    size_t times_freed(const void *record)
    {
        const auto freed = kt::alloc_log().freed;
        return static_cast<size_t>(std::count(freed.begin(), freed.end(), record));
    }

    std::recursive_mutex kernel_lock;
    std::function<void()> before_take, after_take, after_release;
    Events ev;
    kel_timer storage{};
    std::function<void()> fires;
};

// Marks the thread that makes the racing call.
thread_local bool racer = false;

enum class TakeDown { remove, detach, stop };

kel_err_t take_down(TakeDown how, kel_timer_t t)
{
    switch (how) {
    case TakeDown::remove:
        return kel_timer_delete(t);
    case TakeDown::detach:
        return kel_timer_detach(t);
    case TakeDown::stop:
        return kel_timer_stop(t);
    }
    return -2;
}

const char *name_of(TakeDown how)
{
    return how == TakeDown::remove ? "delete" : how == TakeDown::detach ? "detach" : "stop";
}

// Two service threads run one periodic timer's function at once: sweep A
// fires it and, inside the function, starts it again; sweep B fires it
// while A's function still runs. One of the two functions takes the timer
// down; then the functions return in either order. A deleted timer is
// freed once, and only when the last sweep is done with it; a detached or
// stopped one is neither started again nor written to by either sweep.
TEST_F(TimerRace, ATimerFiringInTwoSweepsIsFreedOnceByTheLastAndOtherwiseLeftAlone)
{
    struct Case {
        TakeDown how;
        char taker, first_back;
    };
    std::vector<Case> cases;
    for (TakeDown how : {TakeDown::remove, TakeDown::detach, TakeDown::stop})
        for (char taker : {'A', 'B'})
            for (char first_back : {'A', 'B'})
                cases.push_back({how, taker, first_back});
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << name_of(c.how) << " in " << c.taker << ", " << c.first_back
                                          << " returns first");
        _kel_timer_forget_service();
        kt::reset();
        script_kernel();
        bring_up();
        real_lock();
        ev.clear();
        kt::log_allocs(true);

        kel_timer_t t = timer(0, KEL_TIMER_PERIODIC, c.how == TakeDown::remove);
        const void *record = t;
        kel_timer after_take_down{};
        kel_err_t taken = 1;
        std::atomic<int> calls{0};
        fires = [&] {
            const char me = calls.fetch_add(1) == 0 ? 'A' : 'B';
            const std::string who(1, me);
            if (me == 'A') {
                EXPECT_EQ(kel_timer_start(t), 0);  // due again at once: B's sweep fires it
            }
            ev.post(who + " runs");
            if (me == c.taker) {
                ev.await("take down");
                taken = take_down(c.how, t);
                if (c.how != TakeDown::remove)
                    after_take_down = *t;
                ev.post("taken down");
            }
            ev.await(who + " returns");
        };
        tick = 1000;
        ASSERT_EQ(kel_timer_start(t), 0);

        std::thread a([] { kel_soft_timer_check(); });
        ev.await("A runs");
        std::thread b([] { kel_soft_timer_check(); });
        ev.await("B runs");
        ev.post("take down");
        ev.await("taken down");
        EXPECT_EQ(taken, 0);
        const char second_back = c.first_back == 'A' ? 'B' : 'A';
        ev.post(std::string(1, c.first_back) + " returns");
        (c.first_back == 'A' ? a : b).join();
        if (c.how == TakeDown::remove) {
            EXPECT_EQ(times_freed(record), 0u) << "freed while the other sweep still runs its function";
        }
        ev.post(std::string(1, second_back) + " returns");
        (second_back == 'A' ? a : b).join();

        EXPECT_EQ(calls.load(), 2);
        EXPECT_TRUE(listed().empty());
        if (c.how == TakeDown::remove) {
            EXPECT_EQ(times_freed(record), 1u);
        } else {
            EXPECT_EQ(std::memcmp(&after_take_down, t, sizeof after_take_down), 0)
                << "a sweep wrote to a timer taken down in a function";
            EXPECT_EQ(t->parent.flag & KEL_TIMER_ACTIVE, c.how == TakeDown::stop ? 0 : KEL_TIMER_ACTIVE);
        }
        kt::log_allocs(false);
    }
}

// A delete or detach from another thread that lands just as the sweep lets
// go of the lock before the timer's function: the sweep is not done with
// the timer until the function has returned, so a delete is held back
// until then, and a detached timer is neither started again nor touched.
TEST_F(TimerRace, ATakeDownLandingAsTheSweepLetsGoBeforeTheFunctionWaitsForTheFunction)
{
    for (TakeDown how : {TakeDown::remove, TakeDown::detach}) {
        SCOPED_TRACE(name_of(how));
        kt::log_allocs(true);
        kel_timer_t t = timer(10, KEL_TIMER_PERIODIC, how == TakeDown::remove);
        const void *record = t;
        tick = 990;
        ASSERT_EQ(kel_timer_start(t), 0);  // due at 1000
        kel_timer after_take_down{};
        bool landed = false;
        kt::on(_NRSYS_mutex_release, [&](const kt::Call &) {
            --lock_depth;
            if (!landed) {  // the sweep's first release: the timer is out, its function next
                landed = true;
                EXPECT_EQ(take_down(how, t), 0);
                if (how != TakeDown::remove)
                    after_take_down = *t;
            }
            return uintptr_t{0};
        });
        size_t freed_before_return = 0;
        int calls = 0;
        fires = [&] {
            ++calls;
            freed_before_return = times_freed(record);
        };
        tick = 1000;
        kel_soft_timer_check();
        ASSERT_TRUE(landed);
        EXPECT_EQ(calls, 1);
        EXPECT_TRUE(listed().empty());
        if (how == TakeDown::remove) {
            EXPECT_EQ(freed_before_return, 0u) << "freed while its function ran";
            EXPECT_EQ(times_freed(record), 1u);
        } else {
            EXPECT_EQ(std::memcmp(&after_take_down, t, sizeof after_take_down), 0);
        }
        kt::log_allocs(false);
        forget_calls();
    }
}

// The tick moves on between the sweep's last due test and its final re-arm
// (here: at the re-arm's own tick read), so the first remaining deadline has
// passed when the kernel timer is set. Nothing else will arm it: the
// service must be woken at once.
TEST_F(TimerRace, ADeadlinePassedByTheFinalReArmWakesTheServiceAtOnce)
{
    start_at(probe(1, 10), 990);  // 1000
    start_at(probe(2, 15), 990);  // 1005
    forget_calls();
    const kel_tick_t reads[] = {1000, 1004, 1006};  // sweep start, after the function, the re-arm
    size_t read = 0;
    kt::on(_NRSYS_kel_tick_get, [&](const kt::Call &) { return kt::W(reads[std::min(read++, size_t{2})]); });
    kel_soft_timer_check();
    EXPECT_EQ(fired, std::vector<int>{1});
    EXPECT_EQ(read, 3u);
    EXPECT_EQ(without_addresses(kernel_timer_calls()), rearm_calls());
    EXPECT_EQ(armed_counts, std::vector<kel_tick_t>{0});
}

// A switch between one-shot and periodic from another thread, landing while
// the sweep holds the lock again after the function and decides whether to
// restart: the switch waits for the lock, so it takes effect whole after the
// decision. A periodic timer switched to one-shot is restarted this once
// and then fires a last time; a one-shot timer switched to periodic keeps
// the switch for its next start.
TEST_F(TimerRace, AOneShotOrPeriodicSwitchRacingTheRestartDecisionWaitsForTheLock)
{
    struct Case {
        const char *what;
        int cmd;
        kel_uint8_t flag;
    };
    for (const Case c : {Case{"to one-shot", KEL_TIMER_SET_ONESHOT, KEL_TIMER_PERIODIC},
                         Case{"to periodic", KEL_TIMER_SET_PERIODIC, 0}}) {
        SCOPED_TRACE(c.what);
        real_lock();
        ev.clear();
        kel_timer_t t = timer(10, c.flag);
        tick = 990;
        ASSERT_EQ(kel_timer_start(t), 0);  // due at 1000
        std::atomic<bool> returned{false};
        fires = [&] { returned = true; };
        std::thread switcher;
        std::string landing;
        before_take = [&] {
            if (racer)
                ev.post("switch waits");
        };
        after_take = [&] {
            if (racer || !returned || switcher.joinable())
                return;
            switcher = std::thread([&] {
                racer = true;
                EXPECT_EQ(kel_timer_control(t, c.cmd, nullptr), 0);
                ev.post("switched");
            });
            landing = ev.await_either("switch waits", "switched");
        };
        tick = 1000;
        std::thread sweep([] { kel_soft_timer_check(); });
        sweep.join();
        ASSERT_TRUE(switcher.joinable());
        switcher.join();
        before_take = after_take = nullptr;
        EXPECT_EQ(landing, "switch waits") << "the switch was made inside the sweep's decision";

        const bool to_periodic = c.cmd == KEL_TIMER_SET_PERIODIC;
        EXPECT_EQ(t->parent.flag & KEL_TIMER_PERIODIC, to_periodic ? KEL_TIMER_PERIODIC : 0);
        if (to_periodic) {
            EXPECT_TRUE(listed().empty());
            EXPECT_EQ(t->parent.flag & KEL_TIMER_ACTIVE, 0);
        } else {
            ASSERT_EQ(listed(), std::vector<kel_timer *>{t});
            returned = false;
            tick = t->timeout_tick;
            kel_soft_timer_check();
            EXPECT_TRUE(returned);
            EXPECT_TRUE(listed().empty());
            EXPECT_EQ(t->parent.flag & KEL_TIMER_ACTIVE, 0);
        }
        forget_calls();
    }
}

// A stop whose first look finds a one-shot timer active (its function
// runs), and a sweep that finishes the timer before the stop gets the lock:
// the stop answers that the timer was not active.
TEST_F(TimerRace, AStopThatASweepOvertakesBeforeTheLockAnswersMinusOne)
{
    real_lock();
    kel_timer_t t = timer(10, 0);
    tick = 990;
    ASSERT_EQ(kel_timer_start(t), 0);  // due at 1000
    fires = [&] {
        ev.post("function runs");
        ev.await("function returns");
    };
    bool landed = false;
    before_take = [&] {
        if (!racer || landed)
            return;
        landed = true;  // stop has seen the flag set; now the sweep finishes first
        ev.post("function returns");
        ev.await("sweep done");
    };
    tick = 1000;
    std::thread sweep([&] {
        kel_soft_timer_check();
        ev.post("sweep done");
    });
    ev.await("function runs");
    racer = true;
    const kel_err_t stopped = kel_timer_stop(t);
    racer = false;
    sweep.join();
    before_take = nullptr;
    ASSERT_TRUE(landed);
    EXPECT_EQ(stopped, -1);
    EXPECT_TRUE(listed().empty());
    EXPECT_EQ(t->parent.flag & KEL_TIMER_ACTIVE, 0);
}

}  // namespace
