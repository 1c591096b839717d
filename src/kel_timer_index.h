/* SPDX-License-Identifier: Apache-2.0 */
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
 * The index holds one entry per run of equal deadlines (timers with one
 * deadline stand together in a sorted list, in start order): the run's
 * deadline and its last timer, behind which the next start with that
 * deadline is linked. Entries stand in list order in the leaves of a B+ tree
 * of 256-byte pages; an inner page keeps the first deadline under each
 * child, so a search reads a few pages and no timer. On the x86_64 host a
 * restart's unlink and its search for the new place go down the tree side
 * by side, so that the cache misses of the two overlap; the target, where
 * the instructions are the cost, searches twice. The pages live in one block
 * that the library allocates itself and grows by a quarter. Taking entries
 * out never merges pages; instead, once the block holds more than
 * 4 pointers' worth of bytes per listed timer (16 bytes on the 32-bit
 * target), the tree is built again from the list, seven eighths full, in a
 * block of its size. Short lists have no index: the search from both ends is as fast
 * there. When memory cannot be had, the list is searched without the index,
 * with the same result, and the index is tried again after as many steps as
 * the list has timers.
 *
 * The timer records are not touched: the index reads their links and
 * deadlines only. Everything here runs under the list lock.
 */
#ifndef KEL_TIMER_INDEX_H
#define KEL_TIMER_INDEX_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "kel_timer_list.h"

// On the 32-bit target the search runs in the ARM instruction set, where
// every instruction may be conditional: a halving step is a load, a
// subtract and a conditional add, where Thumb needs an IT in front of the
// add. (ARMv7-A calls between the two sets with BLX, at no cost.)
#if defined(__thumb2__) && defined(__ARM_ARCH_ISA_ARM)
#define KEL_SEARCH_IN_ARM_STATE 1
#define KEL_ARM_STATE , target("arm")
#else
#define KEL_ARM_STATE
#endif

namespace kel::timer_list {

class deadline_index {
public:
    // Lists of fewer timers than this have no index; one is built when a
    // list reaches twice as many.
    static constexpr size_t drop_below = 64;
    static constexpr size_t build_at = 2 * drop_below;
    // The most the block may hold per listed timer.
    static constexpr size_t budget_per_timer = 4 * sizeof(void *);

    // Links t, which is not listed, at its deadline d: where the walk from
    // the head stops. The earliest and the latest deadline (a short timer
    // among long ones, a periodic restart) are the common cases and are
    // looked at first; a deadline between the ends of a long sorted list is
    // linked by the index in one go. (This and unlinking() are inline in
    // their one caller each: they run on every start, stop and fire.)
    __attribute__((always_inline)) void link(kel_list_t *head, kel_timer *t, kel_tick_t d)
    {
        kel_list_t *const first = head->next;
        kel_list_t *place = head;
        if (first != head && !later(deadline_of(first), d)) {
            if (unsorted_) {
                place = walk_from_head(head, d);
            } else {
                kel_list_t *const last = head->prev;
                if (!later(deadline_of(last), d)) {
                    place = last;
                } else if (root_ != 0) {
                    link_in_index(head, t, nullptr);
                    return;
                } else {
                    place = between(first, last, d);
                }
            }
        }
        kel_list_insert_after(place, &t->row[0]);
        linked(head, t, place);
    }

    // Whether a timer at deadline d goes behind the last timer of a sorted
    // list, which stays sorted (d within half the range after the first and
    // the last deadline): where link() puts it then, found from the ends
    // alone. A periodic restart mostly lands there.
    __attribute__((always_inline)) bool goes_last(kel_list_t *head, kel_tick_t d) const
    {
        if (unsorted_)
            return false;
        kel_list_t *const last = head->prev;
        return last == head || (kel_tick_t(d - deadline_of(last)) <= half_range &&
                                kel_tick_t(d - deadline_of(head->next)) <= half_range);
    }

    // t has just been linked right after `place`, which link() chose.
    __attribute__((always_inline)) void linked(kel_list_t *head, kel_timer *t, kel_list_t *place)
    {
        if constexpr (overlap_misses)
            ahead_depth_ = 0;
        ++listed_;
        const bool last = t->row[0].next == head;
        if (unsorted_ || !still_sorted(head, t, place, last)) {
            linked_unsorted(head);
            return;
        }
        if (root_ == 0) {
            if (listed_ >= build_at)
                build(head);
            return;
        }
        if (!(last && place != head && append(t)))
            link_in_index(head, t, place);
    }

    // t has just been linked last, where goes_last() said: linked() with
    // its checks already made.
    __attribute__((always_inline)) void linked_last(kel_list_t *head, kel_timer *t)
    {
        if constexpr (overlap_misses)
            ahead_depth_ = 0;
        ++listed_;
        if (root_ == 0) {
            if (listed_ >= build_at)
                build(head);
            return;
        }
        // With an index the list was not empty: t has a timer in front.
        if (!append(t))
            link_in_index(head, t, t->row[0].prev);
    }

    // A list that was sorted, and is not now, is walked from the head until
    // it is looked at again.
    __attribute__((noinline)) void linked_unsorted(kel_list_t *head)
    {
        if (!unsorted_) {
            unsorted_ = true;
            drop();
            check_after_ = listed_;
        }
        recheck(head);
    }

    // t into the index of a sorted list, after place (the head for a new
    // first run), where t is a new first or last timer. Without a place, t
    // is linked into the list too, where the index finds its deadline: the
    // list's first timer is not later, its last one is.
    __attribute__((noinline)) void link_in_index(kel_list_t *head, kel_timer *t, kel_list_t *place)
    {
        const kel_tick_t d = t->timeout_tick;
        int at;
        if (place == nullptr) {
            kel_list_insert_after(place_in_index(d), &t->row[0]);
            ++listed_;
            at = found_at_;
            // Behind a timer not later than d (in the leaf the search
            // reached): a run grows, or the step to d must stay within half
            // the range; the next timer is later than d, so its step shrinks.
            const kel_tick_t pd = key_of(*found_, at);
            if (pd == d) {
                found_->lf.run[at] = t;  // behind the run of its deadline
                return;
            }
            if (kel_tick_t(d - pd) > half_range) {
                linked_unsorted(head);
                return;
            }
        } else {
            if (place != head) {  // behind the last run, which has no room in its leaf
                at = descend_to_end(true);
            } else {  // a new first run: at the front of the first leaf
                descend_to_end(false);
                path_[depth_ - 1].at = at = -1;
            }
            if (at >= 0 && key_of(*found_, at) == d) {
                found_->lf.run[at] = t;  // the last run grows
                return;
            }
        }
        // A new run, right after run `at` of the leaf.
        page &leaf = *found_;
        if (leaf.count < kLeaf) {  // the common case: room in the leaf
            const int pos = at + 1;
            const size_t behind = size_t(leaf.count++ - pos);
            kel_tick_t *const key = &leaf.lf.key[pos];
            kel_timer **const run = &leaf.lf.run[pos];
            memmove(key + 1, key, behind * sizeof *key);
            memmove(run + 1, run, behind * sizeof *run);
            *key = d;
            *run = t;
        } else if (!insert_after(at, t)) {
            give_up();
        } else if (bytes() > budget_per_timer * listed_) {
            compact(head, nullptr);
        }
    }

    // t is listed and is about to be unlinked. (A list that is looked at
    // again, or indexed again, is looked at on a link.) When t is linked
    // again next, at the deadline *next, the index looks for that place on
    // the way, for the link() that follows.
    __attribute__((always_inline)) void unlinking(kel_list_t *head, kel_timer *t, const kel_tick_t *next = nullptr)
    {
        if constexpr (overlap_misses)
            ahead_depth_ = 0;
        if (listed_ <= 1) {  // the last timer goes, or the list was made empty without unlinking its timers
            if (listed_ == 1)
                forget();
            return;
        }
        --listed_;
        if (root_ == 0) {
            if (check_after_ > 0)
                --check_after_;
            return;
        }
        if (listed_ < drop_below) {
            drop();
            return;
        }
        // Not the last of its run (the next timer has its deadline): the
        // run's entry stays as it is.
        kel_list_t *const following = t->row[0].next;
        if (following == head || deadline_of(following) != t->timeout_tick)
            take_out(head, t, next);
        if (listed_ < compact_below_)
            compact(head, t);
    }

    // The list was made empty: everything is forgotten.
    __attribute__((noinline)) void forget()
    {
        drop();
        listed_ = 0;
        unsorted_ = false;
        check_after_ = 0;
    }

    // For tests and benchmarks: the block the index holds, whether the list
    // is searched through it, and whether list order is deadline order.
    size_t bytes() const { return size_t(cap_) * sizeof(page); }
    bool in_use() const { return root_ != 0; }
    bool sorted() const { return !unsorted_; }

private:
    // Four cache lines on the x86_64 host, where a page's misses are what
    // a search costs. On the target, where its instructions are, twice
    // that: a level less to go down at 100,000 timers, 5 to 10% fewer
    // instructions per start, stop and restart than 256 bytes, 10% fewer
    // than 128 (the entries a link moves are moved by the C library's
    // memmove, one call per page either way).
#if defined(__x86_64__)
    static constexpr size_t kPageBytes = 256;
#else
    static constexpr size_t kPageBytes = 512;
#endif
    static constexpr int kLeaf = (kPageBytes - 8) / (sizeof(kel_tick_t) + sizeof(kel_timer *));  // runs in a leaf
    static constexpr int kInner = (kPageBytes - 16) / 8;  // children of an inner page (keys: two to spare)
    static constexpr int kMaxDepth = 12;                      // 15 to the 8th is over 2^32
    // Prefetching, and a restart's two descents taken side by side so that
    // their cache misses overlap, pay where misses are what a search costs
    // (the x86_64 host). On the target they are instructions and code: a
    // second descent there costs about what the shared one saves.
#if defined(__x86_64__)
    static constexpr bool overlap_misses = true;
#else
    static constexpr bool overlap_misses = false;
#endif

    struct page {
        uint16_t count;
        uint8_t leaf;
        uint32_t next_free;
        union {
            struct {
                kel_tick_t key[kLeaf];  // each run's deadline, so that a search reads no timer
                kel_timer *run[kLeaf];  // the last timer of each run, in list order
            } lf;
            struct {
                // key[i]: the first deadline under child[i] (i > 0); two
                // slots spare, so that the keys fill whole vectors
                kel_tick_t key[kInner + 2];
                uint32_t child[kInner];
            } in;
        };
    };
    static_assert(sizeof(page) == kPageBytes, "a page fills its bytes exactly");

    struct step {
        uint32_t page;
        int at;  // the child taken, or in a leaf the run found (-1: before the first)
    };

    // Page i of the block, 1 for the first: at base_ plus i pages.
    page &pg(uint32_t i) const { return *reinterpret_cast<page *>(base_ + i * sizeof(page)); }
    // The fewest listed timers for which a block of `cap` pages stays
    // within the bound.
    static size_t listed_below(uint32_t cap) { return (size_t(cap) * sizeof(page) + budget_per_timer - 1) / budget_per_timer; }
    void use_block(page *block)
    {
        pages_ = block;
        base_ = uintptr_t(block) - sizeof(page);
    }
    static void kind(page &g, bool leaf)
    {
        g.leaf = leaf;
    }
    static kel_tick_t key_of(const page &leaf, int i) { return leaf.lf.key[i]; }
    // The first deadline under a page.
    static kel_tick_t first_key(const page &g) { return g.leaf ? key_of(g, 0) : g.in.key[0]; }

    // How many of keys[from..n) are not later than d. In a page of a sorted
    // list those stand first, so this is where d goes. With vector compares
    // all the slots of the page are looked at at once, those outside
    // [from, n) masked off; without them the halving steps choose with no
    // branch. (A random deadline makes every branch a coin toss for the
    // predictor.)
    template <int N>
    static int not_later(const kel_tick_t (&keys)[N], int from, int n, kel_tick_t d)
    {
#if defined(__SSE2__) || defined(__ARM_NEON)
        int c = 0;
        for (int i = 0; i < N; ++i)
            c += (i >= from) & (i < n) & !later(keys[i], d);
        return c;
#else
        static_assert(N <= 64, "the halving steps look at most 32 entries apart");
        return count_not_later(keys + from, unsigned(n - from), d);
#endif
    }

    // How many of the m keys at `first` (keys of a page of a sorted list, so
    // that they and d lie within half the tick range of each other) are not
    // later than d. Within half the range a key is not later than d exactly
    // when d - key, taken as a signed number, is not negative: one subtract
    // whose sign decides. Everything in front of b is not later than d;
    // everything from b + p on is later, or lies past the keys. With p the
    // largest power of two up to m, each step after the first is a fixed
    // one: a load, a subtract and a conditional add, with no count to keep.
    static bool not_later_in_window(kel_tick_t key, kel_tick_t d) { return int32_t(d - key) >= 0; }

    __attribute__((always_inline)) static int count_not_later(const kel_tick_t *first, unsigned m, kel_tick_t d)
    {
        if (m < 32)
            return halve(first, m, d);
        const kel_tick_t *b = not_later_in_window(first[m - 32], d) ? first + (m - 32) : first;
        if (not_later_in_window(b[16], d))
            b += 16;
        if (not_later_in_window(b[8], d))
            b += 8;
        if (not_later_in_window(b[4], d))
            b += 4;
        if (not_later_in_window(b[2], d))
            b += 2;
        if (not_later_in_window(b[1], d))
            b += 1;
        return int(b - first) + not_later_in_window(*b, d);
    }


    // count_not_later() for fewer than 32 keys (a small root, a page that
    // lost entries): the steps of their number, in a loop, which is short
    // code for the rarer case.
    __attribute__((noinline)) static int halve(const kel_tick_t *first, unsigned m, kel_tick_t d)
    {
        if (m == 0)
            return 0;
        unsigned p = 1u << (31 - __builtin_clz(m));
        const kel_tick_t *b = not_later_in_window(first[m - p], d) ? first + (m - p) : first;
        while ((p /= 2) > 0)
            if (not_later_in_window(b[p], d))
                b += p;
        return int(b - first) + not_later_in_window(*b, d);
    }

    // Asks for all of a page's cache lines at once, so that the reads of a
    // search that follow miss at most once, not once a step. (Inlined by
    // force: a call that only prefetches looks free of effects to GCC, which
    // then drops it.)
    __attribute__((always_inline)) void fetch(uint32_t p) const
    {
        if constexpr (!overlap_misses)
            return;
        const char *bytes = reinterpret_cast<const char *>(&pg(p));
        for (size_t off = 0; off < sizeof(page); off += 64)
            __builtin_prefetch(bytes + off);
        __builtin_prefetch(bytes + sizeof(page) - 1);  // the block is not line-aligned
    }

    // Down from the root to the leaf for d: in every page the last entry
    // that is not later than d (the first child when there is none). Returns
    // the run found in the leaf, -1 when d is before all of it.
    __attribute__((noinline KEL_ARM_STATE)) int descend(kel_tick_t d)
    {
        if constexpr (overlap_misses) {
            return walk_down(d, nullptr);
        } else {
            // One search for both kinds of page, over all its keys. An
            // inner page's first key may be older than the first deadline
            // under it (the sweep leaves it): only when every other key is
            // later does the search read it, and the first child is taken
            // then whatever it says.
#if defined(KEL_SEARCH_IN_ARM_STATE)
            // In ARM state, down the tree's height in one loop: the
            // subtract's sign is its N flag, and the add is made on "plus".
            // In a page, b is the count found so far (as the page's address
            // plus four bytes a count), and a window of w counts from b on
            // is left; the key at b + w/2 - 1 halves it. With 32 to 63
            // keys, the key at 31 leaves the window of the last 32 counts
            // or of the first 32: six steps for up to 64 counts. With 1 to
            // 31 keys and p the largest power of two up to m, the key at
            // p - 1 leaves a window of p, and the steps are entered at
            // p / 2, three instructions each: one copy of them serves every
            // size. Neither first key read is the first key of the page,
            // unless it has one only; the last step reads it only when the
            // count is 0 or 1.
            static_assert(kLeaf < 64 && kInner < 64, "at most 64 counts");
            static_assert(offsetof(page, lf.key) == 8 && offsetof(page, in.key) == 8, "the keys 8 bytes in");
            static_assert(sizeof(page) == 512 && offsetof(page, in.child) == 264 && sizeof(step) == 8,
                          "the layout the steps below are written for");
            step *s = path_;
            uint32_t p = root_;
            int levels = depth_;
            uintptr_t g, b;  // the page; the count found in it, in the end the run or child taken
            kel_tick_t key, m;
            uint32_t x, y;
            __asm__("0:\tadd %[g], %[base], %[p], lsl #9\n\tldrh %[m], [%[g]]\n\t"
                    "cmp %[m], #32\n\tbhs 1f\n\t"
                    "clz %[x], %[m]\n\tmov %[y], #0x80000000\n\tlsr %[y], %[y], %[x]\n\t"
                    "add %[b], %[g], %[y], lsl #2\n\tldr %[key], [%[b], #4]\n\tmov %[b], %[g]\n\t"
                    "subs %[key], %[d], %[key]\n\tsubpl %[y], %[m], %[y]\n\t"
                    "addpl %[b], %[g], %[y], lsl #2\n\taddpl %[b], %[b], #4\n\t"
                    "sub %[x], %[x], #26\n\tadd %[x], %[x], %[x], lsl #1\n\tadr %[y], 2f\n\t"
                    "add pc, %[y], %[x], lsl #2\n"
                    "1:\tadd %[x], %[g], %[m], lsl #2\n\tldr %[key], [%[g], #132]\n\tmov %[b], %[g]\n\t"
                    "subs %[key], %[d], %[key]\n\tsubpl %[b], %[x], #124\n"
                    "2:\tldr %[key], [%[b], #68]\n\tsubs %[key], %[d], %[key]\n\taddpl %[b], %[b], #64\n\t"
                    "ldr %[key], [%[b], #36]\n\tsubs %[key], %[d], %[key]\n\taddpl %[b], %[b], #32\n\t"
                    "ldr %[key], [%[b], #20]\n\tsubs %[key], %[d], %[key]\n\taddpl %[b], %[b], #16\n\t"
                    "ldr %[key], [%[b], #12]\n\tsubs %[key], %[d], %[key]\n\taddpl %[b], %[b], #8\n\t"
                    "ldr %[key], [%[b], #8]\n\tsubs %[key], %[d], %[key]\n\taddpl %[b], %[b], #4\n\t"
                    // b - g is four times the count c; a leaf takes run c - 1,
                    // an inner page child c - 1, or its first child for 0.
                    "sub %[b], %[b], %[g]\n\tsubs %[levels], %[levels], #1\n\tbeq 3f\n\t"
                    "subs %[b], %[b], #4\n\tmovmi %[b], #0\n\tstr %[p], [%[s]], #4\n\t"
                    "lsr %[x], %[b], #2\n\tstr %[x], [%[s]], #4\n\t"
                    "add %[x], %[g], %[b]\n\tldr %[p], [%[x], #264]\n\tb 0b\n"
                    "3:\tlsr %[b], %[b], #2\n\tsub %[b], %[b], #1\n\tstr %[p], [%[s]]\n\tstr %[b], [%[s], #4]"
                    : [g] "=&r"(g), [b] "=&r"(b), [key] "=&r"(key), [m] "=&r"(m), [x] "=&r"(x), [y] "=&r"(y),
                      [p] "+&r"(p), [s] "+&r"(s), [levels] "+&r"(levels)
                    : [base] "r"(base_), [d] "r"(d)
                    : "cc", "memory");
            const int at = int(b);
            found_ = reinterpret_cast<page *>(g);
            found_at_ = at;
            return at;
#else
            const uintptr_t base = base_;
            step *s = path_;
            for (uint32_t p = root_;; ++s) {
                page &g = *reinterpret_cast<page *>(base + p * sizeof(page));
                const int at = count_not_later(g.lf.key, g.count, d) - 1;
                if (g.leaf) {  // all leaves stand at one depth
                    *s = {p, at};
                    depth_ = int(s - path_) + 1;
                    found_ = &g;
                    found_at_ = at;
                    return at;
                }
                const int c = at < 0 ? 0 : at;
                *s = {p, c};
                p = g.in.child[c];
            }
#endif
        }
    }

    // The same for d into path_ and, when `next` is not null, for *next
    // into ahead_, side by side, so that the misses of the two overlap.
    int walk_down(kel_tick_t d, const kel_tick_t *next)
    {
        if constexpr (!overlap_misses)
            return descend(d);
        const bool both = overlap_misses && next != nullptr;
        depth_ = 0;
        uint32_t p = root_, q = root_;
        for (;;) {
            const page &g = pg(p), &h = pg(q);
            if (g.leaf) {  // all leaves stand at one depth
                const int at = not_later(g.lf.key, 0, g.count, d) - 1;
                if (both) {
                    ahead_[depth_] = {q, not_later(h.lf.key, 0, h.count, *next) - 1};
                    ahead_depth_ = depth_ + 1;
                    ahead_for_ = *next;
                }
                path_[depth_++] = {p, at};
                found_ = &pg(p);
                found_at_ = at;
                return at;
            }
            const int c = not_later(g.in.key, 1, g.count, d);
            path_[depth_] = {p, c};
            p = g.in.child[c];
            if (both) {
                const int e = not_later(h.in.key, 1, h.count, *next);
                ahead_[depth_] = {q, e};
                q = h.in.child[e];
                if (q != p)
                    fetch(q);
            }
            ++depth_;
            fetch(p);
        }
    }

    // The path down the first (or the last) children: to the list's first
    // (or last) run, which the common starts and sweeps move. Returns that
    // run's place in its leaf.
    int descend_to_end(bool last)
    {
        depth_ = 0;
        for (uint32_t p = root_;;) {
            const page &g = pg(p);
            const int at = last ? g.count - 1 : 0;
            path_[depth_++] = {p, at};
            if (g.leaf) {
                (last ? last_leaf_ : first_leaf_) = p;
                found_ = &pg(p);
                found_at_ = at;
                return at;
            }
            p = g.in.child[at];
        }
    }

    // t, a new last timer, into the last leaf without a descent: the last
    // run grows by t, or t is a new run after it while the leaf has room.
    // (An entry at the end of a leaf changes no key above it.)
    __attribute__((always_inline)) bool append(kel_timer *t)
    {
        if (last_leaf_ == 0)
            return false;
        page &leaf = pg(last_leaf_);
        const int n = leaf.count;
        if (key_of(leaf, n - 1) == t->timeout_tick) {
            leaf.lf.run[n - 1] = t;
            return true;
        }
        if (n == kLeaf)
            return false;
        leaf.lf.key[n] = t->timeout_tick;
        leaf.lf.run[n] = t;
        leaf.count = uint16_t(n + 1);
        return true;
    }

    // The place for d in a sorted list whose first timer is not later than d,
    // through the index.
    kel_list_t *place_in_index(kel_tick_t d)
    {
        // The first timer is not later than d, so the leaf reached holds a
        // run that is not later either.
        if (overlap_misses && ahead_depth_ > 0 && ahead_for_ == d && ahead_[ahead_depth_ - 1].at >= 0) {
            depth_ = ahead_depth_;  // found on the way down to the unlink just made
            for (int i = 0; i < depth_; ++i)
                path_[i] = ahead_[i];
            found_ = &pg(path_[depth_ - 1].page);
            found_at_ = path_[depth_ - 1].at;
        } else {
            descend(d);
        }
        if constexpr (overlap_misses)
            ahead_depth_ = 0;
        return &found_->lf.run[found_at_]->row[0];
    }

    // The search of a short sorted list from both ends (kel_timer_list.h),
    // in one copy for the start and the sweep.
    __attribute__((noinline)) static kel_list_t *between(kel_list_t *first, kel_list_t *last, kel_tick_t d)
    {
        return place_between(first, last, d);
    }

    static kel_list_t *walk_from_head(kel_list_t *head, kel_tick_t d)
    {
        kel_list_t *p = head;
        while (p->next != head && !later(deadline_of(p->next), d))
            p = p->next;
        return p;
    }

    // t, linked after p (which link() chose), keeps a sorted list sorted:
    // its deadline is 0 to half the range after p's, and the whole list's
    // span stays within half the range. Each sum below is of two
    // differences of at most half the range, so it cannot wrap.
    __attribute__((always_inline)) bool still_sorted(kel_list_t *head, kel_timer *t, kel_list_t *p, bool last) const
    {
        const kel_tick_t d = t->timeout_tick;
        if (p == head)  // first now; the old first, if any, is later than d
            return last || kel_tick_t(deadline_of(head->prev) - d) <= half_range;
        const kel_tick_t pd = deadline_of(p);
        if (d == pd)  // a run grows: no span changes
            return true;
        if (kel_tick_t(d - pd) > half_range)
            return false;
        // Last now: the span from the first; otherwise the next one is later
        // than d by at most the step it had from p.
        return !last || kel_tick_t(d - deadline_of(head->next)) <= half_range;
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
        unsorted_ = false;
        build(head);
    }

    // The list's runs in order, as a tree is loaded from them: the last
    // timer of each, leaving out `skip` (a timer that is about to be
    // unlinked), or none.
    struct run_cursor {
        kel_list_t *head, *n;
        const kel_timer *skip;

        kel_list_t *after(kel_list_t *node) const
        {
            node = node->next;
            return node != head && timer_of(node) == skip ? node->next : node;
        }
        // The last timer of the run that n stands in; n moves on to the
        // next run.
        kel_timer *next()
        {
            for (;;) {
                kel_list_t *const node = n;
                n = after(node);
                if (n == head || deadline_of(n) != deadline_of(node))
                    return timer_of(node);
            }
        }
    };

    // Makes the index of a sorted list that has grown long enough.
    __attribute__((noinline)) void build(kel_list_t *head)
    {
        if (listed_ < build_at)
            return;
        if (check_after_ > 0) {  // memory was refused not long ago
            --check_after_;
            return;
        }
        compact(head, nullptr);
    }

    // Builds the tree again, from the list without `skip`, in a block of
    // its size. (From the list rather than from the old leaves: a list walk
    // costs about what a walk of the leaves does, and the code is there
    // once.)
    __attribute__((noinline)) void compact(kel_list_t *head, const kel_timer *skip)
    {
        run_cursor c{head, head, skip};
        uint32_t runs = 0;
        for (c.n = c.after(head); c.n != head; ++runs)
            c.next();
        c.n = c.after(head);
        if (!load(c, runs))
            give_up();
    }

    // No index until the list has had as many steps again as it has timers.
    void give_up()
    {
        drop();
        check_after_ = listed_;
    }

    __attribute__((noinline)) void drop()
    {
        ahead_depth_ = 0;
        free(pages_);
        use_block(nullptr);
        cap_ = top_ = free_ = root_ = first_leaf_ = last_leaf_ = 0;
        compact_below_ = 0;
        depth_ = 0;
    }

    // A tree of `runs` runs, seven eighths full, in a block of its own,
    // from the runs the cursor hands out. The pages of one level follow
    // each other: leaves first, then each level of inner pages. On failure
    // nothing has changed.
    bool load(run_cursor &source, uint32_t runs)
    {
        constexpr uint32_t per_leaf = kLeaf * 7 / 8, per_inner = kInner * 7 / 8;
        if (runs == 0)
            return false;
        uint32_t total = 0;
        for (uint32_t n = pages_for(runs, per_leaf);; n = pages_for(n, per_inner)) {
            total += n;
            if (n == 1)
                break;
        }
        // An eighth to grow into, as far as the bound leaves room.
        const size_t room = budget_per_timer * listed_ / sizeof(page);
        if (total > room)
            return false;
        const uint32_t cap = total + total / 8 < room ? total + total / 8 : uint32_t(room);
        auto *block = static_cast<page *>(malloc(size_t(cap) * sizeof(page)));
        if (block == nullptr)
            return false;
        auto at = [block](uint32_t i) -> page & { return block[i - 1]; };
        // Level by level, leaves first, until one page is left; each
        // level's entries spread evenly over its pages.
        uint32_t made = 0, last_leaf = 0;
        int levels = 0;
        bool leaves = true;
        for (uint32_t below_first = 1, count = runs; leaves || count > 1; leaves = false, ++levels) {
            const uint32_t first = made + 1, pages = pages_for(count, leaves ? per_leaf : per_inner);
            // `longer` pages of `each` + 1 entries, then the others of `each`.
            uint32_t each = 0, longer = count;
            for (; longer >= pages; longer -= pages)
                ++each;
            uint32_t c = below_first;
            for (uint32_t p = 0; p < pages; ++p) {
                const uint32_t take = each + (p < longer);
                page &g = blank(at(++made));
                g.count = uint16_t(take);
                kind(g, leaves);
                for (uint32_t i = 0; i < take; ++i, ++c) {
                    if (leaves) {
                        g.lf.run[i] = source.next();
                        g.lf.key[i] = g.lf.run[i]->timeout_tick;
                    } else {
                        g.in.child[i] = c;
                        g.in.key[i] = first_key(at(c));
                    }
                }
            }
            if (leaves)
                last_leaf = made;
            below_first = first;
            count = pages;
        }
        free(pages_);
        use_block(block);
        cap_ = cap;
        compact_below_ = listed_below(cap);
        top_ = made;
        free_ = 0;
        root_ = made;  // runs > 0: an empty load was refused above
        first_leaf_ = 1;
        last_leaf_ = last_leaf;
        ahead_depth_ = 0;
        depth_ = levels;
        return true;
    }

    // The pages that `count` entries take, `per` to a page at most: by
    // subtraction, as the spread of the entries over them (a load is O(n)
    // anyway). The target has no divide instruction, and the C library's
    // division is half a kilobyte of code.
    static uint32_t pages_for(uint32_t count, uint32_t per)
    {
        uint32_t pages = 1;
        for (; count > per; count -= per)
            ++pages;
        return pages;
    }

    // A page never used before: a search reads the slots past its count,
    // which must hold keys, if only zeros.
    static page &blank(page &g)
    {
        memset(&g, 0, sizeof g);
        return g;
    }

    uint32_t new_page()
    {
        uint32_t i = free_;
        if (i != 0) {
            free_ = pg(i).next_free;
            return i;
        }
        if (top_ == cap_) {
            const uint32_t cap = cap_ + (cap_ / 4 > 0 ? cap_ / 4 : 1);
            void *block = realloc(pages_, size_t(cap) * sizeof(page));
            if (block == nullptr)
                return 0;
            use_block(static_cast<page *>(block));
            cap_ = cap;
            compact_below_ = listed_below(cap);
        }
        blank(pages_[top_]);
        return ++top_;
    }

    void free_page(uint32_t i)
    {
        pg(i).next_free = free_;
        free_ = i;
    }

    // A new run ending with t, right after run `at` of the leaf at the end
    // of the path (-1: in front of the first). A full page splits in two
    // halves, and the new right half goes into the parent, up to a new root.
    bool insert_after(int at, kel_timer *t)
    {
        // Pages a split may need, taken first so that a refusal changes nothing.
        uint32_t spare[kMaxDepth + 1];
        int spares = 0;
        for (int level = depth_ - 1; level >= 0; --level) {
            const page &g = pg(path_[level].page);
            if (g.count < (g.leaf ? kLeaf : kInner))
                break;
            if ((spare[spares++] = new_page()) == 0 || (level == 0 && (spare[spares++] = new_page()) == 0)) {
                while (--spares >= 0)
                    if (spare[spares] != 0)
                        free_page(spare[spares]);
                return false;
            }
        }
        int used = 0;
        // Up the path from the leaf while a page splits: the entry goes in
        // at `pos`, and a split's new right half is the entry for the page
        // above, up to a new root. One loop for both kinds of page: an
        // entry's value is handed over by address, in its page's size.
        int level = depth_ - 1;
        int pos = at + 1;
        kel_tick_t key = t->timeout_tick;
        uint32_t child = 0;
        const void *value = &t;
        for (;;) {
            const uint32_t p = path_[level].page;
            page &g = pg(p);
            if (g.count < (g.leaf ? kLeaf : kInner)) {
                put(g, pos, key, value);
                break;
            }
            const uint32_t right = spare[used++];
            if (p == last_leaf_)
                last_leaf_ = right;
            page &r = pg(right);
            const int keep = ((g.leaf ? kLeaf : kInner) + 1) / 2;
            move_from(g, keep, r);
            if (pos <= keep)
                put(g, pos, key, value);
            else
                put(r, pos - keep, key, value);
            key = first_key(r);
            child = right;
            value = &child;
            if (level == 0) {  // the root split: a new root above both
                const uint32_t root = spare[used++];
                page &n = pg(root);
                kind(n, false);
                n.count = 2;
                n.in.child[0] = p;
                n.in.key[0] = first_key(g);
                n.in.child[1] = right;
                n.in.key[1] = key;
                root_ = root;
                ++depth_;
                break;
            }
            --level;
            pos = path_[level].at + 1;
        }
        // A new first run of a page changes no key above: only the very
        // first run of the list can come first in its leaf.
        return true;
    }

    // A page's entries are a key and a value each (a run's last timer in a
    // leaf, a child in an inner page), in two arrays. What moves them is
    // told the value's size and stays out of line, so that one copy of the
    // code serves both kinds and every caller (code space on the target).
    struct entries {
        kel_tick_t *keys;
        char *values;
        size_t size;
    };
    static entries entries_of(page &g)
    {
        if (g.leaf)
            return {g.lf.key, reinterpret_cast<char *>(g.lf.run), sizeof g.lf.run[0]};
        return {g.in.key, reinterpret_cast<char *>(g.in.child), sizeof g.in.child[0]};
    }

    // Moves n entries of g from slot `from` to slot `to`.
    __attribute__((noinline)) static void slide(page &g, int from, int to, size_t n)
    {
        if (n == 0)  // the last entry: the common unlink and link at the end
            return;
        const entries e = entries_of(g);
        memmove(e.keys + to, e.keys + from, n * sizeof e.keys[0]);
        memmove(e.values + size_t(to) * e.size, e.values + size_t(from) * e.size, n * e.size);
    }

    // Room for one entry at pos; the caller writes it.
    static void open_at(page &g, int pos) { slide(g, pos, pos + 1, size_t(g.count++ - pos)); }

    static void close_at(page &g, int pos) { slide(g, pos + 1, pos, size_t(--g.count - pos)); }

    // The entries of g from `keep` on go to r, an unused page, which
    // becomes one of g's kind.
    __attribute__((noinline)) static void move_from(page &g, int keep, page &r)
    {
        kind(r, g.leaf);
        const entries from = entries_of(g), to = entries_of(r);
        r.count = uint16_t(g.count - keep);
        memcpy(to.keys, from.keys + keep, r.count * sizeof to.keys[0]);
        memcpy(to.values, from.values + keep * from.size, r.count * from.size);
        g.count = uint16_t(keep);
    }

    // An entry at pos: its key, and its value, which `value` points to: a
    // run's last timer in a leaf, a child in an inner page.
    __attribute__((noinline)) static void put(page &g, int pos, kel_tick_t key, const void *value)
    {
        open_at(g, pos);
        if (g.leaf) {
            g.lf.key[pos] = key;
            g.lf.run[pos] = *static_cast<kel_timer *const *>(value);
        } else {
            g.in.key[pos] = key;
            g.in.child[pos] = *static_cast<const uint32_t *>(value);
        }
    }

    // t, the last of its run, leaves it: the run ends one timer earlier, or
    // is gone. The
    // leaf says whether t ends its run and whether it stands alone there,
    // so the neighbours' records are not read for it: the unlink that
    // follows writes them, and their lines are asked for now.
    __attribute__((noinline)) void take_out(kel_list_t *head, kel_timer *t, const kel_tick_t *moving_to)
    {
        kel_list_t *const prev = t->row[0].prev, *const next = t->row[0].next;
        if constexpr (overlap_misses) {
            __builtin_prefetch(prev, 1);
            __builtin_prefetch(next, 1);
        }
        const kel_tick_t d = t->timeout_tick;
        // The first run, in its leaf without a descent (a sweep's unlink).
        // The leaf takes a new first key, which stands for it above only as
        // first keys, and no search reads those.
        if (prev == head && first_leaf_ != 0 && pg(first_leaf_).count > 1) {
            close_at(pg(first_leaf_), 0);
            return;
        }
        const int at = prev == head               ? descend_to_end(false)
                       : next == head             ? descend_to_end(true)
                       : walk_down(d, moving_to);
        page &leaf = pg(path_[depth_ - 1].page);
        if (at < 0 || key_of(leaf, at) != d || leaf.lf.run[at] != t) {  // cannot be; an index that lost track is no index
            give_up();
            return;
        }
        const bool alone = prev == head || (at > 0 ? prev == &leaf.lf.run[at - 1]->row[0] : deadline_of(prev) != d);
        if (!alone) {
            leaf.lf.run[at] = timer_of(prev);
            return;
        }
        // The path ahead stays good while the leaf stays: the entries behind
        // this one move a step to the front, and a first key that changes
        // above turns no search to another page. (A leaf that goes takes its
        // entry out of the pages above, out of the path ahead's steps.)
        if (!overlap_misses || leaf.count == 1)
            ahead_depth_ = 0;
        else if (ahead_depth_ > 0 && ahead_[depth_ - 1].page == path_[depth_ - 1].page && ahead_[depth_ - 1].at >= at)
            --ahead_[depth_ - 1].at;
        remove_at(depth_ - 1, at);
    }

    // Takes entry `at` out of the page at `level` of the path; a page left
    // empty goes out of its parent in turn. When a page's first entry goes,
    // the key that stands for it above becomes its new first.
    void remove_at(int level, int at)
    {
        for (;;) {
            const uint32_t p = path_[level].page;
            page &g = pg(p);
            close_at(g, at);
            if (g.count > 0) {
                if (at == 0)
                    first_changed(level, first_key(g));
                return;
            }
            free_page(p);
            if (p == first_leaf_)
                first_leaf_ = 0;
            if (p == last_leaf_)
                last_leaf_ = 0;
            if (level == 0) {
                root_ = 0;  // no runs left: the list is about to be empty or short
                return;
            }
            --level;
            at = path_[level].at;
        }
    }

    // The first deadline under the page at `level` is now `key`: the key
    // that stands for that page in the nearest page above where it is not
    // the first child says so.
    void first_changed(int level, kel_tick_t key)
    {
        while (level > 0) {
            page &up = pg(path_[level - 1].page);
            const int c = path_[level - 1].at;
            up.in.key[c] = key;
            if (c > 0)
                return;
            --level;
        }
    }

    page *pages_ = nullptr;
    uintptr_t base_ = 0;  // the block's address less one page
    uint32_t cap_ = 0;   // pages the block holds
    // Fewer listed timers than this, and the block holds more than its
    // bound: listed_below(cap_), 0 without a block.
    size_t compact_below_ = 0;
    uint32_t top_ = 0;   // pages ever handed out from the block
    uint32_t free_ = 0;  // the first free page below top_, then through next_free
    uint32_t root_ = 0;
    uint32_t first_leaf_ = 0, last_leaf_ = 0;  // the leaves of the first and the last run (0: look for them)
    // The leaf where the last descent ended, and the run found there (the
    // end of path_, as a page of the block as it is now).
    page *found_ = nullptr;
    int found_at_ = 0;
    // All zero at first, so that a static index needs no code run at load.
    step path_[kMaxDepth] = {};  // the last descent, root first
    // The length of the last descent's path: the tree's height, which
    // every path has (kept through a load and a root's split, so that the
    // search on the target need not count it).
    int depth_ = 0;
    // Between an unlink and the place search for the same timer's new
    // deadline `ahead_for_`: the path to that place (none: depth 0).
    step ahead_[kMaxDepth] = {};
    int ahead_depth_ = 0;
    kel_tick_t ahead_for_ = 0;
    size_t listed_ = 0;
    bool unsorted_ = false;
    size_t check_after_ = 0;  // steps before the next look at the list
};

}  // namespace kel::timer_list

#endif /* KEL_TIMER_INDEX_H */
