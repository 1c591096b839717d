// SPDX-License-Identifier: Apache-2.0
// Software timers: the records, the ordered timer list and its lock, the
// re-arm of the one kernel timer, the sweep and the service thread.
//
// The lock guards the list, every link and unlink, the deadlines of listed
// timers, every write of a timer's flag byte, the bookkeeping of the sweeps
// in progress and every arm of the kernel timer. Fields that control
// changes without the lock (function, parameter, time) are read and
// written as relaxed atomics, so a sweep never sees half a pointer.
#include <stdlib.h>

#include <atomic>

#include "kel.h"
#include "kel_gate.h"
#include "kel_timer_index.h"
#include "kel_timer_list.h"
#include "kel_timer_testing.h"
#include "kelservice.h"

using namespace kel;
using namespace kel::timer_list;

namespace {

using timeout_fn = void (*)(void *parameter);

constexpr kel_uint32_t min_stack_size = 4096;
constexpr kel_uint8_t service_priority = 2;
constexpr kel_uint32_t service_time_slice = 10;

// ---- Module state: all zero at load ----
std::atomic<kel_timer_t> hw_timer{nullptr};  // the kernel timer's handle, never read through
std::atomic<kel_mutex_t> mutex{nullptr};     // "utm_mutex", the list lock
std::atomic<kel_sem_t> sem{nullptr};         // "u_timer", released by the kernel timer
kel_list_t kel_soft_timer_list[1];           // not a list until the first bring-up
deadline_index timer_index;                  // the list's search index, guarded by the lock
// Made at compile time, like every static here: loading runs no code.
[[maybe_unused]] constexpr deadline_index index_at_load{};

// What the kernel timer was last armed for (lock held): the deadline, and
// how many arms there have been, so that a sweep tells an arm made while
// it ran. No arm counts before there is a kernel timer, nor from before
// a sweep that left the list empty.
struct {
    kel_tick_t deadline;
    kel_uint32_t arms;
} armed;

// A sweep in progress, kept on the sweeping thread's stack.
struct sweep_frame {
    sweep_frame *outer;
    kel_uint32_t arms_at_begin;  // armed.arms when the sweep began
    // Every timer linked since this sweep began stands at or behind this
    // node (null: none linked). The sweep stops here, so it never fires a
    // timer twice, however often the timer is started again meanwhile.
    kel_list_t *first_new;
    kel_timer *firing;  // the timer whose function runs now (or ran last), or null
    // Both false again once the sweep is done with the timer:
    bool taken_down;    // ... was detached or deleted meanwhile: hands off
    bool owes_free;     // ... was deleted: this sweep frees it when done (only with taken_down)
};
sweep_frame *sweeps;  // guarded by the lock

// The address of a static, hidden from the compiler's view, so that a hot
// function keeps it in a register instead of forming it again from the
// program counter (two instructions on the target) at every use.
template <class T>
inline T *held(T *p)
{
    __asm__("" : "+r"(p));
    return p;
}

template <class T>
T relaxed_load(const T &field) { return __atomic_load_n(&field, __ATOMIC_RELAXED); }
template <class T>
void relaxed_store(T &field, T value) { __atomic_store_n(&field, value, __ATOMIC_RELAXED); }

kel_uint8_t flags_of(const kel_timer *t) { return relaxed_load(t->parent.flag); }
void set_flags(kel_timer *t, kel_uint8_t f) { relaxed_store(t->parent.flag, f); }

bool listed(const kel_timer *t) { return t->row[0].next != &t->row[0]; }

// ---- The lock ----
__attribute__((always_inline)) inline void take(kel_mutex_t m)
{
    while (kel_mutex_take(m, KEL_WAIT_FOREVER) != KEL_OK) {
    }
}

void give(kel_mutex_t m) { kel_mutex_release(m); }

class locked {
public:
    explicit locked(kel_mutex_t m) : m_(m) { take(m_); }
    ~locked() { give(m_); }
    locked(const locked &) = delete;
    locked &operator=(const locked &) = delete;

private:
    kel_mutex_t m_;
};

// ---- What sweeps in progress are told (lock held) ----
// Whether t, just linked, stands in front of `node`. In a sorted list the
// deadlines tell; otherwise the list is followed from t (a list that is not
// sorted is walked by every start anyway).
bool in_front_of(kel_timer *t, kel_list_t *node)
{
    if (timer_index.sorted())
        return later(deadline_of(node), t->timeout_tick);
    for (kel_list_t *n = t->row[0].next; n != kel_soft_timer_list; n = n->next)
        if (n == node)
            return true;
    return false;
}

void note_linked_in_sweeps(kel_timer *t)
{
    for (sweep_frame *s = sweeps; s != nullptr; s = s->outer)
        if (s->first_new == nullptr || in_front_of(t, s->first_new))
            s->first_new = &t->row[0];
}

// The list's state as a hot function holds it: the addresses of the head,
// its index and the chain of sweeps, each formed once.
struct list_refs {
    kel_list_t *head;
    deadline_index &index;
    sweep_frame **sweeps;
};
inline list_refs hold_list() { return {held(kel_soft_timer_list), *held(&timer_index), held(&sweeps)}; }

__attribute__((always_inline)) inline void note_unlinking(kel_list_t *node, const list_refs &l)
{
    for (sweep_frame *s = *l.sweeps; s != nullptr; s = s->outer)
        if (s->first_new == node)
            s->first_new = node->next == l.head ? nullptr : node->next;
}

// Mostly there is no sweep to tell; and a timer linked last (a periodic
// restart) stands in front of no node, so only a sweep with no new timer
// yet takes it as its first.
__attribute__((always_inline)) inline void note_linked(kel_timer *t, const list_refs &l)
{
    sweep_frame *s = *l.sweeps;
    if (s == nullptr)
        return;
    if (t->row[0].next != l.head) {
        note_linked_in_sweeps(t);
        return;
    }
    for (; s != nullptr; s = s->outer)
        if (s->first_new == nullptr)
            s->first_new = &t->row[0];
}

// Tells the sweeps running t's function that t is taken down; returns true
// when one of them will free it (a delete), so the caller must not.
bool note_taken_down(kel_timer *t, bool deleted)
{
    bool deferred = false;
    for (sweep_frame *s = sweeps; s != nullptr; s = s->outer) {
        if (s->firing != t)
            continue;
        s->taken_down = true;
        if (deleted && !deferred)
            s->owes_free = deferred = true;
    }
    return deferred;
}

// A deleted timer is freed by the last sweep that runs its function.
void free_when_unused(sweep_frame &self, kel_timer *t)
{
    for (sweep_frame *s = sweeps; s != nullptr; s = s->outer)
        if (s != &self && s->firing == t) {
            s->owes_free = true;
            return;
        }
    free(t);
}

// ---- The list (lock held) ----
// Unlinks a listed timer. `moving_to`, when not null, is the deadline the
// timer is linked at next.
void unlink_listed(kel_timer_t timer, const kel_tick_t *moving_to)
{
    const list_refs l = hold_list();
    note_unlinking(&timer->row[0], l);
    l.index.unlinking(l.head, timer, moving_to);
    kel_list_remove(&timer->row[0]);
}

// A timer that is not listed points to itself, and unlinking it would
// change nothing.
__attribute__((always_inline)) inline void _kel_timer_remove(kel_timer_t timer, const kel_tick_t *moving_to = nullptr)
{
    if (listed(timer))
        unlink_listed(timer, moving_to);
}

kel_tick_t kel_timer_list_next_timeout(kel_list_t *timer_list)
{
    if (kel_list_isempty(timer_list))
        return KEL_TICK_MAX;
    return deadline_of(timer_list->next);
}

// Links the timer, not listed, at `deadline`, and sets its
// KEL_TIMER_ACTIVE. One copy for the start and the sweep: the library's
// code is bounded.
__attribute__((noinline)) void link_at(kel_timer_t timer, kel_tick_t deadline)
{
    const list_refs l = hold_list();
    timer->timeout_tick = deadline;
    l.index.link(l.head, timer, deadline);
    set_flags(timer, flags_of(timer) | KEL_TIMER_ACTIVE);
    note_linked(timer, l);
}

// link_at() for the common restart of a sweep, a deadline behind the last
// timer's: no search, and none of its checks made twice. Any other deadline
// goes to link_at().
__attribute__((noinline)) void link_last(kel_timer_t timer, kel_tick_t deadline)
{
    const list_refs l = hold_list();
    if (!l.index.goes_last(l.head, deadline)) {
        link_at(timer, deadline);
        return;
    }
    timer->timeout_tick = deadline;
    kel_list_insert_before(l.head, &timer->row[0]);
    l.index.linked_last(l.head, timer);
    set_flags(timer, flags_of(timer) | KEL_TIMER_ACTIVE);
    // Last, so in front of no node: only a sweep with no new timer yet
    // takes it as its first.
    for (sweep_frame *s = *l.sweeps; s != nullptr; s = s->outer)
        if (s->first_new == nullptr)
            s->first_new = &timer->row[0];
}

// Unlinks the timer and links it again at the deadline `now` + its time.
__attribute__((always_inline)) inline void link_started(kel_timer_t timer, kel_tick_t now)
{
    const kel_tick_t deadline = now + relaxed_load(timer->init_tick);
    _kel_timer_remove(timer, &deadline);
    link_at(timer, deadline);
}

// ---- The kernel timer (lock held) ----
// The re-arm step: arms the kernel timer for the first deadline in the
// list. A first deadline that has passed already has a wake-up coming (the
// kernel timer was armed for it, or for an earlier one, when it became
// first), so it is left alone; except where nothing may have armed for it:
// after a sweep, which may leave a due timer for the next wake-up, after a
// start that made its timer first when its deadline passed on the way (a
// time of 0 on a busy system), and when a later bring-up makes the kernel
// timer for timers started without one. There the kernel timer is armed to
// wake at once.
void kel_hw_timer_update(bool wake_now_when_passed)
{
    if (kel_list_isempty(kel_soft_timer_list))  // also when the first deadline is 0xFFFFFFFF
        return;
    kel_tick_t next_timeout = kel_timer_list_next_timeout(kel_soft_timer_list);
    const kel_tick_t current_tick = kel_tick_get();
    // "Passed" is the sweep's own test of a due timer, save for a deadline
    // of this very tick, which is armed with a count of 0. A start beyond
    // half the range (outside what start allows, but callers do it) would
    // otherwise look passed here and not due to the sweep: the service
    // would wake at once, find nothing, and arm at once again, for ever.
    if (next_timeout != current_tick && reached(current_tick, next_timeout)) {
        if (!wake_now_when_passed)
            return;
        next_timeout = current_tick;
    }
    const kel_timer_t hw = hw_timer.load(std::memory_order_relaxed);
    if (hw != nullptr)
        armed = {next_timeout, armed.arms + 1};
    kcall<void>(_NRSYS_timer_stop, hw);
    next_timeout -= current_tick;
    kcall<void>(_NRSYS_timer_control, hw, KEL_TIMER_SET_TIME, &next_timeout);
    kcall<void>(_NRSYS_timer_start, hw);
}

// Whether the kernel timer is set for the first deadline already, at the
// end of a sweep: armed for it while the sweep ran (by a start in a timer
// function; its wake-up is still to come, or waits in the semaphore), or
// before and not yet expired.
//
// A sweep that leaves the list empty arms nothing, though it may have taken
// the wake-up of the last arm: with two service threads, a sweep that began
// before that arm would then count on a wake-up already spent, once its
// restart of a periodic timer of time 0 stands first at that very deadline.
// So such a sweep forgets the arms, and every sweep still running re-arms
// when it ends. (A sweep that took a wake-up and leaves timers re-arms, or
// counts on an arm made since it began or not yet expired.)
bool armed_for_first(const sweep_frame &self)
{
    if (armed.arms == 0 || kel_list_isempty(kel_soft_timer_list))
        return false;
    const kel_tick_t first = kel_timer_list_next_timeout(kel_soft_timer_list);
    if (armed.deadline != first)
        return false;
    return armed.arms != self.arms_at_begin || !reached(kel_tick_get(), first);
}

// The sweep is done with a timer whose function has returned (lock held);
// `now` is the tick read since the lock was taken back.
void finish_firing(sweep_frame &self, kel_timer *t, kel_tick_t now)
{
    // self.firing stays t until the next timer's function: only a thread
    // that holds the lock reads it, and this one holds it until then.
    if (self.taken_down) {  // detached or deleted, and then perhaps this sweep's to free
        if (self.owes_free)
            free_when_unused(self, t);
        self.taken_down = self.owes_free = false;  // for the next timer
        return;
    }
    const kel_uint8_t f = flags_of(t);
    if ((f & KEL_TIMER_PERIODIC) && (f & KEL_TIMER_ACTIVE)) {
        // No re-arm here: the sweep re-arms once when it ends. A restart
        // whose arm would make a kernel call leaves its timer, or one not
        // yet due, first in the list; the sweep then stops at that timer
        // and re-arms without letting go of the lock in between, so only
        // that last arm could ever be seen. (A timer due at this very tick
        // may stand first instead: the sweep fires it next, so an arm for
        // it would only wake the service for nothing.)
        // Out of the list since the sweep took it out, unless its function
        // started it again.
        const kel_tick_t deadline = now + relaxed_load(t->init_tick);
        if (listed(t))
            unlink_listed(t, &deadline);
        link_last(t, deadline);
    } else if (!listed(t)) {
        set_flags(t, f & ~KEL_TIMER_ACTIVE);
    }
    // A one-shot timer that its function started again is back in the
    // list and stays active.
}

// One wake-up per due instant: no arm before the sweep, which would be for
// the very deadline the sweep is about to fire (a count of 0, and so a
// second wake-up that fires nothing). The sweep arms once, at its end, for
// what it leaves first.
void kel_thread_timer_handler() { kel_soft_timer_check(); }

void timer_thread_entry(void *)
{
    while (kel_sem_take(sem.load(std::memory_order_acquire), KEL_WAIT_FOREVER) == KEL_OK)
        kel_thread_timer_handler();
}

void _kel_timer_init(kel_timer_t timer, timeout_fn timeout, void *parameter, kel_tick_t time, kel_uint8_t flag)
{
    timer->parent.flag = flag & ~KEL_TIMER_ACTIVE;
    timer->timeout_func = timeout;
    timer->parameter = parameter;
    timer->timeout_tick = 0;
    timer->init_tick = time;
    kel_list_init(&timer->row[0]);
}

// A detach or a delete: one copy of both. Without the lock the service is
// not up, so no timer can be in the list.
__attribute__((noinline)) kel_err_t take_down(kel_timer_t timer, bool deleted)
{
    const kel_mutex_t m = mutex.load(std::memory_order_acquire);
    if (m == nullptr) {
        if (deleted)
            free(timer);
        else
            kel_list_remove(&timer->row[0]);
        return KEL_OK;
    }
    locked hold(m);
    _kel_timer_remove(timer);
    if (!note_taken_down(timer, deleted) && deleted)
        free(timer);
    return KEL_OK;
}

}  // namespace

// ---- Timer records ----
void kel_timer_init(kel_timer_t timer, const char *, void (*timeout)(void *parameter), void *parameter,
                    kel_tick_t time, kel_uint8_t flag)
{
    _kel_timer_init(timer, timeout, parameter, time, flag);
}

// A null function would be called at address 0 by the service at the first
// expiry: refused here, as a record that could not be had.
kel_timer_t kel_timer_create(const char *, void (*timeout)(void *parameter), void *parameter, kel_tick_t time,
                             kel_uint8_t flag)
{
    if (timeout == nullptr)
        return nullptr;
    auto *timer = static_cast<kel_timer_t>(malloc(sizeof(kel_timer)));
    if (timer != nullptr)
        _kel_timer_init(timer, timeout, parameter, time, flag);
    return timer;
}

kel_err_t kel_timer_detach(kel_timer_t timer) { return take_down(timer, false); }

kel_err_t kel_timer_delete(kel_timer_t timer) { return take_down(timer, true); }

// The tick is read first; the unlink and the link then happen in one locked
// section, so two starts of one timer cannot both link it.
kel_err_t kel_timer_start(kel_timer_t timer)
{
    const kel_mutex_t m = mutex.load(std::memory_order_acquire);
    if (m == nullptr)
        return KEL_BAD_HANDLE;
    const kel_tick_t now = kel_tick_get();
    take(m);
    link_started(timer, now);
    kel_hw_timer_update(kel_soft_timer_list->next == &timer->row[0]);
    give(m);
    return KEL_OK;
}

kel_err_t kel_timer_stop(kel_timer_t timer)
{
    if (!(flags_of(timer) & KEL_TIMER_ACTIVE))
        return -1;
    const kel_mutex_t m = mutex.load(std::memory_order_acquire);
    if (m == nullptr) {
        set_flags(timer, flags_of(timer) & ~KEL_TIMER_ACTIVE);
        return KEL_OK;
    }
    // Tested again under the lock: a sweep may have finished with the timer
    // meanwhile. Once this returns 0 no sweep starts the timer again.
    locked hold(m);
    const kel_uint8_t f = flags_of(timer);
    if (!(f & KEL_TIMER_ACTIVE))
        return -1;
    _kel_timer_remove(timer);
    set_flags(timer, f & ~KEL_TIMER_ACTIVE);
    return KEL_OK;
}

// A command whose `arg` would be read or written through a null pointer, or
// a null function the service would call at the next expiry, is refused:
// -1, as for a stop of a timer that is not active, and nothing changes.
kel_err_t kel_timer_control(kel_timer_t timer, int cmd, void *arg)
{
    constexpr kel_err_t refused = -1;
    switch (cmd) {
    case KEL_TIMER_SET_TIME:
    case KEL_TIMER_GET_TIME:
    case KEL_TIMER_GET_FUNC:
    case KEL_TIMER_SET_FUNC:
    case KEL_TIMER_GET_PARAMETER:
        if (arg == nullptr)
            return refused;
        break;
    default:
        break;
    }
    switch (cmd) {
    case KEL_TIMER_SET_TIME:
        relaxed_store(timer->init_tick, *static_cast<kel_tick_t *>(arg));
        break;
    case KEL_TIMER_GET_TIME:
        *static_cast<kel_tick_t *>(arg) = relaxed_load(timer->init_tick);
        break;
    case KEL_TIMER_SET_ONESHOT:
    case KEL_TIMER_SET_PERIODIC: {
        // The sweep reads the flag when the function returns; the change
        // must not slip in between its test and its restart.
        const kel_mutex_t m = mutex.load(std::memory_order_acquire);
        if (m != nullptr)
            take(m);
        const kel_uint8_t f = flags_of(timer);
        set_flags(timer, cmd == KEL_TIMER_SET_PERIODIC ? f | KEL_TIMER_PERIODIC : f & ~KEL_TIMER_PERIODIC);
        if (m != nullptr)
            give(m);
        break;
    }
    case KEL_TIMER_GET_FUNC:
        *static_cast<timeout_fn *>(arg) = relaxed_load(timer->timeout_func);
        break;
    case KEL_TIMER_SET_FUNC:
        relaxed_store(timer->timeout_func, reinterpret_cast<timeout_fn>(arg));
        break;
    case KEL_TIMER_GET_PARAMETER:
        *static_cast<void **>(arg) = relaxed_load(timer->parameter);
        break;
    case KEL_TIMER_SET_PARAMETER:
        relaxed_store(timer->parameter, arg);
        break;
    default:
        break;
    }
    return KEL_OK;
}

// ---- The service ----
void kel_system_timer_init(kel_uint32_t timer_stack_size)
{
    // Bring-up does not race with itself: what this call may have made is
    // read back relaxed; what other threads read is published with release.
    if (sem.load(std::memory_order_relaxed) == nullptr)
        sem.store(kel_sem_create("u_timer", 0, KEL_IPC_FLAG_FIFO), std::memory_order_release);
    // Nothing reads the list before the lock exists (start refuses without
    // it), so the list is made when the lock is; and a lock made here is
    // published only once the kernel timer has been tried, so no timer can
    // be started in between.
    kel_mutex_t m = mutex.load(std::memory_order_acquire);
    const bool lock_existed = m != nullptr;
    if (!lock_existed) {
        m = kel_mutex_create("utm_mutex", KEL_IPC_FLAG_FIFO);
        if (m != nullptr) {
            kel_list_init(kel_soft_timer_list);
            timer_index.forget();
        }
    }
    // Without a semaphore there is no handle to make the kernel timer on;
    // the next call tries again.
    const kel_sem_t s = sem.load(std::memory_order_relaxed);
    if (hw_timer.load(std::memory_order_relaxed) == nullptr && s != nullptr) {
        hw_timer.store(kcall<kel_timer_t>(_NRSYS_timer_create, "u_timer", s->data, 0, 0), std::memory_order_release);
        // Timers started while there was no kernel timer have no wake-up
        // coming: arm for the first of them, at once if it is due already.
        if (lock_existed && hw_timer.load(std::memory_order_relaxed) != nullptr) {
            locked hold(m);
            kel_hw_timer_update(true);
        }
    }
    if (!lock_existed && m != nullptr)
        mutex.store(m, std::memory_order_release);

    if (timer_stack_size < min_stack_size)
        timer_stack_size = min_stack_size;
    const kel_thread_t thread = kel_thread_create("u_timer", timer_thread_entry, nullptr, timer_stack_size,
                                                  service_priority, service_time_slice);
    // A thread the kernel would not start is deleted, and its start context
    // with it; the next call adds another.
    if (thread != nullptr && kel_thread_startup(thread) != KEL_OK)
        kel_thread_delete(thread);
}

// Fires every due timer that was in the list when the sweep began, earliest
// first. The list is looked at from its first node after every function,
// since the node that followed the fired timer may have been stopped, moved
// or freed meanwhile.
void kel_soft_timer_check(void)
{
    const kel_mutex_t m = mutex.load(std::memory_order_acquire);
    if (m == nullptr)
        return;
    kel_tick_t current_tick = kel_tick_get();
    take(m);
    sweep_frame self{sweeps, armed.arms, nullptr, nullptr, false, false};
    sweeps = &self;
    const list_refs l = hold_list();
    for (;;) {
        if (kel_list_isempty(l.head)) {
            armed.arms = 0;  // see armed_for_first()
            break;
        }
        kel_list_t *first = l.head->next;
        kel_timer *t = timer_of(first);
        if (!reached(current_tick, t->timeout_tick) || first == self.first_new)
            break;
        unlink_listed(t, nullptr);
        self.firing = t;  // taken_down and owes_free are false
        const timeout_fn fn = relaxed_load(t->timeout_func);
        void *const parameter = relaxed_load(t->parameter);
        give(m);
        fn(parameter);
        // One tick read, once the lock is back, serves the restart (which
        // reads it there, so its deadline is unchanged) and the next due
        // test (which can only find due what is due by then).
        take(m);
        current_tick = kel_tick_get();
        finish_firing(self, t, current_tick);
    }
    // Unlink this sweep's frame from the chain.
    sweep_frame **link = &sweeps;
    while (*link != &self)
        link = &(*link)->outer;
    *link = self.outer;
    // Whatever is first now, even a timer this sweep had to leave, gets a
    // wake-up: nothing waits for a start that may never come.
    if (!armed_for_first(self))
        kel_hw_timer_update(true);
    give(m);
}

// ---- For unit tests of this module (kel_timer_testing.h) ----
// They run on the hosted gate only, so the shipping library carries none of it.
#if defined(KEL_GATE_HOSTED)
extern "C" __attribute__((visibility("hidden"))) kel_list_t *_kel_timer_list_head(void)
{
    return kel_soft_timer_list;
}

extern "C" __attribute__((visibility("hidden"))) void _kel_timer_forget_service(void)
{
    hw_timer.store(nullptr);
    free(mutex.exchange(nullptr));
    free(sem.exchange(nullptr));
    kel_soft_timer_list->next = kel_soft_timer_list->prev = nullptr;
    timer_index.forget();
    sweeps = nullptr;
    armed = {};
}

extern "C" __attribute__((visibility("hidden"))) size_t _kel_timer_index_bytes(void)
{
    return timer_index.bytes();
}
#endif
