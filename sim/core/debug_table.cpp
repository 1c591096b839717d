// SPDX-License-Identifier: Apache-2.0
// The debugger's list of threads (core/debug_table.h).
#include "core/debug_table.h"

#include <cinttypes>
#include <cstddef>
#include <cstdio>

#include "core/calls.h"
#include "core/host_calls.h"
#include "core/clock.h"
#include "core/describe.h"
#include "core/thread_record.h"
#include "core/wait.h"

extern "C" {
struct kelsim_debug_table kelsim_debug = {KELSIM_DEBUG_VERSION, 0, nullptr, nullptr, sizeof(void *)};
}

// The script reads these offsets, for 32- and 64-bit processes alike.
namespace {
constexpr size_t word = sizeof(void *);
static_assert(sizeof(long) == word, "call_nr is a word");
static_assert(offsetof(kelsim_debug_thread, kind) == 3 * word, "debugger layout");
static_assert(offsetof(kelsim_debug_thread, handle) == 3 * word + 32, "debugger layout");
static_assert(offsetof(kelsim_debug_thread, object) == 13 * word + 32, "debugger layout");
static_assert(offsetof(kelsim_debug_table, first) == 8, "debugger layout");
static_assert(offsetof(kelsim_debug_table, word_size) == 8 + 2 * word, "debugger layout");
}  // namespace

namespace kelsim {

namespace {

// What the dump says of the object a blocked thread waits on.
void describe_object(thread_record &t)
{
    kelsim_debug_thread &d = t.debug;
    d.call = call_name(t.call_nr);
    d.owner = 0;
    d.object[0] = '\0';
    d.until[0] = '\0';
    // Outside the kernel, in a host call: its descriptor is what it waits on.
    if (const host_call *c = t.in_host_call) {
        d.call = c->what;
        std::snprintf(d.object, sizeof d.object, "%s", host_call_descriptor_text(*c).c_str());
        return;
    }
    if (const waiter *w = wait_of_locked(t)) {
        if (w->timed && w->in_virtual_time)
            std::snprintf(d.until, sizeof d.until, ", until virtual tick %" PRIu32,
                          static_cast<uint32_t>(virtual_tick_at_locked(w->virtual_deadline)));
        else if (!w->timed)
            std::snprintf(d.until, sizeof d.until, ", without a timeout");
    }
    describe_fn describe = describer_of(t.call_nr);
    if (describe == nullptr)
        return;
    object_view view;
    const bool listed = describe(t.call_word, view);
    const char *family = view.family != nullptr ? view.family : "object";
    if (listed && !view.name.empty())
        std::snprintf(d.object, sizeof d.object, "%s \"%s\" (0x%" PRIxPTR ")", family, view.name.c_str(), t.call_word);
    else
        std::snprintf(d.object, sizeof d.object, "%s (0x%" PRIxPTR "%s)", family, t.call_word,
                      listed ? "" : ", deleted");
    d.owner = view.owner;
}

}  // namespace

void debug_list(thread_record &t)
{
    // Appended with one store of a finished record, so that a process
    // stopped anywhere shows a whole list.
    kelsim_debug_thread &d = t.debug;
    // Mapped before the thread is listed, and the same until it ends.
    d.stack_painted = reinterpret_cast<uintptr_t>(t.stack.painted);
    d.stack_asked = t.stack.asked;
    debug_refresh(t);
    d.next = nullptr;
    d.prev = kelsim_debug.last;
    if (d.prev != nullptr)
        d.prev->next = &d;
    else
        kelsim_debug.first = &d;
    kelsim_debug.last = &d;
}

void debug_unlist(thread_record &t)
{
    kelsim_debug_thread &d = t.debug;
    if (d.prev != nullptr)
        d.prev->next = d.next;
    else
        kelsim_debug.first = d.next;
    if (d.next != nullptr)
        d.next->prev = d.prev;
    else
        kelsim_debug.last = d.prev;
    d.next = d.prev = nullptr;
}

void debug_refresh(thread_record &t)
{
    kelsim_debug_thread &d = t.debug;
    d.name = t.name.c_str();
    d.kind = t.internal ? 2 : t.entry != nullptr ? 1 : 0;
    d.base_priority = t.base_priority;
    d.priority = t.priority;
    d.handle = t.handle;
    debug_refresh_state(t);
}

void debug_refresh_state(thread_record &t)
{
    kelsim_debug_thread &d = t.debug;
    d.state = static_cast<uint32_t>(t.state);
    d.settling = t.settling;
    d.call_nr = t.call_nr;
    d.call_word = t.call_word;
    // The thread writes where its frames begin and its high-water mark
    // itself, outside the kernel lock: only it copies them.
    if (&t == self_if_any()) {
        d.stack_start = reinterpret_cast<uintptr_t>(t.stack.start);
        d.stack_high_water = t.stack.high_water;
    }
    if (kelsim_debug.attached != 0 && t.state == thread_state::blocked)
        describe_object(t);
}

}  // namespace kelsim
