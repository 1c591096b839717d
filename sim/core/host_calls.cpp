// SPDX-License-Identifier: Apache-2.0
// A kel thread's host call with the CPU given up (core/host_calls.h): the
// calls in progress, and what holds the clock; on host threads as carriers
// the kel thread's own host thread makes the call, on fibers, which all
// share one host thread, a worker thread of the kernel's own makes it while
// the fiber is parked, and its result and errno come back to the caller
// exactly. The C library's names are taken in core/host_call_wrappers.cpp.
#include <pthread.h>

#include <cerrno>
#include <condition_variable>
#include <csetjmp>
#include <cstdio>
#include <mutex>
#include <new>

#include "core/carrier.h"
#include "core/clock.h"
#include "core/host_call_release.h"
#include "core/host_threads.h"
#include "core/kernel.h"
#include "core/polling.h"
#include "core/scheduler.h"
#include "core/wait.h"

#if defined(__SANITIZE_THREAD__)
#define KELSIM_HOST_CALLS_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KELSIM_HOST_CALLS_TSAN 1
#endif
#endif
#ifdef KELSIM_HOST_CALLS_TSAN
#include <sanitizer/tsan_interface.h>
extern "C" void __tsan_ignore_thread_begin(void);
extern "C" void __tsan_ignore_thread_end(void);
#endif

namespace kelsim {

namespace {

// ---- The calls in progress (kernel lock) ----
host_call *first_call = nullptr;

void list_call_locked(host_call &c)
{
    c.next = first_call;
    c.prev = nullptr;
    if (first_call != nullptr)
        first_call->prev = &c;
    first_call = &c;
}

void unlist_call_locked(host_call &c)
{
    (c.prev != nullptr ? c.prev->next : first_call) = c.next;
    if (c.next != nullptr)
        c.next->prev = c.prev;
    c.next = c.prev = nullptr;
}

// Something came (or the other end went) for a call that waits on its
// descriptors; one closed meanwhile by another thread does not end it.
bool came(const host_call &c)
{
    pollfd look[host_call::most_watched];
    for (int i = 0; i < c.watching; ++i)
        look[i] = c.watched[i];
    if (libc_poll()(look, static_cast<nfds_t>(c.watching), 0) <= 0)
        return false;
    for (int i = 0; i < c.watching; ++i)
        if (look[i].revents != 0 && (look[i].revents & POLLNVAL) == 0)
            return true;
    return false;
}

// ---- The thread sanitizer ----
// Its interceptors of the calls that may wait long (poll, epoll_wait, the
// sleeps) run the call (core/host_call_wrappers.cpp) with the thread's
// synchronisation hidden from it, since the call is not meant to run the
// program's code: the kernel lock taken here would go unseen.
// So the sanitizer looks away from this thread's accesses while it gives
// the CPU up, and the lock's order is told it by hand: what the thread did
// before is released to whoever takes the lock next, and what the others
// did meanwhile is acquired before the thread goes on.
struct sanitizer_blind_spot {
#ifdef KELSIM_HOST_CALLS_TSAN
    sanitizer_blind_spot() { __tsan_ignore_thread_begin(); }
    ~sanitizer_blind_spot() { __tsan_ignore_thread_end(); }
    void locked() { __tsan_release(&kernel_mutex()); }
    void unlocking() { __tsan_acquire(&kernel_mutex()); }
#else
    void locked() {}
    void unlocking() {}
#endif
};

// ---- Workers: host threads that make a fiber's blocking calls ----
struct job {
    long (*run)(void *ctx);
    void *ctx;
    host_call *call;
    long result = 0;
    int error = 0;
    bool back = false;  // under the kernel lock: the worker is done with it
    job *next = nullptr;
};

struct workers {
    std::mutex lock;  // below the kernel lock
    std::condition_variable more;
    job *first = nullptr;
    job *last = nullptr;
    int idle = 0;  // waiting for a job, and not yet promised one
};

workers &pool() { return leaked<workers>(); }

void host_call_returned_locked(thread_record &t)
{
    sched().host_call_returned_locked(t);
    if (change_awaited_locked())
        tell_kernel_changed();
}

void do_job(job &j)
{
    // A call that succeeds leaves errno as the caller had it.
    host_errno() = j.error;
    j.result = j.run(j.ctx);
    j.error = host_errno();
    j.call->returned.store(true, std::memory_order_release);
    auto lk = lock_kernel();
    j.back = true;
    host_call_returned_locked(*j.call->thread);
    // The job is the parked fiber's, and goes once the lock is let go.
}

void *worker_main(void *first)
{
    pthread_setname_np(pthread_self(), "kelsim-hostcall");
    become_internal_thread();
    do_job(*static_cast<job *>(first));
    workers &w = pool();
    for (;;) {
        job *j;
        {
            std::unique_lock<std::mutex> hold(w.lock);
            ++w.idle;
            while (w.first == nullptr)
                w.more.wait(hold);
            j = w.first;
            w.first = j->next;
            if (w.first == nullptr)
                w.last = nullptr;
        }
        do_job(*j);
    }
}

// Each job has a worker of its own, an idle one or a new one: the calls
// block independently, and one may be what ends another.
bool post(job &j)
{
    workers &w = pool();
    std::lock_guard<std::mutex> hold(w.lock);
    if (w.idle > 0) {
        --w.idle;
        (w.last != nullptr ? w.last->next : w.first) = &j;
        w.last = &j;
        w.more.notify_one();
        return true;
    }
    static bool registered = false;
    if (!registered) {
        registered = true;
        // A child made by fork has none of the parent's workers.
        pthread_atfork(nullptr, nullptr, [] { new (&pool()) workers(); });
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const bool made = create_kernel_thread(&thread, &attr, worker_main, &j, true) == 0;
    pthread_attr_destroy(&attr);
    return made;
}

}  // namespace

long call_released(thread_record &me, host_call &call, long (*run)(void *ctx), void *ctx)
{
    long result = 0;
    int error = 0;
    {
        note_wait_begins(me);
        sanitizer_blind_spot blind;
        auto lk = lock_kernel();
        blind.locked();
        call.thread = &me;
        list_call_locked(call);
        me.in_host_call = &call;
        std::snprintf(call.what, sizeof call.what, "host call %s", call.name);
        sched().host_call_begins_locked(me, call.what);
        job j{run, ctx, &call};
        j.error = host_errno();
        if (&kel_carrier() == &fiber_carrier() && post(j)) {
            while (!j.back)
                kel_carrier().park_locked(lk, me);
            result = j.result;
            error = j.error;
        } else {
            // Its own host thread waits (on fibers only when the host gave
            // no worker: then every fiber waits with it).
            lk.unlock();
            result = run(ctx);
            error = host_errno();
            call.returned.store(true, std::memory_order_release);
            lk.lock();
            host_call_returned_locked(me);
        }
        unlist_call_locked(call);
        me.in_host_call = nullptr;
        sched().host_call_ends_locked(lk, me);
        blind.unlocking();
    }
    // Deleted meanwhile: it never runs its own code again.
    if (me.deleted.load(std::memory_order_relaxed) && me.end_of_life != nullptr)
        std::longjmp(*me.end_of_life, 1);
    host_errno() = error;
    return result;
}

bool descriptor_ready(int fd, short events)
{
    pollfd p{fd, events, 0};
    return libc_poll()(&p, 1, 0) != 0;
}

thread_record *releasing_caller()
{
    thread_record *me = self_if_any();
    if (me == nullptr || !me->kel || me->gate_calls != 0 || me->in_critical || me->in_host_call != nullptr)
        return nullptr;
    if (!single_cpu() && !virtual_time())
        return nullptr;
    return me;
}

bool host_calls_hold_the_clock_locked()
{
    for (const host_call *c = first_call; c != nullptr; c = c->next)
        if (!c->in_process || c->returned.load(std::memory_order_acquire) || came(*c))
            return true;
    return false;
}

bool host_call_returning_locked()
{
    for (const host_call *c = first_call; c != nullptr; c = c->next)
        if (c->returned.load(std::memory_order_acquire) || (c->in_process && came(*c)))
            return true;
    return false;
}

std::string host_call_descriptor_text(const host_call &call)
{
    if (call.count > 1)
        return std::to_string(call.count) + " fds" + (call.in_process ? ", whose other ends are in this process" : "");
    if (call.fd < 0)
        return "";
    std::string text = "fd " + std::to_string(call.fd);
    if (call.in_process)
        text += ", whose other end is in this process";
    return text;
}

std::string host_call_text(const host_call &call)
{
    const std::string descriptor = host_call_descriptor_text(call);
    return descriptor.empty() ? call.name : std::string(call.name) + " on " + descriptor;
}

}  // namespace kelsim
