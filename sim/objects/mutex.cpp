// SPDX-License-Identifier: Apache-2.0
// Mutexes that their owner may take again; held until every take is matched
// by a release. Under the single-CPU scheduler they bound priority
// inversion by inheritance: while a thread waits for a mutex, its owner runs
// at the waiter's priority if that is more urgent than its own (and so on
// down a chain of owners that wait themselves).
#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "objects/ipc.h"
#include "core/scheduler.h"
#include "core/thread_record.h"
#include "objects/threads.h"

namespace kelsim {

namespace {

struct mutex_object : ipc_object {
    uintptr_t owner = 0;  // thread handle, 0 when free
    uint32_t depth = 0;
    std::vector<thread_record *> waiting;  // scheduled threads blocked in a take
    using ipc_object::ipc_object;
};

registry<mutex_object> &mutexes() { return leaked<registry<mutex_object>>(); }

// Threads whose priority inheritance raised; they fall back when it ends.
// Kept by handle: a raised thread may have ended since.
std::set<uintptr_t> &raised() { return leaked<std::set<uintptr_t>>(); }

// Recomputes every effective priority from the owners and waiters of the
// listed mutexes: a fixed point, since an owner may itself wait.
void inherit_priorities_locked()
{
    std::map<thread_record *, uint32_t> wanted;
    for (uintptr_t h : raised())
        if (thread_record *t = scheduled_thread_locked(h))
            wanted[t] = t->base_priority;
    std::vector<std::pair<thread_record *, const mutex_object *>> owners;
    mutexes().for_each([&](uintptr_t, const std::shared_ptr<mutex_object> &m) {
        if (m->owner == 0 || m->waiting.empty())
            return;
        if (thread_record *o = scheduled_thread_locked(m->owner)) {
            owners.emplace_back(o, m.get());
            wanted.emplace(o, o->base_priority);
            for (thread_record *w : m->waiting)
                wanted.emplace(w, w->base_priority);
        }
    });
    for (bool changed = true; changed;) {
        changed = false;
        for (const auto &om : owners)
            for (thread_record *w : om.second->waiting)
                if (wanted[w] < wanted[om.first]) {
                    wanted[om.first] = wanted[w];
                    changed = true;
                }
    }
    raised().clear();
    for (const auto &tw : wanted) {
        sched().set_priority_locked(*tw.first, tw.second);
        if (tw.second != tw.first->base_priority)
            raised().insert(tw.first->handle);
    }
}

uintptr_t mutex_create(const uintptr_t *args)
{
    auto m = std::make_shared<mutex_object>(arg<const char *>(args, 0));
    auto lk = lock_kernel();
    return mutexes().add(std::move(m));
}

uintptr_t mutex_delete(const uintptr_t *args)
{
    const uintptr_t result = delete_ipc_object(mutexes(), args[0]);
    // The owner loses what the waiters lent it, as a release would take it
    // back: the waiters it woke run before it goes on, if more urgent.
    auto lk = lock_kernel();
    if (!raised().empty())
        inherit_priorities_locked();
    return result;
}

uintptr_t mutex_take(const uintptr_t *args)
{
    auto lk = lock_kernel();
    mutex_object *const held = mutexes().peek(args[0]);
    if (held == nullptr)
        return fail(KELSIM_ERROR);
    const uintptr_t taker = current_thread_locked();
    if (held->owner == 0 || held->owner == taker) {  // nothing to wait for
        held->owner = taker;
        ++held->depth;
        return answer(0);
    }
    // A waiter keeps its own share: a delete may unlist the mutex meanwhile.
    const std::shared_ptr<mutex_object> m = mutexes().find(args[0]);
    // A thread the single-CPU scheduler runs lends its priority to the owner.
    thread_record &caller = self();
    thread_record *const me = caller.scheduled && caller.kel ? &caller : nullptr;
    if (me != nullptr) {
        m->waiting.push_back(me);
        inherit_priorities_locked();
    }
    const int32_t status =
        wait_on(lk, *m, arg<int32_t>(args, 1), [&] { return m->owner == 0 || m->owner == taker; });
    if (me != nullptr)
        m->waiting.erase(std::find(m->waiting.begin(), m->waiting.end(), me));
    if (status == 0) {
        m->owner = taker;
        ++m->depth;
    }
    // With the new owner in place, so that the waiters left lend to it.
    if (me != nullptr)
        inherit_priorities_locked();
    if (status != 0)
        return fail(status);
    return answer(0);
}

uintptr_t mutex_release(const uintptr_t *args)
{
    auto lk = lock_kernel();
    mutex_object *m = mutexes().peek(args[0]);
    if (m == nullptr)
        return fail(KELSIM_ERROR);
    if (m->owner == 0 || m->owner != current_thread_locked())
        return fail(KELSIM_EBUSY);
    if (--m->depth == 0) {
        m->owner = 0;
        if (!m->waiting.empty())
            inherit_priorities_locked();
        // One of the waiters takes it.
        wake_one(m->changed);
    }
    return answer(0);
}

registrar mutex_calls{
    {_NRSYS_mutex_create, mutex_create},
    {_NRSYS_mutex_delete, mutex_delete},
    {_NRSYS_mutex_take, mutex_take},
    {_NRSYS_mutex_release, mutex_release},
};

describer mutex_objects{{_NRSYS_mutex_take}, [](uintptr_t handle, object_view &out) {
                           if (!describe_ipc_object(mutexes(), handle, "mutex", out))
                               return false;
                           out.owner = mutexes().peek(handle)->owner;
                           return true;
                       }};

}  // namespace

}  // namespace kelsim
