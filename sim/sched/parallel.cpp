// SPDX-License-Identifier: Apache-2.0
// The parallel scheduler: every kel thread runs whenever the host lets it,
// and the kernel only blocks and wakes. Settling counts the kel threads
// that run outside any kernel wait.
#include "core/idle.h"
#include "core/scheduler.h"
#include "core/events.h"
#include "core/wait.h"

namespace kelsim {

namespace {

class parallel_sched final : public scheduler {
public:
    void admit_locked(thread_record &t) override
    {
        ++running_;
        announce_thread_locked(t);
        set_state(t, thread_state::ready);
    }

    void start_failed_locked(thread_record &t) override
    {
        --running_;
        set_state(t, thread_state::created);
    }

    void first_turn_locked(kernel_lock &, thread_record &t) override { set_state(t, thread_state::running); }

    void exit_locked(thread_record &t) override
    {
        set_state(t, thread_state::ended);
        if (--running_ == 0)
            maybe_idle_locked();
        kernel_changed().notify_all();
    }

    void delete_locked(thread_record &t) override
    {
        // A waiting thread leaves its wait for its end; a running one ends
        // at its next kernel call.
        if (const waiter *w = wait_of_locked(t))
            w->cv->notify_all();
    }

    void call_start(thread_record &) override {}

    void call_end_locked(std::unique_lock<std::mutex> &, thread_record &) override {}

    bool block_locked(kernel_lock &lk, waiter &w) override
    {
        thread_record &me = *w.thread;
        if (me.kel) {
            --running_;
            set_state(me, thread_state::blocked);
            if (running_ == 0)
                maybe_idle_locked();
        }
        bool held;
        for (;;) {
            if (me.deleted.load(std::memory_order_relaxed)) {
                held = false;
                break;
            }
            if (w.holds(w.ctx)) {
                held = true;
                break;
            }
            if (w.deadline_passed()) {
                held = false;
                break;
            }
            // Blocked with nothing to do: that may be what a settle waits for.
            kernel_changed().notify_all();
            if (w.timed && !w.in_virtual_time)
                w.cv->wait_until(lk, w.real_deadline);
            else
                w.cv->wait(lk);
        }
        if (me.kel) {
            set_state(me, thread_state::running);
            ++running_;
        }
        kernel_changed().notify_all();
        return held;
    }

    // A kel thread in a host call is outside any kernel wait but runs no
    // code of its own: a settle does not wait for it.
    void host_call_begins_locked(thread_record &me, const char *what) override
    {
        --running_;
        set_state(me, thread_state::blocked, what);
        if (running_ == 0)
            maybe_idle_locked();
        kernel_changed().notify_all();
    }

    void host_call_returned_locked(thread_record &) override {}

    void host_call_ends_locked(kernel_lock &, thread_record &me) override
    {
        set_state(me, thread_state::running);
        ++running_;
        kernel_changed().notify_all();
    }

    void wake_locked(std::condition_variable &cv) override { cv.notify_all(); }

    bool settled_locked() override
    {
        // A kel thread that settles (it calls kelsim_advance itself) is
        // running by definition; it must not wait for itself.
        const thread_record *me = self_if_any();
        if (running_ > (me != nullptr && me->kel ? 1 : 0))
            return false;
        for (const waiter *w : waits_locked())
            if (w->ready())
                return false;
        return true;
    }

    bool yield_for_settle_locked(thread_record &) override { return false; }

    void resume_after_settle_locked(kernel_lock &, thread_record &) override {}

    void count_unsettled_locked(int &running, int &ready) override
    {
        const thread_record *me = self_if_any();
        running = running_ - (me != nullptr && me->kel ? 1 : 0);
        ready = 0;
        for (const waiter *w : waits_locked())
            ready += w->ready() ? 1 : 0;
    }

private:
    int running_ = 0;  // kel threads started and not ended, outside any kernel wait
};

}  // namespace

scheduler &parallel_scheduler() { return leaked<parallel_sched>(); }

}  // namespace kelsim
