/* SPDX-License-Identifier: Apache-2.0 */
// The start context of a new thread, and the list of those that no thread
// has taken yet.
//
// The context carries the caller's entry and parameter to the new thread;
// the kernel only ever sees its address. A thread frees its own as it
// starts; one that never runs (never started, or its start refused) never
// does, so until its thread takes it a context stands in a list where the
// delete of that thread finds it and frees it.
//
// Each listed context is in one state: waiting (nobody holds it), held by a
// start or by a delete while its kernel call runs, or taken (its thread
// started while a delete held it: the delete frees it once the thread has
// copied what it needs). A start and a delete of one thread at once are the
// caller's to avoid; the states keep even that from freeing a context twice.
#ifndef KEL_THREAD_CONTEXT_H
#define KEL_THREAD_CONTEXT_H

#include <atomic>

#if !defined(KEL_GATE_RTOS)
#include <sched.h>
#endif

#include "kel.h"

namespace kel::thread_context {

enum class state : unsigned char { waiting, starting, deleting, taken };

struct kel_thread_startup_ucontext {
    void (*entry)(void *parameter);
    void *parameter;
    kel_thread_t thread;  // null until the kernel has made the thread
    state st;
    kel_thread_startup_ucontext *prev;
    kel_thread_startup_ucontext *next;
};
using context = kel_thread_startup_ucontext;

// The list and its lock. The lock guards a few pointer moves and nothing
// else, so it is a spin lock: no kernel call, no object that could fail to
// be made.
inline context *untaken;
inline std::atomic_flag untaken_lock = ATOMIC_FLAG_INIT;

class held {
public:
    held()
    {
        while (untaken_lock.test_and_set(std::memory_order_acquire))
            let_the_holder_run();
    }
    ~held() { untaken_lock.clear(std::memory_order_release); }
    held(const held &) = delete;
    held &operator=(const held &) = delete;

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

// ---- Lock held ----
inline void link(context *c)
{
    c->prev = nullptr;
    c->next = untaken;
    if (untaken != nullptr)
        untaken->prev = c;
    untaken = c;
}

inline void unlink(context *c)
{
    if (c->prev != nullptr)
        c->prev->next = c->next;
    else
        untaken = c->next;
    if (c->next != nullptr)
        c->next->prev = c->prev;
}

// ---- Lock not held ----
// Lists a new context, before the kernel knows its thread: the thread finds
// it listed whenever it starts.
inline void add(context *c)
{
    c->thread = nullptr;
    c->st = state::waiting;
    held hold;
    link(c);
}

inline void made(context *c, kel_thread_t thread)
{
    held hold;
    c->thread = thread;
}

// Unlists and frees a context that nobody else can reach.
inline void drop(context *c)
{
    {
        held hold;
        unlink(c);
    }
    kel_free(c);
}

// The waiting context of `thread`, now held `as` a start or a delete; null
// when there is none (its thread took it, or it is not a thread of ours).
inline context *hold_for(kel_thread_t thread, state as)
{
    if (thread == nullptr)
        return nullptr;
    held hold;
    for (context *c = untaken; c != nullptr; c = c->next)
        if (c->thread == thread && c->st == state::waiting) {
            c->st = as;
            return c;
        }
    return nullptr;
}

// A start the kernel refused: the thread did not run.
inline void start_refused(context *c)
{
    held hold;
    c->st = state::waiting;
}

// The delete's kernel call answered `result`.
inline void delete_done(context *c, kel_err_t result)
{
    bool free_it = true;
    {
        held hold;
        if (c->st == state::deleting) {
            if (result == KEL_OK)
                unlink(c);
            else {
                c->st = state::waiting;
                free_it = false;
            }
        }
    }
    if (free_it)
        kel_free(c);
}

// What a new thread runs.
struct start {
    void (*entry)(void *parameter);
    void *parameter;
};

// The new thread's first step: copies its entry and parameter, unlists its
// context and frees it, unless a delete holds it, which then frees it.
inline start take(context *c)
{
    start s;
    bool free_it;
    {
        held hold;
        s = {c->entry, c->parameter};
        unlink(c);
        free_it = c->st != state::deleting;
        c->st = state::taken;
    }
    if (free_it)
        kel_free(c);
    return s;
}

}  // namespace kel::thread_context

#endif /* KEL_THREAD_CONTEXT_H */
