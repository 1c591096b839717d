/* SPDX-License-Identifier: Apache-2.0 */
// What the kernel says about its threads and objects: the thread dump
// (SIGQUIT, kelsim_dump) and the verdict that ends a run in which nothing
// can happen any more. thread_lines_locked (core/events.h) is the line for
// each thread that both carry. Lock held where named _locked.
#pragma once

#include <string>

#include "core/events.h"
#include "core/kernel.h"

namespace kelsim {

// Starts the thread that prints the dump on SIGQUIT, once there is
// something to report: a kel thread starts, or a thread waits.
void start_dump_reader();

// The report with its first line (to the handler kelsim_on_verdict set, or
// stderr), and the end of the process with `status`. Lets the lock go.
[[noreturn]] void end_with_verdict(kernel_lock &lk, const std::string &first_line, int status);

}  // namespace kelsim
