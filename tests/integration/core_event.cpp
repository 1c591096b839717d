// SPDX-License-Identifier: Apache-2.0
// Event sets: AND / OR / CLEAR receive options and the received bits.
#include <string>

#include "core_support.h"

namespace {

using core_test::CoreTest;
using core_test::kel_task;

constexpr kel_uint8_t AND = KEL_EVENT_FLAG_AND, OR = KEL_EVENT_FLAG_OR, CLEAR = KEL_EVENT_FLAG_CLEAR;

// One receive with no waiting: the bits sent beforehand, the request, and what must come back and
// stay behind.
struct recv_case {
    const char *name;
    kel_uint32_t present;
    kel_uint32_t wanted;
    kel_uint8_t opt;
    kel_err_t status;
    kel_uint32_t recved;  // what the call writes (0x5A5A5A5A: left untouched)
    kel_uint32_t left;    // bits still set afterwards
};

// The received word starts with this pattern, which no successful row expects, so finding it again
// shows that the call wrote nothing.
constexpr kel_uint32_t untouched = 0x5A5A5A5A;

// An OR receive reports the bits both present and wanted: 0x0C and 0x06 share 0x04. With CLEAR
// only those go, leaving 0x08. An AND receive needs every wanted bit, so 0x05 against 0x01 times
// out. A request with neither or both of AND and OR, or with no bits, is invalid and changes
// nothing.
const recv_case recv_cases[] = {
    {"AllPresent", 0x0F, 0x05, AND, 0, 0x05, 0x0F},
    {"AllPresentClear", 0x0F, 0x05, AND | CLEAR, 0, 0x05, 0x0A},
    {"AllOnlyPartly", 0x01, 0x05, AND, KELSIM_ETIMEOUT, untouched, 0x01},
    {"AnyGetsTheIntersection", 0x0C, 0x06, OR, 0, 0x04, 0x0C},
    {"AnyClearTakesOnlyWhatItReceived", 0x0C, 0x06, OR | CLEAR, 0, 0x04, 0x08},
    {"AnyOfNone", 0x08, 0x03, OR | CLEAR, KELSIM_ETIMEOUT, untouched, 0x08},
    {"HighBit", 0x80000000, 0x80000000, OR | CLEAR, 0, 0x80000000, 0},
    {"NeitherAndNorOr", 0x0F, 0x01, CLEAR, KELSIM_EINVAL, untouched, 0x0F},
    {"BothAndAndOr", 0x0F, 0x01, AND | OR, KELSIM_EINVAL, untouched, 0x0F},
    {"EmptySet", 0x0F, 0, OR, KELSIM_EINVAL, untouched, 0x0F},
};

class EventRecv : public CoreTest, public ::testing::WithParamInterface<recv_case> {};

TEST_P(EventRecv, ReceivesAndClearsAsItsOptionsSay)
{
    const recv_case &c = GetParam();
    kel_event_t e = kel_event_create("ev", KEL_IPC_FLAG_FIFO);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(kel_event_send(e, c.present), 0);

    kel_uint32_t got = untouched;
    // The timeout of 0 makes a row that cannot be satisfied answer at once instead of blocking the
    // test thread.
    EXPECT_EQ(kel_event_recv(e, c.wanted, c.opt, 0, &got), c.status);
    EXPECT_EQ(got, c.recved);

    kel_uint32_t left = 0;
    // Reads what remains by asking for any bit, without CLEAR. An empty set has nothing to give
    // and times out, so left keeps its 0, as the HighBit row expects.
    kel_err_t r = kel_event_recv(e, 0xFFFFFFFF, OR, 0, &left);
    EXPECT_EQ(c.left == 0 ? KELSIM_ETIMEOUT : 0, r);
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(kel_event_delete(e), 0);
}

INSTANTIATE_TEST_SUITE_P(Options, EventRecv, ::testing::ValuesIn(recv_cases),
                         [](const ::testing::TestParamInfo<recv_case> &info) { return std::string(info.param.name); });

using Event = CoreTest;

TEST_F(Event, WaiterForAllBitsWakesOnlyWhenTheLastOneArrives)
{
    kel_event_t e = kel_event_create("and", KEL_IPC_FLAG_FIFO);
    ASSERT_NE(e, nullptr);
    kel_uint32_t got = 0;
    kel_task &t = run([&] { return kel_event_recv(e, 0x3, AND | CLEAR, KEL_WAIT_FOREVER, &got); });
    // Only one of the two wanted bits is present now, so the AND waiter must stay blocked.
    ASSERT_EQ(kel_event_send(e, 0x1), 0);
    kelsim_settle();
    EXPECT_FALSE(t.done());
    // 0x6 brings the missing 0x2 and an unrelated 0x4. The set is then 0x7, the waiter receives
    // and clears 0x3, and 0x4 stays.
    ASSERT_EQ(kel_event_send(e, 0x6), 0);
    kelsim_settle();
    ASSERT_TRUE(t.done());
    EXPECT_EQ(t.result(), 0);
    EXPECT_EQ(got, 0x3u);
    kel_uint32_t left = 0;
    EXPECT_EQ(kel_event_recv(e, 0xFFFFFFFF, OR, 0, &left), 0);
    EXPECT_EQ(left, 0x4u) << "only the received bits are cleared";
    EXPECT_EQ(kel_event_delete(e), 0);
}

TEST_F(Event, TwoWaitersThatClearShareOneSendBetweenThem)
{
    kel_event_t e = kel_event_create("race", KEL_IPC_FLAG_FIFO);
    ASSERT_NE(e, nullptr);
    kel_task &a = run([&] { return kel_event_recv(e, 0x1, OR | CLEAR, KEL_WAIT_FOREVER, nullptr); });
    kel_task &b = run([&] { return kel_event_recv(e, 0x1, OR | CLEAR, KEL_WAIT_FOREVER, nullptr); });
    ASSERT_EQ(kel_event_send(e, 0x1), 0);
    kelsim_settle();
    // The sum of the two flags accepts either thread as the winner but not both.
    EXPECT_EQ(a.done() + b.done(), 1) << "the first receiver cleared the bit";
    // The first receiver took the bit with it, so the other waiter needs a send of its own.
    ASSERT_EQ(kel_event_send(e, 0x1), 0);
    kelsim_settle();
    EXPECT_TRUE(a.done() && b.done());
    EXPECT_EQ(kel_event_delete(e), 0);
}

}  // namespace
