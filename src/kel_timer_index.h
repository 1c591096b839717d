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
 * child, so a search reads a few pages and no timer. A restart's unlink and
 * its search for the new place go down the tree side by side, so that the
 * cache misses of the two overlap. The pages live in one block
 * that the library allocates itself and grows by a quarter. Taking entries
 * out never merges pages; instead, once the block holds more than
 * 4 pointers' worth of bytes per listed timer (16 bytes on the 32-bit
 * target), the tree is built again, seven eighths full, in a block of its
 * size. Short lists have no index: the search from both ends is as fast
 * there. When memory cannot be had, the list is searched without the index,
 * with the same result, and the index is tried again after as many steps as
 * the list has timers.
 *
 * The timer records are not touched: the index reads their links and
 * deadlines only. Everything here runs under the list lock.
 */
#ifndef KEL_TIMER_INDEX_H
#define KEL_TIMER_INDEX_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "kel_timer_list.h"

namespace kel::timer_list {

class deadline_index {
public:
    // Lists of fewer timers than this have no index; one is built when a
    // list reaches twice as many.
    static constexpr size_t drop_below = 64;
    static constexpr size_t build_at = 2 * drop_below;
    // The most the block may hold per listed timer.
    static constexpr size_t budget_per_timer = 4 * sizeof(void *);

    // The node after which a timer with deadline d is linked: where the walk
    // from the head stops.
    kel_list_t *place(kel_list_t *head, kel_tick_t d)
    {
        depth_ = 0;
        if (kel_list_isempty(head))
            return head;
        if (unsorted_)
            return walk_from_head(head, d);
        if (later(deadline_of(head->next), d))
            return head;
        if (root_ == 0)
            return place_for(head, d);
        return place_in_index(head, d);
    }

    // t has just been linked right after `place`, which place() returned.
    void linked(kel_list_t *head, kel_timer *t, kel_list_t *place)
    {
        ahead_depth_ = 0;
        ++listed_;
        if (!unsorted_ && !still_sorted(head, t, place, deadline_before(head, place))) {
            unsorted_ = true;
            drop();
            check_after_ = listed_;
        }
        if (unsorted_) {
            recheck(head);
            return;
        }
        if (root_ == 0) {
            build(head);
            return;
        }
        if (place == head) {  // a new first run: at the front of the first leaf
            descend_to_end(false);
            path_[depth_ - 1].at = -1;
        }
        page &leaf = pg(path_[depth_ - 1].page);
        const int at = path_[depth_ - 1].at;
        if (at >= 0 && key_of(leaf, at) == t->timeout_tick)
            leaf.lf.run[at] = t;  // behind the run of its deadline
        else if (!insert_after(at, t))
            give_up();
        else if (bytes() > budget_per_timer * listed_)
            compact();
    }

    // t is listed and is about to be unlinked. (A list that is looked at
    // again, or indexed again, is looked at on a link.) When t is linked
    // again next, at the deadline *next, the index looks for that place on
    // the way, for the place() that follows.
    void unlinking(kel_list_t *head, kel_timer *t, const kel_tick_t *next = nullptr)
    {
        ahead_depth_ = 0;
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
                take_out(head, t, next);
            if (root_ != 0 && bytes() > budget_per_timer * listed_)
                compact();
        } else if (check_after_ > 0) {
            --check_after_;
        }
    }

    // The list was made empty: everything is forgotten.
    void forget()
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
    static constexpr int kLeaf = 248 / (sizeof(kel_tick_t) + sizeof(kel_timer *));  // runs in a leaf
    static constexpr int kInner = 30;                         // children of an inner page
    static constexpr int kMaxDepth = 12;                      // 15 to the 8th is over 2^32

    struct page {
        uint16_t count;
        uint8_t leaf;
        uint8_t unused;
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
    static_assert(sizeof(page) == 256, "a page is four cache lines");

    struct step {
        uint32_t page;
        int at;  // the child taken, or in a leaf the run found (-1: before the first)
    };

    page &pg(uint32_t i) const { return pages_[i - 1]; }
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
        n -= from;
        if (n <= 0)
            return 0;
        const kel_tick_t *base = keys + from;
        while (n > 1) {
            const int half = n / 2;
            base += later(base[half], d) ? 0 : half;
            n -= half;
        }
        return int(base - (keys + from)) + !later(*base, d);
#endif
    }

    // Asks for all of a page's cache lines at once, so that the reads of a
    // search that follow miss at most once, not once a step. (Inlined by
    // force: a call that only prefetches looks free of effects to GCC, which
    // then drops it.)
    __attribute__((always_inline)) void fetch(uint32_t p) const
    {
        const char *bytes = reinterpret_cast<const char *>(&pg(p));
        for (size_t off = 0; off < sizeof(page); off += 64)
            __builtin_prefetch(bytes + off);
        __builtin_prefetch(bytes + sizeof(page) - 1);  // the block is not line-aligned
    }

    // Down from the root to the leaf for d: in every page the last entry
    // that is not later than d (the first child when there is none). Returns
    // the run found in the leaf, -1 when d is before all of it.
    int descend(kel_tick_t d) { return walk_down(d, nullptr); }

    // The same for d into path_ and, when `next` is not null, for *next
    // into ahead_, side by side, so that the misses of the two overlap.
    int walk_down(kel_tick_t d, const kel_tick_t *next)
    {
        const bool both = next != nullptr;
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
            if (g.leaf)
                return at;
            p = g.in.child[at];
        }
    }

    // place() for a sorted list whose first timer is not later than d,
    // through the index.
    kel_list_t *place_in_index(kel_list_t *head, kel_tick_t d)
    {
        kel_list_t *const last = head->prev;
        if (!later(deadline_of(last), d)) {  // the latest deadline: behind the last run
            descend_to_end(true);
            return last;
        }
        // The first timer is not later than d, so the leaf reached holds a
        // run that is not later either.
        if (ahead_depth_ > 0 && ahead_for_ == d && ahead_[ahead_depth_ - 1].at >= 0) {
            depth_ = ahead_depth_;  // found on the way down to the unlink just made
            for (int i = 0; i < depth_; ++i)
                path_[i] = ahead_[i];
        } else {
            descend(d);
        }
        ahead_depth_ = 0;
        const step &s = path_[depth_ - 1];
        return &pg(s.page).lf.run[s.at]->row[0];
    }

    static kel_list_t *walk_from_head(kel_list_t *head, kel_tick_t d)
    {
        kel_list_t *p = head;
        while (p->next != head && !later(deadline_of(p->next), d))
            p = p->next;
        return p;
    }

    // The deadline of `place`, which place() returned: a key of the leaf
    // it found when it searched the index.
    kel_tick_t deadline_before(kel_list_t *head, kel_list_t *place) const
    {
        if (place == head)
            return 0;  // not looked at
        if (root_ == 0)
            return deadline_of(place);
        const step &s = path_[depth_ - 1];
        return key_of(pg(s.page), s.at);
    }

    // t, linked after p (whose deadline is p_deadline), keeps a sorted list
    // sorted.
    static bool still_sorted(kel_list_t *head, kel_timer *t, kel_list_t *p, kel_tick_t p_deadline)
    {
        const kel_list_t *q = t->row[0].next;
        const kel_tick_t d = t->timeout_tick;
        if (p == head && q == head)
            return true;
        const kel_tick_t first = deadline_of(head->next);
        if (p == head)  // first now; the old first is later than d
            return uint64_t(kel_tick_t(deadline_of(t->row[0].next) - d)) +
                       kel_tick_t(deadline_of(head->prev) - deadline_of(t->row[0].next)) <=
                   half_range;
        const kel_tick_t step = d - p_deadline;
        if (step > half_range)
            return false;
        if (q == head)  // last now
            return uint64_t(kel_tick_t(p_deadline - first)) + step <= half_range;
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
        unsorted_ = false;
        build(head);
    }

    static bool is_last_of_run(kel_list_t *head, kel_list_t *n)
    {
        return n->next == head || deadline_of(n->next) != deadline_of(n);
    }

    // Makes the index of a sorted list that has grown long enough.
    void build(kel_list_t *head)
    {
        if (listed_ < build_at)
            return;
        if (check_after_ > 0) {  // memory was refused not long ago
            --check_after_;
            return;
        }
        uint32_t runs = 0;
        for (kel_list_t *n = head->next; n != head; n = n->next)
            runs += is_last_of_run(head, n);
        struct from_list {
            kel_list_t *head, *n;
        } source{head, head->next};
        const bool made = load(
            [](void *s) -> kel_timer * {
                from_list &f = *static_cast<from_list *>(s);
                while (!is_last_of_run(f.head, f.n))
                    f.n = f.n->next;
                kel_timer *last = timer_of(f.n);
                f.n = f.n->next;
                return last;
            },
            &source, runs);
        if (!made)
            give_up();
    }

    // No index until the list has had as many steps again as it has timers.
    void give_up()
    {
        drop();
        check_after_ = listed_;
    }

    void drop()
    {
        ahead_depth_ = 0;
        free(pages_);
        pages_ = nullptr;
        cap_ = top_ = free_ = root_ = runs_ = 0;
        depth_ = 0;
    }

    // A tree of `runs` runs, seven eighths full, in a block of its own,
    // from a source that hands out the runs' last timers in list order
    // (through a plain function, and out of line, so that the code is
    // there once for both sources). The pages of one level follow each other: leaves first,
    // then each level of inner pages. On failure nothing has changed.
    __attribute__((noinline)) bool load(kel_timer *(*next)(void *source), void *source, uint32_t runs)
    {
        constexpr uint32_t per_leaf = kLeaf * 7 / 8, per_inner = kInner * 7 / 8;
        if (runs == 0)
            return false;
        uint32_t total = 0;
        for (uint32_t n = (runs + per_leaf - 1) / per_leaf;; n = (n + per_inner - 1) / per_inner) {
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
        // Written through `block` (the source may read the old pages).
        auto at = [block](uint32_t i) -> page & { return block[i - 1]; };
        // Leaves.
        uint32_t level_first = 1, level_count = 0, made = 0;
        for (uint32_t left = runs; left > 0;) {
            const uint32_t leaves_left = (left + per_leaf - 1) / per_leaf;
            const uint32_t take = (left + leaves_left - 1) / leaves_left;  // spread evenly
            page &g = blank(at(++made));
            g.count = uint16_t(take);
            g.leaf = 1;
            for (uint32_t i = 0; i < take; ++i) {
                g.lf.run[i] = next(source);
                g.lf.key[i] = g.lf.run[i]->timeout_tick;
            }
            left -= take;
            ++level_count;
        }
        // Inner levels, until one page is left.
        while (level_count > 1) {
            const uint32_t below_first = level_first, below_count = level_count;
            level_first = made + 1;
            level_count = 0;
            for (uint32_t left = below_count, c = below_first; left > 0;) {
                const uint32_t pages_left = (left + per_inner - 1) / per_inner;
                const uint32_t take = (left + pages_left - 1) / pages_left;
                page &g = blank(at(++made));
                g.count = uint16_t(take);
                g.leaf = 0;
                for (uint32_t i = 0; i < take; ++i, ++c) {
                    g.in.child[i] = c;
                    g.in.key[i] = first_key(at(c));
                }
                left -= take;
                ++level_count;
            }
        }
        free(pages_);
        pages_ = block;
        cap_ = cap;
        top_ = made;
        free_ = 0;
        root_ = made;  // runs > 0: an empty load was refused above
        runs_ = runs;
        depth_ = ahead_depth_ = 0;
        return true;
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
            pages_ = static_cast<page *>(block);
            cap_ = cap;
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
        ++runs_;
        int used = 0;
        // The leaf.
        int level = depth_ - 1;
        uint32_t p = path_[level].page;
        int pos = at + 1;
        page *g = &pg(p);
        uint32_t right = 0;
        kel_tick_t right_key = 0;
        if (g->count < kLeaf) {
            put_run(*g, pos, t);
        } else {
            right = spare[used++];
            page &r = pg(right);
            const int keep = (kLeaf + 1) / 2;
            move_from(*g, keep, r);
            if (pos <= keep)
                put_run(*g, pos, t);
            else
                put_run(r, pos - keep, t);
            right_key = key_of(r, 0);
        }
        // Up the path while a page split.
        while (right != 0) {
            if (level == 0) {  // the root split: a new root above both
                const uint32_t root = spare[used++];
                page &n = pg(root);
                n.leaf = 0;
                n.count = 2;
                n.in.child[0] = p;
                n.in.key[0] = first_key(pg(p));
                n.in.child[1] = right;
                n.in.key[1] = right_key;
                root_ = root;
                break;
            }
            --level;
            p = path_[level].page;
            g = &pg(p);
            const int c = path_[level].at + 1;
            if (g->count < kInner) {
                put_child(*g, c, right, right_key);
                right = 0;
                break;
            }
            const uint32_t split = spare[used++];
            page &r = pg(split);
            const int keep = (kInner + 1) / 2;
            move_from(*g, keep, r);
            if (c <= keep)
                put_child(*g, c, right, right_key);
            else
                put_child(r, c - keep, right, right_key);
            right = split;
            right_key = r.in.key[0];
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

    // Room for one entry at pos; the caller writes it.
    __attribute__((noinline)) static void open_at(page &g, int pos)
    {
        const entries e = entries_of(g);
        const size_t n = size_t(g.count++ - pos);
        if (n == 0)
            return;
        memmove(e.keys + pos + 1, e.keys + pos, n * sizeof e.keys[0]);
        memmove(e.values + (pos + 1) * e.size, e.values + pos * e.size, n * e.size);
    }

    __attribute__((noinline)) static void close_at(page &g, int pos)
    {
        const entries e = entries_of(g);
        const size_t n = size_t(--g.count - pos);
        if (n == 0)
            return;
        memmove(e.keys + pos, e.keys + pos + 1, n * sizeof e.keys[0]);
        memmove(e.values + pos * e.size, e.values + (pos + 1) * e.size, n * e.size);
    }

    // The entries of g from `keep` on go to r, an unused page, which
    // becomes one of g's kind.
    __attribute__((noinline)) static void move_from(page &g, int keep, page &r)
    {
        r.leaf = g.leaf;
        const entries from = entries_of(g), to = entries_of(r);
        r.count = uint16_t(g.count - keep);
        memcpy(to.keys, from.keys + keep, r.count * sizeof to.keys[0]);
        memcpy(to.values, from.values + keep * from.size, r.count * from.size);
        g.count = uint16_t(keep);
    }

    static void put_run(page &g, int pos, kel_timer *t)
    {
        open_at(g, pos);
        g.lf.key[pos] = t->timeout_tick;
        g.lf.run[pos] = t;
    }
    static void put_child(page &g, int pos, uint32_t child, kel_tick_t key)
    {
        open_at(g, pos);
        g.in.key[pos] = key;
        g.in.child[pos] = child;
    }

    // t leaves its run: the run ends one timer earlier, or is gone. The
    // leaf says whether t ends its run and whether it stands alone there,
    // so the neighbours' records are not read for it: the unlink that
    // follows writes them, and their lines are asked for now.
    void take_out(kel_list_t *head, kel_timer *t, const kel_tick_t *moving_to)
    {
        kel_list_t *const prev = t->row[0].prev, *const next = t->row[0].next;
        __builtin_prefetch(prev, 1);
        __builtin_prefetch(next, 1);
        const kel_tick_t d = t->timeout_tick;
        const int at = prev == head               ? descend_to_end(false)
                       : next == head             ? descend_to_end(true)
                       : walk_down(d, moving_to);
        page &leaf = pg(path_[depth_ - 1].page);
        if (at < 0 || key_of(leaf, at) != d) {  // cannot be; an index that lost track is no index
            give_up();
            return;
        }
        if (leaf.lf.run[at] != t) {  // t is not the last of its run: the run's entry stays as it is
            if (next == head || deadline_of(next) != d)
                give_up();  // cannot be either
            return;
        }
        const bool alone = prev == head || (at > 0 ? prev == &leaf.lf.run[at - 1]->row[0] : deadline_of(prev) != d);
        if (!alone) {
            leaf.lf.run[at] = timer_of(prev);
            return;
        }
        --runs_;
        // The path ahead stays good while the leaf stays: the entries behind
        // this one move a step to the front, and a first key that changes
        // above turns no search to another page. (A leaf that goes takes its
        // entry out of the pages above, out of the path ahead's steps.)
        if (leaf.count == 1)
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

    // Builds the tree again in a block of its size, from its own leaves.
    void compact()
    {
        // The leaves in order: down the first children, then on along the path.
        struct from_leaves {
            const deadline_index *self;
            step stack[kMaxDepth];
            int top, at;
        } source{this, {}, 0, -1};
        for (uint32_t p = root_;; p = pg(p).in.child[0]) {
            source.stack[source.top++] = {p, 0};
            if (pg(p).leaf)
                break;
        }
        const bool made = load(
            [](void *s) -> kel_timer * {
                from_leaves &f = *static_cast<from_leaves *>(s);
                step *const stack = f.stack;
                int &top = f.top;
                for (;;) {
                    const page &leaf = f.self->pg(stack[top - 1].page);
                    if (++f.at < leaf.count)
                        return leaf.lf.run[f.at];
                    // On to the next leaf: up until a page has a child left.
                    do
                        --top;
                    while (++stack[top - 1].at >= f.self->pg(stack[top - 1].page).count);
                    for (uint32_t p = f.self->pg(stack[top - 1].page).in.child[stack[top - 1].at];;
                         p = f.self->pg(p).in.child[0]) {
                        stack[top++] = {p, 0};
                        if (f.self->pg(p).leaf)
                            break;
                    }
                    f.at = -1;
                }
            },
            &source, runs_);
        if (!made)
            give_up();
    }

    page *pages_ = nullptr;
    uint32_t cap_ = 0;   // pages the block holds
    uint32_t top_ = 0;   // pages ever handed out from the block
    uint32_t free_ = 0;  // the first free page below top_, then through next_free
    uint32_t root_ = 0;
    uint32_t runs_ = 0;
    // All zero at first, so that a static index needs no code run at load.
    step path_[kMaxDepth] = {};  // the last descent, root first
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
