/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The ordered timer list: deadline comparisons on the wrapping tick, and the
 * search for the place where a started timer is linked.
 *
 * The list is sorted by deadline, earliest first; timers with one deadline
 * stand in start order. Every comparison looks at the unsigned difference of
 * two ticks and works within half the tick range, so a list whose deadlines
 * lie within half the range is sorted whatever the tick's wrap.
 */
#ifndef KEL_TIMER_LIST_H
#define KEL_TIMER_LIST_H

#include "keldef.h"
#include "kelservice.h"

namespace kel::timer_list {

// Largest unsigned tick difference that still counts as "not before".
constexpr kel_tick_t half_range = 0x7FFFFFFEu;

// The deadline has come when the tick reads `now`.
constexpr bool reached(kel_tick_t now, kel_tick_t deadline)
{
    return static_cast<kel_tick_t>(now - deadline) <= half_range;
}

// A listed deadline `listed` stands after a new deadline `d`: it is later.
// Equal deadlines are not later, so a new timer goes behind them. (The
// difference is 1 to half_range: one compare, which a search can make
// without a branch.)
constexpr bool later(kel_tick_t listed, kel_tick_t d)
{
    return static_cast<kel_tick_t>(listed - d - 1u) < half_range;
}
static_assert(!later(5, 5) && later(6, 5) && later(5 + half_range, 5) && !later(6 + half_range, 5) && !later(4, 5),
              "later: 1 to half_range ahead");

inline kel_timer *timer_of(kel_list_t *node) { return kel_list_entry(node, kel_timer, row); }

inline kel_tick_t deadline_of(kel_list_t *node) { return timer_of(node)->timeout_tick; }

// The node after which a timer with deadline `d` is linked, in a sorted
// list whose first timer is not later than d and whose last timer is: behind
// every timer that is not later than d, before the first that is. The
// search goes on from both ends in step and costs twice the distance from
// the nearer end; the two ends meet at the one place where the walk from
// the head stops (kel_timer_index.h says when a list is sorted).
inline kel_list_t *place_between(kel_list_t *first, kel_list_t *last, kel_tick_t d)
{
    kel_list_t *front = first;       // nothing up to here is later than d
    kel_list_t *back = last->prev;   // everything behind this is later than d
    for (;;) {
        if (!later(deadline_of(back), d))
            return back;
        kel_list_t *const next = front->next;
        if (later(deadline_of(next), d))
            return front;
        front = next;
        back = back->prev;
    }
}

}  // namespace kel::timer_list

#endif /* KEL_TIMER_LIST_H */
