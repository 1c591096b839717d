// SPDX-License-Identifier: Apache-2.0
// The timeline of a run, as Chrome trace-event JSON (the format Perfetto and
// chrome://tracing open): one track per thread, with spans for the states
// the scheduler puts a kel thread in, an instant for every kernel call with
// its words and answer, and kernel-timer expiries on a track of their own.
//
// Events are written as they happen, under the kernel lock, so the file
// follows the order of the trace. In virtual time the file's clock is the
// virtual tick, shown as 1 ms; events within one tick are spread 1 us apart
// in the order they happened, so that a tick's events keep their order and
// width on screen. In real time it is microseconds since the file was opened.
#include "sim_timeline.h"

#include <pthread.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include "sim_kernel.h"
#include "sim_time.h"

namespace kelsim {

namespace {

#include "sim_call_names.inc"  // call_names[]: {number, name}

const char *call_name(long nr)
{
    for (const auto &entry : call_names)
        if (entry.nr == nr)
            return entry.name;
    return nullptr;
}

struct track {
    int tid = 0;
    const char *state = nullptr;  // a state span in progress, or nullptr
    std::string waits_on;
    uint64_t since = 0;
};

struct timeline_state {
    std::FILE *file = nullptr;
    bool first_event = true;
    uint64_t last_us = 0;
    bool stamped = false;  // last_us holds an event's time
    bool any_virtual = false;
    steady::time_point opened;
    int next_tid = 1;
    std::map<uintptr_t, track> kel_tracks;  // by thread handle, never reused
    std::map<int, track> host_tracks;       // other host threads, by track
    std::set<uintptr_t> timer_semaphores;   // released by a kernel timer's expiry
    uint64_t generation = 0;                // which file a host thread's track belongs to
};

timeline_state &tl() { return leaked<timeline_state>(); }

// What the calling thread's current kernel call is, for a blocked span.
thread_local long current_nr = 0;
thread_local uintptr_t current_word = 0;
// A host thread the kernel did not start gets a track on its first call.
thread_local int foreign_tid = 0;
thread_local uint64_t foreign_generation = 0;

uint64_t now_us_locked()
{
    timeline_state &s = tl();
    uint64_t us;
    if (virtual_time()) {
        s.any_virtual = true;
        us = virtual_now_locked() * 1000;
        if (s.stamped && us <= s.last_us)
            us = s.last_us + 1;
    } else {
        us = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(steady::now() - s.opened).count());
        if (us < s.last_us)
            us = s.last_us;
    }
    s.last_us = us;
    s.stamped = true;
    return us;
}

void put_escaped(std::FILE *f, const char *text)
{
    std::fputc('"', f);
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0; ++p) {
        if (*p == '"' || *p == '\\')
            std::fprintf(f, "\\%c", *p);
        else if (*p < 0x20)
            std::fprintf(f, "\\u%04x", *p);
        else
            std::fputc(*p, f);
    }
    std::fputc('"', f);
}

// Starts one event object: everything up to its "args" or closing brace.
void begin_event(const char *name, const char *ph, int tid, uint64_t ts)
{
    timeline_state &s = tl();
    std::fputs(s.first_event ? "\n" : ",\n", s.file);
    s.first_event = false;
    std::fputs("{\"name\":", s.file);
    put_escaped(s.file, name);
    std::fprintf(s.file, ",\"ph\":\"%s\",\"pid\":1,\"tid\":%d,\"ts\":%" PRIu64, ph, tid, ts);
}

void name_track(int tid, const char *name)
{
    begin_event("thread_name", "M", tid, 0);
    std::fputs(",\"args\":{\"name\":", tl().file);
    put_escaped(tl().file, name);
    std::fputs("}}", tl().file);
    begin_event("thread_sort_index", "M", tid, 0);
    std::fprintf(tl().file, ",\"args\":{\"sort_index\":%d}}", tid);
}

// The colour names the trace viewers know for thread states.
const char *colour_of(const char *state)
{
    const std::string s = state;
    if (s == "running")
        return "thread_state_running";
    if (s == "ready")
        return "thread_state_runnable";
    return "thread_state_sleeping";
}

void end_span_locked(track &t, uint64_t now)
{
    if (t.state == nullptr)
        return;
    std::string name = t.state;
    if (!t.waits_on.empty())
        name += ": " + t.waits_on;
    begin_event(name.c_str(), "X", t.tid, t.since);
    std::fprintf(tl().file, ",\"dur\":%" PRIu64 ",\"cat\":\"state\",\"cname\":\"%s\",\"args\":{\"state\":\"%s\"}}",
                 now - t.since, colour_of(t.state), t.state);
    t.state = nullptr;
}

void instant(const char *name, const char *cat, int tid, uint64_t ts)
{
    begin_event(name, "i", tid, ts);
    std::fprintf(tl().file, ",\"s\":\"t\",\"cat\":\"%s\"", cat);
}

// What a blocked span waits in: the calling thread's current kernel call.
std::string current_call_text()
{
    const char *name = call_name(current_nr);
    char what[64];
    std::snprintf(what, sizeof what, "%s 0x%" PRIxPTR, name != nullptr ? name : "call", current_word);
    return what;
}

track &track_of_locked(const cpu_thread &t)
{
    timeline_state &s = tl();
    auto it = s.kel_tracks.find(t.handle);
    if (it != s.kel_tracks.end())
        return it->second;
    track &made = s.kel_tracks[t.handle];
    made.tid = s.next_tid++;
    name_track(made.tid, t.name.empty() ? "(unnamed kel thread)" : t.name.c_str());
    return made;
}

int calling_tid_locked()
{
    if (const cpu_thread *self = sched_self())
        return track_of_locked(*self).tid;
    timeline_state &s = tl();
    if (foreign_tid == 0 || foreign_generation != s.generation) {
        foreign_tid = s.next_tid++;
        foreign_generation = s.generation;
        char host_name[16] = "";
        pthread_getname_np(pthread_self(), host_name, sizeof host_name);
        const std::string name = std::string("host thread ") + host_name;
        name_track(foreign_tid, name.c_str());
    }
    return foreign_tid;
}

void close_locked()
{
    timeline_state &s = tl();
    if (s.file == nullptr)
        return;
    const uint64_t now = now_us_locked();
    for (auto &entry : s.kel_tracks)
        end_span_locked(entry.second, now);
    for (auto &entry : s.host_tracks)
        end_span_locked(entry.second, now);
    std::fprintf(s.file, "\n],\"otherData\":{\"clock\":\"%s\"}}\n",
                 s.any_virtual ? "virtual ticks (1 ms on the timeline = 1 tick)" : "real time");
    std::fclose(s.file);
    s.file = nullptr;
}

void close_at_exit()
{
    auto lk = lock_kernel();
    close_locked();
}

}  // namespace

bool timeline_on_locked() { return tl().file != nullptr; }

void timeline_call_starts(long nr, const uintptr_t *words)
{
    current_nr = nr;
    current_word = words[0];
}

void timeline_call_locked(const kelsim_call &call)
{
    timeline_state &s = tl();
    if (s.file == nullptr)
        return;
    const int tid = calling_tid_locked();
    const char *name = call_name(call.nr);
    char unknown[24];
    if (name == nullptr) {
        std::snprintf(unknown, sizeof unknown, "call %ld", call.nr);
        name = unknown;
    }
    const uint64_t now = now_us_locked();
    instant(name, "call", tid, now);
    std::fprintf(s.file, ",\"args\":{\"nr\":%ld,\"words\":[", call.nr);
    for (int i = 0; i < call.nargs; ++i)
        std::fprintf(s.file, "%s\"0x%" PRIxPTR "\"", i == 0 ? "" : ",", call.args[i]);
    std::fprintf(s.file, "],\"answer\":\"0x%" PRIxPTR "\",\"as int\":%" PRId32 ",\"tick\":%" PRIu32 "}}",
                 call.result, static_cast<int32_t>(static_cast<uint32_t>(call.result)), current_tick_locked());
    // A take of a kernel timer's semaphore is the library's timer service
    // waking to sweep: the moment its due software timers fire.
    if (call.nr == _NRSYS_sem_take && call.result == 0 && s.timer_semaphores.count(call.args[0]) != 0) {
        instant("software timers fire (sweep)", "timer", tid, now);
        std::fputs("}", s.file);
    }
}

void timeline_thread_locked(const cpu_thread &t)
{
    if (tl().file != nullptr)
        track_of_locked(t);
}

void timeline_state_locked(const cpu_thread &t, const char *state, const char *waits_on)
{
    if (tl().file == nullptr)
        return;
    track &tr = track_of_locked(t);
    const uint64_t now = now_us_locked();
    end_span_locked(tr, now);
    if (std::string(state) == "ended") {
        instant("ended", "state", tr.tid, now);
        std::fputs("}", tl().file);
        return;
    }
    tr.state = state;
    tr.since = now;
    tr.waits_on.clear();
    if (waits_on != nullptr) {
        tr.waits_on = waits_on;
    } else if (std::string(state) == "blocked" && current_nr != 0) {
        tr.waits_on = current_call_text();
    }
}

void timeline_host_wait_locked(bool begins)
{
    timeline_state &s = tl();
    if (s.file == nullptr || sched_self() != nullptr)
        return;
    track &tr = s.host_tracks[calling_tid_locked()];
    tr.tid = calling_tid_locked();
    const uint64_t now = now_us_locked();
    end_span_locked(tr, now);
    if (begins) {
        tr.state = "blocked";
        tr.since = now;
        tr.waits_on = current_call_text();
    }
}

void timeline_priority_locked(const cpu_thread &t)
{
    if (tl().file == nullptr)
        return;
    track &tr = track_of_locked(t);
    char what[48];
    std::snprintf(what, sizeof what, "priority %" PRIu32 " (%s)", t.priority,
                  t.priority == t.base_priority ? "its own" : "inherited");
    instant(what, "priority", tr.tid, now_us_locked());
    std::fputs("}", tl().file);
}

void timeline_kernel_timer_expired_locked(uintptr_t semaphore)
{
    timeline_state &s = tl();
    if (s.file == nullptr)
        return;
    s.timer_semaphores.insert(semaphore);
    instant("kernel timer expires", "timer", 0, now_us_locked());
    std::fprintf(s.file, ",\"args\":{\"releases\":\"0x%" PRIxPTR "\",\"tick\":%" PRIu32 "}}", semaphore,
                 current_tick_locked());
}

void timeline_forget_in_child()
{
    // The parent's file, shared with it: this process writes nothing to it.
    tl().file = nullptr;
}

}  // namespace kelsim

using namespace kelsim;

extern "C" {

int kelsim_timeline_open(const char *path)
{
    if (path == nullptr)
        return -1;
    auto lk = lock_kernel();
    close_locked();
    std::FILE *f = std::fopen(path, "w");
    if (f == nullptr)
        return -1;
    static bool registered = false;
    if (!registered) {
        std::atexit(close_at_exit);
        registered = true;
    }
    timeline_state &s = tl();
    s.file = f;
    s.first_event = true;
    s.last_us = 0;
    s.stamped = false;
    s.any_virtual = false;
    s.opened = steady::now();
    s.next_tid = 1;
    s.kel_tracks.clear();
    s.host_tracks.clear();
    s.timer_semaphores.clear();
    ++s.generation;
    std::fputs("{\"displayTimeUnit\":\"ms\",\"traceEvents\":[", f);
    begin_event("process_name", "M", 0, 0);
    std::fputs(",\"args\":{\"name\":\"kel\"}}", f);
    name_track(0, "kernel");
    return 0;
}

void kelsim_timeline_close(void)
{
    auto lk = lock_kernel();
    close_locked();
}

}  // extern "C"
