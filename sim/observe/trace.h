/* SPDX-License-Identifier: Apache-2.0 */
// The trace of gate calls that kelsim_trace_get reads back.
#pragma once

#include "kelsim.h"

namespace kelsim {

// Keeps the completed call's record while the trace is on. Lock held.
void trace_call_locked(const kelsim_call &call);

}  // namespace kelsim
