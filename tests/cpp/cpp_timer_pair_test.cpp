// SPDX-License-Identifier: Apache-2.0
// Two kel::timer callables on two service threads, in virtual time, each
// destroying the other's timer while that one's callable runs: neither
// destruction may wait for the other for ever.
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

}  // namespace
