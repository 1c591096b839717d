/* SPDX-License-Identifier: Apache-2.0 */
// The time model for computation: what the threads' own work between kernel
// calls costs in virtual time. With none (the default) it costs nothing;
// charged per call, each kernel call of an application thread costs a fixed
// time, repeatable run to run; charged by host CPU time, each thread's own
// CPU time since its last call, scaled, which no two runs share. The charge
// moves the virtual clock, and whatever falls due on the way (a kernel
// timer, a timed wait) is due at once: a more urgent thread it readies takes
// the CPU at the end of the call, as the board's tick would have let it.
#pragma once

#include <cstdint>
#include <string>

#include "core/thread_record.h"

namespace kelsim {

enum class compute_model { none, per_call, host_cpu };

// Chosen before the first kernel call (settings/env.cpp): per_call takes
// microseconds a call, host_cpu a scale on CPU time.
void choose_compute_model(compute_model model, double value);
compute_model current_compute_model();
// Reads a model as KELSIM_COMPUTE and kelsim_set_compute write it: none,
// per-call:<microseconds> (0.001 to 1000000) or cpu:<scale> (0.001 to
// 1000). nullptr when it can be used, else why not, for a message.
const char *read_compute_model(const char *text, compute_model &model, double &value);
// Whether the kernel charges computation now (a model other than none, and
// the clock virtual).
bool charging();

// At the start of a kernel call of `me` (no lock): by host CPU time, what
// it computed since its last call, to be charged at the call's end. The
// kernel's own time in between (and, on fibers, other threads' turns while
// it was parked) is nobody's computation.
void note_call_start(thread_record &me);
// At the end of a kernel call of `me`, before the CPU may change hands
// (lock held): charges the call and moves the clock.
void charge_call_locked(thread_record &me);

// The dump's words on a thread's charged time: " charged 20.000 ms (95%)",
// or nothing when nothing is charged (lock held).
std::string charged_text_locked(const thread_record &t);

}  // namespace kelsim
