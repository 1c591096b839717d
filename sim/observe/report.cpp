// SPDX-License-Identifier: Apache-2.0
// The thread dump and the verdict: one report of every thread and what it
// waits on, printed on SIGQUIT (observe/dump_signal.cpp) or kelsim_dump
// (and the run goes on), or as the last word of a run in which nothing can
// happen any more.
#include "observe/report.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/calls.h"
#include "core/compute.h"
#include "core/clock.h"
#include "core/deadlock.h"
#include "core/host_calls.h"
#include "core/host_threads.h"
#include "core/thread_record.h"
#include "core/wait.h"

namespace kelsim {

namespace {

struct verdict_handler {
    kelsim_verdict_fn fn = nullptr;
    void *ctx = nullptr;
};

verdict_handler &on_verdict() { return leaked<verdict_handler>(); }

std::string quoted(const std::string &name) { return "\"" + name + "\""; }

std::string hex(uintptr_t word)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%" PRIxPTR, word);
    return text;
}

std::string who(const thread_record &t)
{
    return std::string(t.entry != nullptr ? "kel thread " : "host thread ") + quoted(t.name);
}

std::string who_owns(uintptr_t owner)
{
    const thread_record *t = record_of_locked(owner);
    return t != nullptr ? who(*t) : "thread " + hex(owner);
}

// What `t` waits on, as "semaphore "done" (0x10040)"; false when the call
// names no object.
bool object_of_locked(const thread_record &t, object_view &view, std::string &text)
{
    describe_fn describe = describer_of(t.call_nr);
    if (describe == nullptr)
        return false;
    const bool listed = describe(t.call_word, view);
    text = std::string(view.family != nullptr ? view.family : "object") + " ";
    if (listed && !view.name.empty())
        text += quoted(view.name) + " ";
    text += "(" + hex(t.call_word) + (listed ? ")" : ", deleted)");
    return true;
}

const char *state_text(const thread_record &t)
{
    switch (t.state) {
    case thread_state::created:
        return "created, not started";
    case thread_state::ready:
        return "ready";
    case thread_state::running:
        return t.entry != nullptr ? "running" : "running, in no kernel wait";
    case thread_state::blocked:
        return t.settling ? "settling" : "blocked";
    case thread_state::ended:
        return "ended";
    }
    return "?";
}

void describe_thread_locked(const thread_record &t, std::string &out)
{
    out += "  " + who(t);
    if (t.entry != nullptr) {
        char priority[48];
        if (t.priority != t.base_priority)
            std::snprintf(priority, sizeof priority, " priority %" PRIu32 " (%" PRIu32 " inherited)", t.base_priority,
                          t.priority);
        else
            std::snprintf(priority, sizeof priority, " priority %" PRIu32, t.priority);
        out += priority;
    }
    out += ": ";
    out += state_text(t);
    const waiter *w = t.state == thread_state::blocked && !t.settling ? wait_of_locked(t) : nullptr;
    if (t.state == thread_state::blocked && t.in_host_call != nullptr)
        out += " in host call " + host_call_text(*t.in_host_call);
    if (w != nullptr) {
        const char *call = call_name(t.call_nr);
        out += std::string(" in ") + (call != nullptr ? call : "a kernel call");
        object_view view;
        std::string object;
        if (object_of_locked(t, view, object)) {
            out += " on " + object;
            if (view.owner != 0)
                out += ", owned by " + who_owns(view.owner);
        }
        if (w->timed && w->in_virtual_time) {
            char until[48];
            // The tick kel_tick_get will show then, not the kernel's own count.
            std::snprintf(until, sizeof until, ", until virtual tick %" PRIu32,
                          static_cast<uint32_t>(virtual_tick_at_locked(w->virtual_deadline)));
            out += until;
        } else if (!w->timed) {
            out += ", without a timeout";
        }
    }
    if (t.stack.asked != 0)
        out += "; stack " + stack_use_text(t.stack);
    out += charged_text_locked(t);
    out += "\n";
}

// Writes all of `text` to `fd` and never ends the program with SIGPIPE
// when the reader has gone: SIGPIPE is held back from this thread during
// the write, and one the write raised is taken before it is let in again.
void write_without_sigpipe(int fd, const std::string &text)
{
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
    sigset_t pending;
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) != 0;
    bool broke = false;
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            broke = n < 0 && errno == EPIPE;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (broke && !was_pending) {
        const timespec now{0, 0};
        while (sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace

// When the report was made: a run that ran away is told from one that
// stopped early by the tick it reached.
static std::string tick_line_locked()
{
    char text[64];
    std::snprintf(text, sizeof text, "  at tick %" PRIu32 " (%s time)\n", static_cast<uint32_t>(current_tick_locked()),
                  virtual_time() ? "virtual" : "real");
    return text;
}

std::string thread_lines_locked()
{
    std::string out;
    for_each_record([&](const thread_record &t) {
        if (!t.internal && t.state != thread_state::ended)
            describe_thread_locked(t, out);
    });
    // Threads of the application without a record yet (made and not yet
    // started; under a sanitizer, not yet in the kernel) have no name here.
    if (const int others = unborn_host_threads(); others > 0)
        out += "  " + std::to_string(others) + " more host thread(s), not yet named: outside the kernel\n";
    return out;
}

void end_with_verdict(kernel_lock &lk, const std::string &first_line, int status)
{
    std::string cycle;
    std::string report = first_line + "\n";
    // A run that ends at its bound may be stuck in a cycle too.
    if (status != KELSIM_EXIT_STUCK && find_deadlock_locked(cycle))
        report += "kelsim: deadlock: " + cycle + "\n";
    report += tick_line_locked() + thread_lines_locked();
    const verdict_handler handler = on_verdict();
    lk.unlock();
    // The process ends with its verdict's status, even with stderr's
    // reader gone.
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
    if (handler.fn != nullptr) {
        handler.fn(report.c_str(), handler.ctx);
    } else {
        std::fputs(report.c_str(), stderr);
    }
    // Straight out, with the timeline complete: the threads still blocked
    // would keep exit handlers and destructors from finishing.
    kelsim_timeline_close();
    std::fflush(nullptr);
    _exit(status);
}

}  // namespace kelsim

using namespace kelsim;

extern "C" {

void kelsim_dump(int fd)
{
    std::string report = "kelsim: thread dump\n";
    {
        auto lk = lock_kernel();
        std::string cycle;
        if (find_deadlock_locked(cycle))
            report += "kelsim: deadlock: " + cycle + "\n";
        report += tick_line_locked() + thread_lines_locked();
    }
    write_without_sigpipe(fd, report);
}

void kelsim_on_verdict(kelsim_verdict_fn fn, void *ctx)
{
    auto lk = lock_kernel();
    on_verdict() = verdict_handler{fn, ctx};
}

}  // extern "C"
