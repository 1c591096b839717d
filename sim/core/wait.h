/* SPDX-License-Identifier: Apache-2.0 */
// Kernel waits in progress, and settling: what every scheduler shares.
//
// wait_for (core/kernel.h) lists each wait here with its predicate and its
// deadline for as long as it lasts, and hands the blocking itself to the
// scheduler. Settling asks whether some kel thread could still make
// progress: a wait whose predicate holds, or whose deadline has come,
// belongs to a thread that is about to run even if it has not run yet.
// Functions named _locked want the kernel lock held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>

#include "core/kernel.h"
#include "core/thread_record.h"
#include "core/clock.h"

namespace kelsim {

struct waiter {
    std::condition_variable *cv;
    bool (*holds)(void *ctx);
    void *ctx;
    thread_record *thread;  // the waiting thread
    bool timed = false;
    bool in_virtual_time = false;
    uint64_t virtual_deadline = 0;
    steady::time_point real_deadline{};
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
    // Whose blocking the single-CPU scheduler hands to a kel thread's turn.
    bool scheduled() const { return thread->scheduled && thread->kel; }
};

// Every wait in progress, in the order they began.
std::list<waiter *> &waits_locked();
// The wait `t` is listed in, or nullptr.
const waiter *wait_of_locked(const thread_record &t);

// Told whenever a thread blocks, wakes, ends or is given the CPU: what a
// settle and a waiting host thread wait on.
std::condition_variable &kernel_changed();
// Tells the kernel's change: to the host threads waiting on kernel_changed()
// and to the kel threads waiting for it through their carrier. Lock held or not.
void tell_kernel_changed();

// Waits, with the scheduler's help, until no kel thread can run:
// KELSIM_OK; KELSIM_SPINNING (after one line on stderr) when `limit_ms` of
// real time ran out first, or at once while the thread that holds the CPU
// is one already reported spinning.
int wait_settled_locked(std::unique_lock<std::mutex> &lk, unsigned limit_ms);
// Someone who waits on the kernel's change may go on now: a settle in
// progress, or a host thread whose kernel wait is over. Any other waiter
// would only wake to look and wait again.
bool change_awaited_locked();
// Marks a kel thread that ran past the settle limit as spinning, and
// reports it the first time.
void report_spinning_locked(thread_record &t, unsigned limit_ms);
// The real time a settle waits before it gives up (kelsim_set_settle_limit_ms).
unsigned settle_limit_ms_locked();

}  // namespace kelsim
