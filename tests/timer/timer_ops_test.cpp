// SPDX-License-Identifier: Apache-2.0
// Timer records and the operations on them: set-up, control, stop, detach
// and delete, with the service up and before it is.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "timer_fixture.h"

namespace {

using namespace timer_test;

// Two empty functions with different addresses, so a test can tell by comparing pointers whether
// the stored function was replaced.
void nothing(void *) {}
void other(void *) {}

// Adds no set-up of its own: a test that needs the service running calls bring_up itself, and the
// others work on records without it.
class TimerOps : public TimerTest {};

TEST_F(TimerOps, SetUpStoresTheFieldsClearsActiveAndKeepsTheHeader)
{
    kel_timer t;
    // Fills the record with a known non-zero byte first, so that a field set-up clears can be told
    // from one it never writes.
    std::memset(&t, 0xA5, sizeof t);
    char name[] = "mytimer";
    int parameter = 0;
    // The flag goes in as 0x03 and is stored as 0x02: bit 0, the active bit, is dropped because a
    // timer that was just set up is in no list.
    kel_timer_init(&t, name, nothing, &parameter, 100, 0x03);
    EXPECT_EQ(t.parent.flag, 0x02);
    EXPECT_EQ(t.timeout_func, &nothing);
    EXPECT_EQ(t.parameter, &parameter);
    EXPECT_EQ(t.init_tick, 100u);
    EXPECT_EQ(t.timeout_tick, 0u);
    EXPECT_TRUE(self_linked(t));
    // The header is not the module's: name, type and object link keep the storage's bytes.
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(&t);
    // One byte is sampled at each place: two inside the start of the record, then the first byte
    // of the type and of the object link.
    for (size_t i : {size_t{0}, size_t{7}, offsetof(kel_object, type), offsetof(kel_object, list)})
        EXPECT_EQ(bytes[i], 0xA5) << "byte " << i;
    // The name is stored nowhere, not even its address.
    const char *name_address = name;
    const auto *pointer_bytes = reinterpret_cast<const unsigned char *>(&name_address);
    // std::search returns the end of the range when it finds no match, so equality here means the
    // address occurs at no offset in the record, aligned or not.
    EXPECT_EQ(std::search(bytes, bytes + sizeof t, pointer_bytes, pointer_bytes + sizeof name_address),
              bytes + sizeof t);

    // A second set-up over the same record, with every flag bit given: 0xFF becomes 0xFE, so only
    // the active bit is masked and the rest pass through.
    kel_timer_init(&t, name, nothing, nullptr, 1, 0xFF);
    EXPECT_EQ(t.parent.flag, 0xFE);
    EXPECT_EQ(kt::call_count(), 0u);  // set-up enters no kernel call
}

TEST_F(TimerOps, CreateAllocatesOneRecordOrReturnsNull)
{
    kt::log_allocs(true);
    // The active flag is passed in on purpose; as with set-up in place, it must not survive into
    // the new record.
    kel_timer_t t = kel_timer_create("heap", nothing, nullptr, 5, KEL_TIMER_PERIODIC | KEL_TIMER_ACTIVE);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(kt::alloc_log().allocated.at(0).second, sizeof(kel_timer));
    EXPECT_EQ(t->parent.flag, KEL_TIMER_PERIODIC);
    EXPECT_EQ(t->init_tick, 5u);
    EXPECT_TRUE(self_linked(*t));
    EXPECT_EQ(kel_timer_delete(t), 0);  // before bring-up: freed without a lock
    // Only the pointer's value is compared; the record itself is gone after the delete and must
    // not be read.
    EXPECT_EQ(kt::alloc_log().freed, std::vector<void *>{t});

    kt::fail_next_allocs(1);
    EXPECT_EQ(kel_timer_create("heap", nothing, nullptr, 5, 0), nullptr);
    EXPECT_EQ(kt::call_count(), 0u);
}

TEST_F(TimerOps, CreateRefusesANullFunctionWithoutAllocating)
{
    kt::log_allocs(true);
    EXPECT_EQ(kel_timer_create("heap", nullptr, nullptr, 5, KEL_TIMER_PERIODIC), nullptr);
    EXPECT_TRUE(kt::alloc_log().allocated.empty());
    EXPECT_EQ(kt::call_count(), 0u);
}

// A null pointer to read or write through, or a null function for the
// service to call, is refused with -1, on a started timer as on an idle
// one, and the record stays exactly as it was.
TEST_F(TimerOps, ControlRefusesNullArgumentsItWouldFollowOrCall)
{
    bring_up();
    kel_timer idle{}, started{};
    kel_timer_init(&idle, "i", nothing, &idle, 10, KEL_TIMER_PERIODIC);
    kel_timer_init(&started, "s", nothing, &started, 10, KEL_TIMER_PERIODIC);
    ASSERT_EQ(kel_timer_start(&started), 0);
    for (kel_timer *t : {&idle, &started}) {
        // The copy is taken after the start, so for the started timer the byte comparison also
        // covers its links, deadline and active flag.
        const kel_timer before = *t;
        for (int cmd : {KEL_TIMER_SET_TIME, KEL_TIMER_GET_TIME, KEL_TIMER_GET_FUNC, KEL_TIMER_SET_FUNC,
                        KEL_TIMER_GET_PARAMETER}) {
            EXPECT_EQ(kel_timer_control(t, cmd, nullptr), -1) << cmd;
            EXPECT_EQ(std::memcmp(t, &before, sizeof *t), 0) << cmd;
        }
    }
    // A null parameter is a parameter like any other.
    EXPECT_EQ(kel_timer_control(&idle, KEL_TIMER_SET_PARAMETER, nullptr), 0);
    EXPECT_EQ(idle.parameter, nullptr);
    EXPECT_EQ(listed(), std::vector<kel_timer *>{&started});
}

TEST_F(TimerOps, ControlSetsAndGetsTimeFunctionParameterAndPeriodWithoutMovingTheTimer)
{
    bring_up();
    kel_timer t{}, later{};
    int p = 0;
    // The times 10 and 15 put this timer ahead of the other one, so a later change of place shows
    // up in the list order.
    kel_timer_init(&t, "t", nothing, nullptr, 10, 0);
    kel_timer_init(&later, "l", nothing, nullptr, 15, 0);
    ASSERT_EQ(kel_timer_start(&t), 0);  // 1010
    ASSERT_EQ(kel_timer_start(&later), 0);  // 1015

    kel_tick_t time = 50;
    EXPECT_EQ(kel_timer_control(&t, KEL_TIMER_SET_TIME, &time), 0);
    EXPECT_EQ(t.timeout_tick, 1010u);  // a new time counts from the next start
    // The new time of 50 is longer than the other timer's 15, yet the order holds, because the
    // list follows the deadlines already computed.
    EXPECT_EQ(listed(), (std::vector<kel_timer *>{&t, &later}));
    kel_tick_t got = 0;
    EXPECT_EQ(kel_timer_control(&t, KEL_TIMER_GET_TIME, &got), 0);
    EXPECT_EQ(got, 50u);
    // Starting a timer that is already active queues it afresh: 1000 + 50 = 1050, which is past
    // the other's 1015, so it now comes second.
    ASSERT_EQ(kel_timer_start(&t), 0);
    EXPECT_EQ(t.timeout_tick, 1050u);

    // The set command takes the function pointer itself as the argument, while the get command
    // below takes the address of a variable to write it to.
    EXPECT_EQ(kel_timer_control(&t, KEL_TIMER_SET_FUNC, reinterpret_cast<void *>(&other)), 0);
    void (*fn)(void *) = nullptr;
    EXPECT_EQ(kel_timer_control(&t, KEL_TIMER_GET_FUNC, &fn), 0);
    EXPECT_EQ(fn, &other);
    EXPECT_EQ(kel_timer_control(&t, KEL_TIMER_SET_PARAMETER, &p), 0);
    void *param = nullptr;
    EXPECT_EQ(kel_timer_control(&t, KEL_TIMER_GET_PARAMETER, &param), 0);
    EXPECT_EQ(param, &p);

    // The two mode commands take no argument, so null is accepted here. They change the periodic
    // bit alone, and the active bit stays set.
    EXPECT_EQ(kel_timer_control(&t, KEL_TIMER_SET_PERIODIC, nullptr), 0);
    EXPECT_EQ(t.parent.flag, KEL_TIMER_PERIODIC | KEL_TIMER_ACTIVE);
    EXPECT_EQ(kel_timer_control(&t, KEL_TIMER_SET_ONESHOT, nullptr), 0);
    EXPECT_EQ(t.parent.flag, KEL_TIMER_ACTIVE);
    EXPECT_EQ(listed(), (std::vector<kel_timer *>{&later, &t}));
}

TEST_F(TimerOps, ControlWithAnUnknownCommandChangesNothing)
{
    kel_timer t{};
    kel_timer_init(&t, "t", nothing, nullptr, 10, KEL_TIMER_PERIODIC);
    const kel_timer before = t;
    for (int cmd : {4, 9, -1, 0x7FFFFFFF}) {
        // A valid address with a known value, so a command that wrongly wrote through its argument
        // would be noticed. The unknown command still returns 0, not an error.
        kel_tick_t word = 0xDEADBEEF;
        EXPECT_EQ(kel_timer_control(&t, cmd, &word), 0) << cmd;
        EXPECT_EQ(word, 0xDEADBEEF) << cmd;
        EXPECT_EQ(std::memcmp(&t, &before, sizeof t), 0) << cmd;
    }
}

TEST_F(TimerOps, StopReturnsMinusOneUnlessActiveAndTakesTheTimerOut)
{
    bring_up();
    kel_timer t{};
    kel_timer_init(&t, "t", nothing, nullptr, 10, 0);
    EXPECT_EQ(kel_timer_stop(&t), -1);  // never started
    ASSERT_EQ(kel_timer_start(&t), 0);
    EXPECT_EQ(kel_timer_stop(&t), 0);
    EXPECT_TRUE(listed().empty());
    EXPECT_TRUE(self_linked(t));
    EXPECT_EQ(t.parent.flag & KEL_TIMER_ACTIVE, 0);
    EXPECT_EQ(kel_timer_stop(&t), -1);
}

TEST_F(TimerOps, DetachTakesTheTimerOutKeepingActiveSoThatAStopStillClearsIt)
{
    bring_up();
    // The second timer stays listed, which shows that a detach takes out just the timer it is
    // given.
    kel_timer t{}, u{};
    kel_timer_init(&t, "t", nothing, nullptr, 10, KEL_TIMER_PERIODIC);
    kel_timer_init(&u, "u", nothing, nullptr, 20, 0);
    ASSERT_EQ(kel_timer_start(&t), 0);
    ASSERT_EQ(kel_timer_start(&u), 0);
    EXPECT_EQ(kel_timer_detach(&t), 0);
    EXPECT_EQ(listed(), std::vector<kel_timer *>{&u});
    EXPECT_TRUE(self_linked(t));
    EXPECT_EQ(t.parent.flag, KEL_TIMER_PERIODIC | KEL_TIMER_ACTIVE);
    EXPECT_EQ(t.timeout_tick, 1010u);
    // Stop goes by the active flag, not by list membership: detach left the flag set, so this
    // returns 0 rather than -1 although the timer is in no list.
    EXPECT_EQ(kel_timer_stop(&t), 0);
    EXPECT_EQ(t.parent.flag, KEL_TIMER_PERIODIC);
}

TEST_F(TimerOps, DeleteUnlinksAndFreesTheRecordUnderTheLock)
{
    bring_up();
    kel_timer_t t = kel_timer_create("t", nothing, nullptr, 10, 0);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(kel_timer_start(t), 0);
    kt::log_allocs(true);
    int depth_at_free = -1;
    // This handler replaces the one scripted for the release, so it must lower lock_depth itself
    // to keep the count balanced.
    kt::on(_NRSYS_mutex_release, [&](const kt::Call &) {
        // The depth is read before it is lowered, and only at the first release that finds
        // something freed. A free made after the last release would leave it at -1.
        if (depth_at_free < 0 && !kt::alloc_log().freed.empty())
            depth_at_free = lock_depth;  // the release after the free
        --lock_depth;
        return uintptr_t{0};
    });
    EXPECT_EQ(kel_timer_delete(t), 0);
    EXPECT_EQ(kt::alloc_log().freed, std::vector<void *>{t});
    EXPECT_EQ(depth_at_free, 1);
    EXPECT_TRUE(listed().empty());
}

// Before the lock exists no timer can be listed: start refuses without
// entering the kernel (trying the lock again and again would never end),
// while stop, detach, delete and the sweep do what they can without it.
TEST_F(TimerOps, BeforeTheServiceIsUpStartRefusesAndTheRestNeedsNoLock)
{
    struct Case {
        const char *what;
        bool bring_up_without_lock;
    };
    // The two ways to have no lock: bring-up never ran, or it ran and the mutex creation returned
    // 0. Both must behave alike.
    for (const Case c : {Case{"never brought up", false}, Case{"lock creation failed", true}}) {
        SCOPED_TRACE(c.what);
        // Clears what an earlier pass left in the service, so each case starts from the same
        // state.
        _kel_timer_forget_service();
        forget_calls();
        if (c.bring_up_without_lock) {
            kt::on(_NRSYS_mutex_create, [](const kt::Call &) { return uintptr_t{0}; });
            kel_system_timer_init(0);
            drop_thread_contexts();
            // The failed bring-up made kernel calls of its own. They are wiped, and the kernel
            // scripted again, so that the zero count at the end covers only the timer operations.
            kt::reset();
            script_kernel();
        }
        kel_timer t{};
        kel_timer_init(&t, "t", nothing, nullptr, 10, KEL_TIMER_PERIODIC);
        EXPECT_EQ(kel_timer_start(&t), KEL_BAD_HANDLE);
        EXPECT_TRUE(self_linked(t));
        // The refused start must not leave the active bit behind; the stop that follows returns -1
        // for that reason.
        EXPECT_EQ(t.parent.flag, KEL_TIMER_PERIODIC);
        EXPECT_EQ(kel_timer_stop(&t), -1);
        EXPECT_EQ(kel_timer_detach(&t), 0);
        kel_soft_timer_check();
        kel_timer_t heap = kel_timer_create("h", nothing, nullptr, 1, 0);
        ASSERT_NE(heap, nullptr);
        kt::log_allocs(true);
        EXPECT_EQ(kel_timer_delete(heap), 0);
        EXPECT_EQ(kt::alloc_log().freed, std::vector<void *>{heap});
        // One check for the whole sequence: start, stop, detach, sweep, create and delete together
        // made no kernel call.
        EXPECT_EQ(kt::call_count(), 0u);
    }
}

}  // namespace
