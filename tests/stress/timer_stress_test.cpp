// SPDX-License-Identifier: Apache-2.0
// Timers under contention on the hosted kernel in real time: application
// threads race start, stop, control, detach and delete on shared timers
// while two service threads fire them, and timer functions meddle too.
// Only outcomes that hold at any speed are checked: every one-shot timer
// that was started once and never stopped fires exactly once; after a stop
// that returned 0 a timer never fires again; and the list is sound, holding
// exactly the timers left started, in deadline order.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "kel.h"
#include "kelservice.h"
#include "kelsim.h"

namespace {

constexpr int kShared = 24;
constexpr int kOnce = 256;
constexpr int kRacers = 6;
#if defined(__arm__)
constexpr int kOpsPerRacer = 3000;
#else
constexpr int kOpsPerRacer = 20000;
#endif

struct SharedTimer {
    kel_timer timer{};
    std::atomic<int> fires{0};
    int poke = -1;  // another shared timer its function starts or stops
};

std::array<SharedTimer, kShared> shared_timers;
std::array<kel_timer, kOnce> once_timers;
std::array<std::atomic<int>, kOnce> once_fires{};
std::atomic<int> in_flight{0};
std::atomic<bool> pokes_on{true};
std::atomic<int> heap_fires{0};

struct InFlight {
    InFlight() { ++in_flight; }
    ~InFlight() { --in_flight; }
};

void shared_fired(void *parameter)
{
    InFlight f;
    auto *s = static_cast<SharedTimer *>(parameter);
    const int n = ++s->fires;
    if (s->poke >= 0 && pokes_on.load()) {
        kel_timer *other = &shared_timers[s->poke].timer;
        if (n % 2)
            kel_timer_start(other);
        else
            kel_timer_stop(other);
    }
}

void once_fired(void *parameter)
{
    InFlight f;
    ++*static_cast<std::atomic<int> *>(parameter);
}

void heap_fired(void *)
{
    InFlight f;
    ++heap_fires;
}

// Waits, with a limit far beyond any expected delay, until `done` holds.
template <class F>
bool eventually(F done)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void race(unsigned seed, int first_once, int once_count)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> pick(0, kShared - 1), op(0, 99), small(0, 5);
    std::vector<kel_timer_t> mine;
    int next_once = first_once;
    for (int i = 0; i < kOpsPerRacer; ++i) {
        // Spread this racer's one-shot starts over its run.
        if (next_once < first_once + once_count && i % (kOpsPerRacer / once_count) == 0) {
            ASSERT_EQ(kel_timer_start(&once_timers[next_once++]), 0);
        }
        kel_timer *t = &shared_timers[pick(rng)].timer;
        const int o = op(rng);
        if (o < 35) {
            kel_timer_start(t);
        } else if (o < 60) {
            kel_timer_stop(t);
        } else if (o < 70) {
            kel_tick_t time = small(rng);
            kel_timer_control(t, KEL_TIMER_SET_TIME, &time);
        } else if (o < 80) {
            kel_timer_control(t, o % 2 ? KEL_TIMER_SET_PERIODIC : KEL_TIMER_SET_ONESHOT, nullptr);
        } else if (o < 88) {
            kel_timer_detach(t);
        } else if (o < 94 || mine.empty()) {
            kel_timer_t h = kel_timer_create("heap", heap_fired, nullptr, small(rng),
                                             o % 2 ? KEL_TIMER_PERIODIC : 0);
            ASSERT_NE(h, nullptr);
            kel_timer_start(h);
            mine.push_back(h);
        } else {
            // Deleting a timer whose function may be running right now.
            const size_t k = static_cast<size_t>(o) % mine.size();
            kel_timer_delete(mine[k]);
            mine.erase(mine.begin() + static_cast<long>(k));
        }
    }
    while (next_once < first_once + once_count)
        ASSERT_EQ(kel_timer_start(&once_timers[next_once++]), 0);
    for (kel_timer_t h : mine)
        kel_timer_delete(h);
}

TEST(TimerStress, RacingOperationsWhileTimersFireLeaveASoundList)
{
    kel_system_timer_init(0);
    kel_system_timer_init(0);  // two service threads sweep in turn
    for (int i = 0; i < kShared; ++i) {
        shared_timers[i].poke = i % 3 == 0 ? (i + 7) % kShared : -1;
        kel_timer_init(&shared_timers[i].timer, "shared", shared_fired, &shared_timers[i], 1 + i % 4,
                       i % 2 ? KEL_TIMER_PERIODIC : 0);
    }
    for (int i = 0; i < kOnce; ++i)
        kel_timer_init(&once_timers[i], "once", once_fired, &once_fires[i], static_cast<kel_tick_t>(i % 20), 0);

    std::vector<std::thread> racers;
    for (int r = 0; r < kRacers; ++r) {
        const int per = kOnce / kRacers, first = r * per;
        const int count = r == kRacers - 1 ? kOnce - first : per;
        racers.emplace_back(race, 1234u + r, first, count);
    }
    for (auto &r : racers)
        r.join();

    // Every one-shot timer that was started once and never stopped fires, once.
    const bool all_fired = eventually([] {
        for (auto &f : once_fires)
            if (f.load() == 0)
                return false;
        return true;
    });
    if (!all_fired) {
        for (int i = 0; i < kOnce; ++i)
            if (once_fires[i].load() == 0)
                ADD_FAILURE() << "one-shot timer " << i << " never fired: flag " << int(once_timers[i].parent.flag)
                              << (once_timers[i].row[0].next == &once_timers[i].row[0] ? ", not listed" : ", listed")
                              << ", deadline " << once_timers[i].timeout_tick << ", tick now " << kel_tick_get()
                              << ", functions running " << in_flight.load();
        return;
    }

    // Stop every shared timer. A stop is final: the timer is out of the
    // list, inactive, and no sweep starts it again. A sweep that had
    // already taken it out to fire may still call its function once.
    // Functions that start other timers are told to stop doing so first.
    pokes_on = false;
    ASSERT_TRUE(eventually([] { return in_flight.load() == 0; }));
    for (auto &s : shared_timers)
        kel_timer_stop(&s.timer);
    std::array<int, kShared> counts{};
    for (int i = 0; i < kShared; ++i) {
        kel_timer &t = shared_timers[i].timer;
        EXPECT_EQ(t.row[0].next, &t.row[0]) << "shared timer " << i << " still listed after its stop";
        EXPECT_EQ(__atomic_load_n(&t.parent.flag, __ATOMIC_RELAXED) & KEL_TIMER_ACTIVE, 0) << "shared timer " << i;
        counts[i] = shared_timers[i].fires.load();
    }
    // A marker timer firing proves the service has swept again since.
    std::atomic<int> marker_fired{0};
    kel_timer marker;
    kel_timer_init(&marker, "marker", once_fired, &marker_fired, 2, 0);
    ASSERT_EQ(kel_timer_start(&marker), 0);
    ASSERT_TRUE(eventually([&] { return marker_fired.load() == 1; }));
    ASSERT_TRUE(eventually([] { return in_flight.load() == 0; }));
    for (int i = 0; i < kShared; ++i) {
        EXPECT_LE(shared_timers[i].fires.load() - counts[i], 1) << "shared timer " << i << " fired on after its stop";
        kel_timer &t = shared_timers[i].timer;
        EXPECT_EQ(t.row[0].next, &t.row[0]) << "shared timer " << i << " started again after its stop";
    }
    for (int i = 0; i < kOnce; ++i)
        EXPECT_EQ(once_fires[i].load(), 1) << "one-shot timer " << i;
    int shared_total = 0;
    for (int c : counts)
        shared_total += c;
    std::printf("fires: %d of shared timers, %d of heap timers\n", shared_total, heap_fires.load());

    // Park every shared timer far in the future: the list must hold
    // exactly them, soundly linked and in deadline order.
    for (auto &s : shared_timers) {
        kel_tick_t far = 1000000 + static_cast<kel_tick_t>(&s - shared_timers.data()) * 3;
        kel_timer_control(&s.timer, KEL_TIMER_SET_ONESHOT, nullptr);
        kel_timer_control(&s.timer, KEL_TIMER_SET_TIME, &far);
        ASSERT_EQ(kel_timer_start(&s.timer), 0);
    }
    kel_list_t *start = &shared_timers[0].timer.row[0];
    int timers_seen = 0, others = 0;
    kel_tick_t previous = 0;
    bool have_previous = false;
    kel_list_t *n = start;
    do {
        ASSERT_EQ(n->next->prev, n);
        bool known = false;
        for (auto &s : shared_timers)
            known = known || n == &s.timer.row[0];
        if (known) {
            ++timers_seen;
            const kel_tick_t d = kel_list_entry(n, kel_timer, row)->timeout_tick;
            if (have_previous) {
                EXPECT_LE(static_cast<kel_tick_t>(d - previous), 0x7FFFFFFEu) << "out of deadline order";
            }
            previous = d;
            have_previous = true;
        } else {
            ++others;  // the head
            have_previous = false;
        }
        n = n->next;
    } while (n != start && timers_seen + others <= kShared + 1);
    EXPECT_EQ(timers_seen, kShared);
    EXPECT_EQ(others, 1);
    for (auto &s : shared_timers)
        EXPECT_EQ(kel_timer_stop(&s.timer), 0);
    EXPECT_EQ(start->next, start);
}

}  // namespace
