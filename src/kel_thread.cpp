// SPDX-License-Identifier: Apache-2.0
// Threads: creation through the start trampoline, start-up, lookup, deletion,
// the kernel's critical section, and cache flushing.
#include "kel.h"
#include "kel_gate.h"
#include "kel_thread_block.h"

using namespace kel;

namespace {

// Carries the caller's entry and parameter to the new thread; the kernel
// only ever sees its address.
struct kel_thread_startup_ucontext {
    void (*entry)(void *parameter);
    void *parameter;
};

// First code of every new thread; defined last in this file.
void kel_thread_user_entry(void *arg);

}  // namespace

kel_thread_t kel_thread_create(const char *name, void (*entry)(void *parameter), void *parameter,
                               kel_uint32_t stack_size, kel_uint8_t priority, kel_uint32_t tick)
{
    auto *ctx = static_cast<kel_thread_startup_ucontext *>(kel_malloc(sizeof(kel_thread_startup_ucontext)));
    if (ctx == nullptr)
        return nullptr;
    ctx->entry = entry;
    ctx->parameter = parameter;

    // The kernel starts the thread in the trampoline, never in the caller's entry.
    const thread_block block{to_word(name),       to_word(&kel_thread_user_entry), to_word(ctx),
                             to_word(stack_size), to_word(priority),               to_word(tick)};
    kel_thread_t thread = kcall<kel_thread_t>(_NRSYS_thread_create, &block);
    if (thread == nullptr)
        kel_free(ctx);
    return thread;
}

kel_err_t kel_thread_startup(kel_thread_t thread) { return kcall<kel_err_t>(_NRSYS_thread_startup, thread); }
kel_thread_t kel_thread_self(void) { return kcall<kel_thread_t>(_NRSYS_thread_self); }
kel_thread_t kel_thread_find(char *name) { return kcall<kel_thread_t>(_NRSYS_kel_thread_find, name); }
kel_err_t kel_thread_delete(kel_thread_t thread) { return kcall<kel_err_t>(_NRSYS_thread_delete, thread); }
void kel_enter_critical(void) { kcall<void>(_NRSYS_enter_critical); }
void kel_exit_critical(void) { kcall<void>(_NRSYS_exit_critical); }

int cacheflush(void *addr, int size, int cache) { return kcall<int>(_NRSYS_cacheflush, addr, size, cache); }

namespace {

// First code of every new thread. Both words are copied and the context
// released before the hand-over, so a thread whose entry never returns
// leaves nothing behind.
//
// The library is Thumb code on ARM, but the kernel starts a new thread at
// this address in ARM state and does not interwork, so this one function is
// ARM code. It comes last, and names no function type (hence the auto),
// because GCC treats a function type spelled after a change of instruction
// set as different from the same type spelled before it.
#if defined(__arm__)
__attribute__((target("arm")))
#endif
void kel_thread_user_entry(void *arg)
{
    auto *ctx = static_cast<kel_thread_startup_ucontext *>(arg);
    auto entry = ctx->entry;
    void *parameter = ctx->parameter;
    kel_free(ctx);
    __pthread_init_run(entry, parameter);
}

}  // namespace
