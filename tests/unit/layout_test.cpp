// SPDX-License-Identifier: Apache-2.0
// Layouts shared with the kernel or with applications, and the call numbers.
// The ILP32 column is the target's binary interface and is what the ARM leg
// checks; the LP64 column is the same records laid out with 64-bit pointers,
// so that the host legs check the field order and nothing stray creeps in.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kel.h"
#include "keldevice.h"
#include "scripted_kernel.h"
#include "sys/kel_syscall.h"

namespace {

// Nothing here enters the kernel; the fixture only brings the scripted
// kernel's allocator hooks that every unit test binary links against.
using Layout = kt::ScriptedKernelTest;
using CallNumbers = kt::ScriptedKernelTest;

// Fixed at compile time: four-byte pointers select the ILP32 column in check, any other width
// selects LP64. One build therefore compares only one of the two columns.
constexpr bool kIlp32 = sizeof(void *) == 4;

// One measured size or offset with its expected value for each pointer width. The L macro fills
// the members by position, so their order must match the order of its arguments.
struct Row {
    const char *what;
    size_t actual, ilp32, lp64;
};
// Stringising with #expr keeps the source spelling, so a failure prints text such as
// "offsetof(kel_list_t, prev)" instead of a bare number. The comma inside offsetof is protected by
// its own parentheses and does not split the macro argument.
#define L(expr, ilp32, lp64) Row{#expr, expr, ilp32, lp64}

// Compares each row through a non-fatal EXPECT_EQ, so one moved field does not hide the others:
// every offset that shifted behind it is listed in the same run.
void check(const std::vector<Row> &table)
{
    for (const Row &l : table)
        EXPECT_EQ(l.actual, kIlp32 ? l.ilp32 : l.lp64) << l.what;
}

// The 8-byte name has the same size in both columns, so it is stored in the header and is not a
// pointer. After type at 8 and flag at 9, the list link waits for the next pointer boundary, 12 or
// 16. Adding the link's own 8 or 16 bytes gives the totals 20 and 32.
TEST_F(Layout, ListLinkObjectHeaderAndTypedHandle)
{
    // The member access through a null pointer sits inside sizeof, which does not evaluate it, so
    // nothing is read.
    check({
        L(sizeof(kel_list_t), 8, 16),
        L(offsetof(kel_list_t, next), 0, 0),
        L(offsetof(kel_list_t, prev), 4, 8),
        L(sizeof(struct kel_object), 20, 32),
        L(offsetof(struct kel_object, name), 0, 0),
        L(sizeof(((struct kel_object *)nullptr)->name), 8, 8),
        L(offsetof(struct kel_object, type), 8, 8),
        L(offsetof(struct kel_object, flag), 9, 9),
        L(offsetof(struct kel_object, list), 12, 16),
        L(sizeof(kel_user_ipc), 8, 16),
        L(offsetof(kel_user_ipc, type), 0, 0),
        L(offsetof(kel_user_ipc, data), 4, 8),
        L(sizeof(kel_object_class_type), 4, 4),
    });
}

// The object header comes first, so a timer and its header share one address and row starts where
// the header ends, at 20 or 32. The two ticks take four bytes each in both columns: 36 and 40 end
// at 44, while 64 and 68 end at 72.
TEST_F(Layout, TimerRecord)
{
    // The parent.* offsets are measured from the start of the timer. Because parent is at 0 they
    // must repeat the header's own numbers, for instance 12 and 16 for parent.list.
    check({
        L(sizeof(struct kel_timer), 44, 72),
        L(offsetof(struct kel_timer, parent), 0, 0),
        L(offsetof(struct kel_timer, parent.name), 0, 0),
        L(offsetof(struct kel_timer, parent.type), 8, 8),
        L(offsetof(struct kel_timer, parent.flag), 9, 9),
        L(offsetof(struct kel_timer, parent.list), 12, 16),
        L(offsetof(struct kel_timer, row), 20, 32),
        L(sizeof(((struct kel_timer *)nullptr)->row), 8, 16),
        L(offsetof(struct kel_timer, timeout_func), 28, 48),
        L(offsetof(struct kel_timer, parameter), 32, 56),
        L(offsetof(struct kel_timer, init_tick), 36, 64),
        L(offsetof(struct kel_timer, timeout_tick), 40, 68),
    });
}

// In the channel message, u follows sender and type at 8 or 16. Both u.d and u.b.buf begin there,
// and u.b.length lies one pointer further, at 12 or 24. The union thus takes 8 or 16 bytes and the
// whole message 16 or 32.
TEST_F(Layout, CompletionAndChannelMessage)
{
    check({
        L(sizeof(struct kel_completion), 8, 16),
        L(offsetof(struct kel_completion, flag), 0, 0),
        L(offsetof(struct kel_completion, wait_event), 4, 8),
        L(sizeof(struct chbuf), 8, 16),
        L(sizeof(kel_channel_msg), 16, 32),
        L(offsetof(kel_channel_msg, sender), 0, 0),
        L(offsetof(kel_channel_msg, type), 4, 8),
        L(offsetof(kel_channel_msg, u), 8, 16),
        L(offsetof(kel_channel_msg, u.b.buf), 8, 16),
        L(offsetof(kel_channel_msg, u.b.length), 12, 24),
        L(offsetof(kel_channel_msg, u.d), 8, 16),
        L(sizeof(((kel_channel_msg *)nullptr)->u), 8, 16),
    });
    // The datum and the buffer pointer are one and the same storage.
    kel_channel_msg msg{};
    // Any non-null address would do, since it is only compared and not followed. The message
    // starts zeroed, so a buf that did not overlap d would still read as null.
    msg.u.d = &msg;
    EXPECT_EQ(msg.u.b.buf, &msg);
}

// Padding matters here: device_id sits at 29 or 41, and rx_indicate moves up to the next pointer
// boundary, 32 or 48. The embedded wait queue takes 12 or 24 bytes from 48 or 80, which puts
// user_data at 60 or 104 and ends the record at 64 or 112.
TEST_F(Layout, DeviceRecordOperationTableAndWaitQueue)
{
    // Each entry of the operation table has its own row because swapping two of them, say read and
    // write, would leave the size at 24 or 48 and show only in the offsets.
    check({
        L(sizeof(struct kel_device), 64, 112),
        L(offsetof(struct kel_device, parent), 0, 0),
        L(offsetof(struct kel_device, type), 20, 32),
        L(offsetof(struct kel_device, flag), 24, 36),
        L(offsetof(struct kel_device, open_flag), 26, 38),
        L(offsetof(struct kel_device, ref_count), 28, 40),
        L(offsetof(struct kel_device, device_id), 29, 41),
        L(offsetof(struct kel_device, rx_indicate), 32, 48),
        L(offsetof(struct kel_device, tx_complete), 36, 56),
        L(offsetof(struct kel_device, ops), 40, 64),
        L(offsetof(struct kel_device, fops), 44, 72),
        L(offsetof(struct kel_device, wait_queue), 48, 80),
        L(offsetof(struct kel_device, user_data), 60, 104),
        L(sizeof(kel_device_class_type), 4, 4),
        L(sizeof(struct kel_device_ops), 24, 48),
        L(offsetof(struct kel_device_ops, init), 0, 0),
        L(offsetof(struct kel_device_ops, open), 4, 8),
        L(offsetof(struct kel_device_ops, close), 8, 16),
        L(offsetof(struct kel_device_ops, read), 12, 24),
        L(offsetof(struct kel_device_ops, write), 16, 32),
        L(offsetof(struct kel_device_ops, control), 20, 40),
        L(sizeof(struct kel_wqueue), 12, 24),
        L(offsetof(struct kel_wqueue, flag), 0, 0),
        L(offsetof(struct kel_wqueue, waiting_list), 4, 8),
    });
}

// The resolver block and the host record come from the C library's
// netdb.h; the kernel writes into them, so the target must lay them out as
// it expects.
TEST_F(Layout, ResolverBlockAndHostRecord)
{
    // The first row is the size of the single block that getaddrinfo allocates: 32 + 16 = 48, or
    // 48 + 16 = 64. Both ai_addr and ai_canonname are checked because C libraries differ in which
    // comes first, and the total size would not reveal it. On LP64, ai_addrlen at 16 is followed
    // by padding up to 24.
    check({
        L(sizeof(struct addrinfo) + sizeof(struct sockaddr_in), 48, 64),
        L(sizeof(struct sockaddr_in), 16, 16),
        L(sizeof(struct addrinfo), 32, 48),
        L(offsetof(struct addrinfo, ai_flags), 0, 0),
        L(offsetof(struct addrinfo, ai_family), 4, 4),
        L(offsetof(struct addrinfo, ai_socktype), 8, 8),
        L(offsetof(struct addrinfo, ai_protocol), 12, 12),
        L(offsetof(struct addrinfo, ai_addrlen), 16, 16),
        L(offsetof(struct addrinfo, ai_addr), 20, 24),
        L(offsetof(struct addrinfo, ai_canonname), 24, 32),
        L(offsetof(struct addrinfo, ai_next), 28, 40),
        L(sizeof(struct hostent), 20, 32),
        L(offsetof(struct hostent, h_name), 0, 0),
        L(offsetof(struct hostent, h_aliases), 4, 8),
        L(offsetof(struct hostent, h_addrtype), 8, 16),
        L(offsetof(struct hostent, h_length), 12, 20),
        L(offsetof(struct hostent, h_addr_list), 16, 24),
    });
}

// Code that uses these names would still compile after a renumbering, so the numbers themselves
// are pinned here.
TEST_F(Layout, StatusAndTickValues)
{
    EXPECT_EQ(KEL_OK, 0);
    EXPECT_EQ(KEL_FAILED, 1);
    EXPECT_EQ(KEL_BAD_HANDLE, 8);
    // Checked as a signed value. Converted to 32 unsigned bits it would equal KEL_TICK_MAX, so the
    // two differ only by type.
    EXPECT_EQ(KEL_WAIT_FOREVER, -1);
    EXPECT_EQ(KEL_TICK_MAX, 0xFFFFFFFFu);
    // At 1000 ticks per second one tick lasts one millisecond.
    EXPECT_EQ(KEL_TICK_PER_SECOND, 1000);
}

// ---- Call numbers ----

TEST_F(CallNumbers, WireValues)
{
    // Literal numbers for a sample across the range. They back up the sequence test below, which
    // takes its expected values from list positions and would accept an enumeration and a list
    // reordered in the same way. SYSCALL_NR is 143 because the numbers run from 0 to 142.
    const struct {
        const char *name;
        int actual, expected;
    } table[] = {
        {"exec", _NRSYS_exec, 13},
        {"sem_create", _NRSYS_sem_create, 18},
        {"thread_create", _NRSYS_thread_create, 40},
        {"channel_open", _NRSYS_channel_open, 44},
        {"shmget", _NRSYS_shmget, 55},
        {"kel_device_init", _NRSYS_kel_device_init, 59},
        {"closesocket", _NRSYS_closesocket, 83},
        {"kel_tick_get", _NRSYS_kel_tick_get, 97},
        {"waitpid", _NRSYS_waitpid, 110},
        {"timer_create", _NRSYS_timer_create, 111},
        {"kel_get_errno", _NRSYS_kel_get_errno, 122},
        {"SYSCALL_NR", _NRSYS_SYSCALL_NR, 143},
    };
    for (const auto &row : table)
        EXPECT_EQ(row.actual, row.expected) << row.name;
}

// Every enumerator in its order: each is one more than the one before, so
// no value has moved and none is missing.
TEST_F(CallNumbers, RunWithoutGapsFromNoneToTheCount)
{
// Pairs the enumerator's spelling with its value so that the two cannot disagree. It is undefined
// right after the table to keep so short a name from reaching later code.
#define N(e) {#e, e}
    const struct {
        const char *name;
        int value;
    } all[] = {
    N(_NRSYS_NONE), N(_NRSYS_exit), N(_NRSYS_read), N(_NRSYS_write), N(_NRSYS_lseek), N(_NRSYS_open),
    N(_NRSYS_close), N(_NRSYS_ioctl), N(_NRSYS_fstat), N(_NRSYS_poll), N(_NRSYS_nanosleep),
    N(_NRSYS_gettimeofday), N(_NRSYS_settimeofday), N(_NRSYS_exec), N(_NRSYS_kill), N(_NRSYS_getpid),
    N(_NRSYS_getpriority), N(_NRSYS_setpriority), N(_NRSYS_sem_create), N(_NRSYS_sem_delete),
    N(_NRSYS_sem_take), N(_NRSYS_sem_release), N(_NRSYS_mutex_create), N(_NRSYS_mutex_delete),
    N(_NRSYS_mutex_take), N(_NRSYS_mutex_release), N(_NRSYS_event_create), N(_NRSYS_event_delete),
    N(_NRSYS_event_send), N(_NRSYS_event_recv), N(_NRSYS_mb_create), N(_NRSYS_mb_delete), N(_NRSYS_mb_send),
    N(_NRSYS_mb_send_wait), N(_NRSYS_mb_recv), N(_NRSYS_mq_create), N(_NRSYS_mq_delete), N(_NRSYS_mq_send),
    N(_NRSYS_mq_urgent), N(_NRSYS_mq_recv), N(_NRSYS_thread_create), N(_NRSYS_thread_delete),
    N(_NRSYS_thread_startup), N(_NRSYS_thread_self), N(_NRSYS_channel_open), N(_NRSYS_channel_close),
    N(_NRSYS_channel_send), N(_NRSYS_channel_send_recv_timeout), N(_NRSYS_channel_reply),
    N(_NRSYS_channel_recv_timeout), N(_NRSYS_enter_critical), N(_NRSYS_exit_critical), N(_NRSYS_brk),
    N(_NRSYS_mmap2), N(_NRSYS_munmap), N(_NRSYS_shmget), N(_NRSYS_shmrm), N(_NRSYS_shmat), N(_NRSYS_shmdt),
    N(_NRSYS_kel_device_init), N(_NRSYS_kel_device_register), N(_NRSYS_kel_device_control),
    N(_NRSYS_kel_device_find), N(_NRSYS_kel_device_open), N(_NRSYS_kel_device_close),
    N(_NRSYS_kel_device_read), N(_NRSYS_kel_device_write), N(_NRSYS_stat), N(_NRSYS_kel_thread_find),
    N(_NRSYS_accept), N(_NRSYS_bind), N(_NRSYS_shutdown), N(_NRSYS_getpeername), N(_NRSYS_getsockname),
    N(_NRSYS_getsockopt), N(_NRSYS_setsockopt), N(_NRSYS_connect), N(_NRSYS_listen), N(_NRSYS_recv),
    N(_NRSYS_recvfrom), N(_NRSYS_send), N(_NRSYS_sendto), N(_NRSYS_socket), N(_NRSYS_closesocket),
    N(_NRSYS_getaddrinfo), N(_NRSYS_gethostbyname2_r), N(_NRSYS_network_resv0), N(_NRSYS_network_resv1),
    N(_NRSYS_network_resv2), N(_NRSYS_network_resv3), N(_NRSYS_network_resv4), N(_NRSYS_network_resv5),
    N(_NRSYS_network_resv6), N(_NRSYS_network_resv7), N(_NRSYS_select), N(_NRSYS__lock), N(_NRSYS__unlock),
    N(_NRSYS_kel_tick_get), N(_NRSYS_exit_group), N(_NRSYS_kel_delayed_work_init), N(_NRSYS_kel_work_submit),
    N(_NRSYS_kel_wqueue_wakeup), N(_NRSYS_kel_thread_mdelay), N(_NRSYS_sigaction), N(_NRSYS_sigprocmask),
    N(_NRSYS_tkill), N(_NRSYS_thread_sigprocmask), N(_NRSYS_cacheflush), N(_NRSYS_kel_setaffinity),
    N(_NRSYS_kel_thread_resv1), N(_NRSYS_waitpid), N(_NRSYS_timer_create), N(_NRSYS_timer_delete),
    N(_NRSYS_timer_start), N(_NRSYS_timer_stop), N(_NRSYS_timer_control), N(_NRSYS_getcwd), N(_NRSYS_chdir),
    N(_NRSYS_unlink), N(_NRSYS_mkdir), N(_NRSYS_rmdir), N(_NRSYS_getdents), N(_NRSYS_kel_get_errno),
    N(_NRSYS_set_thread_area), N(_NRSYS_set_tid_address), N(_NRSYS_access), N(_NRSYS_pipe),
    N(_NRSYS_clock_settime), N(_NRSYS_clock_gettime), N(_NRSYS_clock_getres), N(_NRSYS_clone),
    N(_NRSYS_futex), N(_NRSYS_pmutex), N(_NRSYS_dup), N(_NRSYS_dup2), N(_NRSYS_rename), N(_NRSYS_fork),
    N(_NRSYS_execve), N(_NRSYS_vfork), N(_NRSYS_gettid), N(_NRSYS_prlimit64), N(_NRSYS_getrlimit),
    N(_NRSYS_setrlimit), N(_NRSYS_SYSCALL_NR),
    };
#undef N
    // The loop visits only what is listed, so an enumerator dropped from both the enumeration and
    // the list would otherwise pass unnoticed. The 144 entries are the numbers 0 to 142 plus the
    // closing count.
    ASSERT_EQ(sizeof all / sizeof all[0], 144u);
    // The position is the expected value. An extra or missing number shifts everything after it,
    // so the first failure reported marks the place and the rest follow from it.
    for (size_t i = 0; i < sizeof all / sizeof all[0]; ++i)
        EXPECT_EQ(all[i].value, static_cast<int>(i)) << all[i].name;
}

}  // namespace
