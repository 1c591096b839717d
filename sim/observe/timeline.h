/* SPDX-License-Identifier: Apache-2.0 */
// The timeline of a run (kelsim_timeline_open): what the gate, the
// scheduler and the kernel timers announce (core/events.h), as
// observe/events.cpp passes it on. Each wants the kernel lock held, and each
// does nothing while no timeline is open.
//
// A new kind of event is one more announcement in core/events.h, heard
// here by one more function, written in observe/timeline.cpp with the event
// writer there (which closes what it opens); a thread's state reaches the
// timeline only through set_state().
#pragma once

#include <cstdint>
#include <string>

#include "kelsim.h"
#include "core/thread_record.h"

namespace kelsim {

// The gate, as the call completes (with its record in the trace).
void timeline_call_locked(const kelsim_call &call);
// A kel thread starts: it gets a track named after it.
void timeline_thread_locked(const thread_record &t);
// The thread entered t.state (set_state calls this); `waits_on` says what
// a blocked thread waits for (by default its call). A host thread the
// kernel did not start shows only its blocked spans.
void timeline_state_locked(const thread_record &t, const char *waits_on);
// The thread's effective priority changed (priority inheritance).
void timeline_priority_locked(const thread_record &t);
// The kernel timer `timer_name` expired and released `semaphore`.
void timeline_kernel_timer_expired_locked(uintptr_t semaphore, const std::string &timer_name);
// In a child process made by fork: leave the parent's file alone.
void timeline_forget_in_child();

}  // namespace kelsim
