// SPDX-License-Identifier: Apache-2.0
// The one wait path, wake, and settling, written once against the scheduler
// seam (core/scheduler.h).
#include "core/wait.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <vector>

#include "core/carrier.h"
#include "core/deadlock.h"
#include "core/host_calls.h"
#include "core/idle.h"
#include "core/polling.h"
#include "core/scheduler.h"

namespace kelsim {

struct wait_group {
    wait_chain<&waiter::next_on_cv, &waiter::prev_on_cv> waits;
    urgency_order kel_waits;
    int host_waits = 0;
    bool one_at_a_time = false;
    bool idle = false;  // left without waits, and kept (idle_groups)
};

namespace {

// How long a settle waits for a thread already reported spinning.
constexpr unsigned spinner_grace_ms = 100;

using kind_chain = wait_chain<&waiter::next_kind, &waiter::prev_kind>;
using timed_chain = wait_chain<&waiter::next_timed, &waiter::prev_timed>;

// Waits with a virtual-time deadline, the earliest first (then the first
// to begin): the next deadline and the ones due are found without a walk.
struct by_deadline {
    bool operator()(const waiter *a, const waiter *b) const
    {
        return a->virtual_deadline != b->virtual_deadline ? a->virtual_deadline < b->virtual_deadline
                                                          : a->began < b->began;
    }
};

struct wait_state {
    wait_list waits;
    // The same waits by what they concern; a condition variable's entry
    // goes when its last wait ends (objects come and go).
    pointer_table<wait_group> on_cv;
    kind_chain kel_waits;
    kind_chain host_waits;
    std::set<waiter *, by_deadline, kernel_pool_allocator<waiter *>> virtual_deadlines;
    timed_chain real_deadlines;
    uint64_t waits_begun = 0;
    // Entries of on_cv left without waits: an object's entry stays while its
    // waits come and go (a ping-pong empties and fills it at every handoff),
    // and the idle ones go once they outnumber the others.
    std::size_t idle_groups = 0;
    std::condition_variable changed;
    unsigned settle_limit_ms = 60000;
    int settles = 0;  // threads waiting in wait_settled_locked
};

wait_state &state() { return leaked<wait_state>(); }

}  // namespace

wait_list &waits_locked() { return state().waits; }

waiter *first_wait_on_locked(const std::condition_variable &cv)
{
    const wait_group *group = state().on_cv.find(&cv);
    return group != nullptr ? group->waits.front() : nullptr;
}

bool passed_over_locked(const waiter &w) { return w.group->one_at_a_time; }

void set_served_one_at_a_time_locked(const std::condition_variable &cv, bool one)
{
    if (wait_group *group = state().on_cv.find(&cv))
        group->one_at_a_time = one;
}

waiter *first_kel_wait_locked() { return state().kel_waits.front(); }

waiter *first_host_wait_locked() { return state().host_waits.front(); }

waiter *first_real_deadline_wait_locked() { return state().real_deadlines.front(); }

const waiter *wait_of_locked(const thread_record &t) { return t.listed_wait; }

const urgency_order *kel_waits_on_locked(const std::condition_variable &cv)
{
    const wait_group *group = state().on_cv.find(&cv);
    return group != nullptr ? &group->kel_waits : nullptr;
}

bool host_waits_on_locked(const std::condition_variable &cv)
{
    const wait_group *group = state().on_cv.find(&cv);
    return group != nullptr && group->host_waits > 0;
}

void wait_priority_changed_locked(thread_record &t)
{
    waiter *w = t.listed_wait;
    if (w == nullptr || !t.kel || w->rank_priority == t.priority)
        return;
    urgency_order &order = w->group->kel_waits;
    order.erase(w);
    w->rank_priority = t.priority;
    order.insert(w);
}

std::condition_variable &kernel_changed() { return state().changed; }

void tell_kernel_changed()
{
    state().changed.notify_all();
    kel_carrier().changed();
}

unsigned settle_limit_ms_locked() { return state().settle_limit_ms; }

namespace {

// Puts a wait that begins on every list of what it concerns.
void list_wait_locked(waiter &w)
{
    wait_state &s = state();
    thread_record &t = *w.thread;
    w.place = s.waits.insert(s.waits.end(), &w);
    wait_group &group = s.on_cv.get(w.cv);  // it stays where it is while the table grows
    if (group.idle) {
        // As it would be made anew: what a wake told it meanwhile is no wait's.
        group.idle = false;
        group.one_at_a_time = false;
        --s.idle_groups;
    }
    group.waits.push_back(w);
    w.group = &group;
    w.began = ++s.waits_begun;
    w.rank_priority = t.priority;
    // A thread stays kel or not for as long as it waits.
    if (t.kel) {
        group.kel_waits.insert(&w);
        s.kel_waits.push_back(w);
    } else {
        ++group.host_waits;
        s.host_waits.push_back(w);
    }
    if (w.timed && w.in_virtual_time)
        s.virtual_deadlines.insert(&w);
    else if (w.timed)
        s.real_deadlines.push_back(w);
    t.listed_wait = &w;
}

void unlist_wait_locked(waiter &w)
{
    wait_state &s = state();
    thread_record &t = *w.thread;
    t.listed_wait = nullptr;
    s.waits.erase(w.place);
    wait_group &group = *w.group;
    if (t.kel) {
        group.kel_waits.erase(&w);
        s.kel_waits.erase(w);
    } else {
        --group.host_waits;
        s.host_waits.erase(w);
    }
    if (w.timed && w.in_virtual_time)
        s.virtual_deadlines.erase(&w);
    else if (w.timed)
        s.real_deadlines.erase(w);
    group.waits.erase(w);
    if (!group.waits.empty())
        return;
    group.idle = true;
    ++s.idle_groups;
    if (s.idle_groups <= 64 + (s.on_cv.size() - s.idle_groups))
        return;
    s.on_cv.erase_if([](const wait_group &g) { return g.idle; });
    s.idle_groups = 0;
}

}  // namespace

bool change_awaited_locked()
{
    if (state().settles > 0)
        return true;
    for (const waiter *w = first_host_wait_locked(); w != nullptr; w = w->next_kind)
        if (w->ready())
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
    list_wait_locked(w);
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
    unlist_wait_locked(w);
    return held;
}

void wake(std::condition_variable &cv)
{
    set_served_one_at_a_time_locked(cv, false);
    sched().wake_locked(cv);
}

void wake_one(std::condition_variable &cv)
{
    set_served_one_at_a_time_locked(cv, !sched_seeded());
    sched().wake_one_locked(cv);
}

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
        // had this one looked first). A kel thread whose host call has
        // returned is about to run, though.
        if (s.times_settled_locked() != times_settled && !host_call_returning_locked())
            return KELSIM_OK;
        bool settled = false;
        if (s.settled_telling_unlocked(lk, settled))
            continue;
        if (settled && !host_call_returning_locked())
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
    const auto &deadlines = state().virtual_deadlines;
    if (deadlines.empty())
        return false;
    deadline = (*deadlines.begin())->virtual_deadline;
    return true;
}

void wake_due_waiters_locked(uint64_t now)
{
    // Woken in the order the waits began, as wake order is what readies
    // equals; a wake lists or unlists no wait.
    std::vector<waiter *> due;
    for (waiter *w : state().virtual_deadlines) {
        if (w->virtual_deadline > now)
            break;
        due.push_back(w);
    }
    std::sort(due.begin(), due.end(), [](const waiter *a, const waiter *b) { return a->began < b->began; });
    for (const waiter *w : due)
        wake(*w->cv);
}

}  // namespace kelsim
