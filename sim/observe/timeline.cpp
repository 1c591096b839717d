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
#include "observe/timeline.h"

#include <pthread.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "core/calls.h"
#include "core/kernel.h"
#include "core/clock.h"
#include "core/quote.h"

namespace kelsim {

namespace {

struct track {
    int tid = 0;
    bool in_span = false;  // a state span in progress
    thread_state state = thread_state::created;
    std::string waits_on;
    uint64_t since = 0;
};

struct timeline_state {
    std::FILE *file = nullptr;
    std::string path;
    // A write failed (a full disk, say): said once, and nothing more is
    // written; the file is closed as it is.
    bool failed = false;
    bool first_event = true;
    uint64_t last_us = 0;
    bool stamped = false;  // last_us holds an event's time
    bool any_virtual = false;
    steady::time_point opened;
    int next_tid = 1;
    std::map<uintptr_t, track> kel_tracks;  // by thread handle, never reused
    std::map<int, track> host_tracks;       // other host threads, by track
    std::map<uintptr_t, std::string> timer_semaphores;  // released by a kernel timer's expiry: its name
    uint64_t generation = 0;                // which file a host thread's track belongs to
    uint64_t limit = uint64_t{256} << 20;   // bytes (kelsim_timeline_limit)
    uint32_t events_unmeasured = 0;         // since the file's size was last looked at
    bool cut = false;                       // the file reached the limit
};

// Events between two looks at the file's size (one host call each).
constexpr uint32_t measure_every = 64;

timeline_state &tl() { return leaked<timeline_state>(); }

// A file is open and no write to it failed: what every announcement asks
// first, kept apart from the state so that the answer, nearly always no,
// costs a load.
bool usable = false;

// One line on stderr: the run goes on without its timeline, and the
// program's exit status stays its own.
void tell_write_failure_locked(int error)
{
    timeline_state &s = tl();
    std::fprintf(stderr, "kelsim: timeline %s: %s; the timeline is incomplete from here on\n",
                 quoted_value(s.path).c_str(), std::strerror(error));
}

bool file_usable_locked() { return usable; }

uint64_t now_us_locked()
{
    timeline_state &s = tl();
    uint64_t us;
    if (virtual_time()) {
        s.any_virtual = true;
        us = virtual_now_us_locked();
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

// One event object: the writer opens it with the fields every event has,
// the caller adds its own (each starting with a comma), and the writer's end
// closes it.
class event {
public:
    event(const char *name, const char *ph, int tid, uint64_t ts) : file_(tl().file)
    {
        timeline_state &s = tl();
        std::fputs(s.first_event ? "\n" : ",\n", file_);
        s.first_event = false;
        std::fputs("{\"name\":", file_);
        put_escaped(file_, name);
        std::fprintf(file_, ",\"ph\":\"%s\",\"pid\":1,\"tid\":%d,\"ts\":%" PRIu64, ph, tid, ts);
    }
    event(const event &) = delete;
    event &operator=(const event &) = delete;
    ~event()
    {
        std::fputc('}', file_);
        timeline_state &s = tl();
        if (!s.failed && std::ferror(file_) != 0) {
            s.failed = true;
            usable = false;
            tell_write_failure_locked(errno);
        }
    }
    std::FILE *file() const { return file_; }

private:
    std::FILE *file_;
};

// A moment on a track: `cat` sorts it in the viewer.
struct instant : event {
    instant(const char *name, const char *cat, int tid, uint64_t ts) : event(name, "i", tid, ts)
    {
        std::fprintf(file(), ",\"s\":\"t\",\"cat\":\"%s\"", cat);
    }
};

void name_track(int tid, const char *name)
{
    {
        event e("thread_name", "M", tid, 0);
        std::fputs(",\"args\":{\"name\":", e.file());
        put_escaped(e.file(), name);
        std::fputc('}', e.file());
    }
    event e("thread_sort_index", "M", tid, 0);
    std::fprintf(e.file(), ",\"args\":{\"sort_index\":%d}", tid);
}

const char *name_of(thread_state state)
{
    switch (state) {
    case thread_state::created:
        return "created";
    case thread_state::ready:
        return "ready";
    case thread_state::running:
        return "running";
    case thread_state::blocked:
        return "blocked";
    case thread_state::ended:
        return "ended";
    }
    return "?";
}

// The colour names the trace viewers know for thread states.
const char *colour_of(thread_state state)
{
    switch (state) {
    case thread_state::running:
        return "thread_state_running";
    case thread_state::ready:
        return "thread_state_runnable";
    default:
        return "thread_state_sleeping";
    }
}

void end_span_locked(track &t, uint64_t now)
{
    if (!t.in_span)
        return;
    std::string name = name_of(t.state);
    if (!t.waits_on.empty())
        name += ": " + t.waits_on;
    event e(name.c_str(), "X", t.tid, t.since);
    std::fprintf(e.file(), ",\"dur\":%" PRIu64 ",\"cat\":\"state\",\"cname\":\"%s\",\"args\":{\"state\":\"%s\"}",
                 now - t.since, colour_of(t.state), name_of(t.state));
    t.in_span = false;
}

void begin_span_locked(track &t, thread_state state, uint64_t now, std::string waits_on)
{
    t.in_span = true;
    t.state = state;
    t.since = now;
    t.waits_on = std::move(waits_on);
}

// What a blocked span waits in: the thread's current kernel call.
std::string call_text(const thread_record &t)
{
    const char *name = call_name(t.call_nr);
    char what[64];
    std::snprintf(what, sizeof what, "%s 0x%" PRIxPTR, name != nullptr ? name : "call", t.call_word);
    return what;
}

track &track_of_locked(const thread_record &t)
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

// A host thread the kernel did not start gets a track on its first event.
int host_tid_locked(thread_record &t)
{
    timeline_state &s = tl();
    if (t.host_track == 0 || t.host_track_file != s.generation) {
        t.host_track = s.next_tid++;
        t.host_track_file = s.generation;
        char host_name[16] = "";
        pthread_getname_np(pthread_self(), host_name, sizeof host_name);
        const std::string name = std::string("host thread ") + host_name;
        name_track(t.host_track, name.c_str());
    }
    return t.host_track;
}

int calling_tid_locked()
{
    thread_record &me = self();
    if (me.kel)
        return track_of_locked(me).tid;
    return host_tid_locked(me);
}

void close_locked()
{
    timeline_state &s = tl();
    if (s.file == nullptr)
        return;
    if (!s.failed) {
        const uint64_t now = now_us_locked();
        for (auto &entry : s.kel_tracks)
            end_span_locked(entry.second, now);
        for (auto &entry : s.host_tracks)
            end_span_locked(entry.second, now);
        std::fprintf(s.file, "\n],\"otherData\":{\"clock\":\"%s\"%s}}\n",
                     s.any_virtual ? "virtual ticks (1 ms on the timeline = 1 tick)" : "real time",
                     s.cut ? ",\"cut\":\"at its size limit\"" : "");
    }
    // The last of the file reaches the host only now.
    int error = std::ferror(s.file) != 0 ? errno : 0;
    if (std::fclose(s.file) != 0 && error == 0)
        error = errno;
    if (error != 0 && !s.failed)
        tell_write_failure_locked(error);
    s.file = nullptr;
    s.failed = false;
    usable = false;
}

void close_at_exit()
{
    auto lk = lock_kernel();
    close_locked();
}

// Within its limit, the file open: past it, the file is cut and closed.
bool within_limit_locked()
{
    timeline_state &s = tl();
    if (++s.events_unmeasured < measure_every)
        return true;
    s.events_unmeasured = 0;
    const long size = std::ftell(s.file);
    if (size < 0 || static_cast<uint64_t>(size) < s.limit)
        return true;
    {
        instant e("timeline cut", "timeline", 0, now_us_locked());
        std::fprintf(e.file(), ",\"args\":{\"limit\":%" PRIu64 ",\"tick\":%" PRIu32 "}", s.limit,
                     current_tick_locked());
    }
    s.cut = true;
    std::fprintf(stderr,
                 "kelsim: the timeline reached its size limit of %" PRIu64
                 " bytes (KELSIM_TRACE_LIMIT) at tick %" PRIu32 " and ends there; the run goes on\n",
                 s.limit, current_tick_locked());
    close_locked();
    return false;
}

// Open, and within its limit. Asked by every announcement: the answer,
// nearly always no, is found where it is asked.
inline bool writing_locked() { return file_usable_locked() && within_limit_locked(); }

}  // namespace

void timeline_call_locked(const kelsim_call &call)
{
    if (!writing_locked())
        return;
    timeline_state &s = tl();
    const int tid = calling_tid_locked();
    const char *name = call_name(call.nr);
    char unknown[24];
    if (name == nullptr) {
        std::snprintf(unknown, sizeof unknown, "call %ld", call.nr);
        name = unknown;
    }
    const uint64_t now = now_us_locked();
    {
        instant e(name, "call", tid, now);
        std::fprintf(e.file(), ",\"args\":{\"nr\":%ld,\"words\":[", call.nr);
        for (int i = 0; i < call.nargs; ++i)
            std::fprintf(e.file(), "%s\"0x%" PRIxPTR "\"", i == 0 ? "" : ",", call.args[i]);
        std::fprintf(e.file(), "],\"answer\":\"0x%" PRIxPTR "\",\"as int\":%" PRId32 ",\"tick\":%" PRIu32 "}",
                     call.result, static_cast<int32_t>(static_cast<uint32_t>(call.result)), current_tick_locked());
    }
    // A take of a kernel timer's semaphore by the thread named like the
    // timer is the library's timer service waking to sweep (its thread and
    // its kernel timer share a name): the moment its due software timers
    // fire. Any other thread that takes such a semaphore only takes it.
    if (call.nr == _NRSYS_sem_take && call.result == 0) {
        auto timer = s.timer_semaphores.find(call.args[0]);
        const thread_record &me = self();
        if (timer != s.timer_semaphores.end() && me.kel && me.name == timer->second)
            instant("software timers fire (sweep)", "timer", tid, now);
    }
}

void timeline_thread_locked(const thread_record &t)
{
    if (writing_locked())
        track_of_locked(t);
}

void timeline_state_locked(const thread_record &t, const char *waits_on)
{
    if (!writing_locked())
        return;
    timeline_state &s = tl();
    if (!t.kel) {
        // Only the caller changes a host thread's state.
        const int tid = host_tid_locked(self());
        track &tr = s.host_tracks[tid];
        tr.tid = tid;
        const uint64_t now = now_us_locked();
        end_span_locked(tr, now);
        if (t.state == thread_state::blocked)
            begin_span_locked(tr, t.state, now, call_text(t));
        return;
    }
    track &tr = track_of_locked(t);
    const uint64_t now = now_us_locked();
    end_span_locked(tr, now);
    if (t.state == thread_state::ended) {
        instant("ended", "state", tr.tid, now);
        return;
    }
    if (t.state == thread_state::created)
        return;
    std::string what;
    if (waits_on != nullptr)
        what = waits_on;
    else if (t.state == thread_state::blocked && t.call_nr != 0)
        what = call_text(t);
    begin_span_locked(tr, t.state, now, std::move(what));
}

void timeline_priority_locked(const thread_record &t)
{
    if (!writing_locked())
        return;
    track &tr = track_of_locked(t);
    char what[48];
    std::snprintf(what, sizeof what, "priority %" PRIu32 " (%s)", t.priority,
                  t.priority == t.base_priority ? "its own" : "inherited");
    instant(what, "priority", tr.tid, now_us_locked());
}

void timeline_kernel_timer_expired_locked(uintptr_t semaphore, const std::string &timer_name)
{
    if (!writing_locked())
        return;
    timeline_state &s = tl();
    s.timer_semaphores[semaphore] = timer_name;
    instant e("kernel timer expires", "timer", 0, now_us_locked());
    std::fprintf(e.file(), ",\"args\":{\"releases\":\"0x%" PRIxPTR "\",\"tick\":%" PRIu32 "}", semaphore,
                 current_tick_locked());
}

void timeline_forget_in_child()
{
    // The parent's file, shared with it: this process writes nothing to it.
    tl().file = nullptr;
    usable = false;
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
    s.path = path;
    s.failed = false;
    usable = true;
    s.first_event = true;
    s.last_us = 0;
    s.stamped = false;
    s.any_virtual = false;
    s.opened = steady::now();
    s.next_tid = 1;
    s.kel_tracks.clear();
    s.host_tracks.clear();
    s.timer_semaphores.clear();
    s.events_unmeasured = 0;
    s.cut = false;
    ++s.generation;
    std::fputs("{\"displayTimeUnit\":\"ms\",\"traceEvents\":[", f);
    {
        event e("process_name", "M", 0, 0);
        std::fputs(",\"args\":{\"name\":\"kel\"}", f);
    }
    name_track(0, "kernel");
    return 0;
}

void kelsim_timeline_limit(uint64_t bytes)
{
    auto lk = lock_kernel();
    if (bytes != 0)
        tl().limit = bytes;
}

void kelsim_timeline_close(void)
{
    auto lk = lock_kernel();
    close_locked();
}

}  // extern "C"
