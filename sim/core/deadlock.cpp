// SPDX-License-Identifier: Apache-2.0
// The search for a cycle of mutex owners and waiters, from each thread that
// waits for an owned mutex, following owners for at most as many steps as
// there are such threads.
#include "core/deadlock.h"

#include <cinttypes>
#include <cstdio>
#include <vector>

#include "core/calls.h"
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

}  // namespace

bool waits_for_mutex_locked(const thread_record &t, object_view &view)
{
    if (t.state != thread_state::blocked || t.settling || wait_of_locked(t) == nullptr)
        return false;
    const char *call = call_name(t.call_nr);
    if (call == nullptr || std::string(call) != "mutex_take")
        return false;
    describe_fn describe = describer_of(t.call_nr);
    return describe != nullptr && describe(t.call_word, view) && view.owner != 0;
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

}  // namespace kelsim
