// SPDX-License-Identifier: Apache-2.0
// One wake-up of the timer service per due instant, on the hosted kernel:
// its timeline counts the kernel timer's expiries and the service's sweeps,
// for periodic and one-shot timers, one timer and 10,000, in each clock:
// explicit virtual time, real time, and free-running virtual time (its own
// ctest entry, with KELSIM_TIME=virtual, which the kernel reads at load).
//
// In virtual time every timer fires at its deadline, and there is exactly
// one expiry and one sweep per instant at which timers are due. In real
// time a late sweep may fire the timers of two instants, so there are at
// most as many; an arm for the deadline a wake-up is about to fire (a
// second wake-up that fires nothing) makes twice as many either way. Once
// the timers are started, the kernel timer is armed only by the sweeps,
// once each at most.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kel.h"
#include "kelsim.h"

namespace {

enum class Clock { explicit_virtual, real, free_running };

constexpr kel_tick_t kSpacing = 10;  // between the instants of one period
constexpr int kInstants = 10;        // per period
constexpr kel_tick_t kPeriod = kSpacing * kInstants;
constexpr int kRounds = 3;  // fires of each periodic timer; the last stops it

struct Log {
    std::mutex m;
    size_t fires = 0;
    std::set<kel_tick_t> deadlines;  // the due instants
    size_t late = 0;                 // fires at another tick than the deadline
    bool restarts = false;           // the starts may be made again (real time)
};

struct Timer {
    kel_timer record;
    Log *log;
    int left;  // fires to go
    // Not read from the record's flags: another thread's stop may be
    // changing them while this one fires.
    bool periodic;
};

void fired(void *parameter)
{
    auto *t = static_cast<Timer *>(parameter);
    {
        std::lock_guard<std::mutex> g(t->log->m);
        ++t->log->fires;
        t->log->deadlines.insert(t->record.timeout_tick);
        t->log->late += kel_tick_get() != t->record.timeout_tick;
    }
    // A periodic timer stops itself with its last fire, so that nothing is
    // armed once every timer is done.
    if (--t->left == 0 && t->periodic) {
        const kel_err_t stopped = kel_timer_stop(&t->record);
        // In real time the main thread may be stopping every timer for a
        // new start meanwhile (a loaded host made the starts too slow).
        if (!t->log->restarts) {
            EXPECT_EQ(stopped, 0);
        }
    }
}

size_t occurrences(const std::string &text, const char *what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

struct Counts {
    size_t expiries, sweeps, arms, instants;
};

class HostedWakeUps : public ::testing::Test {
protected:
    // The clock is fixed by the first kernel call of the process: a case
    // run in a process that has another one is skipped.
    bool use(Clock c)
    {
        clock_ = c;
        const bool free_running = std::getenv("KELSIM_TIME") != nullptr;
        if (c == Clock::explicit_virtual && !free_running)
            kelsim_use_virtual_time(1);
        const bool virtual_wanted = c != Clock::real;
        if (kelsim_virtual_time() != int(virtual_wanted) || (c == Clock::free_running) != free_running)
            return false;
        kel_system_timer_init(0);
        return true;
    }

    // Starts n timers spread over the instants of one period, waits until
    // each has fired (once, or kRounds times), and counts what the
    // timeline shows from then on.
    Counts run(int n, bool periodic)
    {
        Log log;
        log.restarts = clock_ == Clock::real;
        std::vector<Timer> timers(static_cast<size_t>(n));
        // In real time starting 10,000 timers takes a while: the first
        // instant comes after the last start, or the starts are made again
        // with more time to go. (A start for a deadline that has come arms
        // the kernel timer to expire at once, a wake-up of its own.)
        for (kel_tick_t lead = clock_ == Clock::real ? 100 : 0;; lead *= 4) {
            const kel_tick_t origin = kel_tick_get() + lead;
            for (int i = 0; i < n; ++i) {
                Timer &t = timers[size_t(i)];
                t.log = &log;
                t.left = periodic ? kRounds : 1;
                t.periodic = periodic;
                kel_tick_t time = origin + kSpacing * kel_tick_t(1 + i % kInstants) - kel_tick_get();
                kel_timer_init(&t.record, "wake", fired, &t, time, periodic ? KEL_TIMER_PERIODIC : KEL_TIMER_ONE_SHOT);
                EXPECT_EQ(kel_timer_start(&t.record), 0);
                kel_tick_t period = kPeriod;  // from the first fire on
                kel_timer_control(&t.record, KEL_TIMER_SET_TIME, &period);
            }
            if (kel_tick_t(kel_tick_get() - origin) > 0x7FFFFFFFu || clock_ != Clock::real)
                break;
            // Again from the start, once whatever fired meanwhile is done.
            for (Timer &t : timers)
                kel_timer_stop(&t.record);
            EXPECT_EQ(kelsim_settle(), KELSIM_OK);
            {
                std::lock_guard<std::mutex> g(log.m);
                log.fires = log.late = 0;
                log.deadlines.clear();
            }
            if (lead > 5000) {
                ADD_FAILURE() << "starting " << n << " timers took more than " << lead << " ticks";
                return {};
            }
        }
        const std::string path = "hosted_wakeups_" + std::to_string(getpid()) + ".json";
        EXPECT_EQ(kelsim_timeline_open(path.c_str()), 0);
        const size_t expected = size_t(n) * (periodic ? kRounds : 1);
        auto all_fired = [&] {
            std::lock_guard<std::mutex> g(log.m);
            return log.fires >= expected;
        };
        // Virtual time runs to the last instant and no further; real time
        // gets a few seconds.
        const kel_tick_t limit = clock_ == Clock::real ? 5000 : kPeriod * kRounds + kSpacing;
        for (kel_tick_t waited = 0; !all_fired() && waited < limit; waited += kSpacing) {
            if (clock_ == Clock::explicit_virtual)
                kelsim_advance(kSpacing);
            else
                kel_thread_mdelay(kSpacing);
        }
        EXPECT_EQ(kelsim_settle(), KELSIM_OK);
        kelsim_timeline_close();
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        std::remove(path.c_str());
        for (Timer &t : timers)
            kel_timer_stop(&t.record);
        std::lock_guard<std::mutex> g(log.m);
        EXPECT_EQ(log.fires, expected);
        if (clock_ != Clock::real) {
            EXPECT_EQ(log.late, 0u);
        }
        return {occurrences(text.str(), "\"kernel timer expires\""),
                occurrences(text.str(), "\"software timers fire (sweep)\""),
                occurrences(text.str(), "{\"name\":\"timer_start\""), log.deadlines.size()};
    }

    void one_wake_up_per_due_instant()
    {
        for (const int n : {1, 10000})
            for (const bool periodic : {true, false}) {
                SCOPED_TRACE(::testing::Message() << n << (periodic ? " periodic" : " one-shot") << " timers");
                const Counts c = run(n, periodic);
                EXPECT_EQ(c.expiries, c.sweeps);
                EXPECT_LE(c.arms, c.sweeps);  // only the sweeps arm, once each
                if (clock_ == Clock::real) {
                    EXPECT_LE(c.sweeps, c.instants);
                    EXPECT_GT(c.sweeps, 0u);
                } else {
                    EXPECT_EQ(c.instants, size_t(n == 1 ? 1 : kInstants) * (periodic ? kRounds : 1));
                    EXPECT_EQ(c.sweeps, c.instants);
                }
            }
    }

    Clock clock_ = Clock::real;
};

TEST_F(HostedWakeUps, InExplicitVirtualTime)
{
    if (!use(Clock::explicit_virtual))
        GTEST_SKIP() << "needs a process of its own in explicit virtual time";
    one_wake_up_per_due_instant();
}

TEST_F(HostedWakeUps, InRealTime)
{
    if (!use(Clock::real))
        GTEST_SKIP() << "needs a process of its own in real time";
    one_wake_up_per_due_instant();
}

TEST_F(HostedWakeUps, InFreeRunningVirtualTime)
{
    if (!use(Clock::free_running))
        GTEST_SKIP() << "needs a process of its own with KELSIM_TIME=virtual";
    one_wake_up_per_due_instant();
}

}  // namespace
