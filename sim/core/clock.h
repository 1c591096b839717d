/* SPDX-License-Identifier: Apache-2.0 */
// Virtual time inside the hosted kernel: the clock, and what an advance asks
// of the kernel timers and of the waiters.
#pragma once

#include <chrono>
#include <cstdint>

#include "core/kernel.h"

namespace kelsim {

using steady = std::chrono::steady_clock;

// ---- The clock (core/clock.cpp) ----
bool virtual_time();
// The gate tells the clock of every call: the first one fixes the choice
// between real and virtual time.
void note_kernel_call();
// Real time: the moment the tick will have moved on by `ticks`. It falls on a
// tick boundary, so a kernel timer armed for n ticks expires when the tick
// has moved by exactly n, whatever part of the current tick had gone by.
steady::time_point real_time_after_ticks_locked(uint32_t ticks);
// Ticks that virtual time has moved since the process started (lock held).
uint64_t virtual_now_locked();
// The tick shown when virtual time has moved `elapsed` ticks (lock held).
kel_tick_t virtual_tick_at_locked(uint64_t elapsed);
// Free-running time's move to `elapsed` (never back), and whether a
// thread's kelsim_advance moves it now (lock held).
void move_virtual_time_to_locked(uint64_t elapsed);
bool clock_advancing_locked();
// Moves virtual time on by `ns` of charged computation (lock held), firing
// the kernel timers and waking the waiters due on the way; the clock keeps
// what is left of a tick for the next charge.
void charge_virtual_time_locked(uint64_t ns);
// Virtual time in microseconds, the part of a tick charged so far included.
uint64_t virtual_now_us_locked();
// The earliest timed event pending: a timed wait's deadline or a kernel
// timer's expiry (lock held).
bool next_deadline_locked(uint64_t &next);
// The bound on a run (KELSIM_UNTIL): `ticks` after the clock started, the
// run ends with the dump and KELSIM_EXIT_UNTIL. In virtual time the clock
// stops at the bound instead of moving past it; in real time a thread of
// the kernel's own ends the run when the tick gets there.
void set_run_bound(uint64_t ticks);
// Virtual time is about to move to `elapsed`: past the bound, it moves to
// the bound and the run ends there (lock held; it is let go only then).
void bound_check_locked(kernel_lock &lk, uint64_t elapsed);

// ---- Kernel timers' part of an advance (objects/timer.cpp) ----
// The earliest virtual deadline of an armed kernel timer, if any is armed.
bool next_timer_deadline_locked(uint64_t &deadline);
// Expires, in deadline order, every armed timer due at `now`.
void fire_due_timers_locked(uint64_t now);

// ---- Waiters' part (core/wait.cpp) ----
bool next_wait_deadline_locked(uint64_t &deadline);
void wake_due_waiters_locked(uint64_t now);
// Waits until every kel thread is blocked in a kernel wait that cannot end
// yet, or has ended: KELSIM_OK, or KELSIM_SPINNING when the real-time
// safety limit ran out first (after a message on stderr).
int settle_locked(kernel_lock &lk);
void set_settle_limit_ms(unsigned ms);

}  // namespace kelsim
