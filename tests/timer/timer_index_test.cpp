// SPDX-License-Identifier: Apache-2.0
// Long timer lists: a start finds the place the walk from the head gives
// (through the list's index, or without it when its memory is refused), and
// the index's memory grows and shrinks by steps of a fixed ratio and stays
// within four pointers' worth per listed timer (16 bytes on the 32-bit
// target).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "timer_fixture.h"

namespace {

using namespace timer_test;

void nothing(void *) {}

class TimerIndex : public TimerTest {
protected:
    void SetUp() override
    {
        TimerTest::SetUp();
        bring_up();
        // The kernel timer's calls are not looked at here; nor kept.
        for (long nr : {_NRSYS_timer_stop, _NRSYS_timer_control, _NRSYS_timer_start})
            kt::on(nr, [](const kt::Call &) { return uintptr_t{0}; });
    }

    void TearDown() override
    {
        kt::fail_next_allocs(0);
        for (kel_timer &t : timers)
            kel_timer_detach(&t);
        TimerTest::TearDown();
    }

    void make(size_t n)
    {
        timers.assign(n, kel_timer{});
        for (kel_timer &t : timers)
            kel_timer_init(&t, "index", nothing, nullptr, 0, 0);
    }

    // Starts t with `time`, in the library and in the reference list, which
    // links it where the walk from the head stops.
    void start(kel_timer &t, kel_tick_t time)
    {
        kel_timer_control(&t, KEL_TIMER_SET_TIME, &time);
        ASSERT_EQ(kel_timer_start(&t), 0);
        take_out_of_reference(&t);
        const kel_tick_t d = tick + time;
        auto at = reference.begin();
        while (at != reference.end() && !later_than((*at)->timeout_tick, d))
            ++at;
        reference.insert(at, &t);
        check_bound();
    }

    void stop(kel_timer &t)
    {
        kel_timer_stop(&t);
        take_out_of_reference(&t);
        check_bound();
    }

    void take_out_of_reference(kel_timer *t)
    {
        auto it = std::find(reference.begin(), reference.end(), t);
        if (it != reference.end())
            reference.erase(it);
    }

    static bool later_than(kel_tick_t listed, kel_tick_t d)
    {
        return listed != d && kel_tick_t(listed - d) <= 0x7FFFFFFEu;
    }

    void check_bound()
    {
        const size_t bytes = _kel_timer_index_bytes();
        peak = std::max(peak, bytes);
        ASSERT_LE(bytes, 4 * sizeof(void *) * reference.size()) << reference.size() << " listed";
    }

    void expect_list_is_reference() { EXPECT_TRUE(listed() == reference) << "the list left the walk's order"; }

    // Times that give many distinct deadlines, runs of equal ones, and now
    // and then the earliest or the latest.
    kel_tick_t random_time()
    {
        switch (std::uniform_int_distribution<int>(0, 9)(rng)) {
        case 0: return std::uniform_int_distribution<kel_tick_t>(1, 20)(rng) * 1000;
        case 1: return 1;
        default: return std::uniform_int_distribution<kel_tick_t>(1, 1u << 24)(rng);
        }
    }

    std::vector<kel_timer> timers;
    std::vector<kel_timer *> reference;
    std::mt19937 rng{2026};
    size_t peak = 0;
};

// Fill, churn and drain a list of thousands: the order is always the walk's.
// Draining in random order moves nodes down into the freed part of the
// index's block each time it shrinks.
TEST_F(TimerIndex, LongListsKeepTheWalksOrderWhileTheIndexGrowsAndShrinks)
{
    make(4000);
    for (kel_timer &t : timers)
        start(t, random_time());
    expect_list_is_reference();
    EXPECT_GT(_kel_timer_index_bytes(), 0u);
    std::uniform_int_distribution<size_t> pick(0, timers.size() - 1);
    for (int i = 0; i < 20000 && !HasFailure(); ++i) {
        kel_timer &t = timers[pick(rng)];
        if (i % 3 == 2)
            stop(t);
        else
            start(t, random_time());
        tick += i % 7 == 0;
        if (i % 2000 == 0)
            expect_list_is_reference();
    }
    expect_list_is_reference();
    std::vector<size_t> order(timers.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    // While the pages thin out to every size, starts still search them;
    // and an index that lost track of a timer would be dropped, with the
    // order kept by the walk, so it must still be there.
    for (size_t i = 0; i < order.size() && !HasFailure(); ++i) {
        stop(timers[order[i]]);
        if (i % 3 == 0 && i + 1 < order.size())
            start(timers[order[std::uniform_int_distribution<size_t>(i + 1, order.size() - 1)(rng)]], random_time());
        if (reference.size() >= 256) {
            ASSERT_GT(_kel_timer_index_bytes(), 0u) << reference.size() << " listed";
        }
        if (i % 500 == 0)
            expect_list_is_reference();
    }
    EXPECT_TRUE(listed().empty());
    EXPECT_EQ(_kel_timer_index_bytes(), 0u);
}

// Restarts that take timers one by one from the front of one stretch of
// the list and crowd them in at one spot further on: the index empties
// parts of itself and splits others, now and then within one start, which
// must not send the start to a place that its own unlink has moved. The
// spot is filled ahead by a few timers more each round, so that the splits
// fall on other starts.
TEST_F(TimerIndex, StartsThatEmptyOneStretchAndCrowdAnotherKeepTheWalksOrder)
{
    constexpr size_t n = 600, from = 100, rounds = 12;
    make(n + rounds);
    for (size_t spot = 220; spot < 500 && !HasFailure(); spot += 40) {
        const auto crowd = [spot](size_t k) { return kel_tick_t(spot + 1) * 1000 + kel_tick_t(k + 1); };
        for (size_t round = 0; round < rounds && !HasFailure(); ++round) {
            for (size_t i = 0; i < n; ++i)
                start(timers[i], kel_tick_t(i + 1) * 1000);
            for (size_t k = 0; k < round; ++k)
                start(timers[n + k], crowd(k));
            for (size_t i = from; i < spot; ++i)
                start(timers[i], crowd(round + i));
            expect_list_is_reference();
            for (kel_timer &t : timers)
                stop(t);
        }
    }
}

// Hours of periodic restarts carry every deadline once around the tick's
// range while the index lives: what it keeps of deadlines that are gone must
// not outlive them, or it would compare across the wrap.
TEST_F(TimerIndex, TheIndexOutlivesTheTicksWrap)
{
    make(500);
    std::vector<size_t> order(timers.size());
    for (size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
        start(timers[i], random_time());
    }
    for (int round = 0; round < 40 && !HasFailure(); ++round) {
        tick += 0x08000000u;  // 40 of these go around the range one and a quarter times
        std::shuffle(order.begin(), order.end(), rng);
        for (size_t i : order)
            start(timers[i], random_time());
        ASSERT_GT(_kel_timer_index_bytes(), 0u);
        expect_list_is_reference();
    }
}

// Growing to 10,000 timers and back to none takes a number of allocations
// that grows with the logarithm of the size, not with the size.
TEST_F(TimerIndex, TheIndexGrowsAndShrinksGeometrically)
{
    make(10000);
    kt::log_allocs(true);
    for (size_t i = 0; i < timers.size(); ++i)
        start(timers[i], kel_tick_t(i + 1));  // all distinct: one node each
    const size_t growing = kt::alloc_log().allocated.size();
    for (kel_timer &t : timers)
        stop(t);
    const size_t all = kt::alloc_log().allocated.size();
    kt::log_allocs(false);
    EXPECT_GE(peak, 10000 * sizeof(void *));  // a pointer for each run at least
    EXPECT_LE(growing, 50u);  // 1.25 to the 50th is well over 10,000
    EXPECT_LE(all - growing, 50u);
    EXPECT_EQ(_kel_timer_index_bytes(), 0u);
}

// Stopping the middle three quarters of a list leaves the index holding
// far more than the timers left need, so it is built again from the list.
// The stopped timers then go back, at their own deadlines and between the
// ones left: each lands where the walk puts it, and none is lost.
TEST_F(TimerIndex, TimersStartedAgainAfterTheIndexIsBuiltAgainKeepTheWalksOrder)
{
    make(400);
    for (const kel_tick_t offset : {kel_tick_t{0}, kel_tick_t{5}}) {
        SCOPED_TRACE(offset);
        for (size_t i = 0; i < timers.size(); ++i)
            start(timers[i], kel_tick_t(i + 1) * 10);
        const size_t full = _kel_timer_index_bytes();
        ASSERT_GT(full, 0u);
        for (size_t i = 50; i < 350; ++i)
            stop(timers[i]);
        expect_list_is_reference();
        EXPECT_LT(_kel_timer_index_bytes(), full) << "the index was not built again";
        for (size_t i = 50; i < 350; ++i)
            start(timers[i], kel_tick_t(i + 1) * 10 + offset);
        expect_list_is_reference();
        EXPECT_EQ(listed().size(), timers.size());
        for (kel_timer &t : timers)
            stop(t);
    }
}

// With every allocation refused, starts still succeed and give the walk's
// order; once memory is there again, the index comes back.
TEST_F(TimerIndex, WithoutMemoryForTheIndexStartsGiveTheSameOrder)
{
    make(3000);
    kt::fail_next_allocs(1 << 30);
    for (kel_timer &t : timers)
        start(t, random_time());
    std::uniform_int_distribution<size_t> pick(0, timers.size() - 1);
    for (int i = 0; i < 5000; ++i)
        start(timers[pick(rng)], random_time());
    EXPECT_EQ(_kel_timer_index_bytes(), 0u);
    EXPECT_GT(kt::failed_allocs(), 0);
    expect_list_is_reference();

    kt::fail_next_allocs(0);
    for (int i = 0; i < 7000; ++i)
        start(timers[pick(rng)], random_time());
    EXPECT_GT(_kel_timer_index_bytes(), 0u);
    expect_list_is_reference();
}

}  // namespace
