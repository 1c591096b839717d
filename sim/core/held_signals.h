/* SPDX-License-Identifier: Apache-2.0 */
// Signals the hosted kernel holds back from the application's threads: the
// thread dump blocks SIGQUIT in them and takes it on a thread of its own
// (observe/dump_signal.cpp). A program the kernel starts must not inherit
// that mask.
#pragma once

#include <signal.h>

namespace kelsim {

void set_sigquit_held(bool held);
// The calling thread's mask, less what the kernel holds back: the mask a
// program started from this thread gets.
sigset_t mask_for_a_new_program();

}  // namespace kelsim
