// SPDX-License-Identifier: Apache-2.0
// Who hears what the core announces (core/events.h). An observer of runs
// is a file of this room; it hears an announcement by one line here.
#include "core/events.h"

#include "observe/report.h"
#include "observe/timeline.h"
#include "observe/trace.h"

namespace kelsim {

void announce_call_locked(const kelsim_call &call)
{
    trace_call_locked(call);
    timeline_call_locked(call);
}

void announce_thread_locked(const thread_record &t) { timeline_thread_locked(t); }

void announce_state_locked(const thread_record &t, const char *waits_on) { timeline_state_locked(t, waits_on); }

void announce_priority_locked(const thread_record &t) { timeline_priority_locked(t); }

void announce_kernel_timer_expired_locked(uintptr_t semaphore, const std::string &timer_name)
{
    timeline_kernel_timer_expired_locked(semaphore, timer_name);
}

void announce_reportable() { start_dump_reader(); }

void announce_verdict(kernel_lock &lk, const std::string &first_line)
{
    end_with_verdict(lk, first_line, KELSIM_EXIT_STUCK);
}

void announce_bound_reached(kernel_lock &lk, const std::string &first_line)
{
    end_with_verdict(lk, first_line, KELSIM_EXIT_UNTIL);
}

}  // namespace kelsim
