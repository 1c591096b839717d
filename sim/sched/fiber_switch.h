/* SPDX-License-Identifier: Apache-2.0 */
// The register switch fibers are made of: the callee-saved registers go on
// the stack being left, the stack pointer into *save_sp, and the registers
// of the stack `to_sp` come back. Only what the calling convention keeps
// across a call is saved, since the switch is a call to both sides; so it
// costs a few nanoseconds where swapcontext also saves the signal mask (a
// host system call) and every register.
#pragma once

#include <cstddef>

namespace kelsim {

extern "C" void kelsim_fiber_switch(void **save_sp, void *to_sp);

// Lays out a first frame at the top of the stack [low, low + size): the
// first switch to the stack pointer it answers calls `entry(arg)`, which
// must never return.
void *fiber_first_frame(void *low, size_t size, void (*entry)(void *arg), void *arg);

}  // namespace kelsim
