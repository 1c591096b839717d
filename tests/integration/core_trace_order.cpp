// SPDX-License-Identifier: Apache-2.0
// The trace lists calls in the order they complete. Two threads playing
// ping-pong on two semaphores run free on real time, so every hand-over is a
// chance for the woken thread to complete its take before the releasing
// thread's call is recorded; none may ever show up that way.
#include <cstdint>
#include <map>
#include <vector>

#include "core_support.h"
#include "sys/kel_syscall.h"

namespace {

using core_test::kel_task;

class TraceOrder : public core_test::CoreTest {
protected:
    void SetUp() override { kelsim_use_virtual_time(0); }
};

constexpr int rounds = 20000;

// Walks the trace keeping, per semaphore, what its releases have put in and
// its successful takes have taken out: a take recorded while its semaphore
// held nothing was recorded ahead of the release that satisfied it.
int takes_recorded_before_their_release()
{
    std::map<uintptr_t, long> available;
    int early = 0;
    const size_t n = kelsim_trace_count();
    for (size_t i = 0; i < n; ++i) {
        kelsim_call c{};
        if (kelsim_trace_get(i, &c) != 0 || c.result != 0)
            continue;
        if (c.nr == _NRSYS_sem_release)
            ++available[c.args[0]];
        else if (c.nr == _NRSYS_sem_take && available[c.args[0]]-- == 0)
            ++early;
    }
    return early;
}

TEST_F(TraceOrder, EveryTakeComesAfterTheReleaseThatSatisfiedIt)
{
    kel_sem_t ping = kel_sem_create("ping", 0, 0);
    kel_sem_t pong = kel_sem_create("pong", 0, 0);
    ASSERT_NE(ping, nullptr);
    ASSERT_NE(pong, nullptr);

    kelsim_trace_enable(1);
    kel_task &server = run([&] {
        for (int i = 0; i < rounds; ++i)
            if (kel_sem_take(ping, KEL_WAIT_FOREVER) != 0 || kel_sem_release(pong) != 0)
                return KELSIM_ERROR;
        return 0;
    }, "server");
    kel_task &client = run([&] {
        for (int i = 0; i < rounds; ++i)
            if (kel_sem_release(ping) != 0 || kel_sem_take(pong, KEL_WAIT_FOREVER) != 0)
                return KELSIM_ERROR;
        return 0;
    }, "client");
    kelsim_settle();
    ASSERT_TRUE(server.done() && client.done());
    EXPECT_EQ(server.result(), 0);
    EXPECT_EQ(client.result(), 0);

    EXPECT_GE(kelsim_trace_count(), size_t{4} * rounds);
    EXPECT_EQ(takes_recorded_before_their_release(), 0);
    kelsim_trace_enable(0);
    EXPECT_EQ(kel_sem_delete(ping), 0);
    EXPECT_EQ(kel_sem_delete(pong), 0);
}

}  // namespace
