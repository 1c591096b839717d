/* SPDX-License-Identifier: Apache-2.0 */
// One run of the workload that reaches every failure point of the library,
// meant to run in a process of its own (the timer service and the hosted
// kernel keep state for the life of the process).
//
// The first pass runs with the planned failure (see failure_points.h): each
// step checks that its calls succeed, or, for the one call that met the
// failure, that it answers its documented failure. The second pass runs
// with nothing failing and must succeed throughout: whatever the failure
// left behind must not trip it. Last, every timer that was started must
// have fired, and nothing may be left over: allocations, kernel objects,
// descriptors (and, under LeakSanitizer, unreachable blocks).
//
// Findings are written to standard error as lines that start with "@@",
// which the sweep reads back.
#pragma once

namespace sweep {

// Returns the number of problems found.
int run_workload();

}  // namespace sweep
