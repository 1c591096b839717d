// SPDX-License-Identifier: Apache-2.0
// Channels through libkel on the hosted kernel: request and reply between
// threads, the no-wait and timed forms on virtual time, and what a closed
// channel or a stale sender does.
#include <atomic>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "kel.h"
#include "kelsim.h"

namespace {

// Drives the channel calls from the test thread and from kel threads, and checks the codes,
// records and sender tokens that come back. A call that may block goes into the body of a `task`;
// start() runs it on a thread, and the test thread lets it reach its wait with kelsim_settle(),
// moves the clock with kelsim_advance(), then reads `done` and `result`. Time is virtual, so these
// timeouts can be checked to the tick. Bodies capture the test's locals by reference, so a task
// has to finish before its test returns.
constexpr int create_channel = KEL_CHANNEL_FLAG_CREATE;

// A kel thread running one body; `result` holds the body's answer once done.
struct task {
    std::function<kel_err_t()> body;
    std::atomic<bool> done{false};
    // Holds 0 until the body returns, so it says nothing about the outcome before `done` is true.
    std::atomic<kel_err_t> result{0};
};

void run_task(void *p)
{
    auto *t = static_cast<task *>(p);
    t->result = t->body();
    // Set after `result`: both are sequentially consistent atomics, so a thread that sees `done`
    // true also sees the final answer.
    t->done = true;
}

// Hands the thread only the address of `t`, which must therefore outlive it. A failed ASSERT here
// leaves this helper and not the calling test, which goes on with a task that never becomes done.
void start(const char *name, task &t)
{
    kel_thread_t th = kel_thread_create(name, run_task, &t, 64 * 1024, 10, 10);
    ASSERT_NE(th, nullptr);
    ASSERT_EQ(kel_thread_startup(th), KEL_OK);
}

class Channel : public ::testing::Test {
protected:
    void SetUp() override { kelsim_use_virtual_time(1); }

    // A channel of its own for every test, so tests sharing a process never meet.
    int open_new()
    {
        // One test rebuilds this name by hand to open a second descriptor, so the "ch." prefix has
        // to stay the same in both places.
        std::string name = std::string("ch.") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        int fd = kel_channel_open(name.c_str(), create_channel);
        // EXPECT and not ASSERT, because gtest's fatal assertions need a function returning void.
        // After a failure the test goes on with the negative descriptor.
        EXPECT_GE(fd, 0);
        return fd;
    }
};

TEST_F(Channel, RequestIsAnsweredByTheServersReply)
{
    int fd = open_new();
    char request[] = "ping";
    void *seen_buf = nullptr;
    task server;
    server.body = [&] {
        kel_channel_msg in{};
        kel_err_t rc = kel_channel_recv(fd, &in);
        if (rc != KEL_OK)
            return rc;
        seen_buf = in.u.b.buf;
        // The buffer is still the sender's: the server reads it in place.
        kel_channel_msg out = in;
        // The copy keeps `sender`, the token by which the reply finds its waiting client. Only
        // type and length change: 41 becomes 42, and the length becomes strlen("ping"), 4.
        out.type = in.type + 1;
        out.u.b.length = static_cast<size_t>(std::strlen(static_cast<char *>(in.u.b.buf)));
        return kel_channel_reply(fd, &out);
    };
    start("server", server);

    kel_channel_msg req{};
    req.type = 41;
    req.u.b.buf = request;
    // Counts the terminating zero, so 5 goes out; the 4 expected in the answer can only come from
    // the server's record.
    req.u.b.length = sizeof request;
    kel_channel_msg ans{};
    ASSERT_EQ(kel_channel_send_recv(fd, &req, &ans), KEL_OK);
    // The reply can wake this thread before the server thread has stored its result, so let the
    // server finish before checking it.
    kelsim_settle();

    EXPECT_TRUE(server.done);
    EXPECT_EQ(server.result, KEL_OK);
    EXPECT_EQ(seen_buf, static_cast<void *>(request));
    EXPECT_EQ(ans.type, 42);
    EXPECT_EQ(ans.u.b.length, 4u);
    EXPECT_NE(ans.sender, nullptr);
    EXPECT_EQ(req.sender, nullptr) << "the sender's record is only read";
    EXPECT_EQ(kel_channel_close(fd), KEL_OK);
}

// Two descriptors opened by one name are distinct numbers on one queue: what is sent through `a`
// comes out of `b`.
TEST_F(Channel, OpenCreatesOnlyWhenAskedAndSharesByName)
{
    EXPECT_LT(kel_channel_open("ch.missing", 0), 0);
    EXPECT_LT(kel_channel_open("", create_channel), 0);
    EXPECT_LT(kel_channel_open(nullptr, create_channel), 0);

    int a = kel_channel_open("ch.shared", create_channel);
    int b = kel_channel_open("ch.shared", 0);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_NE(a, b);

    kel_channel_msg msg{};
    msg.type = 7;
    // Only the pointer value matters here; it is compared on arrival and not followed.
    msg.u.d = &msg;
    ASSERT_EQ(kel_channel_send(a, &msg), KEL_OK);
    kel_channel_msg got{};
    ASSERT_EQ(kel_channel_peek(b, &got), KEL_OK);
    EXPECT_EQ(got.type, 7);
    EXPECT_EQ(got.u.d, &msg);
    EXPECT_NE(got.sender, nullptr);

    // The channel lives while any descriptor is open; the freed number is reused.
    EXPECT_EQ(kel_channel_close(a), KEL_OK);
    EXPECT_EQ(kel_channel_close(a), KELSIM_ERROR);
    EXPECT_EQ(kel_channel_send(a, &msg), KELSIM_ERROR);
    int c = kel_channel_open("ch.shared", 0);
    EXPECT_EQ(c, a);
    EXPECT_EQ(kel_channel_close(b), KEL_OK);
    EXPECT_EQ(kel_channel_close(c), KEL_OK);
    EXPECT_LT(kel_channel_open("ch.shared", 0), 0) << "closing the last descriptor removes the channel";
}

TEST_F(Channel, PeekTakesMessagesInOrderAndTimesOutWhenEmpty)
{
    int fd = open_new();
    kel_channel_msg got{};
    // Nothing advances the virtual clock in this test, so the timeout code has to come back
    // without a wait.
    EXPECT_EQ(kel_channel_peek(fd, &got), KELSIM_ETIMEOUT);
    EXPECT_EQ(kel_get_errno(), KELSIM_ETIMEOUT);

    for (int type = 1; type <= 3; ++type) {
        kel_channel_msg m{};
        m.type = type;
        ASSERT_EQ(kel_channel_send(fd, &m), KEL_OK);
    }
    // Holds the token of the message before, starting from null, so the loop compares neighbours:
    // 2 with 1, then 3 with 2.
    void *first_sender = nullptr;
    for (int type = 1; type <= 3; ++type) {
        ASSERT_EQ(kel_channel_peek(fd, &got), KEL_OK);
        EXPECT_EQ(got.type, type);
        EXPECT_NE(got.sender, first_sender) << "every message has a sender token of its own";
        first_sender = got.sender;
    }
    EXPECT_EQ(kel_channel_peek(fd, &got), KELSIM_ETIMEOUT);
    EXPECT_EQ(kel_channel_close(fd), KEL_OK);
}

// Brackets the deadline: after 4 of 5 ticks the receiver still waits, and the fifth ends it.
TEST_F(Channel, TimedReceiveWaitsExactlyItsTicks)
{
    int fd = open_new();
    task receiver;
    receiver.body = [&] {
        kel_channel_msg m{};
        return kel_channel_recv_timeout(fd, &m, 5);
    };
    start("recv5", receiver);
    // The receiver has to be in its wait before the clock moves; otherwise its 5 ticks would be
    // counted from a later moment and the checks below would be off.
    kelsim_settle();
    kelsim_advance(4);
    EXPECT_FALSE(receiver.done);
    kelsim_advance(1);
    EXPECT_TRUE(receiver.done);
    EXPECT_EQ(receiver.result, KELSIM_ETIMEOUT);

    // A message in time ends the wait with it.
    task lucky;
    lucky.body = [&] {
        kel_channel_msg m{};
        kel_err_t rc = kel_channel_recv_timeout(fd, &m, 5);
        // Folds success and content into one value: 99 shows both that the receive succeeded and
        // which message it got.
        return rc == KEL_OK ? m.type : rc;
    };
    start("recv5b", lucky);
    kelsim_settle();
    kelsim_advance(4);
    kel_channel_msg m{};
    m.type = 99;
    ASSERT_EQ(kel_channel_send(fd, &m), KEL_OK);
    kelsim_settle();
    EXPECT_TRUE(lucky.done);
    EXPECT_EQ(lucky.result, 99);
    EXPECT_EQ(kel_channel_close(fd), KEL_OK);
}

// With no receiver, the client's 3 ticks run out while its request is still queued. The peek
// afterwards proves that the timeout also took the request out of the queue.
TEST_F(Channel, RequestNobodyTakesIsWithdrawnAtItsTimeout)
{
    int fd = open_new();
    task client;
    client.body = [&] {
        kel_channel_msg req{}, ans{};
        return kel_channel_send_recv_timeout(fd, &req, &ans, 3);
    };
    start("client", client);
    kelsim_settle();
    kelsim_advance(2);
    EXPECT_FALSE(client.done);
    kelsim_advance(1);
    EXPECT_TRUE(client.done);
    EXPECT_EQ(client.result, KELSIM_ETIMEOUT);
    kel_channel_msg got{};
    EXPECT_EQ(kel_channel_peek(fd, &got), KELSIM_ETIMEOUT) << "the request left with its sender";
    EXPECT_EQ(kel_channel_close(fd), KEL_OK);
}

TEST_F(Channel, ReplyFindsOnlyASenderThatStillWaits)
{
    int fd = open_new();
    task client;
    client.body = [&] {
        kel_channel_msg req{}, ans{};
        return kel_channel_send_recv_timeout(fd, &req, &ans, 3);
    };
    start("client", client);
    kelsim_settle();
    kel_channel_msg got{};
    // The test thread plays the server: it takes the request and keeps its token, so the client is
    // now waiting for the reply alone. The same 3 ticks still end that wait.
    ASSERT_EQ(kel_channel_peek(fd, &got), KEL_OK);
    kelsim_advance(3);
    ASSERT_TRUE(client.done);
    EXPECT_EQ(client.result, KELSIM_ETIMEOUT);
    EXPECT_EQ(kel_channel_reply(fd, &got), KELSIM_ERROR) << "its sender gave up";

    // An ordinary send has nobody waiting for an answer, nor does a made-up token.
    kel_channel_msg m{};
    ASSERT_EQ(kel_channel_send(fd, &m), KEL_OK);
    ASSERT_EQ(kel_channel_peek(fd, &got), KEL_OK);
    EXPECT_EQ(kel_channel_reply(fd, &got), KELSIM_ERROR);
    // The address of a local is a valid pointer but not a token from the kernel; the reply must
    // fail just as for a stale one.
    got.sender = &got;
    EXPECT_EQ(kel_channel_reply(fd, &got), KELSIM_ERROR);
    EXPECT_EQ(kel_channel_close(fd), KEL_OK);
}

// The receiver and then the client block on one channel held by two descriptors. Closing `fd` must
// leave the client waiting, although the client sent through `other`; closing `other` as well must
// wake it.
TEST_F(Channel, ClosingTheLastDescriptorReleasesItsWaiters)
{
    int fd = open_new();
    task receiver, client;
    receiver.body = [&] {
        kel_channel_msg m{};
        return kel_channel_recv(fd, &m);
    };
    start("receiver", receiver);
    kelsim_settle();
    ASSERT_FALSE(receiver.done);
    int other = kel_channel_open(("ch." + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())).c_str(), 0);
    ASSERT_GE(other, 0);
    client.body = [&] {
        kel_channel_msg req{}, ans{};
        return kel_channel_send_recv(other, &req, &ans);
    };
    // The receiver takes the client's request and then waits for more.
    start("client", client);
    kelsim_settle();
    ASSERT_TRUE(receiver.done);
    EXPECT_EQ(receiver.result, KEL_OK);
    // The receiver returned after one message without replying, so from here only the closing of
    // the channel can end the client's wait.
    ASSERT_FALSE(client.done);

    EXPECT_EQ(kel_channel_close(fd), KEL_OK);
    kelsim_settle();
    EXPECT_FALSE(client.done) << "another descriptor still holds the channel";
    EXPECT_EQ(kel_channel_close(other), KEL_OK);
    kelsim_settle();
    EXPECT_TRUE(client.done);
    // A code different from the timeout's, so a waiter can tell a removed channel from an expired
    // wait.
    EXPECT_EQ(client.result, KELSIM_EINTR);
}

TEST_F(Channel, CallsOnBadDescriptorsOrRecordsFail)
{
    kel_channel_msg m{};
    struct {
        const char *what;
        kel_err_t rc;
    } cases[] = {
        {"send on -1", kel_channel_send(-1, &m)},
        {"send on unopened", kel_channel_send(1000, &m)},
        {"recv on unopened", kel_channel_recv(1000, &m)},
        {"reply on unopened", kel_channel_reply(1000, &m)},
        {"send_recv on unopened", kel_channel_send_recv(1000, &m, &m)},
        {"close of unopened", kel_channel_close(1000)},
    };
    // The calls already ran, in the order listed, while the array was being initialized; this loop
    // only compares the stored codes and names the call that failed.
    for (const auto &c : cases)
        EXPECT_EQ(c.rc, KELSIM_ERROR) << c.what;

    int fd = open_new();
    EXPECT_EQ(kel_channel_send(fd, nullptr), KELSIM_EINVAL);
    EXPECT_EQ(kel_channel_peek(fd, nullptr), KELSIM_EINVAL);
    // The descriptor is valid here, so the refusal is due to the null answer record, and it must
    // come back as EINVAL even with a timeout of 0.
    EXPECT_EQ(kel_channel_send_recv_timeout(fd, &m, nullptr, 0), KELSIM_EINVAL);
    EXPECT_EQ(kel_channel_reply(fd, nullptr), KELSIM_EINVAL);
    EXPECT_EQ(kel_channel_close(fd), KEL_OK);
}

}  // namespace
