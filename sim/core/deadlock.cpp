// SPDX-License-Identifier: Apache-2.0
// The search for a cycle of mutex owners and waiters, from each thread that
// waits for an owned mutex, following owners for at most as many steps as
// there are such threads; and the same walk from a thread about to wait,
// which finds a cycle at the moment it closes.
//
// A cycle of waits without a time limit is stuck for good: each thread in
// it waits for one that waits itself. The kernel assumes what a board's
// would: nobody deletes a mutex or a thread of the cycle to break it.
#include "core/deadlock.h"

#include <cinttypes>
#include <cstdio>
#include <set>
#include <vector>

#include "core/calls.h"
#include "core/events.h"
#include "core/wait.h"

namespace kelsim {

namespace {

std::string mutex_name(const object_view &view, uintptr_t handle)
{
    if (!view.name.empty())
        return view.name;
    char text[24];
    std::snprintf(text, sizeof text, "0x%" PRIxPTR, handle);
    return text;
}

// The mutex of the take `t` is making, with its owner, if someone owns it.
bool takes_owned_mutex_locked(const thread_record &t, object_view &view)
{
    // Every wait asks: a number, not a name.
    if (t.call_nr != _NRSYS_mutex_take)
        return false;
    describe_fn describe = describer_of(t.call_nr);
    return describe != nullptr && describe(t.call_word, view) && view.owner != 0;
}

}  // namespace

bool waits_for_mutex_locked(const thread_record &t, object_view &view)
{
    if (t.state != thread_state::blocked || t.settling || wait_of_locked(t) == nullptr)
        return false;
    return takes_owned_mutex_locked(t, view);
}

bool find_deadlock_locked(std::string &cycle)
{
    std::vector<const thread_record *> waiting;
    for_each_record([&](const thread_record &t) {
        object_view view;
        if (waits_for_mutex_locked(t, view))
            waiting.push_back(&t);
    });
    for (const thread_record *start : waiting) {
        std::string path = start->name;
        const thread_record *at = start;
        for (size_t steps = 0; steps <= waiting.size(); ++steps) {
            object_view view;
            if (!waits_for_mutex_locked(*at, view))
                break;
            const thread_record *owner = record_of_locked(view.owner);
            if (owner == nullptr)
                break;
            path += " -> " + mutex_name(view, at->call_word) + " -> " + owner->name;
            if (owner == start) {
                cycle = path;
                return true;
            }
            at = owner;
        }
    }
    return false;
}

void wait_begins_locked(kernel_lock &lk, const waiter &w)
{
    thread_record &me = *w.thread;
    object_view view;
    if (!takes_owned_mutex_locked(me, view))
        return;
    // The chain of mutexes and their owners from the caller on, followed
    // while each owner waits for a mutex too. Its text is made only once it
    // closes: a contended take that closes nothing pays for no strings.
    struct link {
        object_view view;
        uintptr_t mutex;
        const thread_record *owner;
    };
    std::vector<link> chain;
    bool timed = w.timed;
    uintptr_t mutex = me.call_word;
    for (;;) {
        const thread_record *owner = record_of_locked(view.owner);
        if (owner == nullptr)
            return;
        for (const link &l : chain)
            if (l.owner == owner)
                return;  // a cycle that does not pass through the caller: found when it closed
        chain.push_back({view, mutex, owner});
        if (owner == &me)
            break;
        if (!waits_for_mutex_locked(*owner, view))
            return;
        timed = timed || wait_of_locked(*owner)->timed;
        mutex = owner->call_word;
    }
    std::string cycle = me.name;
    for (const link &l : chain)
        cycle += " -> " + mutex_name(l.view, l.mutex) + " -> " + l.owner->name;
    if (!timed) {
        // The report shows the caller where it now stays for good.
        me.state = thread_state::blocked;
        announce_verdict(lk, "kelsim: deadlock: " + cycle);
    }
    static std::set<std::string> &warned = leaked<std::set<std::string>>();
    if (warned.insert(cycle).second)
        std::fprintf(stderr,
                     "kelsim: warning: a cycle of mutex waits, through a timed wait: %s (it lasts until a timed"
                     " wait runs out; without time limits it would be a deadlock)\n",
                     cycle.c_str());
}

}  // namespace kelsim
