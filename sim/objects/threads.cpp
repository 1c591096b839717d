// SPDX-License-Identifier: Apache-2.0
// Threads: creation from the library's creation block, start-up on a host
// thread, self, find, delete, delay; and the C library's thread start.
//
// A kel thread is a POSIX thread named after the kel thread, so a debugger
// shows it as such, on a stack of the size its block asks for (core/stack.h).
// POSIX offers no safe way to stop a thread from outside, so deleting a
// running thread only unlists it: its host thread runs on until its entry
// returns. A thread that ended leaves its stack behind, to be unmapped once
// the host thread is gone for certain (joined): the C library still runs on
// it after the entry returns.
#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kel_gate_entry.h"
#include "kel_thread_block.h"
#include "core/idle.h"
#include "core/kernel.h"
#include "core/scheduler.h"
#include "objects/threads.h"

namespace kelsim {

namespace {

// Priorities run from 0 (most urgent) to 255; larger words mean the least.
constexpr uint32_t least_urgent = 255;

registry<thread_record> &threads() { return leaked<registry<thread_record>>(); }

void name_host_thread(const std::string &name)
{
    char short_name[16];  // the host's limit, terminator included
    std::strncpy(short_name, name.c_str(), sizeof short_name - 1);
    short_name[sizeof short_name - 1] = '\0';
    pthread_setname_np(pthread_self(), short_name);
}

// Stacks of threads that ended, with the host thread still to be joined:
// a thread of the kernel's own joins each as soon as it ends (a thread left
// unjoined is a leak to the thread sanitizer), and unmaps its stack.
struct ended_stacks {
    std::mutex lock;  // taken after the kernel lock, never before it
    std::condition_variable more;
    std::vector<std::pair<pthread_t, thread_stack>> stacks;
    int joining = 0;       // taken off the list, still being joined
    std::condition_variable joined;
    bool reaping = false;  // the joining thread runs (in this process: a fork's child has none)
};

ended_stacks &ended() { return leaked<ended_stacks>(); }

// Takes no kernel lock: a host thread still ending may need it.
void join_and_unmap(std::vector<std::pair<pthread_t, thread_stack>> &done)
{
    for (auto &[host, stack] : done) {
        pthread_join(host, nullptr);
        stack_unmap(stack);
    }
    done.clear();
}

// At the exit: every thread that ended is joined before the process is
// gone, the joining thread's last ones too (for a moment at most).
void release_ended_stacks()
{
    std::vector<std::pair<pthread_t, thread_stack>> done;
    {
        std::unique_lock<std::mutex> hold(ended().lock);
        done.swap(ended().stacks);
        ended().joined.wait_for(hold, std::chrono::seconds(1), [] { return ended().joining == 0; });
    }
    join_and_unmap(done);
}

void *reap(void *)
{
    pthread_setname_np(pthread_self(), "kelsim-reaper");
    std::vector<std::pair<pthread_t, thread_stack>> done;
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(ended().lock);
            ended().more.wait(hold, [] { return !ended().stacks.empty(); });
            done.swap(ended().stacks);
            ended().joining = static_cast<int>(done.size());
        }
        join_and_unmap(done);
        std::lock_guard<std::mutex> hold(ended().lock);
        ended().joining = 0;
        ended().joined.notify_all();
    }
}

void start_reaper()
{
    ended_stacks &e = ended();
    std::lock_guard<std::mutex> hold(e.lock);
    if (e.reaping)
        return;
    static bool registered = false;
    if (!registered) {
        registered = true;
        // The threads that ended are the parent's: a child has none to join.
        pthread_atfork(nullptr, nullptr, [] {
            new (&ended()) ended_stacks();
        });
        // And what ended right before the exit is joined there.
        std::atexit(release_ended_stacks);
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t reaper;
    e.reaping = pthread_create(&reaper, &attr, reap, nullptr) == 0;
    pthread_attr_destroy(&attr);
}

// The high-water marks of the threads that ended, for the end of the run.
struct stack_ledger {
    std::mutex lock;  // taken after the kernel lock, never before it
    bool kept = false;
    std::vector<std::string> lines;
};

stack_ledger &ledger() { return leaked<stack_ledger>(); }

void print_stacks()
{
    std::string out = "kelsim: stack high-water marks at the end of the run:\n";
    {
        std::lock_guard<std::mutex> hold(ledger().lock);
        for (const std::string &l : ledger().lines)
            out += "  " + l + "\n";
    }
    // A thread that exits inside the kernel holds the lock for good: its
    // live threads go unreported rather than the exit hanging.
    std::unique_lock<std::mutex> lk(kernel_mutex(), std::defer_lock);
    for (int tries = 0; tries < 200 && !lk.try_lock(); ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (lk.owns_lock())
        for_each_record([&](const thread_record &t) {
            if (t.kel && t.stack.asked != 0)
                out += "  " + t.name + ": " + stack_use_text(t.stack) + "\n";
        });
    std::fputs(out.c_str(), stderr);
}

void *host_thread_main(void *start)
{
    auto *handover = static_cast<std::shared_ptr<thread_record> *>(start);
    adopt_self(std::move(*handover));
    delete handover;
    thread_record &me = self();
    stack_enter(me.stack);
    if (!me.name.empty())
        name_host_thread(me.name);
    {
        auto lk = lock_kernel();
        sched().first_turn_locked(lk, me);
    }

    me.entry(me.parameter);

    auto lk = lock_kernel();
    sched().exit_locked(me);
    me.kel = false;
    stack_leave(me.stack);
    {
        // The record keeps the figures; the mapping goes once the host
        // thread is gone.
        thread_stack leaving = me.stack;
        me.stack.mapping = nullptr;
        me.stack.guard = nullptr;
        std::lock_guard<std::mutex> hold(ended().lock);
        ended().stacks.emplace_back(pthread_self(), leaving);
        ended().more.notify_one();
    }
    {
        std::lock_guard<std::mutex> hold(ledger().lock);
        if (ledger().kept)
            ledger().lines.push_back(me.name + ": " + stack_use_text(me.stack));
    }
    // The kernel reclaims a thread whose entry returned, unless a delete
    // already did.
    if (threads().peek(me.handle) == &me)
        threads().remove(me.handle);
    return nullptr;
}

uintptr_t thread_create(const uintptr_t *args)
{
    const auto *block = arg<const kel::thread_block *>(args, 0);
    if (block == nullptr)
        return refuse(KELSIM_EINVAL);
    auto t = std::make_shared<thread_record>();
    const char *name = reinterpret_cast<const char *>(block->name);
    t->name = name != nullptr ? name : "";
    t->entry = reinterpret_cast<void (*)(void *)>(block->entry);
    t->parameter = reinterpret_cast<void *>(block->parameter);
    // Clamped on the whole word: a 64-bit word cut to 32 bits first could
    // turn the least urgent into the most.
    t->base_priority = t->priority =
        block->priority > least_urgent ? least_urgent : static_cast<uint32_t>(block->priority);
    t->time_slice = static_cast<uint32_t>(block->tick);
    if (t->entry == nullptr)
        return refuse(KELSIM_EINVAL);
    // Mapped here, outside the lock, so that a size the host cannot give
    // is refused by the creation, where the application looks for it.
    if (!stack_map(t->stack, static_cast<size_t>(block->stack_size), name, stack_carrier::host_thread))
        return refuse(KELSIM_ENOMEM);

    auto lk = lock_kernel();
    t->handle = threads().add(t);
    list_record(*t);
    return t->handle;
}

uintptr_t thread_startup(const uintptr_t *args)
{
    start_reaper();
    auto lk = lock_kernel();
    std::shared_ptr<thread_record> t = threads().find(args[0]);
    if (t == nullptr)
        return fail(KELSIM_ERROR);
    if (t->state != thread_state::created)
        return fail(KELSIM_EBUSY);

    t->kel = true;
    sched_freeze_mode_locked();
    start_kernel_threads_locked();
    sched().admit_locked(*t);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    void *base = nullptr;
    size_t size = 0;
    host_thread_extent(t->stack, base, size);
    int rc = pthread_attr_setstack(&attr, base, size);
    if (rc != 0)
        std::fprintf(stderr, "kelsim: kel thread \"%s\": the host cannot start a thread on a stack of %zu bytes (%s)\n",
                     t->name.c_str(), size, std::strerror(rc));
    auto *handover = new std::shared_ptr<thread_record>(t);
    pthread_t host;
    if (rc == 0)
        rc = pthread_create(&host, &attr, host_thread_main, handover);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete handover;
        sched().start_failed_locked(*t);
        t->kel = false;
        return fail(KELSIM_ENOMEM);
    }
    return answer(0);
}

uintptr_t thread_self(const uintptr_t *)
{
    auto lk = lock_kernel();
    return current_thread_locked();
}

uintptr_t thread_find(const uintptr_t *args)
{
    const char *name = arg<const char *>(args, 0);
    if (name == nullptr)
        return answer(0);
    auto lk = lock_kernel();
    uintptr_t found = 0;
    // Handles grow with creation, so the oldest thread of that name wins.
    threads().for_each([&](uintptr_t handle, const std::shared_ptr<thread_record> &t) {
        if (found == 0 && t->name == name)
            found = handle;
    });
    return found;
}

uintptr_t thread_delete(const uintptr_t *args)
{
    auto lk = lock_kernel();
    if (threads().remove(args[0]) == nullptr)
        return fail(KELSIM_ERROR);
    return answer(0);
}

registrar thread_calls{
    {_NRSYS_thread_create, thread_create},
    {_NRSYS_thread_delete, thread_delete},
    {_NRSYS_thread_startup, thread_startup},
    {_NRSYS_thread_self, thread_self},
    {_NRSYS_kel_thread_find, thread_find},
};

}  // namespace

uintptr_t current_thread_locked()
{
    thread_record &me = self();
    if (me.handle == 0) {
        char host_name[16] = "";
        pthread_getname_np(pthread_self(), host_name, sizeof host_name);
        me.name = host_name;
        me.handle = threads().add(self_shared());
    }
    return me.handle;
}

void join_ended_threads() { release_ended_stacks(); }

void report_stacks_at_exit()
{
    {
        std::lock_guard<std::mutex> hold(ledger().lock);
        if (ledger().kept)
            return;
        ledger().kept = true;
    }
    std::atexit(print_stacks);
}

thread_record *scheduled_thread_locked(uintptr_t handle)
{
    thread_record *t = threads().peek(handle);
    thread_record *me = self_if_any();
    if (t == nullptr && me != nullptr && me->handle == handle)
        t = me;  // deleted, but still running
    return t != nullptr && t->scheduled && t->kel ? t : nullptr;
}

}  // namespace kelsim

extern "C" int __pthread_init_run(void (*entry)(void *), void *parameter)
{
    entry(parameter);
    return 0;
}
