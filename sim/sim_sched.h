/* SPDX-License-Identifier: Apache-2.0 */
// The single-CPU scheduler: exactly one kel thread runs at a time, the most
// urgent ready one (priority 0 first, arrival order among equals), and the
// CPU changes hands only at kernel calls. Kel threads are host threads, so
// "the CPU" is a token kept under the big kernel lock: the thread named by
// it runs, every other kel thread waits on its own condition variable until
// the token is handed to it.
//
// Host threads the kernel did not start (a test's main thread) are not
// scheduled; they run below every kel thread. Each of their kernel calls
// first waits until no kel thread is running or ready, holds the CPU for
// the call, and returns only once the kel threads it readied have run and
// blocked again. So such a thread only ever sees the kernel settled.
//
// Functions named _locked want the kernel lock held.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <string>

#include "sim_kernel.h"
#include "sim_time.h"

namespace kelsim {

// A kel thread as the scheduler sees it; part of the thread's record.
struct cpu_thread {
    enum class state { created, ready, running, blocked, ended };

    uintptr_t handle = 0;
    std::string name;
    uint32_t base_priority = 0;
    uint32_t priority = 0;  // base, or more urgent while it holds a wanted mutex
    uint32_t time_slice = 0;
    state st = state::created;
    bool scheduled = false;  // started under the single-CPU scheduler
    bool in_critical = false;  // holds the kernel's critical section
    int64_t queue_key = 0;   // place among equals in the ready queue
    uint64_t ran_since = 0;  // real-time tick it last got the CPU (time slices)
    std::condition_variable turn;
};

// ---- Mode and seed ----
// True when the single-CPU scheduler runs kel threads: chosen by
// KELSIM_SCHED or kelsim_set_scheduler, else single in virtual time.
bool single_cpu();
int sched_mode();                  // KELSIM_SCHED_SINGLE or _PARALLEL
void sched_choose_mode(int mode);  // a KELSIM_SCHED_* value
// The first kel thread's start fixes the mode for the rest of the process.
void sched_freeze_mode_locked();
bool sched_mode_fixed();  // a kel thread has started
void sched_set_seed(bool on, uint64_t seed);
// The next pseudo-random number below `bound`, drawn from the seed.
uint32_t sched_random_locked(uint32_t bound);

// ---- Thread life ----
// At thread start-up: the thread joins the ready queue.
void sched_admit_locked(cpu_thread &t);
// First thing on the new host thread: waits until it is given the CPU.
void sched_first_turn_locked(kernel_lock &lk, cpu_thread &t);
// The thread's entry returned: it gives the CPU up for good.
void sched_exit_locked(cpu_thread &t);
// The calling thread's record, or nullptr on a host thread the kernel did
// not start.
cpu_thread *sched_self();
void sched_set_self(cpu_thread *t);

// ---- Kernel calls (the gate) ----
// Around every gate call: the begin takes the lock itself, the end wants
// the lock the gate holds. The end is where a call that readied a more
// urgent thread hands the CPU over before it returns.
void sched_call_begin();
void sched_call_end_locked(std::unique_lock<std::mutex> &lk);

// ---- Blocking (wait_core) ----
// The running thread blocks on `waits_on` (a name for the timeline): the
// CPU goes to the next ready thread.
void sched_block_locked(cpu_thread &t, const char *waits_on);
// Waits until the blocked thread has been readied and given the CPU again;
// in real time a timed wait readies itself at `real_deadline`.
void sched_wait_running_locked(kernel_lock &lk, cpu_thread &t, const steady::time_point *real_deadline);
// A host thread the kernel did not start lets the CPU go while it blocks in
// a kernel wait, resumes only while no kel thread runs or is ready, and
// then holds the CPU again until its call returns. It waits on
// sched_changed().
void sched_foreign_release_locked();
bool sched_foreign_may_resume_locked();
void sched_foreign_resumed_locked();
std::condition_variable &sched_changed();

// ---- Wakes ----
// Puts a blocked `t` in the ready queue behind its equals.
void sched_make_ready_locked(cpu_thread &t);
// In sim_kernel.cpp: makes the waiters that wake(cv) reached since the last
// scheduling point ready, in wake order, when their condition holds; with
// `sweep`, also any blocked waiter whose condition holds unwoken.
void resolve_wakes_locked(bool sweep);
unsigned settle_limit_ms_locked();
// The one line a settle that gives up writes to stderr.
void report_settle_given_up(unsigned limit_ms, int running, int ready);

// ---- Settling ----
// Waits until no kel thread runs or is ready. A kel thread that settles
// lends the CPU out meanwhile.
bool sched_settle_locked(kernel_lock &lk, unsigned limit_ms);

// ---- Priorities ----
// Sets the thread's effective priority (priority inheritance).
void sched_set_priority_locked(cpu_thread &t, uint32_t priority);

}  // namespace kelsim
