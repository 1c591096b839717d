// SPDX-License-Identifier: Apache-2.0
// Completions on the hosted kernel, in virtual time: waits released by a
// done from another thread, timeouts, the lazy one-time init and the Broken
// record whose event could not be made.
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "kel.h"
#include "keldevice.h"
#include "kelsim.h"
#include "sys/kel_syscall.h"

namespace {

// A kel thread that waits on a completion and keeps the wait's answer.
class waiter {
public:
    waiter(kel_completion *c, kel_int32_t timeout) : c_(c), timeout_(timeout) {}

    bool done() const { return done_.load(); }
    kel_err_t result() const { return result_.load(); }

    static void entry(void *self)
    {
        auto *w = static_cast<waiter *>(self);
        w->result_ = kel_completion_wait(w->c_, w->timeout_);
        w->done_ = true;
    }

private:
    kel_completion *c_;
    kel_int32_t timeout_;
    std::atomic<bool> done_{false};
    std::atomic<kel_err_t> result_{0};
};

size_t event_creates()
{
    size_t n = 0;
    for (size_t i = 0; i < kelsim_trace_count(); ++i) {
        kelsim_call call{};
        if (kelsim_trace_get(i, &call) == 0 && call.nr == _NRSYS_event_create)
            ++n;
    }
    return n;
}

class CompletionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kelsim_use_virtual_time(1);
        kelsim_trace_enable(1);
    }

    void TearDown() override
    {
        kelsim_settle();
        kelsim_trace_enable(0);
        // The library never deletes a completion's event; the test owns it.
        if (c.wait_event != nullptr) {
            EXPECT_EQ(kel_event_delete(c.wait_event), 0);
        }
        kelsim_settle();
        // A waiter still blocked (a failed test) may wake after the fixture.
        for (auto &w : waiters_)
            if (!w->done())
                w.release();
    }

    // Starts a waiter on `c` and returns once it has blocked or finished.
    waiter &wait_on_kel_thread(kel_int32_t timeout)
    {
        waiters_.push_back(std::make_unique<waiter>(&c, timeout));
        waiter &w = *waiters_.back();
        kel_thread_t t = kel_thread_create("waiter", waiter::entry, &w, 16384, 10, 10);
        EXPECT_NE(t, nullptr);
        if (t != nullptr) {
            EXPECT_EQ(kel_thread_startup(t), 0);
        }
        kelsim_settle();
        return w;
    }

    kel_completion c{};

private:
    std::deque<std::unique_ptr<waiter>> waiters_;
};

TEST_F(CompletionTest, DoneFromAnotherThreadReleasesOneWaiter)
{
    kel_completion_init(&c);
    ASSERT_NE(c.wait_event, nullptr);
    waiter &first = wait_on_kel_thread(KEL_WAIT_FOREVER);
    waiter &second = wait_on_kel_thread(KEL_WAIT_FOREVER);
    kelsim_advance(1000);
    EXPECT_FALSE(first.done());
    EXPECT_FALSE(second.done());

    kel_completion_done(&c);
    kelsim_settle();
    EXPECT_EQ(first.done() + second.done(), 1) << "one done, one release";

    kel_completion_done(&c);
    kelsim_settle();
    ASSERT_TRUE(first.done());
    ASSERT_TRUE(second.done());
    EXPECT_EQ(first.result(), 0);
    EXPECT_EQ(second.result(), 0);
}

TEST_F(CompletionTest, DoneBeforeTheWaitIsKeptForIt)
{
    kel_completion_init(&c);
    kel_completion_done(&c);
    EXPECT_EQ(kel_completion_wait(&c, 0), 0);
    EXPECT_EQ(kel_completion_wait(&c, 0), KELSIM_ETIMEOUT) << "the done was consumed";
}

TEST_F(CompletionTest, WaitPassesTheTimeoutStatusBack)
{
    kel_completion_init(&c);
    waiter &w = wait_on_kel_thread(5);
    kelsim_advance(4);
    EXPECT_FALSE(w.done());
    kelsim_advance(1);
    ASSERT_TRUE(w.done());
    EXPECT_EQ(w.result(), KELSIM_ETIMEOUT);
}

TEST_F(CompletionTest, SecondInitCreatesNoSecondEvent)
{
    kel_completion_init(&c);
    kel_user_ipc *const event = c.wait_event;
    kel_completion_init(&c);

    EXPECT_EQ(c.flag, KEL_COMPLETION_MAGIC);
    EXPECT_EQ(c.wait_event, event);
    ASSERT_EQ(event_creates(), 1u);
    kelsim_call call{};
    ASSERT_EQ(kelsim_trace_get(0, &call), 0);
    ASSERT_EQ(call.nr, _NRSYS_event_create);
    EXPECT_STREQ(reinterpret_cast<const char *>(call.args[0]), "completion");
    EXPECT_EQ(call.args[1], 0u);
}

TEST_F(CompletionTest, InitLeavesARecordWithAForeignFlagAlone)
{
    c.flag = 0x1234;
    kel_completion_init(&c);
    kel_completion_init(nullptr);

    EXPECT_EQ(c.flag, 0x1234u);
    EXPECT_EQ(c.wait_event, nullptr);
    EXPECT_EQ(kelsim_trace_count(), 0u);
}

TEST_F(CompletionTest, FailedEventCreationLeavesABrokenRecordThatNeverBlocks)
{
    kelsim_fail_next_create(_NRSYS_event_create);
    kel_completion_init(&c);
    ASSERT_EQ(event_creates(), 1u);
    EXPECT_EQ(c.flag, KEL_COMPLETION_MAGIC);
    EXPECT_EQ(c.wait_event, nullptr);

    // Init does not try again, and nothing of the record reaches the kernel.
    kelsim_trace_clear();
    kel_completion_init(&c);
    kel_completion_done(&c);
    waiter &w = wait_on_kel_thread(KEL_WAIT_FOREVER);
    ASSERT_TRUE(w.done()) << "a Broken record's wait blocked";
    EXPECT_EQ(w.result(), KEL_BAD_HANDLE);
    EXPECT_EQ(kel_completion_wait(&c, 5), KEL_BAD_HANDLE);
    EXPECT_EQ(event_creates(), 0u);
    for (size_t i = 0; i < kelsim_trace_count(); ++i) {
        kelsim_call call{};
        ASSERT_EQ(kelsim_trace_get(i, &call), 0);
        EXPECT_TRUE(call.nr != _NRSYS_event_send && call.nr != _NRSYS_event_recv) << "call " << call.nr;
    }
}

}  // namespace
