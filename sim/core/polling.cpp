// SPDX-License-Identifier: Apache-2.0
// The streak of calls that never wait, per thread: counted on every call,
// the clock read once per streak_step calls only.
#include "core/polling.h"

#include <cinttypes>
#include <cstdio>
#include <string>

#include "core/calls.h"
#include "core/clock.h"
#include "core/compute.h"
#include "core/idle.h"
#include "core/kernel.h"
#include "core/scheduler.h"

namespace kelsim {

namespace {

constexpr uint32_t streak_step = 64;
constexpr auto named_after = std::chrono::seconds(1);

const char *call_text(long nr)
{
    const char *name = call_name(nr);
    return name != nullptr ? name : "an unnamed call";
}

void name_poller(thread_record &me, long nr, uint32_t calls, double seconds)
{
    auto lk = lock_kernel();
    me.polling_named = true;
    char priority[32] = "";
    if (me.kel)
        std::snprintf(priority, sizeof priority, " (priority %" PRIu32 ")", me.priority);
    std::fprintf(stderr,
                 "kelsim: %s \"%s\"%s polls: %" PRIu32 " kernel calls in %.1f s of real time, none of which waited"
                 " (it repeats %s), while virtual time cannot move: it stands still while any thread runs. Make"
                 " the loop wait in the kernel (kel_thread_mdelay, a semaphore, event or queue with a timeout)"
                 " instead of polling, charge each kernel call a time (KELSIM_COMPUTE=per-call:<us>), or run in"
                 " real time (without KELSIM_TIME=virtual)\n",
                 me.kel ? "kel thread" : "host thread", me.name.c_str(), priority, calls, seconds, call_text(nr));
    sched().poller_named_locked(me);
}

}  // namespace

void note_call_begins(thread_record &me, long nr)
{
    const uint32_t calls = me.calls_without_wait.load(std::memory_order_relaxed) + 1;
    me.calls_without_wait.store(calls, std::memory_order_relaxed);
    // Charged computation moves the clock at every call: a poll ends.
    if (calls % streak_step != 0 || me.polling_named || !virtual_time() || me.internal || charging())
        return;
    // Host threads poll the explicit clock's tests between advances; only
    // free-running time has nobody else to move it.
    if (!me.kel && !free_running())
        return;
    const auto now = std::chrono::steady_clock::now();
    if (calls == streak_step) {
        me.streak_since = now;
        return;
    }
    if (now - me.streak_since >= named_after)
        name_poller(me, nr, calls, std::chrono::duration<double>(now - me.streak_since).count());
}

std::string calls_seen_locked(const thread_record &t)
{
    const uint32_t calls = t.calls_without_wait.load(std::memory_order_relaxed);
    if (calls == 0)
        return "without a kernel call since it last waited";
    char text[96];
    std::snprintf(text, sizeof text, "making kernel calls that never wait (%" PRIu32 " since it last waited, the last %s)",
                  calls, call_text(t.call_nr));
    return text;
}

}  // namespace kelsim
