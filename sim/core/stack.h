/* SPDX-License-Identifier: Apache-2.0 */
// The stack a kel thread runs on: a mapping of its own, as large as its
// creation block asks (plus what this host needs beyond the board, see
// stack.cpp), painted so that its high-water mark can be read, with an
// inaccessible guard below it. Running into the guard ends the run with a
// report naming the thread, its stack size and how deep it went
// (KELSIM_EXIT_STACK), never a bare SIGSEGV.
//
// A kel thread's stack is mapped when it is created, before anyone knows
// what will carry it: it holds, at its top, the reserve a host thread's C
// library takes there (its descriptor and static TLS), which a fiber leaves
// unused. The thread calls stack_enter first thing on it and stack_leave
// last thing; its carrier runs it on host_thread_extent or fiber_extent and
// unmaps it once nothing runs on it any more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kelsim {

struct guard_entry;

struct thread_stack {
    unsigned char *mapping = nullptr;  // guard and stack, as one mapping
    size_t mapping_size = 0;
    unsigned char *low = nullptr;   // the lowest usable byte, right above the guard
    unsigned char *high = nullptr;  // one past the highest usable byte
    unsigned char *top = nullptr;   // below it, the thread's own part; above it, a host thread's reserve
    size_t asked = 0;               // what the creation block asked for (0 became the default)
    size_t budget = 0;              // what the thread's own frames may use: asked, and this host's allowance
    unsigned char *painted = nullptr; // the paint's lowest byte (use below it counts in pages)
    unsigned char *start = nullptr; // where the thread's own frames begin (stack_enter)
    size_t high_water = 0;          // deepest use seen, below start (kept by stack_leave)
    guard_entry *guard = nullptr;   // the fault handler's record of the guard
};

// A stack size of 0 in a creation block means this many bytes.
constexpr size_t default_stack_size = 8192;

// Maps a stack for the kel thread `name` that asked for `asked` bytes.
// false, after one line on stderr, when the host cannot give it: beyond
// the memory there is, or (never for a size the block can hold, but a
// carrier may ask) too small for the host to start a thread on.
bool stack_map(thread_stack &s, size_t asked, const char *name);
// Releases the mapping; nothing may run on it any more. Keeps asked,
// budget and high_water for the reports.
void stack_unmap(thread_stack &s);
// What to give the C library as a host thread's stack: the stack, reaching
// down into the guard where the library (or a sanitizer) wants a larger
// one; nothing touches that part before the thread ran through the rest.
void host_thread_extent(const thread_stack &s, void *&base, size_t &size);
// What a fiber runs on: the thread's own part, below the reserve.
void fiber_extent(const thread_stack &s, void *&base, size_t &size);
// First thing on the stack, on the thread that runs on it: where its own
// frames begin, and an alternate signal stack for the host thread so that
// an overflow can still be reported.
void stack_enter(thread_stack &s);
// Last thing on the stack: keeps its high-water mark, and gives the host
// thread back the alternate signal stack it had.
void stack_leave(thread_stack &s);
// Bytes of the thread's own frames at their deepest so far: read from the
// paint, on a live stack too (from any thread), or what stack_leave kept.
size_t stack_high_water(const thread_stack &s);

// "1,412 of 2,048 bytes": the high-water mark against the size asked for,
// as the reports give it (under kel-run ", over its size" when the thread
// went past it without reaching the guard, into the kernel's allowance).
std::string stack_use_text(const thread_stack &s);

// Gives the calling host thread an alternate signal stack (once; it lasts
// as long as the thread), for a carrier that runs fibers on it: an
// overflow's report needs a stack to run on.
void install_fault_stack();

}  // namespace kelsim
