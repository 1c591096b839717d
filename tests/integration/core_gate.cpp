// SPDX-License-Identifier: Apache-2.0
// The kernel's entry as tests see it: unknown numbers, the error number, the
// trace, scripted answers, injected creation failures and stale handles.
#include <cstring>
#include <string>

#include "core_support.h"
#include "sys/kel_syscall.h"

// Declared here so that tests can pass any call number and raw words. With C linkage the linker
// does not compare parameter types, so this line has to be kept in step with the definition by
// hand.
extern "C" uintptr_t kel_hosted_syscall(long nr, int nargs, const uintptr_t *args);

namespace {

using core_test::CoreTest;
using core_test::kel_task;

using Gate = CoreTest;

// Keeps only the low 32 bits of the answer word, so the upper half of a 64-bit word plays no part
// when statuses are compared.
kel_err_t status_of(uintptr_t word) { return static_cast<kel_err_t>(static_cast<uint32_t>(word)); }

TEST_F(Gate, NumbersNobodyImplementsAnswerNotImplemented)
{
    const uintptr_t words[7] = {1, 2, 3, 4, 5, 6, 7};
    // Besides numbers that have a name, the list holds one below zero and one far above, so a
    // number out of range has to be refused like an unimplemented one.
    for (long nr : {long{_NRSYS_NONE}, long{_NRSYS_SYSCALL_NR}, long{_NRSYS_getcwd}, long{_NRSYS_exit}, -1L, 5000L}) {
        SCOPED_TRACE(nr);
        EXPECT_EQ(status_of(kel_hosted_syscall(nr, 7, words)), KELSIM_ENOSYS);
        EXPECT_EQ(kel_get_errno(), KELSIM_ENOSYS);
    }
}

TEST_F(Gate, ErrorNumberBelongsToTheCallingThread)
{
    kel_mailbox_t mb = kel_mb_create("full", 1, KEL_IPC_FLAG_FIFO);
    ASSERT_NE(mb, nullptr);
    ASSERT_EQ(kel_mb_send(mb, 1), 0);
    // The single slot is taken, so this fails and leaves EFULL as the test thread's error number.
    EXPECT_EQ(kel_mb_send(mb, 2), KELSIM_EFULL);

    kel_err_t seen_there = 0;
    // The kel thread reads its own error number before it ends. The first receive takes the
    // message, the second finds the mailbox empty and times out at once.
    run([&] {
        kel_ubase_t v;
        kel_mb_recv(mb, &v, 0);  // succeeds
        kel_mb_recv(mb, &v, 0);  // empty now
        seen_there = kel_get_errno();
        return 0;
    });
    EXPECT_EQ(seen_there, KELSIM_ETIMEOUT);
    EXPECT_EQ(kel_get_errno(), KELSIM_EFULL) << "the other thread's failure is not ours";
    // This successful call is made only to see that it does not reset the error number.
    EXPECT_EQ(kel_tick_get(), kelsim_tick());
    EXPECT_EQ(kel_get_errno(), KELSIM_EFULL) << "a success leaves the last failure in place";
    EXPECT_EQ(kel_mb_delete(mb), 0);
}

TEST_F(Gate, TraceRecordsEveryCallWithItsWordsAndAnswer)
{
    kelsim_trace_enable(1);
    // The count of 3 is used up by the takes with timeouts 9, 0 and -1. That is why the fourth
    // take, with timeout 0, is the one that fails.
    kel_sem_t sem = kel_sem_create("traced", 3, KEL_IPC_FLAG_FIFO);
    ASSERT_NE(sem, nullptr);
    EXPECT_EQ(kel_sem_take(sem, 9), 0);
    kelsim_trace_enable(0);
    EXPECT_EQ(kelsim_trace_count(), 0u) << "enabling or disabling clears it";
    EXPECT_EQ(kel_sem_take(sem, 0), 0);
    EXPECT_EQ(kelsim_trace_count(), 0u) << "nothing is recorded while disabled";

    kelsim_trace_enable(1);
    EXPECT_EQ(kel_sem_take(sem, -1), 0);
    EXPECT_EQ(kel_sem_take(sem, 0), KELSIM_ETIMEOUT);
    ASSERT_EQ(kelsim_trace_count(), 2u);
    kelsim_call first{}, second{};
    ASSERT_EQ(kelsim_trace_get(0, &first), 0);
    ASSERT_EQ(kelsim_trace_get(1, &second), 0);
    // The call gets the record already filled for index 1. The checks on second further down rely
    // on a failed get leaving it untouched.
    EXPECT_EQ(kelsim_trace_get(2, &second), -1);
    EXPECT_EQ(first.nr, _NRSYS_sem_take);
    EXPECT_EQ(first.nargs, 2);
    // The kernel is handed the handle kept in the record, not the address of the record itself.
    EXPECT_EQ(first.args[0], reinterpret_cast<uintptr_t>(sem->data));
    EXPECT_EQ(first.args[1], uintptr_t{0xFFFFFFFF}) << "-1 as the gate's 32-bit word";
    EXPECT_EQ(first.args[2], 0u) << "words past nargs read as zero";
    EXPECT_EQ(first.result, 0u);
    EXPECT_EQ(status_of(second.result), KELSIM_ETIMEOUT);
    kelsim_trace_clear();
    EXPECT_EQ(kelsim_trace_count(), 0u);
    kelsim_trace_enable(0);
    EXPECT_EQ(kel_sem_delete(sem), 0);
}

TEST_F(Gate, ScriptedAnswersComeInOrderAndThenTheKernelAnswersAgain)
{
    // 500 is the kernel's own answer, so it can be told apart from the scripted 7 and 8.
    kelsim_set_tick(500);
    // The last argument is how many calls the answer serves: 7 twice, then 8 once. The fourth call
    // finds the script used up and gets 500.
    kelsim_script(_NRSYS_kel_tick_get, 7, 2);
    kelsim_script(_NRSYS_kel_tick_get, 8, 1);
    kelsim_trace_enable(1);
    EXPECT_EQ(kel_tick_get(), 7u);
    EXPECT_EQ(kel_tick_get(), 7u);
    EXPECT_EQ(kel_tick_get(), 8u);
    EXPECT_EQ(kel_tick_get(), 500u);
    EXPECT_EQ(kelsim_trace_count(), 4u) << "scripted calls are traced too";
    kelsim_trace_enable(0);

    // A count of -1 does not run out: the answer is repeated until the scripts are cleared, after
    // which the same number is refused again.
    kelsim_script(_NRSYS_getcwd, 99, -1);  // even a number nobody implements
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(kel_hosted_syscall(_NRSYS_getcwd, 0, nullptr), 99u);
    kelsim_script_clear();
    EXPECT_EQ(status_of(kel_hosted_syscall(_NRSYS_getcwd, 0, nullptr)), KELSIM_ENOSYS);
}

// One kind of object with the call number that creates it, so the same two tests can run on all
// five.
struct create_case {
    const char *name;
    long nr;
    kel_user_ipc *(*create)();
    kel_err_t (*destroy)(kel_user_ipc *);
    // Used on a record that the test itself holds on its stack, where destroy takes the pointer
    // that create returned.
    kel_err_t (*detach)(kel_user_ipc *);
};

const create_case creates[] = {
    {"Semaphore", _NRSYS_sem_create, [] { return kel_sem_create("f", 0, KEL_IPC_FLAG_FIFO); }, kel_sem_delete, kel_sem_detach},
    {"Mutex", _NRSYS_mutex_create, [] { return kel_mutex_create("f", KEL_IPC_FLAG_FIFO); }, kel_mutex_delete, kel_mutex_detach},
    {"Event", _NRSYS_event_create, [] { return kel_event_create("f", KEL_IPC_FLAG_FIFO); }, kel_event_delete, kel_event_detach},
    {"Mailbox", _NRSYS_mb_create, [] { return kel_mb_create("f", 4, KEL_IPC_FLAG_FIFO); }, kel_mb_delete, kel_mb_detach},
    {"Queue", _NRSYS_mq_create, [] { return kel_mq_create("f", 4, 4, KEL_IPC_FLAG_FIFO); }, kel_mq_delete, kel_mq_detach},
};

class InjectedCreateFailure : public CoreTest, public ::testing::WithParamInterface<create_case> {};

TEST_P(InjectedCreateFailure, FailsExactlyAsManyCreatesAsAsked)
{
    const create_case &c = GetParam();
    // Requests for the same number add up: with two of them the first two creates fail and the
    // third succeeds.
    kelsim_fail_next_create(c.nr);
    kelsim_fail_next_create(c.nr);
    kelsim_fail_next_create(_NRSYS_sem_take);  // not a creating call: ignored
    EXPECT_EQ(c.create(), nullptr);
    EXPECT_EQ(kel_get_errno(), KELSIM_ENOMEM);
    EXPECT_EQ(c.create(), nullptr);
    kel_user_ipc *made = c.create();
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(c.destroy(made), 0);
}

TEST_P(InjectedCreateFailure, AStaleHandleIsRefusedWithoutHarm)
{
    const create_case &c = GetParam();
    kel_user_ipc *made = c.create();
    ASSERT_NE(made, nullptr);
    // The copy keeps the old handle and is taken before the destroy, after which made must not be
    // read.
    kel_user_ipc stale = *made;  // a copy of the record outlives the object
    ASSERT_EQ(c.destroy(made), 0);
    EXPECT_EQ(c.detach(&stale), KELSIM_ERROR) << "a second delete of the same object";
    EXPECT_NE(stale.data, nullptr) << "a refused delete leaves the record as it was";
}

INSTANTIATE_TEST_SUITE_P(EveryFamily, InjectedCreateFailure, ::testing::ValuesIn(creates),
                         [](const ::testing::TestParamInfo<create_case> &info) { return std::string(info.param.name); });

TEST_F(Gate, EveryOperationOnAStaleHandleAnswersError)
{
    // Both arrays use the same order: semaphore, mutex, event, mailbox, queue. Index 3 is the
    // mailbox in each.
    kel_user_ipc records[5];
    ASSERT_EQ(kel_sem_init(&records[0], "s", 1, KEL_IPC_FLAG_FIFO), 0);
    ASSERT_EQ(kel_mutex_init(&records[1], "m", KEL_IPC_FLAG_FIFO), 0);
    ASSERT_EQ(kel_event_init(&records[2], "e", KEL_IPC_FLAG_FIFO), 0);
    // Init accepts a null buffer here and for the queue below, and answers 0.
    ASSERT_EQ(kel_mb_init(&records[3], "b", nullptr, 4, KEL_IPC_FLAG_FIFO), 0);
    ASSERT_EQ(kel_mq_init(&records[4], "q", nullptr, 4, 16, KEL_IPC_FLAG_FIFO), 0);
    kel_user_ipc stale[5];
    // Copied before the detaches, while each record still names a live object.
    std::memcpy(stale, records, sizeof records);
    EXPECT_EQ(kel_sem_detach(&records[0]), 0);
    EXPECT_EQ(kel_mutex_detach(&records[1]), 0);
    EXPECT_EQ(kel_event_detach(&records[2]), 0);
    EXPECT_EQ(kel_mb_detach(&records[3]), 0);
    EXPECT_EQ(kel_mq_detach(&records[4]), 0);

    kel_uint32_t bits;
    kel_ubase_t value;
    char buf[4];
    // Many of these calls would wait forever, so the stale handle has to be refused before any
    // waiting starts, or the test would hang. The initialisers run from left to right, so the
    // index in a failure message is the position in this list: 6 is kel_mb_send.
    const kel_err_t answers[] = {
        kel_sem_take(&stale[0], KEL_WAIT_FOREVER), kel_sem_release(&stale[0]),
        kel_mutex_take(&stale[1], KEL_WAIT_FOREVER), kel_mutex_release(&stale[1]),
        kel_event_send(&stale[2], 1), kel_event_recv(&stale[2], 1, KEL_EVENT_FLAG_OR, KEL_WAIT_FOREVER, &bits),
        kel_mb_send(&stale[3], 1), kel_mb_send_wait(&stale[3], 1, KEL_WAIT_FOREVER),
        kel_mb_recv(&stale[3], &value, KEL_WAIT_FOREVER),
        kel_mq_send(&stale[4], "x", 1), kel_mq_urgent(&stale[4], "x", 1),
        kel_mq_recv(&stale[4], buf, sizeof buf, KEL_WAIT_FOREVER),
    };
    for (size_t i = 0; i < sizeof answers / sizeof answers[0]; ++i)
        EXPECT_EQ(answers[i], KELSIM_ERROR) << "operation " << i;
}

}  // namespace
