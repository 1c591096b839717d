/* SPDX-License-Identifier: Apache-2.0 */
// The hosted kernel's shared machinery, for every sim service file:
//   - the big kernel lock (core/lock.h);
//   - wait_for, the one way a service blocks a caller: it honours the three
//     timeout forms in real and in virtual time, lists the wait for the
//     settle logic (kelsim_settle, kelsim_advance) and leaves the blocking
//     to the scheduler (core/wait.cpp, core/scheduler.h);
//   - the current tick, the calling thread's error number, and a registry
//     that turns opaque handles into objects without ever trusting a stale one.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "kelsim.h"
#include "core/calls.h"
#include "core/lock.h"

namespace kelsim {

// ---- Blocking ----
// Core of wait_for; `holds(ctx)` is the type-erased predicate.
bool wait_core(kernel_lock &lk, std::condition_variable &cv, int32_t timeout_ticks,
               bool (*holds)(void *ctx), void *ctx);

// Blocks the caller on `cv` (with `lk` held on entry and on return) until
// `pred()` holds: true when it held, false when the timeout ran out first.
// timeout_ticks -1 waits forever, 0 only tests the predicate, n waits at most
// n ticks (of virtual time when that is on). The predicate must be free of
// side effects: the settle logic evaluates it from other threads, under the
// lock, to tell a blocked waiter from one that is about to run. Whoever makes
// a predicate true must call wake(cv) in the same locked section.
template <class Pred>
bool wait_for(kernel_lock &lk, std::condition_variable &cv, int32_t timeout_ticks, Pred pred)
{
    return wait_core(lk, cv, timeout_ticks, [](void *ctx) { return static_cast<bool>((*static_cast<Pred *>(ctx))()); },
                     &pred);
}

// Wakes every waiter blocked on `cv` so that each re-tests its predicate.
// Under the single-CPU scheduler a woken kel thread is readied (when its
// predicate holds) at the next scheduling point and runs when its turn comes.
// Lock held.
void wake(std::condition_variable &cv);
// wake(), for a change that one waiter's predicate can take up (a unit of a
// count): under the single-CPU scheduler without a seed only the waiter that
// would run first of those blocked on `cv` is woken, the one the change can
// satisfy, so a release among many waiters costs what it does among few;
// where any of them may run first (a seed, another scheduler) it is wake().
// Every waiter's predicate must read the same unit, and each one that its
// predicate takes up must end its wait (or wake again).
void wake_one(std::condition_variable &cv);

// ---- Time ----
// The tick the kernel shows now (lock held).
kel_tick_t current_tick_locked();

// ---- Error number ----
// The calling thread's last failure status (what _NRSYS_kel_get_errno answers).
void set_errno(int32_t status);
int32_t get_errno();
// For a service's failing return: records `status` as the caller's error
// number and forms its answer word, e.g. `return fail(KELSIM_ETIMEOUT);`.
inline uintptr_t fail(int32_t status)
{
    set_errno(status);
    return answer(status);
}
// For a creating call that makes nothing: records `status` and answers 0,
// the "no object" handle.
inline uintptr_t refuse(int32_t status)
{
    set_errno(status);
    return 0;
}

// ---- Handles ----
// A fresh non-zero handle word, never handed out before in this process, so a
// stale handle can never name a newer object. It fits in 32 bits.
uintptr_t new_handle();

// Live objects of one family, by handle. Use it with the kernel lock held.
// Objects are shared so that a waiter keeps the one it blocks on alive after
// a delete has unlisted it.
template <class T>
class registry {
public:
    uintptr_t add(std::shared_ptr<T> object)
    {
        uintptr_t h = new_handle();
        items_[h] = std::move(object);
        return h;
    }
    std::shared_ptr<T> find(uintptr_t handle) const
    {
        auto it = items_.find(handle);
        return it == items_.end() ? nullptr : it->second;
    }
    // The object itself, good while the lock is held: for a call that will
    // not block, which needs no share of its own.
    T *peek(uintptr_t handle) const
    {
        auto it = items_.find(handle);
        return it == items_.end() ? nullptr : it->second.get();
    }
    std::shared_ptr<T> remove(uintptr_t handle)
    {
        auto it = items_.find(handle);
        if (it == items_.end())
            return nullptr;
        std::shared_ptr<T> object = std::move(it->second);
        items_.erase(it);
        return object;
    }
    template <class F>
    void for_each(F f) const
    {
        for (const auto &item : items_)
            f(item.first, item.second);
    }

private:
    std::map<uintptr_t, std::shared_ptr<T>> items_;
};

// Kernel state that lives for the whole process and is never destroyed:
// detached kel threads may still be blocked in it while the process exits,
// and no static initialisation order applies to it.
template <class T>
T &leaked()
{
    static T *object = new T;
    return *object;
}

}  // namespace kelsim
