/* SPDX-License-Identifier: Apache-2.0 */
// Polling, named: in virtual time a thread that keeps making kernel calls
// that never wait (a flag read, kel_tick_get, a take with no timeout) holds
// the clock, so a loop that polls until something changes or some ticks
// have passed never ends. Past a second of real time of such calls the
// kernel names the thread once, with the call it repeats and what to do.
#pragma once

#include <string>

#include "core/thread_record.h"

namespace kelsim {

// The gate: `me` begins call `nr` (no lock held).
void note_call_begins(thread_record &me, long nr);
// `me` begins a kernel wait: its streak of calls that never wait ends.
inline void note_wait_begins(thread_record &me)
{
    me.calls_without_wait.store(0, std::memory_order_relaxed);
}

// What the kernel saw of a thread that holds the CPU: "without a kernel
// call", or how many calls it made since it last waited and the last one.
std::string calls_seen_locked(const thread_record &t);

}  // namespace kelsim
