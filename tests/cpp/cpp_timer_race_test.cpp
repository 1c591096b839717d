// SPDX-License-Identifier: Apache-2.0
// kel::timer under contention, on the hosted kernel in real time: threads
// make, start, stop and destroy timers while two service threads fire
// them, and some timers destroy themselves from their own callables. Only
// outcomes that hold at any speed are checked: no callable runs once the
// destructor of its timer has returned, a self-destroying timer fires
// exactly once, and every callable is destroyed exactly once (the leak
// checker and ThreadSanitizer watch the rest).
#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <random>

#include "cpp_support.h"

namespace {

using namespace std::chrono_literals;

#if defined(__arm__)
constexpr int rounds_per_racer = 150;
#else
constexpr int rounds_per_racer = 600;
#endif
constexpr int racers = 4;

// One round's timer, kept apart from the timer so that a call that should
// not happen any more still lands on live memory and is counted.
struct round_record {
    std::atomic<bool> destroyed{false};
    std::atomic<int> calls{0};
    std::atomic<int> late_calls{0};
    std::optional<kel::timer> self_destroying;
};

std::array<std::array<round_record, rounds_per_racer>, racers> records;
std::atomic<int> callables_alive{0};

struct counted {
    counted() { ++callables_alive; }
    counted(const counted &) { ++callables_alive; }
    ~counted() { --callables_alive; }
};

void race(int racer)
{
    std::minstd_rand random(static_cast<unsigned>(racer) + 1);
    kel::semaphore gone(0);
    for (int n = 0; n < rounds_per_racer; ++n) {
        round_record &r = records[racer][n];
        const auto period = std::chrono::milliseconds(random() % 2);
        if (n % 3 == 2) {
            r.self_destroying.emplace("self", period, [&r, &gone, c = counted()] {
                (void)c;
                ++r.calls;
                r.self_destroying.reset();
                gone.release();
            }, kel::timer::periodic);
            ASSERT_TRUE(r.self_destroying->start());
            ASSERT_TRUE(gone.acquire());
            continue;
        }
        kel::timer t("racer", period, [&r, c = counted()] {
            (void)c;
            ++r.calls;
            if (r.destroyed)
                ++r.late_calls;
        }, n % 2 ? kel::timer::periodic : kel::timer::one_shot);
        ASSERT_TRUE(t.start());
        if (random() % 2)
            kel::this_thread::sleep_for(1ms);
        if (random() % 3 == 0)
            (void)t.stop();
        t = kel::timer();  // destroyed here: no call of it may follow
        r.destroyed = true;
    }
}

TEST(CppTimerRace, NoCallAfterItsTimerIsGone)
{
    kel::timer::start_service();
    kel::timer::start_service();  // a second service thread: calls may overlap
    std::array<std::optional<kel::thread>, racers> threads;
    for (int i = 0; i < racers; ++i)
        threads[i].emplace("racer", [i] { race(i); });
    for (auto &t : threads)
        EXPECT_TRUE(t->join());
    kel::this_thread::sleep_for(5ms);  // time for any stray call to show
    int late = 0, self_calls_off = 0;
    for (auto &per_racer : records)
        for (int n = 0; n < rounds_per_racer; ++n) {
            late += per_racer[n].late_calls;
            if (n % 3 == 2 && per_racer[n].calls != 1)
                ++self_calls_off;
        }
    EXPECT_EQ(late, 0);
    EXPECT_EQ(self_calls_off, 0);
    EXPECT_EQ(callables_alive, 0);
}

}  // namespace
