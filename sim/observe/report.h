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

// SIGQUIT's dump in a child made by fork, which starts with the signal's
// default action: taken again once there is something to report (a kel
// thread starts, or a thread waits). The process libkelsim was loaded
// into takes it from the start (observe/dump_signal.cpp).
void start_dump_reader();

// The report with its first line (to the handler kelsim_on_verdict set, or
// stderr), and the end of the process with `status`. Lets the lock go.
[[noreturn]] void end_with_verdict(kernel_lock &lk, const std::string &first_line, int status);

}  // namespace kelsim
