/* SPDX-License-Identifier: Apache-2.0 */
// Cycles of mutex owners and waiters: what the kernel knows is stuck for
// good. Lock held.
#pragma once

#include <string>

#include "core/describe.h"
#include "core/kernel.h"
#include "core/thread_record.h"

namespace kelsim {

// The mutex `t` waits for, with its owner, if it is blocked in a take of a
// mutex someone owns.
bool waits_for_mutex_locked(const thread_record &t, object_view &view);
// A cycle of mutex owners and waiters, as "A -> m1 -> B -> m2 -> A", if
// there is one.
bool find_deadlock_locked(std::string &cycle);

struct waiter;
// The wait `w` of the calling thread begins. When it is a mutex take that
// closes a cycle of mutex owners and waiters, the cycle is a deadlock the
// moment it closes, whatever else runs: with no time limit anywhere on it,
// the verdict ends the run; through a timed wait, a warning says so once.
void wait_begins_locked(kernel_lock &lk, const waiter &w);

}  // namespace kelsim
