// The timeline of a run (kelsim_timeline_open): what the scheduler and the
// gate tell it, with the kernel lock held. Each function does nothing while
// no timeline is open.
#pragma once

#include "sim_sched.h"

namespace kelsim {

// A kel thread joins the run: it gets a track named after it.
void timeline_thread_locked(const cpu_thread &t);
// The thread enters `state` ("ready", "running", "blocked", "ended");
// `waits_on` says what a blocked thread waits for.
void timeline_state_locked(const cpu_thread &t, const char *state, const char *waits_on);
// The thread's effective priority changed (priority inheritance).
void timeline_priority_locked(const cpu_thread &t);

}  // namespace kelsim
