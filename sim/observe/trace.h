/* SPDX-License-Identifier: Apache-2.0 */
// What the kernel keeps of every gate call once it completes.
#pragma once

#include "kelsim.h"

namespace kelsim {

// The gate calls this once per call, scripted and refused calls included,
// with the kernel lock held, at the moment the call completes: before any
// thread it woke can complete a call of its own. Whatever keeps a record of
// the run (the trace that kelsim_trace_get shows) hangs off here.
void call_completed_locked(const kelsim_call &call);

}  // namespace kelsim
