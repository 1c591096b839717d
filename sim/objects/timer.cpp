// SPDX-License-Identifier: Apache-2.0
// Kernel timers: each is bound at creation to a semaphore, which it releases
// once per expiry. In virtual time kelsim_advance expires them; in real time
// a kernel-internal host thread (not a kel thread, so settling ignores it)
// sleeps until the earliest deadline.
#include <pthread.h>

#include <string>

#include "objects/ipc.h"
#include "core/host_threads.h"
#include "core/clock.h"
#include "core/events.h"

namespace kelsim {

namespace {

struct kernel_timer {
    uintptr_t semaphore;
    std::string name;
    uint32_t count = 0;
    bool periodic = false;
    bool armed = false;
    bool in_virtual_time = false;
    uint64_t virtual_deadline = 0;
    steady::time_point real_deadline;
    uint64_t armed_order = 0;  // timers with one deadline expire in the order they were started
};

struct timer_state {
    registry<kernel_timer> timers;
    uint64_t starts = 0;
    bool real_time_thread = false;
    std::condition_variable real_time_changed;
    // When the timer thread wakes by itself; a start is told to it only when
    // it needs an earlier wake-up, since busy services re-arm all the time.
    steady::time_point sleeping_until = steady::time_point::max();
};

timer_state &state() { return leaked<timer_state>(); }

void expire_locked(kernel_timer &t)
{
    // A semaphore deleted under the timer makes the expiry a no-op.
    announce_kernel_timer_expired_locked(t.semaphore, t.name);
    semaphore_release_locked(t.semaphore);
    if (t.periodic && t.count != 0) {
        t.virtual_deadline += t.count;
        t.real_deadline += std::chrono::milliseconds(t.count);
    } else {
        t.armed = false;
    }
}

// Expires every armed timer of one time base that `due` selects, earliest first.
template <class Due, class Earlier>
void expire_due_locked(Due due, Earlier earlier)
{
    // The earliest due one is found by one look at each timer, without a
    // list of them made on every step of the clock; it is kept alive while
    // it expires.
    for (;;) {
        const std::shared_ptr<kernel_timer> *first = nullptr;
        state().timers.for_each([&](uintptr_t, const std::shared_ptr<kernel_timer> &t) {
            if (t->armed && due(*t) && (first == nullptr || earlier(*t, **first)))
                first = &t;
        });
        if (first == nullptr)
            return;
        const std::shared_ptr<kernel_timer> expiring = *first;
        expire_locked(*expiring);
    }
}

void *real_time_expiry(void *)
{
    pthread_setname_np(pthread_self(), "kelsim-timers");
    auto lk = lock_kernel();
    for (;;) {
        bool any = false;
        steady::time_point next{};
        state().timers.for_each([&](uintptr_t, const std::shared_ptr<kernel_timer> &t) {
            if (t->armed && !t->in_virtual_time && (!any || t->real_deadline < next)) {
                next = t->real_deadline;
                any = true;
            }
        });
        if (!any) {
            state().sleeping_until = steady::time_point::max();
            state().real_time_changed.wait(lk);
        } else if (steady::now() < next) {
            state().sleeping_until = next;
            state().real_time_changed.wait_until(lk, next);
        } else
            expire_due_locked([now = steady::now()](const kernel_timer &t) {
                return !t.in_virtual_time && t.real_deadline <= now;
            },
                              [](const kernel_timer &a, const kernel_timer &b) {
                                  return a.real_deadline != b.real_deadline ? a.real_deadline < b.real_deadline
                                                                            : a.armed_order < b.armed_order;
                              });
    }
    return nullptr;
}

int32_t arm_locked(kernel_timer &t)
{
    t.armed_order = ++state().starts;
    if (t.count == 0) {
        t.armed = false;
        announce_kernel_timer_expired_locked(t.semaphore, t.name);
        semaphore_release_locked(t.semaphore);
        return 0;
    }
    t.armed = true;
    t.in_virtual_time = virtual_time();
    if (t.in_virtual_time) {
        t.virtual_deadline = virtual_now_locked() + t.count;
        return 0;
    }
    t.real_deadline = real_time_after_ticks_locked(t.count);
    timer_state &s = state();
    if (!s.real_time_thread) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t host;
        const int rc = create_kernel_thread(&host, &attr, real_time_expiry, nullptr, true);
        pthread_attr_destroy(&attr);
        if (rc != 0) {
            t.armed = false;
            return KELSIM_ENOMEM;
        }
        s.real_time_thread = true;
    }
    if (t.real_deadline < s.sleeping_until)
        s.real_time_changed.notify_all();
    return 0;
}

uintptr_t timer_create(const uintptr_t *args)
{
    auto lk = lock_kernel();
    const uintptr_t semaphore = args[1];
    if (!semaphore_exists_locked(semaphore))
        return refuse(KELSIM_EINVAL);
    auto t = std::make_shared<kernel_timer>();
    t->semaphore = semaphore;
    const char *name = arg<const char *>(args, 0);
    t->name = name != nullptr ? name : "";
    return state().timers.add(std::move(t));
}

uintptr_t timer_delete(const uintptr_t *args)
{
    auto lk = lock_kernel();
    if (state().timers.remove(args[0]) == nullptr)
        return fail(KELSIM_ERROR);
    return answer(0);
}

uintptr_t timer_start(const uintptr_t *args)
{
    auto lk = lock_kernel();
    std::shared_ptr<kernel_timer> t = state().timers.find(args[0]);
    if (t == nullptr)
        return fail(KELSIM_ERROR);
    if (int32_t status = arm_locked(*t))
        return fail(status);
    return answer(0);
}

uintptr_t timer_stop(const uintptr_t *args)
{
    auto lk = lock_kernel();
    std::shared_ptr<kernel_timer> t = state().timers.find(args[0]);
    if (t == nullptr)
        return fail(KELSIM_ERROR);
    t->armed = false;
    return answer(0);
}

uintptr_t timer_control(const uintptr_t *args)
{
    const uint32_t cmd = arg<uint32_t>(args, 1);
    auto *ticks = arg<kel_tick_t *>(args, 2);
    auto lk = lock_kernel();
    std::shared_ptr<kernel_timer> t = state().timers.find(args[0]);
    if (t == nullptr)
        return fail(KELSIM_ERROR);
    // The library's own commands for its software timers, of which the
    // kernel timer understands the first four.
    switch (cmd) {
    case KEL_TIMER_SET_TIME:
    case KEL_TIMER_GET_TIME:
        if (ticks == nullptr)
            return fail(KELSIM_EINVAL);
        if (cmd == KEL_TIMER_SET_TIME)
            t->count = *ticks;
        else
            *ticks = t->count;
        return answer(0);
    case KEL_TIMER_SET_ONESHOT:
    case KEL_TIMER_SET_PERIODIC:
        t->periodic = cmd == KEL_TIMER_SET_PERIODIC;
        return answer(0);
    default:
        return fail(KELSIM_EINVAL);
    }
}

registrar timer_calls{
    {_NRSYS_timer_create, timer_create},
    {_NRSYS_timer_delete, timer_delete},
    {_NRSYS_timer_start, timer_start},
    {_NRSYS_timer_stop, timer_stop},
    {_NRSYS_timer_control, timer_control},
};

}  // namespace

bool next_timer_deadline_locked(uint64_t &deadline)
{
    bool found = false;
    state().timers.for_each([&](uintptr_t, const std::shared_ptr<kernel_timer> &t) {
        if (t->armed && t->in_virtual_time && (!found || t->virtual_deadline < deadline)) {
            deadline = t->virtual_deadline;
            found = true;
        }
    });
    return found;
}

void fire_due_timers_locked(uint64_t now)
{
    expire_due_locked([now](const kernel_timer &t) { return t.in_virtual_time && t.virtual_deadline <= now; },
                      [](const kernel_timer &a, const kernel_timer &b) {
                          return a.virtual_deadline != b.virtual_deadline ? a.virtual_deadline < b.virtual_deadline
                                                                          : a.armed_order < b.armed_order;
                      });
}

}  // namespace kelsim
