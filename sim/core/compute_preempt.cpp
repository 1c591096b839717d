// SPDX-License-Identifier: Apache-2.0
// Preemption of computing threads by a signal (core/compute_preempt.h).
#include "core/compute_preempt.h"

#include <signal.h>
#include <ucontext.h>
#include <unistd.h>
#include <sys/syscall.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "core/code_ranges.h"
#include "core/compute.h"
#include "core/thread_record.h"
#include "icount.h"

#if defined(__SANITIZE_THREAD__)
#define KELSIM_PREEMPT_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KELSIM_PREEMPT_TSAN 1
#endif
#endif

namespace kelsim {

namespace {

// A kel thread interrupted outside its own code tries again after this much
// more of its meter: a C library call is short, and so is the kernel's way
// in and out of a call.
constexpr uint64_t retry_cpu_ns = 20000;
constexpr uint64_t retry_instructions = 0;  // at the counter's next stoppable block

enum { max_ranges = 8 };
// Written once before the handler is installed; read by it.
struct {
    uintptr_t first, end;
} stoppable[max_ranges];
int stoppable_count = 0;
std::atomic<meter_kind> preempt_kind{meter_kind::host_cpu};
std::atomic<bool> set_up{false};
std::atomic<bool> installed{false};

// The program's own code and libkel's: what the application wrote and the
// library it calls, and neither the C library nor the kernel.
void note_stoppable(const code_range &r, void *)
{
    if ((r.owner == code_owner::program || r.owner == code_owner::libkel) && stoppable_count < max_ranges)
        stoppable[stoppable_count++] = {r.first, r.end};
}

uintptr_t interrupted_pc(const void *context)
{
    const auto *uc = static_cast<const ucontext_t *>(context);
#if defined(__x86_64__)
    return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__arm__)
    return static_cast<uintptr_t>(uc->uc_mcontext.arm_pc);
#elif defined(__aarch64__)
    return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#else
    (void)uc;
    return 0;
#endif
}

bool in_stoppable_code(uintptr_t pc)
{
    for (int i = 0; i < stoppable_count; ++i)
        if (pc >= stoppable[i].first && pc < stoppable[i].end)
            return true;
    return false;
}

void on_preempt_signal(int, siginfo_t *, void *context)
{
    const int saved_errno = errno;
    thread_record *me = self_if_any();
    // Only a kel thread outside every kernel call is stopped; the kernel's
    // own threads and the host's compute on.
    if (me != nullptr && me->kel && !me->internal && me->gate_calls == 0 && meter_spent(preempt_kind)) {
        if (in_stoppable_code(interrupted_pc(context)))
            enter_kernel_for_preemption(*me);
        else
            meter_arm(preempt_kind, preempt_kind == meter_kind::host_cpu ? retry_cpu_ns : retry_instructions);
    }
    errno = saved_errno;
}

}  // namespace

void preempt_setup(meter_kind kind)
{
    preempt_kind = kind;
    static bool found = false, named = false;
    if (!found) {
        found = true;
        for_each_code_range(note_stoppable, nullptr);
    }
#if defined(__arm__)
    if (kind == meter_kind::instructions && !named) {
        named = true;
        for (int i = 0; i < stoppable_count; ++i)
            syscall(KEL_ICOUNT_CALL_NR, KEL_ICOUNT_STOPPABLE, stoppable[i].first, stoppable[i].end);
    }
#else
    (void)named;
#endif
    if (set_up.exchange(true))
        return;
#ifdef KELSIM_PREEMPT_TSAN
    // It runs handlers only at points of its own, and a fiber switched
    // inside one would leave its account of the thread's signals behind:
    // a computation is preempted at its next call instead.
    return;
#endif
    struct sigaction sa {};
    sa.sa_sigaction = on_preempt_signal;
    // Unblocked inside the handler: a fiber switched away in it leaves the
    // signal mask it shares with the others as it was.
    sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    installed.store(sigaction(preempt_signal, &sa, nullptr) == 0);
}

bool preempting() { return installed.load(std::memory_order_relaxed); }

}  // namespace kelsim
