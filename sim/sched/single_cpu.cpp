// SPDX-License-Identifier: Apache-2.0
// The single-CPU scheduler: exactly one kel thread runs at a time, the most
// urgent ready one (priority 0 first, arrival order among equals), and the
// CPU changes hands only at kernel calls. Kel threads are host threads, so
// "the CPU" is a token kept under the big kernel lock: the thread it names
// runs, every other kel thread waits on its record's `turn` until the token
// is handed to it.
//
// Host threads the kernel did not start (a test's main thread) are not
// scheduled; they run below every kel thread. Each of their kernel calls
// first waits until no kel thread is running or ready, holds the CPU for
// the call, and returns only once the kel threads it readied have run and
// blocked again. So such a thread only ever sees the kernel settled.
//
// A wake does not ready a thread at once: wake() notes the order in which
// it reached the waiters (in a list kept in that order), and the next
// scheduling point readies, in that order, those whose condition holds. A
// wake touches only the waits on its object, and a wake_one() only the
// waiter that runs first of them.
#include <cstdio>
#include <deque>
#include <vector>

#include "core/carrier.h"
#include "core/idle.h"
#include "core/scheduler.h"
#include "core/clock.h"
#include "core/compute.h"
#include "core/events.h"
#include "core/wait.h"
#include "sched/ready_queue.h"

namespace kelsim {

namespace {

// Time slices count in real time only: in virtual time the CPU changes
// hands at kernel calls alone, and the host's clock is not read for them.
uint64_t slice_clock_ms() { return virtual_time() ? 0 : real_ms_now(); }

class single_cpu_sched final : public scheduler {
public:
    void admit_locked(thread_record &t) override
    {
        t.scheduled = true;
        announce_thread_locked(t);
        enqueue_locked(t, false);
        // The caller hands the CPU over at the end of its call if `t` is
        // more urgent; a host thread the kernel did not start does at once,
        // as does a start with the CPU free.
        if (running_ == nullptr && !host_holds_)
            dispatch_locked();
    }

    void start_failed_locked(thread_record &t) override
    {
        exit_locked(t);
        t.scheduled = false;
        set_state(t, thread_state::created);
    }

    void first_turn_locked(kernel_lock &lk, thread_record &t) override { wait_for_cpu_locked(lk, t); }

    void exit_locked(thread_record &t) override
    {
        if (t.state != thread_state::ended)
            set_state(t, thread_state::ended);
        ++changes_;
        ready_.remove(t);
        if (running_ == &t)
            running_ = nullptr;
        resolve_wakes_locked(false);
        dispatch_locked();
    }

    void delete_locked(thread_record &t) override
    {
        if (!t.scheduled || t.state == thread_state::ended || running_ == &t)
            return;
        // Out of the queue and never readied again; its carrier leaves the
        // kernel for the thread's end without the CPU.
        ready_.remove(t);
        set_state(t, thread_state::ended);
        ++changes_;
        kel_carrier().hand_locked(t);
    }

    void call_start(thread_record &me) override
    {
        if (me.kel || me.host_calls++ > 0)
            return;
        // A host thread the kernel did not start runs below every kel
        // thread, and after the host threads that asked before it.
        auto lk = lock_kernel();
        // With nobody queued before it and the kernel idle, the call begins
        // at once: nearly every host call, and the queue is for the others.
        if (host_queue_.empty()) {
            if (!quiet_locked())
                resolve_if_no_one_runs_locked();
            if (idle_locked()) {
                host_holds_ = true;
                me.host_holds_cpu = true;
                ++changes_;
                return;
            }
        }
        host_queue_.push_back(&me);
        ++changes_;
        const unsigned limit_ms = settle_limit_ms_locked();
        steady::time_point limit{};
        wanting_cpu wanting{*this};
        for (;;) {
            // Only the first in the queue can begin: the others sleep on
            // their own turn until the one before them has begun, and the
            // kernel's changes do not wake them all for nothing.
            if (host_queue_.front() != &me) {
                if (limit == steady::time_point{})
                    limit = steady::now() + std::chrono::milliseconds(limit_ms);
                me.turn.wait(lk);
                continue;
            }
            resolve_if_no_one_runs_locked();
            if (idle_locked() || host_may_take_locked())
                break;
            // A thread known to spin holds nobody up twice.
            if (running_ != nullptr && running_->spinning)
                break;
            if (limit == steady::time_point{})
                limit = steady::now() + std::chrono::milliseconds(limit_ms);
            wanting.begin();
            if (me.turn.wait_until(lk, wanting.wake_at(limit)) == std::cv_status::timeout &&
                steady::now() >= limit) {
                if (running_ != nullptr)
                    report_spinning_locked(*running_, limit_ms);
                break;
            }
        }
        host_queue_.pop_front();
        // The next in the queue is told when this call lets the CPU go;
        // past a thread known to spin it may begin at once.
        if (!host_queue_.empty() && running_ != nullptr && running_->spinning)
            host_queue_.front()->turn.notify_one();
        host_holds_ = true;
        me.host_holds_cpu = true;
        ++changes_;
    }

    void call_end_locked(std::unique_lock<std::mutex> &lk, thread_record &me) override
    {
        if (!me.kel) {
            if (me.host_calls > 0)
                --me.host_calls;
            if (!me.host_holds_cpu || me.host_calls > 0)
                return;
            me.host_holds_cpu = false;
            host_holds_ = false;
            ++changes_;
            // What the call readied runs before it returns; a thread known
            // to spin would only hold it up. A call that readied nobody
            // finds the kernel settled at once, as nearly every one does.
            if (quiet_locked()) {
                ++times_settled_;
                return;
            }
            if (running_ != nullptr && running_->spinning)
                return;
            resolve_if_no_one_runs_locked();
            if (idle_locked() && host_queue_.empty() && found_settled_locked())
                return;
            if (virtual_time())
                wait_settled_locked(lk, settle_limit_ms_locked());
            else
                settle_unless_busy_locked(lk);
            return;
        }
        // Inside the critical section nothing else is scheduled until it ends.
        if (!me.scheduled || running_ != &me || me.in_critical)
            return;
        // A host thread that has waited its bound goes first, as a
        // preemption would put it: this one keeps its place at the front.
        if (host_overdue_locked()) {
            yield_locked(lk, me, true);
            return;
        }
        resolve_wakes_locked(false);
        if (ready_more_urgent_than_locked(me.priority, false)) {
            yield_locked(lk, me, true);
            return;
        }
        if (!ready_more_urgent_than_locked(me.priority, true))
            return;
        // An equal is ready: a seed may switch here, as a preemptive kernel's
        // tick could; in real time a thread whose time slice ran out does.
        bool rotate = false;
        if (sched_seeded())
            rotate = sched_random_locked(4) == 0;
        else if (charging() && me.time_slice != 0)
            rotate = me.charged_slice_used_ns + (me.charged_ns - me.charged_at_turn_ns) >=
                     uint64_t{me.time_slice} * 1000000;
        else if (!virtual_time() && me.time_slice != 0)
            rotate = me.slice_used_ms + (real_ms_now() - me.ran_since) >= me.time_slice;
        if (rotate)
            yield_locked(lk, me, false);
    }

    bool block_locked(kernel_lock &lk, waiter &w) override
    {
        const bool held = w.scheduled() ? block_kel_thread_locked(lk, w) : block_host_thread_locked(lk, w);
        // Its wait ends before a scheduling point resolved its last wake
        // (a deadline, a turn taken without one).
        if (w.woken != 0) {
            woken_.erase(w);
            w.woken = 0;
        }
        return held;
    }

    void wake_locked(std::condition_variable &cv) override
    {
        cv.notify_all();
        // A wake from inside a kernel call is resolved at that call's end
        // (or block); one from outside any (the real-time timer thread)
        // wakes the waiter to resolve it itself.
        const thread_record *waker = self_if_any();
        const bool outside_calls = !virtual_time() && (waker == nullptr || waker->gate_calls == 0);
        bool host_waits_on_it = false;
        for (waiter *w = first_wait_on_locked(cv); w != nullptr; w = w->next_on_cv) {
            if (!w->scheduled()) {
                host_waits_on_it = true;
                continue;
            }
            if (w->woken == 0)
                note_woken_locked(*w, outside_calls);
        }
        // A host thread waits on the kernel's change, not on the object.
        if (host_waits_on_it)
            tell_kernel_changed();
    }

    void wake_one_locked(std::condition_variable &cv) override
    {
        // With a seed any of the most urgent ready equals may be drawn, and
        // every waiter is a candidate: the draws stay those of wake().
        if (sched_seeded()) {
            wake_locked(cv);
            return;
        }
        cv.notify_all();
        const thread_record *waker = self_if_any();
        const bool outside_calls = !virtual_time() && (waker == nullptr || waker->gate_calls == 0);
        // Of the waiters still blocked and not yet woken, the one a wake of
        // all would run first: the most urgent, the first blocked among
        // equals (they would be readied in that order). One already woken
        // or readied stands for an earlier change.
        if (const urgency_order *order = kel_waits_on_locked(cv))
            if (waiter *w = order->first_that([](const waiter *w) {
                    return w->woken == 0 && w->thread->state == thread_state::blocked && w->scheduled();
                }))
                note_woken_locked(*w, outside_calls);
        if (host_waits_on_locked(cv))
            tell_kernel_changed();
    }

    // A host call that would block gives the CPU up like a wait without a
    // kernel object: the next ready thread runs meanwhile.
    void host_call_begins_locked(thread_record &me, const char *what) override
    {
        me.slice_used_ms = 0;  // a new slice when it runs again
        me.charged_slice_used_ns = 0;
        set_state(me, thread_state::blocked, what);
        if (running_ == &me)
            running_ = nullptr;
        ++changes_;
        resolve_wakes_locked(false);
        dispatch_locked();
    }

    void host_call_returned_locked(thread_record &me) override
    {
        // A deleted thread never runs again: its carrier leaves for its end.
        if (me.deleted.load(std::memory_order_relaxed)) {
            kel_carrier().hand_locked(me);
            return;
        }
        enqueue_locked(me, false);
        dispatch_locked();
    }

    void host_call_ends_locked(kernel_lock &lk, thread_record &me) override { wait_for_cpu_locked(lk, me); }

    void set_priority_locked(thread_record &t, uint32_t priority) override
    {
        // A ready thread keeps its place among its new equals.
        const bool queued = t.priority != priority && ready_.remove(t);
        scheduler::set_priority_locked(t, priority);
        if (queued)
            ready_.insert_by_key(t);
        wait_priority_changed_locked(t);
    }

    bool settled_locked() override
    {
        resolve_if_no_one_runs_locked();
        const thread_record *me = self_if_any();
        // A kel thread that settles waits only for the other kel threads:
        // host threads run below it, and it is about to run again itself.
        if (me != nullptr && me->kel && me->settling)
            return running_ == nullptr && ready_.empty() && !host_holds_;
        return found_settled_locked();
    }

    uint64_t times_settled_locked() override { return times_settled_; }

    thread_record *running_locked() override { return running_; }

    bool equal_ready_locked(const thread_record &me) override
    {
        return running_ == &me && ready_more_urgent_than_locked(me.priority, true);
    }

    void poller_named_locked(thread_record &t) override
    {
        if (running_ != &t || t.spinning)
            return;
        t.spinning = true;
        if (!host_queue_.empty())
            host_queue_.front()->turn.notify_one();
        tell_kernel_changed();
    }

    bool settled_telling_unlocked(std::unique_lock<std::mutex> &lk, bool &settled) override
    {
        defer_changed_ = true;
        settled = settled_locked();
        defer_changed_ = false;
        return tell_change_unlocked(lk);
    }

    bool yield_for_settle_locked(thread_record &me) override
    {
        if (!me.kel || running_ != &me)
            return false;
        me.slice_used_ms += slice_clock_ms() - me.ran_since;  // it takes the CPU back after
        me.charged_slice_used_ns += me.charged_ns - me.charged_at_turn_ns;
        running_ = nullptr;
        me.settling = true;
        ++settlers_;
        ++changes_;
        set_state(me, thread_state::blocked, "settling");
        dispatch_locked();
        return true;
    }

    void resume_after_settle_locked(kernel_lock &lk, thread_record &me) override
    {
        // Idle now (or given up): the settling thread takes the CPU back
        // before any host thread's call. Until it has, it counts as a kel
        // thread that can run.
        while (running_ != nullptr || host_holds_)
            kel_carrier().wait_changed_locked(lk, me);
        me.settling = false;
        --settlers_;
        running_ = &me;
        ++changes_;
        me.spinning = false;
        me.ran_since = slice_clock_ms();
        me.charged_at_turn_ns = me.charged_ns;
        set_state(me, thread_state::running);
    }

    void count_unsettled_locked(int &running, int &ready) override
    {
        running = running_ != nullptr ? 1 : 0;
        ready = static_cast<int>(ready_.size());
    }

private:
    thread_record *running_ = nullptr;
    // A host thread the kernel did not start is inside a kernel call: no kel
    // thread may be given the CPU until it returns or blocks.
    bool host_holds_ = false;
    ready_queue ready_;
    // Keys order equals: a thread that queues behind them takes the next
    // back key, a preempted one (which did not give the CPU up) a front key.
    int64_t back_key_ = 0;
    int64_t front_key_ = 0;
    uint64_t wakes_ = 0;
    // The waits wake() reached since the last scheduling point, in wake order.
    wait_chain<&waiter::next_woken, &waiter::prev_woken> woken_;
    std::vector<waiter *> resolving_;  // reused: once grown, resolving allocates nothing

    // Kel threads that lent the CPU out to settle, and will take it back.
    int settlers_ = 0;
    // Host threads waiting to begin a kernel call, first come first.
    std::deque<thread_record *> host_queue_;
    // Counts changes to who runs, is ready or holds the CPU; dispatch
    // tells the kernel's change only when it moved.
    uint64_t changes_ = 0;
    uint64_t told_changes_ = 0;
    uint64_t front_told_changes_ = 0;
    uint64_t times_settled_ = 0;
    int host_blocked_ = 0;  // host threads in block_host_thread_locked
    int host_settling_ = 0;  // host threads waiting in settle_unless_busy_locked
    // A thread about to wait tells the kernel's change with the lock let
    // go: on one core the woken thread would otherwise run at once, only
    // to block on the lock, and the CPU would change hands twice more.
    bool defer_changed_ = false;
    bool changed_pending_ = false;
    thread_record *turn_pending_ = nullptr;
    thread_record *host_turn_pending_ = nullptr;

    // The caller looks at what it waits for again after this: the lock
    // was let go.
    bool tell_change_unlocked(std::unique_lock<std::mutex> &lk)
    {
        if (!changed_pending_ && turn_pending_ == nullptr && host_turn_pending_ == nullptr)
            return false;
        const bool changed = changed_pending_;
        thread_record *turn = turn_pending_;
        thread_record *host_turn = host_turn_pending_;
        changed_pending_ = false;
        turn_pending_ = nullptr;
        host_turn_pending_ = nullptr;
        // A fiber handed its turn on this host thread runs only once this
        // one parks: letting the lock go would gain nothing.
        if (!changed && host_turn == nullptr && !kel_carrier().hand_may_be_outrun()) {
            kel_carrier().hand_locked(*turn);
            return false;
        }
        // The records of the threads told outlive the notifications: until
        // they are told they cannot go on, unless their waits end by
        // themselves.
        const record_pin pin(turn);
        const record_pin host_pin(host_turn);
        lk.unlock();
        if (changed)
            tell_kernel_changed();
        if (turn != nullptr)
            kel_carrier().hand_unlocked(*turn);
        if (host_turn != nullptr)
            host_turn->turn.notify_one();
        lk.lock();
        return true;
    }

    // Readies what was woken and hands the CPU on, but only while no kel
    // thread runs: the running one does that itself at its next scheduling
    // point. A waiting host thread that did it meanwhile would ready a
    // thread at a moment that depends on the host (a wake inside a critical
    // section, say), and the same program would not give the same run.
    void resolve_if_no_one_runs_locked()
    {
        if (running_ != nullptr)
            return;
        resolve_wakes_locked(true);
        dispatch_locked();
    }

    // Nobody runs, is ready or waits in the kernel at all, and no host
    // thread queues: there is nothing to resolve, dispatch or tell, and
    // the kernel is settled (a host thread's calls with no kel thread about).
    bool quiet_locked() const
    {
        return idle_locked() && host_queue_.empty() && waits_locked().empty();
    }

    // Idle, and no host thread is about to begin a call or to run one on
    // whose wait is over: what a host thread's settle waits for. Counted
    // each time it is found.
    bool found_settled_locked()
    {
        if (!idle_locked() || !host_queue_.empty())
            return false;
        for (const waiter *w = first_host_wait_locked(); w != nullptr; w = w->next_kind)
            if (w->ready())
                return false;
        ++times_settled_;
        return true;
    }

    // No kel thread runs, is ready, or is about to take the CPU back after
    // a settle, and no host thread holds the CPU.
    bool idle_locked() const { return running_ == nullptr && ready_.empty() && settlers_ == 0 && !host_holds_; }

    // Takes the ready thread to run next out of the queue: the most
    // urgent, first queued among equals; with a seed, any of the most
    // urgent (drawn over them in key order). The queue must not be empty.
    thread_record *pick_locked()
    {
        std::deque<thread_record *> &equals = ready_.top_line();
        auto chosen = equals.begin();
        if (sched_seeded() && equals.size() >= 2)
            chosen += sched_random_locked(static_cast<uint32_t>(equals.size()));
        thread_record *t = *chosen;
        ready_.take_out(equals, chosen);
        return t;
    }

    void dispatch_locked()
    {
        while (running_ == nullptr && !host_holds_ && !ready_.empty() && !host_overdue_locked()) {
            thread_record *t = pick_locked();
            running_ = t;
            ++changes_;
            t->spinning = false;
            t->ran_since = slice_clock_ms();
            t->charged_at_turn_ns = t->charged_ns;
            set_state(*t, thread_state::running);
            // A waiter readied by a wake that another thread's turn has
            // since undone (several waiters, one message) would only wake
            // to find its wait goes on and give the CPU up again: that turn
            // is taken for it here, the same steps in the same order,
            // without waking its host thread twice for nothing.
            if (t->kel_wait != nullptr && !t->kel_wait->ready()) {
                set_state(*t, thread_state::blocked);
                running_ = nullptr;
                resolve_wakes_locked(false);
                continue;
            }
            if (defer_changed_)
                turn_pending_ = t;
            else
                kel_carrier().hand_locked(*t);
            // Whoever waits on the kernel's change waits for the CPU to be
            // free: nothing for them while a kel thread holds it.
            return;
        }
        if (running_ != nullptr)
            return;
        // The CPU stays free for a host thread past its bound: it is told.
        if (!ready_.empty() && !host_holds_ && host_overdue_locked()) {
            if (!host_queue_.empty()) {
                if (defer_changed_)
                    host_turn_pending_ = host_queue_.front();
                else
                    host_queue_.front()->turn.notify_one();
            }
            if (defer_changed_)
                changed_pending_ = true;
            else
                tell_kernel_changed();
            return;
        }
        if (ready_.empty())
            maybe_idle_locked();
        // Told only when something changed since it was last told: a
        // waiting host thread that looks and finds the kernel as it was
        // would otherwise wake every other one, each of which looks again.
        if (told_changes_ != changes_) {
            // The first host thread in the queue waits on its own turn,
            // and is told of each change once.
            if (!host_queue_.empty() && front_told_changes_ != changes_) {
                front_told_changes_ = changes_;
                if (defer_changed_)
                    host_turn_pending_ = host_queue_.front();
                else
                    host_queue_.front()->turn.notify_one();
            }
            // While one queues, nobody else waiting on the change can go
            // on: a settle waits for the queue to empty, and only a kel
            // thread that settles or a host thread blocked in a call waits
            // for anything else.
            if (!host_queue_.empty() && settlers_ == 0 && host_blocked_ == 0)
                return;
            told_changes_ = changes_;
            // Those told of a settled kernel may end their settles even if
            // a host call begins before they look.
            found_settled_locked();
            // A host thread whose wait goes on would only wake to look and
            // sleep again, and in free-running time the kernel is idle at
            // every step of the clock.
            if (settlers_ == 0 && host_settling_ == 0 && !change_awaited_locked())
                return;
            if (defer_changed_)
                changed_pending_ = true;
            else
                tell_kernel_changed();
        }
    }

    void enqueue_locked(thread_record &t, bool at_front)
    {
        t.queue_key = at_front ? --front_key_ : ++back_key_;
        ready_.push(t, at_front);
        ++changes_;
        set_state(t, thread_state::ready);
    }

    void wait_for_cpu_locked(std::unique_lock<std::mutex> &lk, thread_record &t)
    {
        while (running_ != &t && !t.deleted.load(std::memory_order_relaxed))
            kel_carrier().park_locked(lk, t);
    }

    // The running thread gives the CPU up but stays ready, and gets it back
    // when its turn comes. A slice is used up by running, whoever interrupts
    // it: a preempted thread (at the front) keeps the rest of its slice, one
    // that goes behind its equals starts a new one. (Whole milliseconds on
    // both sides of a short run add up to its length on average.)
    void yield_locked(std::unique_lock<std::mutex> &lk, thread_record &t, bool at_front)
    {
        t.slice_used_ms = at_front ? t.slice_used_ms + (slice_clock_ms() - t.ran_since) : 0;
        t.charged_slice_used_ns = at_front ? t.charged_slice_used_ns + (t.charged_ns - t.charged_at_turn_ns) : 0;
        running_ = nullptr;
        enqueue_locked(t, at_front);
        dispatch_locked();
        wait_for_cpu_locked(lk, t);
    }

    bool ready_more_urgent_than_locked(uint32_t priority, bool or_equal) const
    {
        return ready_.any_more_urgent_than(priority, or_equal);
    }

    void note_woken_locked(waiter &w, bool outside_calls)
    {
        w.woken = ++wakes_;
        woken_.push_back(w);
        if (outside_calls)
            kel_carrier().hand_locked(*w.thread);
    }

    // Readies the waiters that wake() reached since the last scheduling
    // point, in wake order, when their condition holds; with `sweep`, also
    // any blocked waiter whose condition holds unwoken.
    void resolve_wakes_locked(bool sweep)
    {
        // Nearly every kernel call comes here with nothing woken.
        if (woken_.empty()) {
            if (sweep)
                sweep_locked();
            return;
        }
        // The woken ones are taken off the list first: readying runs no
        // wake, but what a wake reaches from here on is the next point's.
        resolving_.clear();
        while (waiter *w = woken_.front()) {
            woken_.erase(*w);
            resolving_.push_back(w);
        }
        for (waiter *w : resolving_)
            if (w->ready())
                make_ready_locked(*w->thread);
        // Unwoken ones (a sweep) come last, in the order they blocked; the
        // woken ones are still marked so that the sweep passes them over.
        if (sweep)
            sweep_locked();
        for (waiter *w : resolving_)
            w->woken = 0;
    }

    // Readies any blocked kel thread whose condition holds unwoken, in the
    // order they blocked. Whoever makes a predicate true wakes its waiters,
    // so only a real-time deadline passes without a wake, and only the waits
    // with one are looked at; the waiters a wake_one() passed over hold
    // unwoken by design.
    void sweep_locked()
    {
        for (waiter *w = first_real_deadline_wait_locked(); w != nullptr; w = w->next_timed)
            if (w->woken == 0 && w->scheduled() &&
                (w->deadline_passed() || (!passed_over_locked(*w) && w->holds(w->ctx))))
                make_ready_locked(*w->thread);
    }

    void make_ready_locked(thread_record &t)
    {
        if (t.state == thread_state::blocked)
            enqueue_locked(t, false);
    }

    // A kel thread blocks by giving the CPU up; it wakes when a wake has
    // readied it and its turn has come.
    bool block_kel_thread_locked(kernel_lock &lk, waiter &w)
    {
        thread_record &me = *w.thread;
        const steady::time_point *real_deadline = w.timed && !w.in_virtual_time ? &w.real_deadline : nullptr;
        me.kel_wait = &w;
        me.slice_used_ms = 0;  // it gives the CPU up: a new slice when it runs again
        me.charged_slice_used_ns = 0;
        struct unlist {
            thread_record &t;
            ~unlist() { t.kel_wait = nullptr; }
        } unlisted{me};
        for (;;) {
            set_state(me, thread_state::blocked);
            if (running_ == &me)
                running_ = nullptr;
            defer_changed_ = true;
            resolve_wakes_locked(false);
            dispatch_locked();
            defer_changed_ = false;
            tell_change_unlocked(lk);
            // Readied by its deadline, it answers so when its turn comes,
            // though the object may have come while it waited for the CPU:
            // what happened first decides, as on the board, where the
            // deadline takes a thread off the object's waiters.
            bool readied_by_deadline = false;
            while (running_ != &me) {
                if (me.deleted.load(std::memory_order_relaxed))
                    return false;
                // Ready (woken, or past its deadline) it waits for its turn
                // alone: the deadline, gone by, would wake it again and again.
                if (real_deadline != nullptr && me.state == thread_state::blocked) {
                    if (!kel_carrier().park_until_locked(lk, me, *real_deadline) &&
                        me.state == thread_state::blocked) {
                        readied_by_deadline = true;
                        enqueue_locked(me, false);
                        dispatch_locked();
                    }
                } else {
                    kel_carrier().park_locked(lk, me);
                }
                // In real time wakes also come from outside any kernel call
                // (the timer thread); the woken thread resolves them itself.
                if (!virtual_time() && me.state == thread_state::blocked) {
                    resolve_wakes_locked(false);
                    dispatch_locked();
                }
            }
            if (readied_by_deadline)
                return false;
            if (w.holds(w.ctx))
                return true;
            if (w.deadline_passed())
                return false;
        }
    }

    // A host thread the kernel did not start lets the CPU go while it
    // blocks, and resumes only while no kel thread runs or is ready.
    //
    // In virtual time such a wait can hang for good: once no kel thread can
    // run, only another host thread (an advance, a call) can end it. A test
    // that waits on its own thread for something that time would bring is
    // the usual cause, so after the settle limit of real time the wait says
    // so, once.
    bool block_host_thread_locked(kernel_lock &lk, waiter &w)
    {
        thread_record &me = *w.thread;
        ++host_blocked_;
        struct unblock {
            int &n;
            ~unblock() { --n; }
        } unblocked{host_blocked_};
        if (me.host_holds_cpu) {
            host_holds_ = false;
            ++changes_;
            resolve_wakes_locked(false);
            dispatch_locked();
        }
        const unsigned limit_ms = settle_limit_ms_locked();
        // When to look whether the wait is stuck; looked at again a limit
        // later while kel threads still run.
        auto look_at = steady::now() + std::chrono::milliseconds(limit_ms);
        bool told = false;
        wanting_cpu wanting{*this};
        for (;;) {
            const bool holds = w.holds(w.ctx);
            const bool over = holds || w.deadline_passed();
            if (over && may_resume_locked()) {
                if (me.host_holds_cpu) {
                    host_holds_ = true;
                    ++changes_;
                }
                // A settle that waited for this wait to end looks again.
                tell_kernel_changed();
                return holds || w.holds(w.ctx);
            }
            const bool looking = !told && virtual_time();
            if (looking && steady::now() >= look_at) {
                look_at += std::chrono::milliseconds(limit_ms);
                if (!holds && may_resume_locked()) {
                    told = true;
                    std::fprintf(stderr,
                                 "kelsim: a host thread has waited %u ms of real time in a kernel call, in virtual"
                                 " time, and no kel thread can run: only another host thread (kelsim_advance, or"
                                 " a kernel call) can end the wait. Is it waiting for time that nobody advances?"
                                 " The threads:\n%s",
                                 limit_ms, thread_lines_locked().c_str());
                }
            }
            std::condition_variable &changed = kernel_changed();
            if (over && !virtual_time()) {
                // Its wait is over: it resumes when the CPU is free, or at
                // its bound at the latest.
                wanting.begin();
                changed.wait_until(lk, wanting.wake_at(steady::now() + std::chrono::milliseconds(limit_ms)));
            } else if (w.timed && !w.in_virtual_time)
                changed.wait_until(lk, w.real_deadline);
            else if (looking)
                changed.wait_until(lk, look_at);
            else
                changed.wait(lk);
        }
    }

    bool may_resume_locked()
    {
        if (running_ != nullptr)
            return false;
        resolve_wakes_locked(false);
        dispatch_locked();
        return idle_locked() || host_may_take_locked();
    }

    // ---- Host threads in real time: a bound on their wait for the CPU ----
    // A host thread that has waited this long to begin or resume a kernel
    // call takes the CPU at the next scheduling point, ahead of the ready
    // kel threads, however busy they are; in virtual time host threads run
    // below every kel thread, so that a run repeats.
    static constexpr auto host_bound = std::chrono::microseconds(200);
    int host_wanting_ = 0;              // host threads waiting for the CPU, in real time
    steady::time_point host_wants_since_{};  // since the first of them began to

    // One host thread's wait for the CPU, counted while it lasts.
    struct wanting_cpu {
        single_cpu_sched &s;
        bool on = false;
        void begin()
        {
            if (on || virtual_time())
                return;
            on = true;
            if (s.host_wanting_++ == 0)
                s.host_wants_since_ = steady::now();
        }
        // When to look again: at the bound, while it is still to come.
        steady::time_point wake_at(steady::time_point limit) const
        {
            const steady::time_point due = s.host_wants_since_ + host_bound;
            return on && due > steady::now() && due < limit ? due : limit;
        }
        ~wanting_cpu()
        {
            if (on)
                --s.host_wanting_;
        }
    };

    bool host_overdue_locked() const
    {
        return host_wanting_ > 0 && steady::now() - host_wants_since_ >= host_bound;
    }

    // The CPU is free, and a host thread past its bound may take it.
    bool host_may_take_locked() const
    {
        return running_ == nullptr && settlers_ == 0 && !host_holds_ && host_overdue_locked();
    }

    // Real time: what a host call readied runs before the call returns,
    // unless kel threads still queue for the CPU after the bound: a host
    // thread does not wait for busy kel threads to settle.
    void settle_unless_busy_locked(std::unique_lock<std::mutex> &lk)
    {
        const steady::time_point limit = steady::now() + std::chrono::milliseconds(settle_limit_ms_locked());
        steady::time_point look = steady::now() + host_bound;
        for (;;) {
            bool settled = false;
            if (settled_telling_unlocked(lk, settled))
                continue;
            if (settled)
                return;
            const steady::time_point now = steady::now();
            if (now >= limit) {
                if (running_ != nullptr)
                    report_spinning_locked(*running_, settle_limit_ms_locked());
                return;
            }
            if (now >= look) {
                if (!ready_.empty())
                    return;
                look = now + host_bound;
            }
            // Told of the change as a settle is: else it would find out only
            // at its next look.
            ++host_settling_;
            kernel_changed().wait_until(lk, look < limit ? look : limit);
            --host_settling_;
        }
    }
};

}  // namespace

scheduler &single_cpu_scheduler() { return leaked<single_cpu_sched>(); }

}  // namespace kelsim
