/* SPDX-License-Identifier: Apache-2.0 */
// What the core announces to whoever observes a run: each thread's state,
// each completed call, each priority change and kernel-timer expiry, and the
// end of a run in which nothing can happen any more. The core only declares
// what it announces; observe/events.cpp says who hears each announcement
// (the trace, the timeline, the reports), so that nothing below observe/
// includes an observer. Each wants the kernel lock held where named _locked.
#pragma once

#include <cstdint>
#include <string>

#include "kelsim.h"
#include "core/kernel.h"
#include "core/thread_record.h"

namespace kelsim {

// A gate call completed, scripted and refused calls included: before any
// thread it woke can complete a call of its own.
void announce_call_locked(const kelsim_call &call);
// A kel thread joined the threads that may run.
void announce_thread_locked(const thread_record &t);
// The thread entered t.state (only set_state announces it); `waits_on`
// names what a blocked thread waits for (by default its call).
void announce_state_locked(const thread_record &t, const char *waits_on);
// The thread's effective priority changed (priority inheritance).
void announce_priority_locked(const thread_record &t);
// The kernel timer `timer_name` expired and released `semaphore`.
void announce_kernel_timer_expired_locked(uintptr_t semaphore, const std::string &timer_name);
// There is something to report from now on: a kel thread starts, or a
// thread waits.
void announce_reportable();

// The run is over: nothing can happen any more. The report begins with
// `first_line`; the process ends with KELSIM_EXIT_STUCK (or in the handler
// kelsim_on_verdict set). Lets the lock go.
[[noreturn]] void announce_verdict(kernel_lock &lk, const std::string &first_line);
// The run reached its bound (KELSIM_UNTIL): the dump, headed `first_line`,
// and the end of the process with KELSIM_EXIT_UNTIL. Lets the lock go.
[[noreturn]] void announce_bound_reached(kernel_lock &lk, const std::string &first_line);
// The reports' line for every thread, for a message of the core's own.
std::string thread_lines_locked();

}  // namespace kelsim
