// SPDX-License-Identifier: Apache-2.0
// Threads: creation through the start trampoline, start-up, lookup, deletion,
// the kernel's critical section, and cache flushing.
#include <atomic>

#if !defined(KEL_GATE_RTOS)
#include <sched.h>
#endif

#include "kel.h"
#include "kel_gate.h"
#include "kel_thread_block.h"

using namespace kel;

namespace {

// Carries the caller's entry and parameter to the new thread; the kernel
// only ever sees its address. Until the new thread has taken it, it also
// stands in the list of contexts that no thread has taken yet, so that a
// thread deleted before it ever ran (never started, or refused by the host
// when started) does not leave it behind.
struct kel_thread_startup_ucontext {
    void (*entry)(void *parameter);
    void *parameter;
    kel_thread_t thread;  // null until the kernel has made the thread
    bool started;         // handed to a start or a delete: not to be claimed again
    kel_thread_startup_ucontext *prev;
    kel_thread_startup_ucontext *next;
};

// The contexts no thread has taken yet. The lock guards a few pointer moves
// and nothing else, so it is a spin lock: no kernel call, no object that
// could fail to be made.
kel_thread_startup_ucontext *untaken;
std::atomic_flag untaken_lock = ATOMIC_FLAG_INIT;

class untaken_held {
public:
    untaken_held()
    {
        while (untaken_lock.test_and_set(std::memory_order_acquire))
            let_the_holder_run();
    }
    ~untaken_held() { untaken_lock.clear(std::memory_order_release); }
    untaken_held(const untaken_held &) = delete;
    untaken_held &operator=(const untaken_held &) = delete;

private:
    // On the target a holder of lower priority runs only while this thread
    // sleeps. On a host the holder is a host thread that runs beside this
    // one, and a delay there would wait on the test's clock.
    static void let_the_holder_run()
    {
#if defined(KEL_GATE_RTOS)
        kel_thread_mdelay(1);
#else
        sched_yield();
#endif
    }
};

void link_untaken(kel_thread_startup_ucontext *ctx)
{
    ctx->prev = nullptr;
    ctx->next = untaken;
    if (untaken != nullptr)
        untaken->prev = ctx;
    untaken = ctx;
}

void unlink_untaken(kel_thread_startup_ucontext *ctx)
{
    if (ctx->prev != nullptr)
        ctx->prev->next = ctx->next;
    else
        untaken = ctx->next;
    if (ctx->next != nullptr)
        ctx->next->prev = ctx->prev;
}

// The context of `thread` if no start or delete holds it yet, now held by
// the caller; null otherwise (started, taken, or not a thread of ours).
kel_thread_startup_ucontext *claim_untaken(kel_thread_t thread)
{
    if (thread == nullptr)
        return nullptr;
    untaken_held hold;
    for (kel_thread_startup_ucontext *c = untaken; c != nullptr; c = c->next)
        if (c->thread == thread && !c->started) {
            c->started = true;
            return c;
        }
    return nullptr;
}

void unclaim(kel_thread_startup_ucontext *ctx)
{
    untaken_held hold;
    ctx->started = false;
}

void drop_untaken(kel_thread_startup_ucontext *ctx)
{
    {
        untaken_held hold;
        unlink_untaken(ctx);
    }
    kel_free(ctx);
}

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
    auto *ctx = static_cast<kel_thread_startup_ucontext *>(kel_malloc(sizeof(kel_thread_startup_ucontext)));
    if (ctx == nullptr)
        return nullptr;
    ctx->entry = entry;
    ctx->parameter = parameter;
    ctx->thread = nullptr;
    ctx->started = false;
    // Listed before the kernel knows the thread, so that the thread finds
    // its context listed whenever it starts.
    {
        untaken_held hold;
        link_untaken(ctx);
    }

    // The kernel starts the thread in the trampoline, never in the caller's entry.
    const thread_block block{to_word(name),       to_word(&kel_thread_user_entry), to_word(ctx),
                             to_word(stack_size), to_word(priority),               to_word(tick)};
    kel_thread_t thread = kcall<kel_thread_t>(_NRSYS_thread_create, &block);
    if (thread == nullptr) {
        drop_untaken(ctx);
        return nullptr;
    }
    untaken_held hold;
    ctx->thread = thread;
    return thread;
}

// A start the kernel refuses leaves the thread as it was: its context stays
// for a later start, or for the delete.
kel_err_t kel_thread_startup(kel_thread_t thread)
{
    kel_thread_startup_ucontext *ctx = claim_untaken(thread);
    const kel_err_t result = kcall<kel_err_t>(_NRSYS_thread_startup, thread);
    if (result != KEL_OK && ctx != nullptr)
        unclaim(ctx);
    return result;
}

// A thread deleted before it ever ran never takes its context: the delete
// frees it.
kel_err_t kel_thread_delete(kel_thread_t thread)
{
    kel_thread_startup_ucontext *ctx = claim_untaken(thread);
    const kel_err_t result = kcall<kel_err_t>(_NRSYS_thread_delete, thread);
    if (ctx != nullptr) {
        if (result == KEL_OK)
            drop_untaken(ctx);
        else
            unclaim(ctx);
    }
    return result;
}

kel_thread_t kel_thread_self(void) { return kcall<kel_thread_t>(_NRSYS_thread_self); }
kel_thread_t kel_thread_find(char *name) { return kcall<kel_thread_t>(_NRSYS_kel_thread_find, name); }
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
    drop_untaken(ctx);
    __pthread_init_run(entry, parameter);
}

}  // namespace
