/*
 * An index over the ordered timer list, so that finding a start's place and
 * unlinking a timer cost O(log n) whatever the deadline, while the list and
 * its order stay exactly what the walk from the head gives.
 *
 * What makes a search possible: the list is "sorted" while its deadlines lie
 * in one window of at most half the tick range, in list order (each step
 * from a timer to the next moves the deadline on by 0 to half the range, and
 * all the steps together by no more). Then "later than d" holds for a tail of
 * the list, or for the whole list from its first timer on, and the walk stops
 * at the first timer of that tail. Every link checks in O(1) that the list
 * stays sorted; taking timers out never unsorts it. A list that is not sorted
 * (deadlines spread over more than half the range) is walked from the head,
 * and checked again now and then, after as many steps as it has timers.
 *
 * The index holds one node per run of equal deadlines (timers with one
 * deadline stand together in a sorted list, in start order): the run's last
 * timer, behind which the next start with that deadline is linked. Nodes form
 * a treap ordered like the list, its priorities a hash of the deadline, in
 * one block of nodes that the library allocates itself, grown and shrunk by
 * a quarter, at most 4/3 node per run. Short lists have no index: the search
 * from both ends is as fast there. When the block cannot be had, the list is
 * searched without it, with the same result, and the index is tried again
 * after as many steps as the list has timers.
 *
 * The timer records are not touched: the index reads their links and
 * deadlines only. Everything here runs under the list lock.
 */
#ifndef KEL_TIMER_INDEX_H
#define KEL_TIMER_INDEX_H

#include <stdint.h>
#include <stdlib.h>

#include "kel_timer_list.h"

namespace kel::timer_list {

class deadline_index {
public:
    // Lists of fewer timers than this have no index; one is built when a
    // list reaches twice as many.
    static constexpr size_t drop_below = 32;
    static constexpr size_t build_at = 2 * drop_below;

    struct node {
        kel_timer *last;  // the last timer of a run of equal deadlines; null: a free node
        uint32_t kid[2];  // earlier, later; 0 is none (nodes count from 1)
    };

    // 4/3 node per run of deadlines at the most: on the 32-bit target, where
    // a timer's record is 44 bytes, that is 16 bytes per listed timer.
    static_assert(sizeof(void *) != 4 || sizeof(node) == 12, "an index node is three words");

    // The node after which a timer with deadline d is linked: where the walk
    // from the head stops.
    kel_list_t *place(kel_list_t *head, kel_tick_t d)
    {
        found_ = 0;
        if (kel_list_isempty(head))
            return head;
        if (!sorted_)
            return walk_from_head(head, d);
        if (later(deadline_of(head->next), d))
            return head;
        if (root_ == 0)
            return place_for(head, d);
        uint32_t x = root_;
        while (x != 0) {
            if (later(key(x), d)) {
                x = at(x).kid[0];
            } else {
                found_ = x;
                x = at(x).kid[1];
            }
        }
        return &at(found_).last->row[0];
    }

    // t has just been linked right after `place`, which place() returned.
    void linked(kel_list_t *head, kel_timer *t, kel_list_t *place)
    {
        ++listed_;
        if (sorted_ && !still_sorted(head, t, place)) {
            sorted_ = false;
            drop();
            check_after_ = listed_;
        }
        if (!sorted_) {
            recheck(head);
            return;
        }
        if (root_ == 0) {
            build(head);
            return;
        }
        if (found_ != 0 && key(found_) == t->timeout_tick)
            at(found_).last = t;  // behind the run of its deadline
        else if (!insert(t))
            give_up();
    }

    // t is listed and is about to be unlinked. (A list that is looked at
    // again, or indexed again, is looked at on a link.)
    void unlinking(kel_list_t *head, kel_timer *t)
    {
        if (listed_ == 0)  // a list made empty without unlinking its timers
            return;
        if (--listed_ == 0) {
            forget();
            return;
        }
        if (root_ != 0) {
            if (listed_ < drop_below)
                drop();
            else
                take_out(head, t);
        } else if (check_after_ > 0) {
            --check_after_;
        }
    }

    // The list was made empty: everything is forgotten.
    void forget()
    {
        drop();
        listed_ = 0;
        sorted_ = true;
        check_after_ = 0;
    }

    // For tests and benchmarks: the block the index holds, and whether the
    // list is searched through it.
    size_t bytes() const { return size_t(cap_) * sizeof(node); }
    // Whether list order is deadline order (see above).
    bool sorted() const { return sorted_; }
    bool in_use() const { return root_ != 0; }

private:
    node &at(uint32_t i) const { return nodes_[i - 1]; }
    kel_tick_t key(uint32_t i) const { return at(i).last->timeout_tick; }

    // A fixed mix of the deadline's bits: the treap's shape is that of a
    // tree built in random order, whatever the order of the deadlines.
    static uint32_t priority(kel_tick_t d)
    {
        d ^= d >> 16;
        d *= 0x85EBCA6Bu;
        d ^= d >> 13;
        d *= 0xC2B2AE35u;
        d ^= d >> 16;
        return d;
    }
    uint32_t priority_of(uint32_t i) const { return priority(key(i)); }

    static kel_list_t *walk_from_head(kel_list_t *head, kel_tick_t d)
    {
        kel_list_t *p = head;
        while (p->next != head && !later(deadline_of(p->next), d))
            p = p->next;
        return p;
    }

    // t, linked after p, keeps a sorted list sorted.
    static bool still_sorted(kel_list_t *head, kel_timer *t, kel_list_t *p)
    {
        const kel_list_t *q = t->row[0].next;
        const kel_tick_t d = t->timeout_tick;
        if (p == head && q == head)
            return true;
        const kel_tick_t first = deadline_of(head->next), last = deadline_of(head->prev);
        if (p == head)  // first now; the old first is later than d
            return uint64_t(kel_tick_t(deadline_of(t->row[0].next) - d)) +
                       kel_tick_t(last - deadline_of(t->row[0].next)) <=
                   half_range;
        const kel_tick_t step = d - deadline_of(p);
        if (step > half_range)
            return false;
        if (q == head)  // last now
            return uint64_t(kel_tick_t(deadline_of(p) - first)) + step <= half_range;
        return true;  // the next one is later than d, by at most the step it had from p
    }

    // Is the list sorted? Looked at once per as many steps as it has timers.
    void recheck(kel_list_t *head)
    {
        if (check_after_ > 0) {
            --check_after_;
            return;
        }
        uint64_t span = 0;
        for (kel_list_t *n = head->next; n->next != head; n = n->next) {
            span += kel_tick_t(deadline_of(n->next) - deadline_of(n));
            if (span > half_range) {
                check_after_ = listed_;
                return;
            }
        }
        sorted_ = true;
        build(head);
    }

    // Makes the index of a sorted list that has grown long enough.
    void build(kel_list_t *head)
    {
        if (listed_ < build_at)
            return;
        if (check_after_ > 0) {  // an allocation failed not long ago
            --check_after_;
            return;
        }
        uint32_t runs = 0;
        for (kel_list_t *n = head->next; n != head; n = n->next)
            runs += is_last_of_run(head, n);
        if (!reserve(runs + runs / 8)) {
            give_up();
            return;
        }
        for (kel_list_t *n = head->next; n != head; n = n->next)
            if (is_last_of_run(head, n) && !insert(timer_of(n))) {
                give_up();
                return;
            }
    }

    static bool is_last_of_run(kel_list_t *head, kel_list_t *n)
    {
        return n->next == head || deadline_of(n->next) != deadline_of(n);
    }

    // No index until the list has had as many steps again as it has timers.
    void give_up()
    {
        drop();
        check_after_ = listed_;
    }

    void drop()
    {
        free(nodes_);
        nodes_ = nullptr;
        cap_ = top_ = used_ = free_ = root_ = 0;
        found_ = 0;
    }

    // Room for `cap` nodes, keeping those in use where they are.
    bool reserve(uint32_t cap)
    {
        if (cap < 1)
            cap = 1;
        void *block = realloc(nodes_, size_t(cap) * sizeof(node));
        if (block == nullptr)
            return false;
        nodes_ = static_cast<node *>(block);
        cap_ = cap;
        return true;
    }

    uint32_t new_node(kel_timer *last)
    {
        uint32_t i = free_;
        if (i != 0) {
            free_ = at(i).kid[0];
        } else {
            if (top_ == cap_ && !reserve(cap_ + (cap_ / 4 > 0 ? cap_ / 4 : 1)))
                return 0;
            i = ++top_;
        }
        at(i) = node{last, {0, 0}};
        ++used_;
        return i;
    }

    void free_node(uint32_t i)
    {
        at(i) = node{nullptr, {free_, 0}};
        free_ = i;
        --used_;
    }

    // A node for the run that t begins and ends; false when no node could
    // be had.
    bool insert(kel_timer *t)
    {
        const uint32_t n = new_node(t);
        if (n == 0)
            return false;
        const kel_tick_t d = t->timeout_tick;
        const uint32_t p = priority(d);
        uint32_t *slot = &root_;
        while (*slot != 0 && priority_of(*slot) >= p)
            slot = &at(*slot).kid[later(key(*slot), d) ? 0 : 1];
        // What hangs at the slot is split around d: the earlier part goes
        // left of the new node, the later part right.
        uint32_t x = *slot;
        uint32_t *left = &at(n).kid[0], *right = &at(n).kid[1];
        while (x != 0) {
            if (later(key(x), d)) {
                *right = x;
                right = &at(x).kid[0];
                x = *right;
            } else {
                *left = x;
                left = &at(x).kid[1];
                x = *left;
            }
        }
        *left = *right = 0;
        *slot = n;
        return true;
    }

    // The two subtrees of a node taken out, all of a before all of b, as one.
    uint32_t merge(uint32_t a, uint32_t b)
    {
        uint32_t root = 0;
        uint32_t *slot = &root;
        while (a != 0 && b != 0) {
            if (priority_of(a) >= priority_of(b)) {
                *slot = a;
                slot = &at(a).kid[1];
                a = *slot;
            } else {
                *slot = b;
                slot = &at(b).kid[0];
                b = *slot;
            }
        }
        *slot = a != 0 ? a : b;
        return root;
    }

    // t leaves its run: the run ends one timer earlier, or is gone.
    void take_out(kel_list_t *head, kel_timer *t)
    {
        const kel_tick_t d = t->timeout_tick;
        uint32_t *slot = &root_;
        while (*slot != 0 && key(*slot) != d)
            slot = &at(*slot).kid[later(key(*slot), d) ? 0 : 1];
        if (*slot == 0) {  // cannot be; an index that lost track is no index
            give_up();
            return;
        }
        const uint32_t g = *slot;
        if (at(g).last != t)
            return;  // a later timer of the run stays its last
        kel_list_t *prev = t->row[0].prev;
        if (prev != head && deadline_of(prev) == d) {
            at(g).last = timer_of(prev);
            return;
        }
        *slot = merge(at(g).kid[0], at(g).kid[1]);
        free_node(g);
        shrink();
    }

    // Back to at most 4/3 node per run once a quarter of the block is free:
    // the nodes in the part given back move down into free ones.
    void shrink()
    {
        if (cap_ <= 8 || uint64_t(used_) * 4 >= uint64_t(cap_) * 3)
            return;
        const uint32_t cap = used_ + used_ / 8;
        uint32_t lower = 0;  // free nodes below the new end, found from the bottom
        for (uint32_t i = cap + 1; i <= top_; ++i) {
            if (at(i).last == nullptr)
                continue;
            do
                ++lower;
            while (at(lower).last != nullptr);
            uint32_t *slot = &root_;
            const kel_tick_t d = key(i);
            while (*slot != i)
                slot = &at(*slot).kid[later(key(*slot), d) ? 0 : 1];
            at(lower) = at(i);
            *slot = lower;
        }
        top_ = cap < top_ ? cap : top_;
        free_ = 0;
        for (uint32_t i = top_; i >= 1; --i)
            if (at(i).last == nullptr) {
                at(i).kid[0] = free_;
                free_ = i;
            }
        if (!reserve(cap))  // kept too big, the block would break the bound
            give_up();
    }

    node *nodes_ = nullptr;
    uint32_t cap_ = 0;    // nodes the block holds
    uint32_t top_ = 0;    // nodes ever handed out from the block (the rest is untouched)
    uint32_t used_ = 0;   // nodes in the tree
    uint32_t free_ = 0;   // the first free node below top_, then through kid[0]
    uint32_t root_ = 0;
    uint32_t found_ = 0;  // the run the last place() ended at
    size_t listed_ = 0;
    bool sorted_ = true;
    size_t check_after_ = 0;  // steps before the next look at the list
};

}  // namespace kel::timer_list

#endif /* KEL_TIMER_INDEX_H */
