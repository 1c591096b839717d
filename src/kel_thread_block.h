/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The thread-creation block: the record whose address is the one argument of
 * the kernel's thread-create call. The library fills it in and the kernel
 * (the hosted one too) reads it during the call; both take its layout from
 * here.
 */
#ifndef KEL_THREAD_BLOCK_H
#define KEL_THREAD_BLOCK_H

#include <stddef.h>
#include <stdint.h>

namespace kel {

// One gate word per field, each formed as the gate forms an argument word:
// 24 bytes on the 32-bit target; on a 64-bit host each word is pointer-wide
// so that the addresses survive.
struct thread_block {
    uintptr_t name;        // the thread's name, a C string (may be null)
    uintptr_t entry;       // where the new thread starts: void (*)(void *)
    uintptr_t parameter;   // the argument entry is called with
    uintptr_t stack_size;  // bytes
    uintptr_t priority;
    uintptr_t tick;        // the time slice, in ticks
};

static_assert(offsetof(thread_block, name) == 0 * sizeof(uintptr_t) &&
                  offsetof(thread_block, entry) == 1 * sizeof(uintptr_t) &&
                  offsetof(thread_block, parameter) == 2 * sizeof(uintptr_t) &&
                  offsetof(thread_block, stack_size) == 3 * sizeof(uintptr_t) &&
                  offsetof(thread_block, priority) == 4 * sizeof(uintptr_t) &&
                  offsetof(thread_block, tick) == 5 * sizeof(uintptr_t),
              "the kernel reads the fields as consecutive words in this order");
static_assert(sizeof(thread_block) == 6 * sizeof(uintptr_t), "six words and nothing else");
static_assert(sizeof(void *) != 4 || sizeof(thread_block) == 24, "the creation block is six 32-bit words");

}  // namespace kel

#endif /* KEL_THREAD_BLOCK_H */
