// SPDX-License-Identifier: Apache-2.0
// Host threads as carriers: each kel thread is a POSIX thread named after
// it, so that a debugger lists it as such, on the kel thread's own stack
// (core/stack.h), and it waits for its turn on its record's `turn`.
// Whatever the host keeps per thread (errno, thread_local) is the kel
// thread's own.
//
// POSIX offers no safe way to stop a thread from outside, so a deleted kel
// thread ends itself, at its next kernel call (objects/threads.cpp).
// The C library still runs on the stack after a thread's end, so a stack
// is unmapped only once its host thread is joined, by a thread of the
// kernel's own that joins each as soon as it ends (a thread left unjoined
// is a leak to the thread sanitizer).
//
// Under the single-CPU scheduler only one of them runs at a time, and each
// handoff wakes the next on whatever core the host picks: bounced between
// cores, every handoff also pays for a cold core and a cross-core wake-up
// (3 to 5 times the cost on one core). So there every carrier is pinned to
// one core (keep_on_the_single_cpu_core); the application's own host
// threads are left where they are.
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "core/carrier.h"
#include "core/scheduler.h"
#include "core/host_threads.h"
#include "core/wait.h"

namespace kelsim {

namespace {

struct start_block {
    std::shared_ptr<thread_record> record;
    void (*body)(thread_record &me);
};

void name_host_thread(const std::string &name)
{
    char short_name[16];  // the host's limit, terminator included
    std::strncpy(short_name, name.c_str(), sizeof short_name - 1);
    short_name[sizeof short_name - 1] = '\0';
    pthread_setname_np(pthread_self(), short_name);
}

// ---- Stacks of threads that ended, with the host thread still to be joined ----
using ended_stack = std::pair<pthread_t, thread_stack>;

struct ended_stacks {
    std::mutex lock;  // below the kernel lock
    std::condition_variable more;
    std::vector<ended_stack> stacks;
    int joining = 0;  // taken off the list, still being joined
    int ending = 0;   // past their entry, not yet on the list
    std::condition_variable joined;
    bool reaping = false;  // the joining thread runs (a fork's child has none)
};

ended_stacks &ended() { return leaked<ended_stacks>(); }

// Takes no kernel lock: a host thread still ending may need it.
void join_and_unmap(std::vector<ended_stack> &done)
{
    for (auto &[host, stack] : done) {
        pthread_join(host, nullptr);
        stack_unmap(stack);
    }
    done.clear();
}

void *reap(void *)
{
    pthread_setname_np(pthread_self(), "kelsim-reaper");
    std::vector<ended_stack> done;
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

void join_at_exit() { join_ended_threads(); }

bool start_reaper()
{
    ended_stacks &e = ended();
    std::lock_guard<std::mutex> hold(e.lock);
    if (e.reaping)
        return true;
    static bool registered = false;
    if (!registered) {
        registered = true;
        // The threads that ended are the parent's: a child has none to join.
        pthread_atfork(nullptr, nullptr, [] { new (&ended()) ended_stacks(); });
        std::atexit(join_at_exit);
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t reaper;
    e.reaping = create_kernel_thread(&reaper, &attr, reap, nullptr, true) == 0;
    pthread_attr_destroy(&attr);
    return e.reaping;
}

void *host_thread_main(void *start)
{
    auto *block = static_cast<start_block *>(start);
    void (*body)(thread_record &) = block->body;
    adopt_self(std::move(block->record));
    delete block;
    thread_record &me = self();
    if (!me.name.empty())
        name_host_thread(me.name);
    body(me);
    // Nobody looks at the stack of a thread that ended; its record, which
    // may outlive it, keeps the figures without the mapping.
    ended_stack leaving{pthread_self(), me.stack};
    me.stack.mapping = nullptr;
    me.stack.guard = nullptr;
    std::lock_guard<std::mutex> hold(ended().lock);
    ended().stacks.push_back(leaving);
    --ended().ending;
    ended().more.notify_one();
    ended().joined.notify_all();
    return nullptr;
}

class thread_carrier_impl final : public carrier {
public:
    bool start_locked(const std::shared_ptr<thread_record> &t, void (*body)(thread_record &)) override
    {
        if (!start_reaper())
            return false;
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        if (single_cpu())
            keep_on_the_single_cpu_core(attr);
        void *base = nullptr;
        size_t size = 0;
        host_thread_extent(t->stack, base, size);
        int rc = pthread_attr_setstack(&attr, base, size);
        if (rc != 0)
            std::fprintf(stderr, "kelsim: kel thread \"%s\": the host cannot start a thread on a stack of %zu bytes (%s)\n",
                         t->name.c_str(), size, std::strerror(rc));
        auto *block = new start_block{t, body};
        pthread_t host;
        if (rc == 0)
            rc = create_kernel_thread(&host, &attr, host_thread_main, block, false);
        pthread_attr_destroy(&attr);
        if (rc != 0)
            delete block;
        return rc == 0;
    }

    void park_locked(std::unique_lock<std::mutex> &lk, thread_record &me) override { me.turn.wait(lk); }

    bool park_until_locked(std::unique_lock<std::mutex> &lk, thread_record &me,
                           carrier_clock::time_point deadline) override
    {
        return me.turn.wait_until(lk, deadline) != std::cv_status::timeout;
    }

    void hand_locked(thread_record &t) override { t.turn.notify_all(); }
    void hand_unlocked(thread_record &t) override { t.turn.notify_all(); }

    bool wait_changed_until_locked(std::unique_lock<std::mutex> &lk, thread_record &,
                                   carrier_clock::time_point limit) override
    {
        return kernel_changed().wait_until(lk, limit) != std::cv_status::timeout;
    }

    void wait_changed_locked(std::unique_lock<std::mutex> &lk, thread_record &) override
    {
        kernel_changed().wait(lk);
    }

    const char *name() const override { return "thread"; }
};

}  // namespace

carrier &thread_carrier()
{
    // Constant-initialized, never allocated: the kernel's change may be told
    // first from a signal handler's kernel call.
    static thread_carrier_impl carrier;
    return carrier;
}

// At the exit, or before a process ends without its exit handlers: every
// thread that ended is joined, the joining thread's last ones too (for a
// moment at most).
void join_ended_threads()
{
    std::vector<ended_stack> done;
    {
        std::unique_lock<std::mutex> hold(ended().lock);
        ended().joined.wait_for(hold, std::chrono::seconds(1),
                                [] { return ended().joining == 0 && ended().ending == 0; });
        done.swap(ended().stacks);
    }
    join_and_unmap(done);
}

void kel_thread_ends(const thread_record &me)
{
    // A fiber's stack is the fiber carrier's to release.
    if (me.carried != nullptr)
        return;
    std::lock_guard<std::mutex> hold(ended().lock);
    ++ended().ending;
}

}  // namespace kelsim
