// SPDX-License-Identifier: Apache-2.0
// The one wait path, wake, and settling, written once against the scheduler
// seam (core/scheduler.h).
#include "core/wait.h"

#include <cstdio>

#include "core/carrier.h"
#include "core/deadlock.h"
#include "core/idle.h"
#include "core/polling.h"
#include "core/scheduler.h"

namespace kelsim {

namespace {

// How long a settle waits for a thread already reported spinning.
constexpr unsigned spinner_grace_ms = 100;

struct wait_state {
    std::list<waiter *> waits;
    std::condition_variable changed;
    unsigned settle_limit_ms = 60000;
    int settles = 0;  // threads waiting in wait_settled_locked
};

wait_state &state() { return leaked<wait_state>(); }

}  // namespace

std::list<waiter *> &waits_locked() { return state().waits; }

const waiter *wait_of_locked(const thread_record &t)
{
    for (const waiter *w : waits_locked())
        if (w->thread == &t)
            return w;
    return nullptr;
}

std::condition_variable &kernel_changed() { return state().changed; }

void tell_kernel_changed()
{
    state().changed.notify_all();
    kel_carrier().changed();
}

unsigned settle_limit_ms_locked() { return state().settle_limit_ms; }

bool change_awaited_locked()
{
    if (state().settles > 0)
        return true;
    for (const waiter *w : state().waits)
        if (!w->thread->kel && w->ready())
            return true;
    return false;
}

bool wait_core(kernel_lock &lk, std::condition_variable &cv, int32_t timeout_ticks, bool (*holds)(void *ctx),
               void *ctx)
{
    if (holds(ctx))
        return true;
    if (timeout_ticks == 0)
        return false;

    thread_record &me = self();
    note_wait_begins(me);
    waiter w{&cv, holds, ctx, &me};
    w.timed = timeout_ticks > 0;
    w.in_virtual_time = virtual_time();
    if (w.timed) {
        if (w.in_virtual_time)
            w.virtual_deadline = virtual_now_locked() + static_cast<uint64_t>(timeout_ticks);
        else
            w.real_deadline = steady::now() + std::chrono::milliseconds(timeout_ticks);
    }
    std::list<waiter *> &waits = state().waits;
    auto place = waits.insert(waits.end(), &w);
    // A host thread the kernel did not start has no scheduler state of its
    // own; its waits are what its timeline track shows.
    if (!me.kel)
        set_state(me, thread_state::blocked);
    wait_changed_locked(me, true);
    wait_begins_locked(lk, w);
    const bool held = sched().block_locked(lk, w);
    wait_changed_locked(me, false);
    if (!me.kel)
        set_state(me, thread_state::running);
    waits.erase(place);
    return held;
}

void wake(std::condition_variable &cv) { sched().wake_locked(cv); }

int wait_settled_locked(std::unique_lock<std::mutex> &lk, unsigned limit_ms)
{
    scheduler &s = sched();
    steady::time_point limit{};  // read from the clock only when there is something to wait for
    const uint64_t times_settled = s.times_settled_locked();
    thread_record *me = self_if_any();
    const bool kel = me != nullptr && me->kel;
    for (;;) {
        // Settled since it began: a host call that another thread began
        // before this one looked does not hold it up (it would not have,
        // had this one looked first).
        if (s.times_settled_locked() != times_settled)
            return KELSIM_OK;
        bool settled = false;
        if (s.settled_telling_unlocked(lk, settled))
            continue;
        if (settled)
            return KELSIM_OK;
        // A thread already reported spinning or polling holds nobody up
        // for the whole limit again: it gets a moment to give the CPU up,
        // also when it is named while this settle waits.
        const thread_record *holder = s.running_locked();
        if (holder != nullptr && holder->spinning && limit_ms > spinner_grace_ms) {
            const auto soon = steady::now() + std::chrono::milliseconds(spinner_grace_ms);
            if (limit == steady::time_point{} || soon < limit)
                limit = soon;
        }
        if (limit == steady::time_point{})
            limit = steady::now() + std::chrono::milliseconds(limit_ms);
        // A settling kel thread waits through its carrier: a fiber must not
        // stop the host thread that carries the others.
        // Counted only while it waits: a settle that finds the kernel
        // settled at once (every host thread's kernel call ends with one)
        // has nobody to be told.
        ++state().settles;
        const bool in_time = kel ? kel_carrier().wait_changed_until_locked(lk, *me, limit)
                                 : state().changed.wait_until(lk, limit) != std::cv_status::timeout;
        --state().settles;
        if (!in_time) {
            if (s.settled_locked())
                return KELSIM_OK;
            if (thread_record *spinner = s.running_locked()) {
                report_spinning_locked(*spinner, limit_ms);
                return KELSIM_SPINNING;
            }
            int running = 0;
            int ready = 0;
            s.count_unsettled_locked(running, ready);
            std::string seen;
            for_each_record([&](const thread_record &t) {
                if (t.kel && t.state == thread_state::running && &t != self_if_any())
                    seen += "; kel thread \"" + t.name + "\" runs " + calls_seen_locked(t);
            });
            std::fprintf(stderr,
                         "kelsim: gave up settling after %u ms of real time: %d kel thread(s) still running outside"
                         " the kernel (blocked in a host call, spinning or polling?), %d waiter(s) woken but not yet"
                         " run%s\n",
                         limit_ms, running, ready, seen.c_str());
            return KELSIM_SPINNING;
        }
    }
}

void report_spinning_locked(thread_record &t, unsigned limit_ms)
{
    if (t.spinning)
        return;
    t.spinning = true;
    std::fprintf(stderr,
                 "kelsim: gave up settling after %u ms of real time: 1 kel thread(s) still running outside the"
                 " kernel: kel thread \"%s\" (priority %u) holds the CPU %s (blocked in a host call, spinning or"
                 " polling?); until it gives the CPU up, host threads' calls go on without waiting for it and"
                 " kelsim_settle and kelsim_advance answer KELSIM_SPINNING\n",
                 limit_ms, t.name.c_str(), static_cast<unsigned>(t.priority), calls_seen_locked(t).c_str());
}

int settle_locked(kernel_lock &lk)
{
    scheduler &s = sched();
    thread_record &me = self();
    const bool yielded = s.yield_for_settle_locked(me);
    const int status = wait_settled_locked(lk, state().settle_limit_ms);
    if (yielded)
        s.resume_after_settle_locked(lk, me);
    return status;
}

void set_settle_limit_ms(unsigned ms)
{
    auto lk = lock_kernel();
    state().settle_limit_ms = ms;
}

bool next_wait_deadline_locked(uint64_t &deadline)
{
    bool found = false;
    for (const waiter *w : state().waits)
        if (w->timed && w->in_virtual_time && (!found || w->virtual_deadline < deadline)) {
            deadline = w->virtual_deadline;
            found = true;
        }
    return found;
}

void wake_due_waiters_locked(uint64_t now)
{
    for (const waiter *w : state().waits)
        if (w->timed && w->in_virtual_time && w->virtual_deadline <= now)
            wake(*w->cv);
}

}  // namespace kelsim
