// SPDX-License-Identifier: Apache-2.0
// The meters of the measured time models (core/compute_meter.h).
#include "core/compute_meter.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>
#include <sys/syscall.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "core/code_ranges.h"
#include "core/compute_preempt.h"
#include "icount.h"

namespace kelsim {

namespace {

// ---- Host CPU time ----

uint64_t thread_cpu_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// A timer that signals the host thread alone. The host checks timers on a
// thread's CPU clock only at its scheduler's tick (milliseconds apart, and
// later still on a loaded host), so the budget is timed on the monotonic
// clock: a computing thread spends CPU time as fast, unless the host takes
// the CPU from it or it blocks in a host call; the handler then finds its
// budget not spent yet and times the rest again.
struct cpu_timer {
    timer_t id{};
    bool made = false;
    bool failed = false;
    bool armed = false;
    uint64_t spent_at = 0;  // the thread's CPU time when the budget is spent
    int short_times = 0;    // signals that came before it was spent
    ~cpu_timer()
    {
        if (made)
            timer_delete(id);
    }
    bool make()
    {
        if (made || failed)
            return made;
        sigevent ev{};
        ev.sigev_notify = SIGEV_THREAD_ID;
        ev.sigev_signo = preempt_signal;
#ifndef sigev_notify_thread_id
        ev._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
#else
        ev.sigev_notify_thread_id = static_cast<pid_t>(syscall(SYS_gettid));
#endif
        made = timer_create(CLOCK_MONOTONIC, &ev, &id) == 0;
        failed = !made;
        return made;
    }
    void set(uint64_t ns)
    {
        itimerspec expiry{};
        expiry.it_value.tv_sec = static_cast<time_t>(ns / 1000000000u);
        expiry.it_value.tv_nsec = static_cast<long>(ns % 1000000000u);
        timer_settime(id, 0, &expiry, nullptr);
        armed = ns != 0;
    }
};
thread_local cpu_timer cpu_clock_timer;

// A child process has none of its parent's timers: its thread makes its own.
__attribute__((constructor)) void forget_timers_at_fork()
{
    pthread_atfork(nullptr, nullptr, [] {
        cpu_timer &t = cpu_clock_timer;
        t.made = t.failed = t.armed = false;
        t.spent_at = 0;
    });
}

// ---- ARM instructions, under kel-run's counter ----

// The counter writes it through qemu's mapping of the guest's memory, on
// this host thread only, between two of its instructions: volatile reads.
__thread kel_icount_slot slot;

#if defined(__arm__)
// The C library's code (with the loader's, and the ARM Linux helpers' page
// at the top, which the C library calls for its atomics) and the kernel's
// are not counted: how long the C library takes depends on the other host
// threads (its allocator's caches, its locks), and the kernel's time is
// nobody's.
void name_uncounted(const code_range &r, void *)
{
    if (r.owner == code_owner::c_library || r.owner == code_owner::kernel)
        syscall(KEL_ICOUNT_CALL_NR, KEL_ICOUNT_UNCOUNTED, r.first, r.end);
}
#endif

const char *bind_slot()
{
#if defined(__arm__)
    slot.bound = 0;
    syscall(KEL_ICOUNT_CALL_NR, KEL_ICOUNT_BIND, &slot);
    if (*static_cast<volatile uint32_t *>(&slot.bound) != KEL_ICOUNT_BOUND)
        return "no instruction counter answers (run the program under kel-run --compute instructions:<rate>)";
    static std::atomic<bool> named{false};
    if (!named.exchange(true)) {
        for_each_code_range(name_uncounted, nullptr);
        syscall(KEL_ICOUNT_CALL_NR, KEL_ICOUNT_UNCOUNTED, 0xffff0000u, 0xffffffffu);
        syscall(KEL_ICOUNT_CALL_NR, KEL_ICOUNT_NAMED);
    }
    return nullptr;
#else
    return "instructions are counted only as ARM code under kel-run (kel-run --compute instructions:<rate>); "
           "natively use per-call:<us> or cpu:<scale>";
#endif
}

uint64_t instructions_now()
{
    if (slot.bound != KEL_ICOUNT_BOUND) {
        // Every later host thread binds at its first look; the program's
        // first one was bound when the model was chosen.
        if (const char *why = bind_slot()) {
            std::fprintf(stderr, "kelsim: a thread's instructions cannot be counted: %s\n", why);
            std::_Exit(2);
        }
    }
    return *static_cast<volatile uint64_t *>(&slot.count);
}

}  // namespace

uint64_t meter_read(meter_kind kind) { return kind == meter_kind::host_cpu ? thread_cpu_ns() : instructions_now(); }

const char *meter_bind_instructions() { return slot.bound == KEL_ICOUNT_BOUND ? nullptr : bind_slot(); }

void meter_arm(meter_kind kind, uint64_t budget)
{
    if (kind == meter_kind::instructions) {
        const uint64_t now = instructions_now();
        slot.signal = preempt_signal;
        *static_cast<volatile uint64_t *>(&slot.deadline) = budget > UINT64_MAX - now ? UINT64_MAX : now + budget;
        return;
    }
    cpu_timer &t = cpu_clock_timer;
    if (!t.make())
        return;
    if (budget == 0)
        budget = 1;  // 0 would disarm it
    t.spent_at = thread_cpu_ns() + budget;
    t.short_times = 0;
    t.set(budget);
}

bool meter_spent(meter_kind kind)
{
    if (kind == meter_kind::instructions)
        return true;
    cpu_timer &t = cpu_clock_timer;
    if (!t.made || t.spent_at == 0)
        return false;
    const uint64_t now = thread_cpu_ns();
    if (now >= t.spent_at)
        return true;
    // Short by the host's accounting, or by a turn the host took: the rest
    // timed again, and each time it is short again (the thread does not
    // run: it blocks in a host call, or the host is loaded) the wait is
    // doubled, so that a blocking host call is interrupted a few times only.
    const int doublings = t.short_times < 20 ? t.short_times : 20;
    ++t.short_times;
    t.set((t.spent_at - now) << doublings);
    return false;
}

void meter_disarm(meter_kind kind)
{
    if (kind == meter_kind::instructions) {
        *static_cast<volatile uint64_t *>(&slot.deadline) = UINT64_MAX;
        return;
    }
    cpu_timer &t = cpu_clock_timer;
    t.spent_at = 0;
    if (t.armed)
        t.set(0);
}

}  // namespace kelsim
