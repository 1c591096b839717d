// SPDX-License-Identifier: Apache-2.0
// Every blocking kernel call, family by family: the three timeout forms on
// virtual time, a wake-up before the deadline, and a delete that wakes the
// waiter with its failure status.
#include <cstring>
#include <string>

#include "core_support.h"

namespace {

using core_test::CoreTest;
using core_test::kel_task;

// One blocking call, with how to bring its object into the state where the
// call blocks and how to end that state from the test thread.
struct blocking_case {
    // Also the suffix of the generated test names, so it must be unique and hold only letters,
    // digits and underscores.
    const char *name;
    // The returned object is already in the state where the call has to wait: empty for the
    // receiving calls, full for mb_send_wait, held for the mutex.
    std::function<kel_user_ipc *()> make_blocking;
    // Runs on a kel thread and answers the kernel's status, or -100 where the wait succeeded but
    // delivered the wrong data.
    std::function<kel_err_t(kel_user_ipc *, kel_int32_t timeout)> call;
    // Runs on the test thread, the same one that took the mutex in make_blocking and so the one
    // that releases it. It returns void because ASSERT_EQ leaves a function with a plain return.
    std::function<void(kel_user_ipc *)> unblock;
    std::function<kel_err_t(kel_user_ipc *)> destroy;
};

constexpr kel_uint8_t any_and_clear = KEL_EVENT_FLAG_OR | KEL_EVENT_FLAG_CLEAR;

const blocking_case cases[] = {
    {"sem_take", [] { return kel_sem_create("s", 0, KEL_IPC_FLAG_FIFO); },
     [](kel_user_ipc *o, kel_int32_t t) { return kel_sem_take(o, t); },
     [](kel_user_ipc *o) { ASSERT_EQ(kel_sem_release(o), 0); }, kel_sem_delete},
    {"mutex_take",
     [] {
         kel_mutex_t m = kel_mutex_create("m", KEL_IPC_FLAG_FIFO);
         EXPECT_EQ(kel_mutex_take(m, 0), 0);  // held by the test thread
         return m;
     },
     [](kel_user_ipc *o, kel_int32_t t) { return kel_mutex_take(o, t); },
     [](kel_user_ipc *o) { ASSERT_EQ(kel_mutex_release(o), 0); }, kel_mutex_delete},
    {"event_recv", [] { return kel_event_create("e", KEL_IPC_FLAG_FIFO); },
     [](kel_user_ipc *o, kel_int32_t t) {
         kel_uint32_t got = 0;
         kel_err_t r = kel_event_recv(o, 0x10, any_and_clear, t, &got);
         // A success with the wrong bits becomes -100, so the tests that expect 0 fail on it. A
         // failure status passes through unchanged.
         return r == 0 && got != 0x10 ? kel_err_t{-100} : r;
     },
     [](kel_user_ipc *o) { ASSERT_EQ(kel_event_send(o, 0x10), 0); }, kel_event_delete},
    {"mb_recv", [] { return kel_mb_create("b", 1, KEL_IPC_FLAG_FIFO); },
     [](kel_user_ipc *o, kel_int32_t t) {
         kel_ubase_t v = 0;
         kel_err_t r = kel_mb_recv(o, &v, t);
         return r == 0 && v != 77 ? kel_err_t{-100} : r;
     },
     [](kel_user_ipc *o) { ASSERT_EQ(kel_mb_send(o, 77), 0); }, kel_mb_delete},
    {"mb_send_wait",
     [] {
         // With room for one message, the send below fills the box, and the case's own send of 2
         // has to wait.
         kel_mailbox_t mb = kel_mb_create("b", 1, KEL_IPC_FLAG_FIFO);
         EXPECT_EQ(kel_mb_send(mb, 1), 0);  // full
         return mb;
     },
     [](kel_user_ipc *o, kel_int32_t t) { return kel_mb_send_wait(o, 2, t); },
     [](kel_user_ipc *o) {
         // Taking the one stored message makes the room that the blocked sender waits for.
         kel_ubase_t v = 0;
         ASSERT_EQ(kel_mb_recv(o, &v, 0), 0);
     },
     kel_mb_delete},
    {"mq_recv", [] { return kel_mq_create("q", 8, 2, KEL_IPC_FLAG_FIFO); },
     [](kel_user_ipc *o, kel_int32_t t) {
         char buf[8] = {};
         kel_err_t r = kel_mq_recv(o, buf, sizeof buf, t);
         return r == 0 && std::strcmp(buf, "wake") != 0 ? kel_err_t{-100} : r;
     },
     [](kel_user_ipc *o) { ASSERT_EQ(kel_mq_send(o, "wake", 5), 0); }, kel_mq_delete},
};

class Blocking : public CoreTest, public ::testing::WithParamInterface<blocking_case> {
protected:
    void SetUp() override
    {
        CoreTest::SetUp();
        object_ = GetParam().make_blocking();
        ASSERT_NE(object_, nullptr);
    }
    void TearDown() override
    {
        // Null means that the test has already deleted the object, or that none was made. The
        // object goes before the base fixture is torn down.
        if (object_ != nullptr) {
            EXPECT_EQ(GetParam().destroy(object_), 0);
        }
        CoreTest::TearDown();
    }

    kel_task &call_on_kel_thread(kel_int32_t timeout)
    {
        // The thread gets its own copy of the pointer, because the delete tests set object_ to
        // null while the call may still be running. The case is the test's parameter, not a local,
        // so the reference to it stays valid after this function returns.
        kel_user_ipc *o = object_;
        const blocking_case &c = GetParam();
        return run([o, &c, timeout] { return c.call(o, timeout); });
    }

    kel_user_ipc *object_ = nullptr;
};

TEST_P(Blocking, NoWaitTimesOutAtOnceWhenItWouldBlock)
{
    kel_task &t = call_on_kel_thread(0);
    // No advance comes before this check: a timeout of 0 has to end without a tick passing.
    EXPECT_TRUE(t.done());
    EXPECT_EQ(t.result(), KELSIM_ETIMEOUT);
}

TEST_P(Blocking, TimedWaitEndsExactlyWhenItsTicksHavePassed)
{
    kel_task &t = call_on_kel_thread(5);
    kelsim_advance(4);
    EXPECT_FALSE(t.done()) << "timed out one tick early";
    kelsim_advance(1);
    ASSERT_TRUE(t.done());
    EXPECT_EQ(t.result(), KELSIM_ETIMEOUT);
}

TEST_P(Blocking, TimedWaitIsWokenBeforeItsDeadline)
{
    kel_task &t = call_on_kel_thread(5);
    kelsim_advance(4);
    // Four of the five ticks are gone and no advance follows, so a result of 0 can only come from
    // this wake-up.
    GetParam().unblock(object_);
    kelsim_settle();
    ASSERT_TRUE(t.done());
    EXPECT_EQ(t.result(), 0);
}

TEST_P(Blocking, ForeverOutlastsAnyAdvanceAndIsWokenByTheOtherSide)
{
    kel_task &t = call_on_kel_thread(KEL_WAIT_FOREVER);
    // The two advances add up to 0xFFFFFFFE ticks, so a forever wait treated as some very long
    // finite one of up to that length would show as done.
    kelsim_advance(0x7FFFFFFF);
    kelsim_advance(0x7FFFFFFF);
    EXPECT_FALSE(t.done());
    GetParam().unblock(object_);
    kelsim_settle();
    ASSERT_TRUE(t.done());
    EXPECT_EQ(t.result(), 0);
}

TEST_P(Blocking, DeleteWakesTheWaiterWithInterrupted)
{
    kel_task &t = call_on_kel_thread(KEL_WAIT_FOREVER);
    EXPECT_FALSE(t.done());
    EXPECT_EQ(GetParam().destroy(object_), 0);
    // Keeps TearDown from deleting the object a second time.
    object_ = nullptr;
    kelsim_settle();
    ASSERT_TRUE(t.done());
    // The status must differ from a timeout's, so that a waiter can tell a deleted object from a
    // wait that ran out.
    EXPECT_EQ(t.result(), KELSIM_EINTR);
}

// The object outlives the delete until the last of its waiters has left it
// (the sanitizer leg sees a use after free otherwise).
TEST_P(Blocking, DeleteWakesEveryWaiterWithInterrupted)
{
    kel_task &first = call_on_kel_thread(KEL_WAIT_FOREVER);
    // Both threads block on the same object before the delete, so a delete that woke only the
    // first in the queue would leave the other not done.
    kel_task &second = call_on_kel_thread(KEL_WAIT_FOREVER);
    EXPECT_FALSE(first.done());
    EXPECT_FALSE(second.done());
    EXPECT_EQ(GetParam().destroy(object_), 0);
    object_ = nullptr;
    kelsim_settle();
    ASSERT_TRUE(first.done());
    ASSERT_TRUE(second.done());
    EXPECT_EQ(first.result(), KELSIM_EINTR);
    EXPECT_EQ(second.result(), KELSIM_EINTR);
}

// Each test above runs once per row of the table, and a new blocking call needs only a new row.
INSTANTIATE_TEST_SUITE_P(EveryFamily, Blocking, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<blocking_case> &info) { return std::string(info.param.name); });

}  // namespace
