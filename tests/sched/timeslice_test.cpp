// SPDX-License-Identifier: Apache-2.0
// Time slices under the single-CPU scheduler in real time: a thread that
// spins on kernel calls without ever blocking gives the CPU to a ready
// equal once its slice has run out, as a tick-driven kernel would. (In
// virtual time nothing rotates equals: a run must not depend on how fast
// the host is.) Real time, so a process of its own: ctest gives each test one.
#include <atomic>

#include <gtest/gtest.h>

#include "kel.h"
#include "kelsim.h"

namespace {

std::atomic<bool> equal_ran{false};
std::atomic<bool> spinner_saw_it{false};

// Spins on the tick until its equal has run, or for three seconds: far past
// its 5 ms slice, so the test fails in seconds if nothing rotates.
void spinner(void *)
{
    const kel_tick_t start = kel_tick_get();
    while (!equal_ran.load() && kel_tick_get() - start < 3000) {
    }
    spinner_saw_it = equal_ran.load();
}

void equal(void *) { equal_ran = true; }

// Starts both, so that they are ready together when it ends.
void starter(void *)
{
    kel_thread_t spin = kel_thread_create("spinner", spinner, nullptr, 16384, 10, 5);
    kel_thread_t other = kel_thread_create("equal", equal, nullptr, 16384, 10, 5);
    if (spin != nullptr && other != nullptr) {
        kel_thread_startup(spin);
        kel_thread_startup(other);
    }
}

TEST(TimeSlice, SpinningThreadLetsAReadyEqualInWhenItsSliceRunsOut)
{
    ASSERT_EQ(kelsim_virtual_time(), 0);
    ASSERT_EQ(kelsim_set_scheduler(KELSIM_SCHED_SINGLE), 0);
    kel_thread_t t = kel_thread_create("starter", starter, nullptr, 16384, 5, 5);
    ASSERT_NE(t, nullptr);
    // A host thread's call returns once what it readied has run and blocked
    // or ended: here, once both equals have ended.
    ASSERT_EQ(kel_thread_startup(t), 0);
    kelsim_settle();
    EXPECT_TRUE(equal_ran.load());
    EXPECT_TRUE(spinner_saw_it.load()) << "the spinner kept its equal out for its whole run";
}

}  // namespace
