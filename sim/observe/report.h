/* SPDX-License-Identifier: Apache-2.0 */
// What the kernel says about its threads and objects: the thread dump
// (SIGQUIT, kelsim_dump), the verdict that ends a run in which nothing can
// happen any more, and the owner/waiter cycles of mutexes. Lock held where
// named _locked.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "core/kernel.h"

namespace kelsim {

// An object a thread waits on, as a report names it.
struct object_view {
    const char *family = nullptr;  // "semaphore", "mutex", ...
    std::string name;
    uintptr_t owner = 0;  // a mutex's owning thread, 0 when free
};

// A service tells the reports what the handle its blocking calls wait on
// names: `describe` fills `out` and answers false for a handle that names
// nothing (any more). One static `describer` per family, beside its registrar.
using describe_fn = bool (*)(uintptr_t handle, object_view &out);
struct describer {
    describer(std::initializer_list<long> calls, describe_fn describe);
};

// Starts the thread that prints the dump on SIGQUIT, once there is
// something to report: a kel thread starts, or a thread waits.
void start_dump_reader();

// One line per kel and host thread: name, priority, state, the call it
// waits in, the object and, for a mutex, its owner.
std::string thread_lines_locked();
// A cycle of mutex owners and waiters, as "A -> m1 -> B -> m2 -> A", if
// there is one.
bool find_deadlock_locked(std::string &cycle);
// The report with its first line, and the end of the process with
// KELSIM_EXIT_STUCK (or the handler kelsim_on_verdict set). Lets the lock go.
[[noreturn]] void end_with_verdict(kernel_lock &lk, const std::string &first_line);

}  // namespace kelsim
