/* SPDX-License-Identifier: Apache-2.0 */
// What the calling host thread has computed, for the time models that
// measure it (core/compute.h): its own CPU time natively, or the ARM
// instructions it executed in the application's code (not the C and C++
// runtime's, nor the kernel's: core/code_ranges.h) under kel-run's
// instruction counter (a qemu plugin, qemu/icount_plugin.c). A meter only ever grows; the kernel takes
// differences between the moments a kel thread goes back to its own code
// and the moments it enters the kernel again, so neither the kernel's own
// work nor, on fibers, other threads' turns are counted to it.
//
// Each meter can stop the thread when a budget is spent, so that it enters
// the kernel as a tick interrupt would make it (core/compute_preempt.h).
#pragma once

#include <cstdint>

namespace kelsim {

enum class meter_kind { host_cpu, instructions };

// The calling host thread's meter now: CPU nanoseconds, or instructions.
uint64_t meter_read(meter_kind kind);

// Binds the calling host thread to the instruction counter; nullptr once it
// counts, else why not, for a message (no counter answers, natively above
// all).
const char *meter_bind_instructions();

// Stops the calling host thread's computation after `budget` more of its
// meter's units, with the preemption signal (core/compute_preempt.h), once:
// at the next block of stoppable code past it under the counter, by a
// timer natively. Disarmed again when it enters the kernel.
void meter_arm(meter_kind kind, uint64_t budget);
void meter_disarm(meter_kind kind);
// In the signal's handler: whether the budget is spent; if not, the signal
// comes again once it is.
bool meter_spent(meter_kind kind);

}  // namespace kelsim
