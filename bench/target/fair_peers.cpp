// SPDX-License-Identifier: Apache-2.0
// The fair peers (peers.h): a start into a binary heap of timer records and a
// sweep of a sorted list, each with the kernel calls of kel's own.
#include <unistd.h>

#include "peers.h"
#include "sys/kel_syscall.h"

namespace {

constexpr uint32_t half_range = 0x7FFFFFFEu;

// The timer list's order: `listed` is later than `d` by 1 to half the range.
inline bool later(uint32_t listed, uint32_t d) { return uint32_t(listed - d - 1u) < half_range; }
// The deadline has come when the tick reads `now`.
inline bool reached(uint32_t now, uint32_t deadline) { return uint32_t(now - deadline) <= half_range; }

void take(kel_mutex_t m)
{
    while (kel_mutex_take(m, KEL_WAIT_FOREVER) != KEL_OK) {
    }
}

// ---- (a) The heap ----
// a fires before b: the earlier deadline, or of equal ones the earlier start.
inline bool before(const fair_heap_timer *a, const fair_heap_timer *b)
{
    if (a->deadline != b->deadline)
        return later(b->deadline, a->deadline);
    return int32_t(a->order - b->order) < 0;
}

inline void put(fair_heap_timer **slots, uint32_t i, fair_heap_timer *t)
{
    slots[i] = t;
    t->slot = i;
}

// t goes into slot i or above it.
void sift_up(fair_heap_timer **slots, uint32_t i, fair_heap_timer *t)
{
    while (i > 0) {
        const uint32_t parent = (i - 1) / 2;
        if (!before(t, slots[parent]))
            break;
        put(slots, i, slots[parent]);
        i = parent;
    }
    put(slots, i, t);
}

// t goes into slot i or below it, in a heap of n.
void sift_down(fair_heap_timer **slots, uint32_t n, uint32_t i, fair_heap_timer *t)
{
    for (;;) {
        uint32_t c = 2 * i + 1;
        if (c >= n)
            break;
        if (c + 1 < n && before(slots[c + 1], slots[c]))
            ++c;
        if (!before(slots[c], t))
            break;
        put(slots, i, slots[c]);
        i = c;
    }
    put(slots, i, t);
}

void take_out(fair_heap *h, fair_heap_timer *t)
{
    const uint32_t i = t->slot;
    t->slot = fair_not_listed;
    fair_heap_timer *const last = h->slots[--h->count];
    if (last == t)
        return;
    if (i > 0 && before(last, h->slots[(i - 1) / 2]))
        sift_up(h->slots, i, last);
    else
        sift_down(h->slots, h->count, i, last);
}

// ---- (b) The list ----
inline void unlink(fair_list_timer *t)
{
    t->next->prev = t->prev;
    t->prev->next = t->next;
    t->next = t->prev = t;
}

// Behind every timer that is not later: equal deadlines in start order.
void link_from_tail(fair_list_timer *head, fair_list_timer *t)
{
    fair_list_timer *p = head->prev;
    while (p != head && later(p->deadline, t->deadline))
        p = p->prev;
    t->next = p->next;
    t->prev = p;
    p->next->prev = t;
    p->next = t;
}

}  // namespace

PEER_API void fair_arm(const fair_kernel *k, uint32_t first, bool wake_now_when_passed)
{
    const uint32_t now = kel_tick_get();
    if (first != now && reached(now, first)) {
        if (!wake_now_when_passed)
            return;
        first = now;
    }
    syscall(_NRSYS_timer_stop, k->kernel_timer);
    uint32_t count = first - now;
    syscall(_NRSYS_timer_control, k->kernel_timer, KEL_TIMER_SET_TIME, &count);
    syscall(_NRSYS_timer_start, k->kernel_timer);
}

PEER_API void fair_heap_start(fair_heap *h, fair_heap_timer *t)
{
    const uint32_t now = kel_tick_get();
    take(h->kernel.lock);
    if (t->slot != fair_not_listed)
        take_out(h, t);
    t->deadline = now + t->time;
    t->order = h->starts++;
    sift_up(h->slots, h->count++, t);
    fair_arm(&h->kernel, h->slots[0]->deadline, h->slots[0] == t);
    kel_mutex_release(h->kernel.lock);
}

PEER_API void fair_heap_stop(fair_heap *h, fair_heap_timer *t)
{
    if (t->slot == fair_not_listed)
        return;
    take(h->kernel.lock);
    if (t->slot != fair_not_listed)
        take_out(h, t);
    kel_mutex_release(h->kernel.lock);
}

PEER_API fair_heap_timer *fair_heap_take_first(fair_heap *h)
{
    take(h->kernel.lock);
    fair_heap_timer *const first = h->count > 0 ? h->slots[0] : nullptr;
    if (first != nullptr)
        take_out(h, first);
    kel_mutex_release(h->kernel.lock);
    return first;
}

PEER_API void fair_list_init(fair_list *l) { l->head.next = l->head.prev = &l->head; }

PEER_API void fair_list_start(fair_list *l, fair_list_timer *t)
{
    const uint32_t now = kel_tick_get();
    take(l->kernel.lock);
    unlink(t);
    t->deadline = now + t->time;
    link_from_tail(&l->head, t);
    fair_arm(&l->kernel, l->head.next->deadline, l->head.next == t);
    kel_mutex_release(l->kernel.lock);
}

PEER_API void fair_list_stop(fair_list *l, fair_list_timer *t)
{
    take(l->kernel.lock);
    unlink(t);
    kel_mutex_release(l->kernel.lock);
}

// The timers' functions here start and stop no timer; the one relinked
// timer the sweep remembers stays listed.
PEER_API void fair_list_sweep(fair_list *l)
{
    fair_list_timer *const head = &l->head;
    uint32_t now = kel_tick_get();
    take(l->kernel.lock);
    fair_list_timer *frontmost = nullptr;  // of the timers this sweep relinked
    for (;;) {
        fair_list_timer *const t = head->next;
        if (t == head || t == frontmost || !reached(now, t->deadline))
            break;
        unlink(t);
        kel_mutex_release(l->kernel.lock);
        t->func(t->parameter);
        take(l->kernel.lock);
        now = kel_tick_get();
        if (t->periodic) {
            t->deadline = now + t->time;
            link_from_tail(head, t);
            if (frontmost == nullptr || later(frontmost->deadline, t->deadline))
                frontmost = t;
        }
    }
    if (head->next != head)
        fair_arm(&l->kernel, head->next->deadline, true);
    kel_mutex_release(l->kernel.lock);
}
