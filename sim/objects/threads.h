/* SPDX-License-Identifier: Apache-2.0 */
// Threads inside the hosted kernel: who is calling, as a kernel handle.
#pragma once

#include <cstdint>

#include "core/kernel.h"
#include "core/thread_record.h"

namespace kelsim {

// The calling host thread's kernel handle (lock held). A host thread the
// kernel did not start (the process's main thread, a test's std::thread)
// gets one on first use, so ownership and kel_thread_self work everywhere.
uintptr_t current_thread_locked();

// The record of the kel thread `handle` while the single-CPU scheduler runs
// it, else nullptr (lock held).
thread_record *scheduled_thread_locked(uintptr_t handle);

// Prints every kel thread's stack high-water mark when the process exits.
void report_stacks_at_exit();

}  // namespace kelsim
