// SPDX-License-Identifier: Apache-2.0
// Mailboxes and message queues: order, capacity, urgent messages and what a
// receive copies.
#include <cstring>

#include "core_support.h"

namespace {

using core_test::CoreTest;
using core_test::kel_task;

using Mailbox = CoreTest;
using Queue = CoreTest;

// Two slots are filled and a third message is tried three ways: kel_mb_send fails at once, a zero
// wait times out, and an endless wait blocks until a receive makes room.
TEST_F(Mailbox, DeliversInOrderAndRefusesWhenFull)
{
    kel_mailbox_t mb = kel_mb_create("mb", 2, KEL_IPC_FLAG_FIFO);
    ASSERT_NE(mb, nullptr);
    EXPECT_EQ(kel_mb_send(mb, 10), 0);
    EXPECT_EQ(kel_mb_send(mb, 0xFFFFFFFF), 0);
    EXPECT_EQ(kel_mb_send(mb, 30), KELSIM_EFULL);
    EXPECT_EQ(kel_get_errno(), KELSIM_EFULL);
    // The same full mailbox gives a different code here: the waiting call reports that its wait
    // ran out, even at 0 ticks, not KELSIM_EFULL.
    EXPECT_EQ(kel_mb_send_wait(mb, 30, 0), KELSIM_ETIMEOUT);

    kel_task &sender = run([&] { return kel_mb_send_wait(mb, 30, KEL_WAIT_FOREVER); });
    EXPECT_FALSE(sender.done());
    kel_ubase_t v = 0;
    EXPECT_EQ(kel_mb_recv(mb, &v, 0), 0);
    EXPECT_EQ(v, 10u);
    // The receive only frees the slot; the sender's thread still has to run, so done() may be read
    // only after settling.
    kelsim_settle();
    EXPECT_TRUE(sender.done()) << "the freed slot let the waiting sender in";
    EXPECT_EQ(kel_mb_recv(mb, &v, 0), 0);
    EXPECT_EQ(v, 0xFFFFFFFFu);
    EXPECT_EQ(kel_mb_recv(mb, &v, 0), 0);
    EXPECT_EQ(v, 30u);
    EXPECT_EQ(kel_mb_recv(mb, &v, 0), KELSIM_ETIMEOUT);
    EXPECT_EQ(kel_mb_delete(mb), 0);
}

TEST_F(Mailbox, ZeroSlotsIsNoMailbox)
{
    EXPECT_EQ(kel_mb_create("none", 0, KEL_IPC_FLAG_FIFO), nullptr);
    EXPECT_EQ(kel_get_errno(), KELSIM_EINVAL);
}

// The zeroed buffer and the byte held back keep the text terminated whatever was sent. With no
// wait, an empty queue fails the expectation and yields an empty string instead of hanging.
std::string recv_text(kel_mq_t mq)
{
    char buf[16] = {};
    EXPECT_EQ(kel_mq_recv(mq, buf, sizeof buf - 1, 0), 0);
    return buf;
}

TEST_F(Queue, UrgentMessagesGoFirstAndAFullQueueRefusesBothKinds)
{
    kel_mq_t mq = kel_mq_create("mq", 8, 3, KEL_IPC_FLAG_FIFO);
    ASSERT_NE(mq, nullptr);
    ASSERT_EQ(kel_mq_send(mq, "a", 2), 0);
    ASSERT_EQ(kel_mq_send(mq, "b", 2), 0);
    ASSERT_EQ(kel_mq_urgent(mq, "U", 2), 0);
    EXPECT_EQ(kel_mq_send(mq, "c", 2), KELSIM_EFULL);
    EXPECT_EQ(kel_mq_urgent(mq, "V", 2), KELSIM_EFULL);
    EXPECT_EQ(recv_text(mq), "U");
    EXPECT_EQ(recv_text(mq), "a");
    // Only "b" is left by now, so "W" must overtake a message that was queued before it.
    ASSERT_EQ(kel_mq_urgent(mq, "W", 2), 0);
    EXPECT_EQ(recv_text(mq), "W");
    EXPECT_EQ(recv_text(mq), "b");
    char buf[8];
    EXPECT_EQ(kel_mq_recv(mq, buf, sizeof buf, 0), KELSIM_ETIMEOUT);
    EXPECT_EQ(kel_mq_delete(mq), 0);
}

TEST_F(Queue, ReceiveCopiesAtMostTheBuffersSize)
{
    kel_mq_t mq = kel_mq_create("cut", 12, 2, KEL_IPC_FLAG_FIFO);
    ASSERT_NE(mq, nullptr);
    ASSERT_EQ(kel_mq_send(mq, "hello world", 12), 0);
    ASSERT_EQ(kel_mq_send(mq, "next", 5), 0);
    char buf[12];
    // The filler shows which bytes the receive wrote: 5 copied, 7 untouched, and no terminator
    // added.
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(kel_mq_recv(mq, buf, 5, 0), 0);
    EXPECT_EQ(std::string(buf, sizeof buf), "hello#######");
    EXPECT_EQ(recv_text(mq), "next") << "the rest of a cut message is dropped, not left in the queue";
    EXPECT_EQ(kel_mq_delete(mq), 0);
}

TEST_F(Queue, RefusesMessagesLargerThanItsMessageSize)
{
    kel_mq_t mq = kel_mq_create("big", 4, 2, KEL_IPC_FLAG_FIFO);
    ASSERT_NE(mq, nullptr);
    EXPECT_EQ(kel_mq_send(mq, "12345", 5), KELSIM_EINVAL);
    EXPECT_EQ(kel_mq_urgent(mq, "12345", 5), KELSIM_EINVAL);
    // Exactly 4 bytes still fit. The queue has two slots, so had the two refused messages used
    // them up, this send would fail as full.
    EXPECT_EQ(kel_mq_send(mq, "1234", 4), 0);
    EXPECT_EQ(kel_mq_delete(mq), 0);
}

TEST_F(Queue, WaitingReceiverGetsTheMessageSentLater)
{
    kel_mq_t mq = kel_mq_create("wait", 8, 1, KEL_IPC_FLAG_FIFO);
    ASSERT_NE(mq, nullptr);
    char buf[8] = {};
    // The task writes into buf through a reference, so the test reads buf only after done() has
    // turned true.
    kel_task &t = run([&] { return kel_mq_recv(mq, buf, sizeof buf, KEL_WAIT_FOREVER); });
    EXPECT_FALSE(t.done());
    ASSERT_EQ(kel_mq_send(mq, "late", 5), 0);
    kelsim_settle();
    ASSERT_TRUE(t.done());
    EXPECT_EQ(t.result(), 0);
    EXPECT_STREQ(buf, "late");
    EXPECT_EQ(kel_mq_delete(mq), 0);
}

}  // namespace
