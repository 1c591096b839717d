/* SPDX-License-Identifier: Apache-2.0 */
// The timeline of a run (kelsim_timeline_open): what the gate, the
// scheduler and the kernel timers tell it. Apart from timeline_call_starts,
// each wants the kernel lock held, and each does nothing while no timeline
// is open.
#pragma once

#include <cstdint>

#include "kelsim.h"
#include "sim_sched.h"

namespace kelsim {

// The gate, before the service runs: what a thread that blocks waits in.
void timeline_call_starts(long nr, const uintptr_t *words);
// The gate, as the call completes (with its record in the trace).
void timeline_call_locked(const kelsim_call &call);
// A kel thread starts: it gets a track named after it.
void timeline_thread_locked(const cpu_thread &t);
// The thread enters `state` ("ready", "running", "blocked", "ended");
// `waits_on` says what a blocked thread waits for (by default its call).
void timeline_state_locked(const cpu_thread &t, const char *state, const char *waits_on);
// A host thread the kernel did not start begins or ends a kernel wait: a
// blocked span on its track (it has no others).
void timeline_host_wait_locked(bool begins);
// The thread's effective priority changed (priority inheritance).
void timeline_priority_locked(const cpu_thread &t);
// A kernel timer expired and released `semaphore`.
void timeline_kernel_timer_expired_locked(uintptr_t semaphore);
// In a child process made by fork: leave the parent's file alone.
void timeline_forget_in_child();

}  // namespace kelsim
