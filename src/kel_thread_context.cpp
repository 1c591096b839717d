// SPDX-License-Identifier: Apache-2.0
// The list of thread start contexts that no thread has taken yet, and its
// lock.
#include "kel_thread_context.h"

#include <atomic>

#if !defined(KEL_GATE_RTOS)
#include <sched.h>
#endif

#include "kel_gate.h"

namespace kel::thread_context {

namespace {

// The list and its lock. The lock guards a few pointer moves and nothing
// else, so it is a spin lock: no kernel call, no object that could fail to
// be made. Singly linked: it holds the threads made and not yet running,
// which are few, and a walk to unlink costs less code than a second link.
context *untaken;
std::atomic_flag untaken_lock = ATOMIC_FLAG_INIT;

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
// c is listed.
void unlink(context *c)
{
    context **at = &untaken;
    while (*at != c)
        at = &(*at)->next;
    *at = c->next;
}

// The waiting context of `thread`, now held `as` a start or a delete; null
// when there is none (its thread took it, or it is not a thread of ours).
context *hold_for(kel_thread_t thread, state as)
{
    for (context *c = untaken; c != nullptr; c = c->next)
        if (c->thread == thread && c->st == state::waiting) {
            c->st = as;
            return c;
        }
    return nullptr;
}

}  // namespace

context *make(void (*entry)(void *parameter), void *parameter)
{
    auto *c = static_cast<context *>(kel_malloc(sizeof(context)));
    if (c == nullptr)
        return nullptr;
    c->entry = entry;
    c->parameter = parameter;
    c->thread = nullptr;
    c->st = state::waiting;
    held hold;
    c->next = untaken;
    untaken = c;
    return c;
}

void made(context *c, kel_thread_t thread)
{
    {
        held hold;
        if (thread != nullptr) {
            c->thread = thread;
            return;
        }
        unlink(c);
    }
    kel_free(c);
}

kel_err_t call_holding(int nr, kel_thread_t thread, state as)
{
    context *c = nullptr;
    if (thread != nullptr) {
        held hold;
        c = hold_for(thread, as);
    }
    const kel_err_t result = kcall<kel_err_t>(nr, thread);
    // Once started, the context is the thread's, which may have freed it
    // already: only a refused start looks at it again.
    if (c == nullptr || (as == state::starting && result == KEL_OK))
        return result;
    {
        held hold;
        if (c->st != state::taken) {  // a thread that started under its delete left it here
            if (result != KEL_OK) {
                c->st = state::waiting;
                return result;
            }
            unlink(c);
        }
    }
    kel_free(c);
    return result;
}

void run(context *c)
{
    void (*entry)(void *parameter);
    void *parameter;
    bool free_it;
    {
        held hold;
        entry = c->entry;
        parameter = c->parameter;
        unlink(c);
        free_it = c->st != state::deleting;
        c->st = state::taken;
    }
    if (free_it)
        kel_free(c);
    __pthread_init_run(entry, parameter);
}

}  // namespace kel::thread_context
