/* SPDX-License-Identifier: Apache-2.0 */
// Preemption of a kel thread that computes without kernel calls, under the
// measured time models: when its meter (core/compute_meter.h) spends the
// budget to the next due event (or to its time slice's end, with an equal
// ready), a signal makes it enter the kernel as a tick interrupt would, and
// the thread that is due runs.
//
// The signal only takes effect where the thread runs code of its own, the
// program's or libkel's ("stoppable code"): elsewhere (the C library, which
// may hold a lock another kel thread's code needs, or the kernel itself)
// it is retried shortly after, and a thread in a kernel call is preempted
// there anyway. The handler runs on the thread's own stack with the signal
// left unblocked, so that a fiber (which shares its host thread's signal
// mask with every other fiber) may be switched away inside it and come back.
#pragma once

#include <signal.h>

#include "core/compute_meter.h"

namespace kelsim {

// The signal the kernel keeps for itself while a measured model preempts.
constexpr int preempt_signal = SIGURG;

// Installs the handler and finds the stoppable code, for `kind`; names that
// code to the instruction counter too. Before the first arming, lock held.
void preempt_setup(meter_kind kind);
// Whether the handler is installed: a thread may be stopped.
bool preempting();

}  // namespace kelsim
