/* SPDX-License-Identifier: Apache-2.0 */
// The carrier seam: what makes the kel thread a scheduler chose actually
// run. It sits below the scheduler seam (core/scheduler.h): the scheduler
// decides who holds the CPU and in what order, the carrier only moves the
// host's registers there, so the schedule never depends on the carrier.
//   - sched/carrier_thread.cpp: a host thread per kel thread, parked on its
//     record's `turn`. A debugger lists every kel thread; each handoff is two
//     host threads meeting in the host kernel.
//   - sched/carrier_fiber.cpp (single-CPU scheduler only): one host thread
//     runs every kel thread, and a handoff is a register switch.
// The parallel scheduler always uses host threads. Host threads that are not
// kel threads (a test's main thread, the real-time timer thread) are never
// carried: they hand turns to kel threads from outside, through this seam.
//
// Every wait here may end early, as a condition variable's does: the caller
// looks again at what it waits for. The kernel lock is let go while the
// caller is parked and held again when it returns. (Fibers pass it from the
// one that parks to the one resumed, all on one host thread, except under
// the thread sanitizer, which sees each fiber as a thread of its own and a
// lock taken on one and let go on another as a fault.)
//
// Functions named _locked want the kernel lock held.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "core/thread_record.h"

namespace kelsim {

using carrier_clock = std::chrono::steady_clock;

class carrier {
public:
    // Makes a carrier for `t` and runs `body(t)` on it as the kel thread
    // (self() is `t`), at the latest once every running kel thread parks.
    // The thread ends when `body` returns, with the kernel lock let go.
    // False when the host could give it no carrier.
    virtual bool start_locked(const std::shared_ptr<thread_record> &t, void (*body)(thread_record &me)) = 0;

    // Parks the calling kel thread until it is handed its turn.
    virtual void park_locked(std::unique_lock<std::mutex> &lk, thread_record &me) = 0;
    // The same, until a real-time deadline: false once it has passed.
    virtual bool park_until_locked(std::unique_lock<std::mutex> &lk, thread_record &me,
                                   carrier_clock::time_point deadline) = 0;
    // Hands `t` its turn: a parked `t` returns from its park.
    virtual void hand_locked(thread_record &t) = 0;
    // The same with the kernel lock let go, so that on one core the thread
    // told does not run only to block on the lock; the caller keeps `t`'s
    // record alive (record_pin).
    virtual void hand_unlocked(thread_record &t) = 0;
    // Whether `t`, handed its turn with the lock let go, may run (and end)
    // before hand_unlocked returns, so that the caller must pin its record:
    // not a fiber handed its turn on the host thread that carries it.
    virtual bool hand_may_be_outrun() const { return true; }

    // A kel thread waits for the kernel's change (kernel_changed()) until a
    // real-time limit: false once it has passed. Fibers must not block the
    // host thread that carries them all on a host condition variable.
    virtual bool wait_changed_until_locked(std::unique_lock<std::mutex> &lk, thread_record &me,
                                           carrier_clock::time_point limit) = 0;
    virtual void wait_changed_locked(std::unique_lock<std::mutex> &lk, thread_record &me) = 0;
    // The kernel's change was told (tell_kernel_changed): kel threads
    // waiting for it go on. Lock held or not.
    virtual void changed() {}

    // The name a run and its settings know it by ("thread", "fiber").
    virtual const char *name() const = 0;

protected:
    ~carrier() = default;
};

// The carrier in force: fixed with the scheduler at the first kel thread's
// start (sched_freeze_mode_locked).
carrier &kel_carrier();
carrier &thread_carrier();
carrier &fiber_carrier();

// Joins the host threads that carried kel threads which ended, and unmaps
// their stacks: at the exit, and before a process ends without its exit
// handlers (a thread left unjoined is a leak to the thread sanitizer).
void join_ended_threads();
// A kel thread's entry has returned (lock held): at the exit, its host
// thread is waited for until it has ended, then joined.
void kel_thread_ends(const thread_record &me);

}  // namespace kelsim
