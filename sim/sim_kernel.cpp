// SPDX-License-Identifier: Apache-2.0
// The big kernel lock, blocking, settling, error numbers and handles.
//
// Settling needs to know, at any moment, whether some kel thread could still
// make progress. Two facts answer it, both kept under the big lock:
//   - how many kel threads are running outside any kernel wait;
//   - the list of waits in progress, each with its predicate and deadline:
//     a wait whose predicate holds, or whose deadline has come, belongs to a
//     thread that is about to run even if it has not been scheduled yet.
#include <atomic>
#include <cstdio>
#include <algorithm>
#include <list>
#include <vector>

#include "sim_kernel.h"
#include "sim_sched.h"
#include "sim_time.h"
#include "sim_timeline.h"

namespace kelsim {

namespace {

struct waiter {
    std::condition_variable *cv;
    bool (*holds)(void *ctx);
    void *ctx;
    bool timed;
    bool in_virtual_time;
    uint64_t virtual_deadline;
    steady::time_point real_deadline;
    cpu_thread *thread;  // a kel thread under the single-CPU scheduler, else nullptr
    uint64_t woken = 0;  // order in which wake() reached it since the last scheduling point

    bool deadline_passed() const
    {
        if (!timed)
            return false;
        if (in_virtual_time)
            return virtual_now_locked() >= virtual_deadline;
        return steady::now() >= real_deadline;
    }
    bool ready() const { return holds(ctx) || deadline_passed(); }
};

struct scheduler {
    std::list<waiter *> waits;
    uint64_t wakes = 0;
    std::condition_variable settle_cv;
    int kel_running = 0;
    unsigned settle_limit_ms = 60000;
};

scheduler &sched() { return leaked<scheduler>(); }

thread_local bool this_is_kel_thread = false;
thread_local int32_t this_thread_errno = 0;

bool settled_locked()
{
    scheduler &s = sched();
    // A kel thread that settles (it calls kelsim_advance itself) is running
    // by definition; it must not wait for itself.
    if (s.kel_running > (this_is_kel_thread ? 1 : 0))
        return false;
    for (const waiter *w : s.waits)
        if (w->ready())
            return false;
    return true;
}

}  // namespace

// A kel thread under the single-CPU scheduler blocks by giving the CPU up;
// it wakes when wake() has readied it and its turn has come.
bool single_cpu_wait(kernel_lock &lk, waiter &w)
{
    cpu_thread &self = *w.thread;
    for (;;) {
        sched_block_locked(self, nullptr);
        sched_wait_running_locked(lk, self, w.timed && !w.in_virtual_time ? &w.real_deadline : nullptr);
        if (w.holds(w.ctx))
            return true;
        if (w.deadline_passed())
            return false;
    }
}

// A host thread the kernel did not start waits for its condition and for a
// moment when no kel thread runs or is ready.
//
// In virtual time such a wait can hang for good: once no kel thread can run,
// only another host thread (an advance, a call) can end it. A test that
// waits on its own thread for something that time would bring is the usual
// cause, so after the settle limit of real time the wait says so, once.
bool foreign_single_cpu_wait(kernel_lock &lk, waiter &w)
{
    sched_foreign_release_locked();
    std::condition_variable &changed = sched_changed();
    const unsigned limit_ms = settle_limit_ms_locked();
    // When to look whether the wait is stuck; looked at again a limit later
    // while kel threads still run.
    auto look_at = steady::now() + std::chrono::milliseconds(limit_ms);
    bool told = false;
    for (;;) {
        const bool holds = w.holds(w.ctx);
        if ((holds || w.deadline_passed()) && sched_foreign_may_resume_locked()) {
            sched_foreign_resumed_locked();
            return holds || w.holds(w.ctx);
        }
        const bool looking = !told && virtual_time();
        if (looking && steady::now() >= look_at) {
            look_at += std::chrono::milliseconds(limit_ms);
            if (!holds && sched_foreign_may_resume_locked()) {
                told = true;
                std::fprintf(stderr,
                             "kelsim: a host thread has waited %u ms of real time in a kernel call, in virtual"
                             " time, and no kel thread can run: only another host thread (kelsim_advance, or a"
                             " kernel call) can end the wait. Is it waiting for time that nobody advances?\n",
                             limit_ms);
            }
        }
        sched().settle_cv.notify_all();
        if (w.timed && !w.in_virtual_time)
            changed.wait_until(lk, w.real_deadline);
        else if (looking)
            changed.wait_until(lk, look_at);
        else
            changed.wait(lk);
    }
}

bool wait_core(kernel_lock &lk, std::condition_variable &cv, int32_t timeout_ticks, bool (*holds)(void *ctx),
               void *ctx)
{
    if (holds(ctx))
        return true;
    if (timeout_ticks == 0)
        return false;

    const bool single = single_cpu();
    cpu_thread *self = sched_self();
    waiter w{&cv, holds, ctx, timeout_ticks > 0, virtual_time(), 0, {}, single && self != nullptr && self->scheduled ? self : nullptr};
    if (w.timed) {
        if (w.in_virtual_time)
            w.virtual_deadline = virtual_now_locked() + static_cast<uint64_t>(timeout_ticks);
        else
            w.real_deadline = steady::now() + std::chrono::milliseconds(timeout_ticks);
    }

    scheduler &s = sched();
    auto place = s.waits.insert(s.waits.end(), &w);
    const bool kel = this_is_kel_thread;
    if (kel)
        --s.kel_running;

    bool held;
    if (self == nullptr)
        timeline_host_wait_locked(true);
    if (w.thread != nullptr) {
        held = single_cpu_wait(lk, w);
    } else if (single) {
        held = foreign_single_cpu_wait(lk, w);
    } else {
        // Under the parallel scheduler a kel thread is running or blocked.
        if (self != nullptr)
            timeline_state_locked(*self, "blocked", nullptr);
        for (;;) {
            if (holds(ctx)) {
                held = true;
                break;
            }
            if (w.deadline_passed()) {
                held = false;
                break;
            }
            // Blocked with nothing to do: that may be what a settle waits for.
            s.settle_cv.notify_all();
            if (w.timed && !w.in_virtual_time)
                cv.wait_until(lk, w.real_deadline);
            else
                cv.wait(lk);
        }
        if (self != nullptr)
            timeline_state_locked(*self, "running", nullptr);
    }

    if (self == nullptr)
        timeline_host_wait_locked(false);
    s.waits.erase(place);
    if (kel)
        ++s.kel_running;
    s.settle_cv.notify_all();
    return held;
}

void wake(std::condition_variable &cv)
{
    cv.notify_all();
    if (!single_cpu())
        return;
    scheduler &s = sched();
    for (waiter *w : s.waits) {
        if (w->cv != &cv)
            continue;
        if (w->thread != nullptr && w->woken == 0) {
            w->woken = ++s.wakes;
            // In real time the wake may come from outside any kernel call.
            if (!virtual_time())
                w->thread->turn.notify_all();
        }
    }
    sched_changed().notify_all();
}

void resolve_wakes_locked(bool sweep)
{
    scheduler &s = sched();
    // Nothing woken since the last scheduling point: a sweep looks at the
    // waits in the order they blocked, and without a sweep there is nothing
    // to do. (Nearly every kernel call comes here with nothing woken.)
    bool any_woken = false;
    for (const waiter *w : s.waits)
        if (w->thread != nullptr && w->woken != 0) {
            any_woken = true;
            break;
        }
    if (!any_woken) {
        if (sweep)
            for (waiter *w : s.waits)
                if (w->thread != nullptr && w->ready())
                    sched_make_ready_locked(*w->thread);
        return;
    }
    std::vector<waiter *> woken;
    for (waiter *w : s.waits)
        if (w->thread != nullptr && (w->woken != 0 || sweep))
            woken.push_back(w);
    if (woken.empty())
        return;
    std::stable_sort(woken.begin(), woken.end(), [](const waiter *a, const waiter *b) {
        // Unwoken ones (a sweep) come last, in the order they blocked.
        const uint64_t ka = a->woken != 0 ? a->woken : UINT64_MAX;
        const uint64_t kb = b->woken != 0 ? b->woken : UINT64_MAX;
        return ka < kb;
    });
    for (waiter *w : woken) {
        w->woken = 0;
        if (w->ready())
            sched_make_ready_locked(*w->thread);
    }
}

unsigned settle_limit_ms_locked() { return sched().settle_limit_ms; }

void report_settle_given_up(unsigned limit_ms, int running, int ready)
{
    std::fprintf(stderr,
                 "kelsim: gave up settling after %u ms of real time: %d kel thread(s) still running outside the "
                 "kernel (blocked in a host call, or spinning?), %d waiter(s) woken but not yet run\n",
                 limit_ms, running, ready);
}

bool next_wait_deadline_locked(uint64_t &deadline)
{
    bool found = false;
    for (const waiter *w : sched().waits)
        if (w->timed && w->in_virtual_time && (!found || w->virtual_deadline < deadline)) {
            deadline = w->virtual_deadline;
            found = true;
        }
    return found;
}

void wake_due_waiters_locked(uint64_t now)
{
    for (const waiter *w : sched().waits)
        if (w->timed && w->in_virtual_time && w->virtual_deadline <= now)
            wake(*w->cv);
}

void set_settle_limit_ms(unsigned ms)
{
    auto lk = lock_kernel();
    sched().settle_limit_ms = ms;
}

bool settle_locked(kernel_lock &lk)
{
    scheduler &s = sched();
    if (single_cpu())
        return sched_settle_locked(lk, s.settle_limit_ms);
    const auto limit = steady::now() + std::chrono::milliseconds(s.settle_limit_ms);
    while (!settled_locked()) {
        if (s.settle_cv.wait_until(lk, limit) == std::cv_status::timeout && !settled_locked()) {
            int ready = 0;
            for (const waiter *w : s.waits)
                ready += w->ready() ? 1 : 0;
            report_settle_given_up(s.settle_limit_ms, s.kel_running - (this_is_kel_thread ? 1 : 0), ready);
            return false;
        }
    }
    return true;
}

void kel_thread_starting_locked() { ++sched().kel_running; }

void kel_thread_start_failed_locked() { --sched().kel_running; }

void become_kel_thread() { this_is_kel_thread = true; }

void kel_thread_ended_locked()
{
    this_is_kel_thread = false;
    --sched().kel_running;
    sched().settle_cv.notify_all();
}

void set_errno(int32_t status) { this_thread_errno = status; }

int32_t get_errno() { return this_thread_errno; }

uintptr_t new_handle()
{
    // Spaced like object addresses, and far from small integers a caller
    // might pass by mistake. 2^28 handles before the 32-bit space wraps.
    static std::atomic<uint32_t> next{0x10000};
    return next.fetch_add(0x10, std::memory_order_relaxed);
}

}  // namespace kelsim
