// SPDX-License-Identifier: Apache-2.0
// Threads: creation through the start trampoline, start-up, lookup, deletion,
// the kernel's critical section, and cache flushing.
#include "kel.h"
#include "kel_gate.h"
#include "kel_thread_block.h"
#include "kel_thread_context.h"

using namespace kel;

namespace {

using namespace kel::thread_context;

// First code of every new thread; defined last in this file.
void kel_thread_user_entry(void *arg);

}  // namespace

// A null entry would be called at address 0 by the new thread: refused here,
// as a creation the kernel refused.
kel_thread_t kel_thread_create(const char *name, void (*entry)(void *parameter), void *parameter,
                               kel_uint32_t stack_size, kel_uint8_t priority, kel_uint32_t tick)
{
    if (entry == nullptr)
        return nullptr;
    context *ctx = make(entry, parameter);
    if (ctx == nullptr)
        return nullptr;

    // The kernel starts the thread in the trampoline, never in the caller's entry.
    const thread_block block{to_word(name),       to_word(&kel_thread_user_entry), to_word(ctx),
                             to_word(stack_size), to_word(priority),               to_word(tick)};
    kel_thread_t thread = kcall<kel_thread_t>(_NRSYS_thread_create, &block);
    made(ctx, thread);
    return thread;
}

// A start the kernel refuses leaves the thread as it was: its context stays
// for a later start, or for the delete.
kel_err_t kel_thread_startup(kel_thread_t thread)
{
    return call_holding(_NRSYS_thread_startup, thread, state::starting);
}

// A thread deleted before it ever ran never takes its context: the delete
// frees it.
kel_err_t kel_thread_delete(kel_thread_t thread)
{
    return call_holding(_NRSYS_thread_delete, thread, state::deleting);
}

kel_thread_t kel_thread_self(void) { return kcall<kel_thread_t>(_NRSYS_thread_self); }
kel_thread_t kel_thread_find(char *name) { return kcall<kel_thread_t>(_NRSYS_kel_thread_find, name); }
void kel_enter_critical(void) { kcall<void>(_NRSYS_enter_critical); }
void kel_exit_critical(void) { kcall<void>(_NRSYS_exit_critical); }

int cacheflush(void *addr, int size, int cache) { return kcall<int>(_NRSYS_cacheflush, addr, size, cache); }

namespace {

// First code of every new thread: run() copies both words and releases the
// context (or leaves it to a delete running at that moment) before the
// hand-over, so a thread whose entry never returns leaves nothing behind.
//
// The library is Thumb code on ARM, but the kernel starts a new thread at
// this address in ARM state and does not interwork, so this one function is
// ARM code. It comes last, and names no function type, because GCC treats a
// function type spelled after a change of instruction set as different from
// the same type spelled before it. The empty statement after the call keeps
// it a call: a call interworks by itself (blx), where a tail branch from ARM
// to Thumb code would need a stub from the linker, twice the bytes.
#if defined(__arm__)
__attribute__((target("arm")))
#endif
void kel_thread_user_entry(void *arg)
{
    run(static_cast<context *>(arg));
    __asm__ volatile("");
}

}  // namespace
