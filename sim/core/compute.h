/* SPDX-License-Identifier: Apache-2.0 */
// The time model for computation: what the threads' own work between kernel
// calls costs in virtual time. With none (the default) it costs nothing;
// charged per call, each kernel call of an application thread costs a fixed
// time, repeatable run to run; charged by host CPU time, each thread's own
// CPU time since its last call, scaled, which no two runs share; charged by
// instructions (ARM code under kel-run), the instructions it executed since
// its last call at a fixed rate, repeatable run to run whatever the host's
// load. The charge moves the virtual clock, and whatever falls due on the
// way (a kernel timer, a timed wait) is due at once: a more urgent thread it
// readies takes the CPU at the end of the call, as the board's tick would
// have let it. The two measured models also stop a thread that computes
// without calls when the next event falls due (core/compute_preempt.h).
#pragma once

#include <cstdint>
#include <string>

#include "core/thread_record.h"

namespace kelsim {

enum class compute_model { none, per_call, host_cpu, instructions };

// Chosen before the first kernel call (settings/env.cpp): per_call takes
// microseconds a call, host_cpu a scale on CPU time, instructions a count
// per microsecond.
void choose_compute_model(compute_model model, double value);
compute_model current_compute_model();
// Reads a model as KELSIM_COMPUTE and kelsim_set_compute write it: none,
// per-call:<microseconds> (0.001 to 1000000), cpu:<scale> (0.001 to 1000)
// or instructions:<per microsecond> (0.001 to 100000, where kel-run's
// counter answers). nullptr when it can be used, else why not, for a
// message.
const char *read_compute_model(const char *text, compute_model &model, double &value);
// Whether the kernel charges computation now (a model other than none, and
// the clock virtual).
bool charging();

// At the start of a kernel call of `me` (lock held or not): in a measured
// model, what it computed since it last went back to its own code, to be
// charged at the call's end.
void note_call_start(thread_record &me);
// At the end of a kernel call of `me`, before the CPU may change hands
// (lock held): charges the call and moves the clock.
void charge_call_locked(thread_record &me);
// As a call returns to `me`'s code, once it holds the CPU again (lock
// held): how much it may compute before the next event falls due.
void plan_preemption_locked(thread_record &me);
// Then, the lock let go, the last thing before its code runs again (and
// before a kel thread's entry): its meter counts for it from here, and it
// is stopped when that budget is spent. The kernel's own work in between
// (and, on fibers, other threads' turns while it was parked) is nobody's
// computation, nor is the lock's hand-over, whose length depends on who
// waits for it.
void note_own_code_resumes(thread_record &me);
// A kel thread's entry has returned (note_call_start, then the lock held):
// its computation counts to its last instruction.
void charge_thread_end_locked(thread_record &me);
// From the preemption signal's handler, on a kel thread in its own code:
// charges what it computed and lets a more urgent thread run, as a call does.
void enter_kernel_for_preemption(thread_record &me);

// The dump's words on a thread's charged time: " charged 20.000 ms (95%)",
// or nothing when nothing is charged (lock held).
std::string charged_text_locked(const thread_record &t);

}  // namespace kelsim
