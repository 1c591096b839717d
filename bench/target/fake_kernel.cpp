// SPDX-License-Identifier: Apache-2.0
// The kernel that answers at once (fake_kernel.h).
#include "fake_kernel.h"

#include <stdarg.h>
#include <stdint.h>

#include "count_marks.h"
#include "sys/kel_syscall.h"

namespace fake_kernel {

// Answers the library's system calls inside the process, so a measured path runs without a real
// kernel. Each call enters syscall, which counts it and returns a stored tick, a handle address or
// 0. Creating a thread only records its entry, which wake_service_once later runs on the caller's
// own stack, with sem_take marking where the measure begins and ends.
kel_tick_t tick = 1000;
long handles[8];
unsigned long calls;

namespace {

// The last thread made: where its start trampoline begins, and with what.
struct {
    void (*entry)(void *);
    void *arg;
} last_thread;

// Moves idle, to_wake, awake and back to idle, one semaphore take per step.
enum class service { idle, to_wake, awake } service_state = service::idle;
int wake_id;

long sem_take()
{
    switch (service_state) {
    case service::to_wake:
        service_state = service::awake;
        mark(KEL_COUNT_BEGIN, wake_id);
        return 0;
    case service::awake:
        // The take that ends the measure is in this number, as syscall counted it on entry; the
        // opening take is not, since the begin mark zeroed calls after it.
        mark(KEL_COUNT_END, wake_id, long(calls));
        service_state = service::idle;
        return KEL_FAILED;
    default:
        return 0;
    }
}

}  // namespace

long mark(long what, long a, long b, long c)
{
    register long r7 __asm__("r7") = KEL_COUNT_MARK_NR;
    register long r0 __asm__("r0") = what;
    register long r1 __asm__("r1") = a;
    register long r2 __asm__("r2") = b;
    register long r3 __asm__("r3") = c;
    // Trapping directly, not through syscall, keeps marks out of calls.
    __asm__ volatile("svc 0" : "+r"(r0) : "r"(r7), "r"(r1), "r"(r2), "r"(r3) : "memory");
    if (what == KEL_COUNT_BEGIN || what == KEL_COUNT_END)
        calls = 0;
    return r0;
}

void wake_service_once(int id)
{
    wake_id = id;
    // Must be set before the entry runs, or its first take would find idle and place no mark.
    service_state = service::to_wake;
    last_thread.entry(last_thread.arg);
}

}  // namespace fake_kernel

using namespace fake_kernel;

extern "C" __attribute__((visibility("default"))) long syscall(long nr, ...)
{
    ++calls;
    switch (nr) {
    case _NRSYS_kel_tick_get:
        return long(tick);
    case _NRSYS_thread_create: {
        va_list ap;
        va_start(ap, nr);
        const auto *block = va_arg(ap, const uintptr_t *);
        va_end(ap);
        last_thread = {reinterpret_cast<void (*)(void *)>(block[1]), reinterpret_cast<void *>(block[2])};
        return long(&handles[nr % 8]);
    }
    case _NRSYS_sem_create:
    case _NRSYS_mutex_create:
    case _NRSYS_event_create:
    case _NRSYS_mb_create:
    case _NRSYS_mq_create:
    case _NRSYS_timer_create:
        return long(&handles[nr % 8]);
    case _NRSYS_sem_take:
        return sem_take();
    default:
        return 0;
    }
}

// The target C library's thread start, which libkel's thread trampoline
// calls; no thread starts here.
extern "C" __attribute__((visibility("default"))) int __pthread_init_run(void (*entry)(void *), void *parameter)
{
    entry(parameter);
    return 0;
}
