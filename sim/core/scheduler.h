/* SPDX-License-Identifier: Apache-2.0 */
// The scheduler seam: what the kernel asks of whoever decides which kel
// thread runs, and the choice between the two that exist.
//   - sched/single_cpu.cpp: exactly one kel thread runs at a time, the most
//     urgent ready one, and the CPU changes hands only at kernel calls; the
//     schedule a seed varies and virtual time replays exactly.
//   - sched/parallel.cpp: every kel thread is a host thread that runs
//     whenever the host lets it; the kernel only blocks and wakes.
// The first kel thread's start fixes the choice for the rest of the process
// (KELSIM_SCHED, kelsim_set_scheduler, else single-CPU in virtual time).
// A new scheduler is one more implementation of `scheduler`, in a file of
// its own, and one more case in scheduler_for().
//
// Functions named _locked want the kernel lock held.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "core/kernel.h"
#include "core/thread_record.h"

namespace kelsim {

struct waiter;

class scheduler {
public:
    // ---- Thread life ----
    // The start-up call: `t` joins the kel threads that may run.
    virtual void admit_locked(thread_record &t) = 0;
    // The start-up failed after admit_locked: `t` is created again.
    virtual void start_failed_locked(thread_record &t) = 0;
    // First thing on the new host thread: waits until `t` may run.
    virtual void first_turn_locked(kernel_lock &lk, thread_record &t) = 0;
    // The thread's entry returned: it gives the CPU up for good.
    virtual void exit_locked(thread_record &t) = 0;
    // `t` was deleted (t.deleted is set): from now on it never runs again.
    // One the kernel holds outside the CPU (ready, blocked) is woken to
    // leave the kernel for its end at once; one that runs ends at its next
    // kernel call.
    virtual void delete_locked(thread_record &t) = 0;

    // ---- Kernel calls (the gate) ----
    // Before the service runs; takes the lock itself when it needs it.
    virtual void call_start(thread_record &me) = 0;
    // After the call's record, with the gate's lock held: where a call that
    // readied a more urgent thread yields to it before it returns.
    virtual void call_end_locked(std::unique_lock<std::mutex> &lk, thread_record &me) = 0;

    // ---- Blocking and waking ----
    // Blocks the caller of the listed wait `w` until its predicate holds
    // (true) or its deadline passes (false).
    virtual bool block_locked(kernel_lock &lk, waiter &w) = 0;
    // Whoever made a predicate true on `cv` tells the waiters (wake()).
    virtual void wake_locked(std::condition_variable &cv) = 0;
    // The same for a change one waiter can take up (wake_one()).
    virtual void wake_one_locked(std::condition_variable &cv) { wake_locked(cv); }

    // ---- Host calls (core/host_calls.h) ----
    // The running kel thread `me` waits in the host (a descriptor, a sleep)
    // outside the kernel: it gives the CPU up, as a wait would, and its
    // state says what it waits in (`what`, for the timeline).
    virtual void host_call_begins_locked(thread_record &me, const char *what) = 0;
    // Its host call returned (on whichever host thread made it): it takes
    // its place among the ready threads again, as a woken one would.
    virtual void host_call_returned_locked(thread_record &me) = 0;
    // The thread itself, after the return: it waits for its turn.
    virtual void host_call_ends_locked(kernel_lock &lk, thread_record &me) = 0;

    // ---- Settling (wait_settled_locked) ----
    // True when no kel thread can run; may hand the CPU on to find out.
    virtual bool settled_locked() = 0;
    // A settling kel thread yields the CPU for the settle and takes it back
    // after; a host thread has nothing to yield.
    virtual bool yield_for_settle_locked(thread_record &me) = 0;
    virtual void resume_after_settle_locked(kernel_lock &lk, thread_record &me) = 0;
    // What a settle that gives up says is still going on.
    virtual void count_unsettled_locked(int &running, int &ready) = 0;
    // The thread `t` was named polling: where it holds the CPU, host
    // threads' calls go on without waiting for it.
    virtual void poller_named_locked(thread_record &t) { (void)t; }
    // The kel thread that holds the CPU, where there is one such thread.
    virtual thread_record *running_locked() { return nullptr; }
    // A thread as urgent as `me`, which holds the CPU, is ready: the end of
    // its time slice would hand the CPU over.
    virtual bool equal_ready_locked(const thread_record &me) { (void)me; return false; }
    // Counts the times the kernel was found settled (by settled_locked, or
    // as its change was told): a settle that sees the count move after it
    // began may end, though the kernel is busy again by the time it looks.
    virtual uint64_t times_settled_locked() { return 0; }
    // settled_locked, for a caller about to wait on the kernel's change:
    // the wake-ups it causes may be told with the lock let go, and then it
    // answers true (and the caller looks again).
    virtual bool settled_telling_unlocked(std::unique_lock<std::mutex> &lk, bool &settled)
    {
        (void)lk;
        settled = settled_locked();
        return false;
    }

    // ---- Priorities ----
    // The thread's effective priority changed (priority inheritance).
    virtual void set_priority_locked(thread_record &t, uint32_t priority);

protected:
    ~scheduler() = default;
};

// The scheduler in force: fixed once the first kel thread has started,
// until then the one the current choice names.
scheduler &sched();
scheduler &single_cpu_scheduler();
scheduler &parallel_scheduler();

// ---- Mode and seed ----
// True when the single-CPU scheduler runs kel threads.
bool single_cpu();
int sched_mode();                  // KELSIM_SCHED_SINGLE or _PARALLEL
void sched_choose_mode(int mode);  // a KELSIM_SCHED_* value
void sched_choose_carrier(int kind);  // a KELSIM_CARRIER_* value: fixed with the mode
void sched_clock_changed();        // virtual time went on or off: the default follows it
// The first kel thread's start fixes the mode for the rest of the process.
void sched_freeze_mode_locked();
bool sched_mode_fixed();  // a kel thread has started
void sched_set_seed(bool on, uint64_t seed);
bool sched_seeded();
// The next pseudo-random number below `bound`, drawn from the seed.
uint32_t sched_random_locked(uint32_t bound);

// Milliseconds of the host's monotonic clock (time slices).
uint64_t real_ms_now();

}  // namespace kelsim
