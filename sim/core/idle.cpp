// SPDX-License-Identifier: Apache-2.0
// The idle watch: a thread of the kernel's own that looks, whenever the
// kernel may have become idle in virtual time, whether anything can still
// happen.
//
// Idle means: no kel thread runs or is ready, and every host thread the
// kernel knows (one that has made a kernel call and not ended) waits in a
// kernel call that cannot end now. A host thread running outside the kernel
// holds the clock: what it does next may wake a thread at a moment only it
// decides, so nothing moves until it is back in a kernel wait. Then:
//   - in free-running time the clock jumps to the earliest timed event (a
//     kernel timer's expiry, a timed wait's deadline), which wakes whoever
//     it is for; the run goes on exactly as it would on any other day;
//   - with no timed event left (free-running), or with nobody left to
//     advance (explicit time), nothing can happen any more: the verdict
//     reports every thread and ends the process with KELSIM_EXIT_STUCK.
// Every host thread counts from its creation (core/host_threads.h), so a
// thread that has not called the kernel yet holds the clock as well; so
// does a kel thread waiting in a host call (core/host_calls.h), unless it
// waits on sockets whose other ends are in this process and nothing has
// come yet.
// A verdict also waits while the process has an interval timer armed
// (setitimer, alarm): its signal's handler may still release what a thread
// waits for. The kernel assumes that nothing else sends the process a
// signal that matters: no POSIX timer (timer_create), no other process.
// And it waits until the idle state has lasted a moment of real time with
// no change.
#include "core/idle.h"

#include <pthread.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <string>

#include "core/deadlock.h"
#include "core/host_calls.h"
#include "core/host_threads.h"
#include "core/events.h"
#include "core/scheduler.h"
#include "core/thread_record.h"
#include "core/clock.h"
#include "core/wait.h"

namespace kelsim {

namespace {

// Real time an idle state must last, unchanged, before it is a verdict.
constexpr auto verdict_after = std::chrono::milliseconds(300);
// How often the watch looks while the kernel is idle without a poke.
constexpr auto look_again = std::chrono::milliseconds(50);

std::atomic<bool> free_running_on{false};
std::atomic<bool> watching{false};
// The calling host thread carries fibers: it looks for idleness itself.
thread_local bool on_fiber_thread = false;

struct idle_state {
    std::condition_variable poked;
    int host_waits = 0;     // host threads the kernel knows, in a kernel wait
    uint64_t changes = 0;   // waits begun and ended, threads gone idle
};

idle_state &idle() { return leaked<idle_state>(); }

// Every host thread the kernel knows waits, and none of the waits can end.
bool hosts_all_wait_locked()
{
    if (idle().host_waits < known_host_threads())
        return false;
    for (const waiter *w = first_host_wait_locked(); w != nullptr; w = w->next_kind)
        if (w->ready())
            return false;
    return true;
}

bool nothing_can_run_locked()
{
    return !clock_advancing_locked() && hosts_all_wait_locked() && sched().settled_locked() &&
           hosts_all_wait_locked() && !host_calls_hold_the_clock_locked();
}

// Free-running time: to the earliest timed event, and what is due there.
bool jump_to_next_event_locked(kernel_lock &lk)
{
    uint64_t next;
    if (!next_deadline_locked(next))
        return false;
    bound_check_locked(lk, next);
    move_virtual_time_to_locked(next);
    fire_due_timers_locked(next);
    wake_due_waiters_locked(next);
    // Hands the CPU to whoever the event readied.
    sched().settled_locked();
    if (change_awaited_locked())
        tell_kernel_changed();
    return true;
}

// A signal is still to come from the process's own interval timer.
bool interval_timer_armed()
{
    itimerval timer{};
    return getitimer(ITIMER_REAL, &timer) == 0 && (timer.it_value.tv_sec != 0 || timer.it_value.tv_usec != 0);
}

[[noreturn]] void give_verdict_locked(kernel_lock &lk)
{
    std::string cycle;
    if (find_deadlock_locked(cycle))
        announce_verdict(lk, "kelsim: deadlock: " + cycle);
    announce_verdict(lk, free_running() ? "kelsim: nothing can happen any more: every thread waits and no timed event "
                                          "is pending"
                                        : "kelsim: nothing can happen any more: every thread waits and no host thread "
                                          "is left to advance virtual time");
}

void *watch(void *)
{
    pthread_setname_np(pthread_self(), "kelsim-idle");
    become_internal_thread();
    auto lk = lock_kernel();
    idle_state &s = idle();
    bool suspect = false;
    uint64_t seen = 0;
    steady::time_point since{};
    for (;;) {
        if (!virtual_time() || !nothing_can_run_locked()) {
            suspect = false;
            s.poked.wait_for(lk, look_again);
            continue;
        }
        if (free_running() && jump_to_next_event_locked(lk)) {
            suspect = false;
            continue;
        }
        const auto now = steady::now();
        if (!suspect || s.changes != seen || interval_timer_armed()) {
            suspect = true;
            seen = s.changes;
            since = now;
        } else if (now - since >= verdict_after) {
            give_verdict_locked(lk);
        }
        s.poked.wait_for(lk, look_again);
    }
}

}  // namespace

void start_kernel_threads_locked()
{
    announce_reportable();
    if (virtual_time())
        start_idle_watch();
}

bool jump_if_idle_locked(kernel_lock &lk)
{
    return free_running() && nothing_can_run_locked() && jump_to_next_event_locked(lk);
}

void set_free_running() { free_running_on.store(true, std::memory_order_relaxed); }

bool free_running() { return free_running_on.load(std::memory_order_relaxed) && virtual_time(); }

void start_idle_watch()
{
    if (watching.load(std::memory_order_relaxed) || watching.exchange(true, std::memory_order_acq_rel))
        return;
    // A child made by fork has no watch of its own until its next call.
    static bool registered = false;
    if (!registered) {
        registered = true;
        pthread_atfork(nullptr, nullptr, [] { watching.store(false, std::memory_order_relaxed); });
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (single_cpu())
        keep_on_the_single_cpu_core(attr);
    pthread_t thread;
    if (create_kernel_thread(&thread, &attr, watch, nullptr, true) != 0)
        watching.store(false, std::memory_order_release);
    pthread_attr_destroy(&attr);
}

void carries_fibers() { on_fiber_thread = true; }

void poke_idle_watch_locked()
{
    if (watching.load(std::memory_order_relaxed) && idle().host_waits >= known_host_threads())
        idle().poked.notify_one();
}

void maybe_idle_locked()
{
    if (!on_fiber_thread)
        poke_idle_watch_locked();
}

void wait_changed_locked(const thread_record &t, bool begins)
{
    if (begins)
        start_kernel_threads_locked();
    idle_state &s = idle();
    ++s.changes;
    if (t.kel)
        return;
    s.host_waits += begins ? 1 : -1;
    if (begins)
        maybe_idle_locked();
}

}  // namespace kelsim
