// SPDX-License-Identifier: Apache-2.0
// The thin kernel wrappers through the scripted kernel, one table: the call
// number and argument words each one hands the gate, and the answer it
// gives back, converted to its declared result type.
#include <netdb.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <functional>
#include <ostream>
#include <type_traits>
#include <variant>
#include <vector>

#include "kel.h"
#include "scripted_kernel.h"
#include "sys/kel_syscall.h"

extern "C" int closesocket(int s);  // exported, but declared by no header

namespace {

using kt::call;
using kt::W;

// What a wrapper handed back, tagged with the kind of its declared type:
// nothing (void), a signed or an unsigned 32-bit value, or a pointer.
using Result = std::variant<std::monostate, int32_t, uint32_t, void *>;

template <class F>
Result outcome(F f)
{
    using R = decltype(f());
    if constexpr (std::is_void_v<R>) {
        f();
        return std::monostate{};
    } else if constexpr (std::is_pointer_v<R>) {
        return static_cast<void *>(f());
    } else {
        static_assert(std::is_integral_v<R> && sizeof(R) == 4, "wrappers answer 32-bit values");
        if constexpr (std::is_signed_v<R>)
            return int32_t{f()};
        else
            return uint32_t{f()};
    }
}
#define WRAP(expr) [] { return outcome([] { return expr; }); }

// Every pointer handed to a wrapper lies in a page that cannot be read or
// written: the wrappers pass addresses on and never look behind them.
unsigned char *untouchable()
{
    static void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return static_cast<unsigned char *>(page);
}
template <class T>
T at(size_t offset)
{
    return reinterpret_cast<T>(untouchable() + offset);
}

// A pointer answer with upper bits on a 64-bit host, so that cutting it to
// 32 bits would show.
constexpr uintptr_t kHigh = (uintptr_t{0x7F} << 16) << 16;
constexpr uintptr_t kPointerAnswer = kHigh | 0x89ABCDE0u;
void *const kPointer = reinterpret_cast<void *>(kPointerAnswer);

const auto kThread = reinterpret_cast<kel_thread_t>(kHigh | 0x7EAD0000u);
const auto kName = at<char *>(0);
const auto kDev = at<kel_device_t>(64);
const auto kMsg = at<kel_channel_msg_t>(128);
const auto kReply = at<kel_channel_msg_t>(144);
const auto kBuf = at<void *>(256);
const auto kArgv = at<char **>(512);
const auto kEnvp = at<char **>(576);
const auto kStatus = at<int *>(640);
const auto kHostent = at<struct hostent *>(704);
const auto kHostentOut = at<struct hostent **>(768);
const auto kErr = at<int *>(800);

struct Row {
    const char *name;
    std::function<Result()> run;
    kt::Call call;
    uintptr_t answer;
    Result result;
};
void PrintTo(const Row &r, std::ostream *os) { *os << r.name; }

const std::vector<Row> &rows()
{
    // Answers with all 32 bits set show the conversion: -1 for a signed
    // result, 4294967295 for an unsigned one, whether the kernel's word is
    // zero- or sign-extended on a 64-bit host.
    const uintptr_t all_ones = ~uintptr_t{0};
    static const std::vector<Row> table = {
        // Threads, the tick and scheduling
        {"tick_get", WRAP(kel_tick_get()), call(_NRSYS_kel_tick_get), all_ones << 4, uint32_t{0xFFFFFFF0u}},
        {"thread_mdelay", WRAP(kel_thread_mdelay(-1)), call(_NRSYS_kel_thread_mdelay, -1), W(-2), int32_t{-2}},
        {"thread_find", WRAP(kel_thread_find(kName)), call(_NRSYS_kel_thread_find, kName), kPointerAnswer, kPointer},
        {"thread_find_none", WRAP(kel_thread_find(nullptr)), call(_NRSYS_kel_thread_find, nullptr), 0,
         static_cast<void *>(nullptr)},
        {"thread_startup", WRAP(kel_thread_startup(kThread)), call(_NRSYS_thread_startup, kThread), 0xFFFFFFFFu,
         int32_t{-1}},
        {"thread_self", WRAP(kel_thread_self()), call(_NRSYS_thread_self), kPointerAnswer, kPointer},
        {"thread_delete", WRAP(kel_thread_delete(kThread)), call(_NRSYS_thread_delete, kThread), 3, int32_t{3}},
        {"enter_critical", WRAP(kel_enter_critical()), call(_NRSYS_enter_critical), 7, std::monostate{}},
        {"exit_critical", WRAP(kel_exit_critical()), call(_NRSYS_exit_critical), all_ones, std::monostate{}},
        // Processes, signals, shared memory, cache and error number
        {"shmget", WRAP(lwp_shmget(0x1234, 4096, 1)), call(_NRSYS_shmget, 0x1234, 4096, 1), all_ones, int32_t{-1}},
        {"shmrm", WRAP(lwp_shmrm(-7)), call(_NRSYS_shmrm, -7), 0, int32_t{0}},
        {"shmat", WRAP(lwp_shmat(7, kBuf)), call(_NRSYS_shmat, 7, kBuf), kPointerAnswer, kPointer},
        {"shmdt", WRAP(lwp_shmdt(kBuf)), call(_NRSYS_shmdt, kBuf), W(-22), int32_t{-22}},
        {"exec", WRAP(exec(kName, 2, kArgv, kEnvp)), call(_NRSYS_exec, kName, 2, kArgv, kEnvp), 4242, int32_t{4242}},
        {"kill", WRAP(lwp_kill(-1, 9)), call(_NRSYS_kill, -1, 9), W(-3), int32_t{-3}},
        {"tkill", WRAP(lwp_tkill(17, 15)), call(_NRSYS_tkill, 17, 15), 0, int32_t{0}},
        {"waitpid", WRAP(waitpid(4242, kStatus, 1)), call(_NRSYS_waitpid, 4242, kStatus, 1), 4242, int32_t{4242}},
        {"waitpid_null_status", WRAP(waitpid(-1, nullptr, 0)), call(_NRSYS_waitpid, -1, nullptr, 0), all_ones,
         int32_t{-1}},
        {"get_errno", WRAP(kel_get_errno()), call(_NRSYS_kel_get_errno), W(-5), int32_t{-5}},
        {"cacheflush", WRAP(cacheflush(kBuf, -1, 3)), call(_NRSYS_cacheflush, kBuf, -1, 3), W(-1), int32_t{-1}},
        // Channels: the forms without a timeout pass -1 (blocking) or 0 (peek)
        {"channel_open", WRAP(kel_channel_open(kName, 3)), call(_NRSYS_channel_open, kName, 3), 5, int32_t{5}},
        {"channel_close", WRAP(kel_channel_close(5)), call(_NRSYS_channel_close, 5), all_ones, int32_t{-1}},
        {"channel_send", WRAP(kel_channel_send(5, kMsg)), call(_NRSYS_channel_send, 5, kMsg), 0, int32_t{0}},
        {"channel_send_recv", WRAP(kel_channel_send_recv(5, kMsg, kReply)),
         call(_NRSYS_channel_send_recv_timeout, 5, kMsg, kReply, -1), W(-2), int32_t{-2}},
        {"channel_send_recv_timeout", WRAP(kel_channel_send_recv_timeout(5, kMsg, kReply, 25)),
         call(_NRSYS_channel_send_recv_timeout, 5, kMsg, kReply, 25), 0, int32_t{0}},
        {"channel_reply", WRAP(kel_channel_reply(-1, kMsg)), call(_NRSYS_channel_reply, -1, kMsg), 9, int32_t{9}},
        {"channel_recv", WRAP(kel_channel_recv(5, kMsg)), call(_NRSYS_channel_recv_timeout, 5, kMsg, -1), 0,
         int32_t{0}},
        {"channel_recv_timeout", WRAP(kel_channel_recv_timeout(5, kMsg, 0x7FFFFFFF)),
         call(_NRSYS_channel_recv_timeout, 5, kMsg, 0x7FFFFFFF), W(-2), int32_t{-2}},
        {"channel_peek", WRAP(kel_channel_peek(5, kMsg)), call(_NRSYS_channel_recv_timeout, 5, kMsg, 0), W(-4),
         int32_t{-4}},
        // Devices: 16-bit flags reach the kernel with the upper half clear
        {"device_init", WRAP(kel_device_init(kDev)), call(_NRSYS_kel_device_init, kDev), all_ones, int32_t{-1}},
        {"device_register", WRAP(kel_device_register(kDev, kName, 0xFFFF)),
         call(_NRSYS_kel_device_register, kDev, kName, uint32_t{0x0000FFFFu}), 0, int32_t{0}},
        {"device_control", WRAP(kel_device_control(kDev, -1, kBuf)), call(_NRSYS_kel_device_control, kDev, -1, kBuf),
         W(-6), int32_t{-6}},
        {"device_find", WRAP(kel_device_find(kName)), call(_NRSYS_kel_device_find, kName), kPointerAnswer, kPointer},
        {"device_find_none", WRAP(kel_device_find(kName)), call(_NRSYS_kel_device_find, kName), 0,
         static_cast<void *>(nullptr)},
        {"device_open", WRAP(kel_device_open(kDev, 0xFFFF)), call(_NRSYS_kel_device_open, kDev, uint32_t{0x0000FFFFu}),
         W(-8), int32_t{-8}},
        {"device_close", WRAP(kel_device_close(kDev)), call(_NRSYS_kel_device_close, kDev), 0, int32_t{0}},
        {"device_read", WRAP(kel_device_read(kDev, -1, kBuf, 0xFFFFFFFFu)),
         call(_NRSYS_kel_device_read, kDev, -1, kBuf, 0xFFFFFFFFu), 0xFFFFFFFFu, uint32_t{4294967295u}},
        {"device_write", WRAP(kel_device_write(kDev, 0x7FFFFFFF, kBuf, 16)),
         call(_NRSYS_kel_device_write, kDev, 0x7FFFFFFF, kBuf, 16), all_ones, uint32_t{4294967295u}},
        // Socket close and the host lookup
        {"closesocket", WRAP(closesocket(3)), call(_NRSYS_closesocket, 3), all_ones, int32_t{-1}},
        {"gethostbyname2_r", WRAP(gethostbyname2_r(kName, AF_INET6, kHostent, kName + 1, 1024, kHostentOut, kErr)),
         call(_NRSYS_gethostbyname2_r, kName, AF_INET6, kHostent, kName + 1, 1024, kHostentOut, kErr), 34,
         int32_t{34}},
    };
    return table;
}

class KernelWrapper : public kt::ScriptedKernelTest, public ::testing::WithParamInterface<Row> {};

TEST_P(KernelWrapper, MakesOneCallWithItsWordsAndReturnsTheAnswerAsDeclared)
{
    const Row &r = GetParam();
    ASSERT_NE(untouchable(), MAP_FAILED);
    kt::answer(r.answer);
    EXPECT_EQ(r.run(), r.result);
    EXPECT_EQ(kt::calls(), std::vector<kt::Call>{r.call});
}

INSTANTIATE_TEST_SUITE_P(Table, KernelWrapper, ::testing::ValuesIn(rows()),
                         [](const auto &info) { return std::string(info.param.name); });

using KernelWrappers = kt::ScriptedKernelTest;

// 0 and the last number name no call.
TEST_F(KernelWrappers, NoWrapperUsesAReservedNumber)
{
    for (const Row &r : rows())
        r.run();
    ASSERT_EQ(kt::call_count(), rows().size());
    for (const kt::Call &c : kt::calls()) {
        EXPECT_GT(c.nr, _NRSYS_NONE);
        EXPECT_LT(c.nr, _NRSYS_SYSCALL_NR);
    }
}

}  // namespace
