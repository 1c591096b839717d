// SPDX-License-Identifier: Apache-2.0
// kel::timer with two service threads, in virtual time, where calls
// overlap: two callables destroying each other's timer (neither destruction
// may wait for the other for ever), a callable waiting in another timer's
// destruction (no cycle: its owner waits), and two calls of one timer at
// once (its destruction waits for both).
#include <atomic>
#include <chrono>
#include <optional>

#include "cpp_support.h"

namespace {

using namespace std::chrono_literals;
using cpp_test::tracked;

class CppTimerPair : public cpp_test::VirtualTime {
protected:
    static void SetUpTestSuite()
    {
        VirtualTime::SetUpTestSuite();
        kel::timer::start_service();
        kel::timer::start_service();  // a second service thread: the calls overlap
    }
};

// The first timer's callable starts the second, which fires on the other
// service thread; then each callable destroys the other's timer, the one
// that waits for `go_on` second. That second destruction would wait for a
// callable that itself waits in the first, so it returns at once; each
// callable lives until it has returned.
TEST_F(CppTimerPair, CallablesThatDestroyEachOthersTimerBothFinish)
{
    for (const bool first_goes_second : {false, true}) {
        SCOPED_TRACE(first_goes_second ? "the second callable destroys first" : "the first callable destroys first");
        std::atomic<int> alive{0}, intact{0}, finished{0};
        std::optional<kel::timer> first, second;
        kel::semaphore second_runs(0), go_on(0);
        {
            tracked one(&alive), two(&alive);
            first.emplace("first", 1ms, [&, one] {
                second->start();
                second_runs.acquire();
                if (first_goes_second)
                    go_on.acquire();
                second.reset();
                intact += one.canary == 0x5AFE;
                ++finished;
            }, kel::timer::one_shot);
            second.emplace("second", 1ms, [&, two] {
                second_runs.release();
                if (!first_goes_second)
                    go_on.acquire();
                first.reset();
                intact += two.canary == 0x5AFE;
                ++finished;
            }, kel::timer::one_shot);
        }
        ASSERT_TRUE(first->start());
        kelsim_advance(1);  // the first fires and starts the second
        kelsim_advance(1);  // the second fires; one destruction now waits
        EXPECT_EQ(finished, 0);
        go_on.release();
        kelsim_settle();
        EXPECT_EQ(finished, 2);
        EXPECT_EQ(intact, 2);
        EXPECT_FALSE(first.has_value());
        EXPECT_FALSE(second.has_value());
        EXPECT_EQ(alive, 0);
    }
}

// The first timer's callable waits in the destruction of the second, whose
// callable waits for nothing of the first: no cycle, so the first timer's
// owner waits, as for any callable that runs, until both have returned.
TEST_F(CppTimerPair, AnOwnerWaitsForACallableThatWaitsInAnotherDestruction)
{
    std::atomic<int> alive{0};
    std::atomic<bool> first_returned{false};
    kel::semaphore second_runs(0), second_goes_on(0);
    std::optional<kel::timer> first, second;
    {
        tracked capture(&alive);
        second.emplace("second", 1ms, [&] {
            second_runs.release();
            second_goes_on.acquire();
        }, kel::timer::one_shot);
        first.emplace("first", 1ms, [&, capture] {
            second.reset();
            first_returned = true;
        }, kel::timer::one_shot);
    }
    ASSERT_TRUE(second->start());
    kelsim_advance(1);  // the second's callable runs, and waits
    ASSERT_TRUE(second_runs.try_acquire());
    ASSERT_TRUE(first->start());
    kelsim_advance(1);  // the first's, on the other service thread, waits in the second's destruction

    std::atomic<bool> destroyed{false};
    kel::thread owner("owner", [&] {
        first.reset();
        destroyed = true;
    });
    kelsim_settle();
    EXPECT_FALSE(destroyed) << "the owner did not wait for a callable that runs";
    EXPECT_FALSE(first_returned);
    EXPECT_EQ(alive, 1);
    second_goes_on.release();
    EXPECT_TRUE(owner.join());
    EXPECT_TRUE(destroyed);
    EXPECT_TRUE(first_returned);
    EXPECT_EQ(alive, 0);
}

// A timer started again while its callable runs has two calls under way at
// once, one on each service thread. Its destruction waits for the one that
// returns last, whichever that is.
TEST_F(CppTimerPair, DestructionWaitsForTheLastOfTwoOverlappingCalls)
{
    for (const bool earlier_returns_first : {true, false}) {
        SCOPED_TRACE(earlier_returns_first ? "the earlier call returns first" : "the later call returns first");
        std::atomic<int> alive{0}, calls{0}, returned{0};
        kel::semaphore earlier_goes_on(0), later_goes_on(0);
        std::optional<kel::timer> t;
        {
            tracked capture(&alive);
            t.emplace("twice", 1ms, [&, capture] {
                (++calls == 1 ? earlier_goes_on : later_goes_on).acquire();
                ++returned;
            }, kel::timer::one_shot);
        }
        ASSERT_TRUE(t->start());
        kelsim_advance(1);  // the earlier call begins, and waits
        ASSERT_TRUE(t->start());
        kelsim_advance(1);  // the later one, on the other service thread
        ASSERT_EQ(calls, 2);

        std::atomic<bool> destroyed{false};
        kel::thread owner("owner", [&] {
            t.reset();
            destroyed = true;
        });
        kelsim_settle();
        EXPECT_FALSE(destroyed);
        (earlier_returns_first ? earlier_goes_on : later_goes_on).release();
        kelsim_settle();
        EXPECT_EQ(returned, 1);
        EXPECT_FALSE(destroyed) << "the owner went on once the first call had returned";
        EXPECT_EQ(alive, 1);
        (earlier_returns_first ? later_goes_on : earlier_goes_on).release();
        EXPECT_TRUE(owner.join());
        EXPECT_TRUE(destroyed);
        EXPECT_EQ(returned, 2);
        EXPECT_EQ(alive, 0);
    }
}

}  // namespace
