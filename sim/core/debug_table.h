/* SPDX-License-Identifier: Apache-2.0 */
// What a debugger reads of the kernel's threads (share/kel/gdb/kel.py): a
// plain C list of small records, one in each thread_record, found by the
// symbol `kelsim_debug`. A debugger script can read a C struct by offsets
// and pointers alone; the kernel's C++ containers it could not walk safely.
//
// Every field is a copy the kernel refreshes under the kernel lock where the
// thread's state or priority changes, so a stopped process always shows the
// last change made in full. Describing the object a thread waits on costs a
// lookup and a copy, so that is done only once a debugger has said it is
// there (`attached`, which the script sets as it finds the library).
//
// The layout is read by the script: change it only together with
// KELSIM_DEBUG_VERSION and the script.
#pragma once

#include <cstdint>

#define KELSIM_DEBUG_VERSION 1
#define KELSIM_DEBUG_STACK_PAINT 0xA5

extern "C" {

struct kelsim_debug_thread {
    struct kelsim_debug_thread *next;  // in the order the threads were listed
    struct kelsim_debug_thread *prev;
    const char *name;
    uint32_t kind;   // 0 a host thread, 1 a kel thread, 2 one of the kernel's own
    uint32_t state;  // thread_state: created, ready, running, blocked, ended
    uint32_t settling;
    uint32_t base_priority;
    uint32_t priority;
    uint32_t fiber;  // 1: carried by a fiber; while parked, *saved_sp holds its registers
    int32_t host_tid;  // the host thread that runs it (a fiber's: the one that runs them all)
    int32_t reserved;
    uintptr_t handle;
    long call_nr;
    uintptr_t call_word;  // the object a blocked call waits on
    void *const *saved_sp;
    // A kel thread's stack (core/stack.h): its painted part's lowest byte and
    // where its own frames begin, so that the debugger reads the high-water
    // mark from the paint (KELSIM_DEBUG_STACK_PAINT) as the dump does; the
    // size it asked for, and the mark kept once it ended.
    uintptr_t stack_painted;
    uintptr_t stack_start;
    uintptr_t stack_asked;
    uintptr_t stack_high_water;
    // Only while a debugger is attached, and only of a blocked thread:
    const char *call;  // the call's name, as the dump gives it
    uintptr_t owner;   // the handle of the thread that owns the object, or 0
    char object[96];   // "mutex \"log\" (0x10004)", as the dump gives it
    char until[48];    // ", until virtual tick 120" or ", without a timeout"
};

struct kelsim_debug_table {
    uint32_t version;
    volatile uint32_t attached;  // set by the debugger script
    struct kelsim_debug_thread *volatile first;
    struct kelsim_debug_thread *last;
    uint32_t word_size;
};

extern struct kelsim_debug_table kelsim_debug;
// The words a parked fiber's saved stack pointer points at, lowest first: a
// register's name, or "-" for a word to skip, separated by spaces; the
// stack pointer after them is where the fiber goes on (sched/fiber_switch.cpp).
extern const char kelsim_debug_fiber_frame[];
}

namespace kelsim {

struct thread_record;

// Lists and unlists `t`'s record (the roster's lock held).
void debug_list(thread_record &t);
void debug_unlist(thread_record &t);
// Copies `t`'s name, handle, priorities, state and call into its record
// (kernel lock held); the state's refresh copies only what a change of
// state comes with (the state, the call), as the rest changes elsewhere.
void debug_refresh(thread_record &t);
void debug_refresh_state(thread_record &t);

}  // namespace kelsim
