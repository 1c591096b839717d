// SPDX-License-Identifier: Apache-2.0
// Host threads as carriers: each kel thread is a detached POSIX thread named
// after it, so that a debugger lists it as such, and it waits for its turn
// on its record's `turn`. Whatever the host keeps per thread (errno,
// thread_local) is the kel thread's own.
//
// POSIX offers no safe way to stop a thread from outside, so deleting a
// running thread only unlists it: its host thread runs on until its entry
// returns.
//
// Under the single-CPU scheduler only one of them runs at a time, and each
// handoff wakes the next on whatever core the host picks: bounced between
// cores, every handoff also pays for a cold core and a cross-core wake-up
// (3 to 5 times the cost on one core). So there every carrier is pinned to
// one core (keep_on_the_single_cpu_core); the application's own host
// threads are left where they are.
#include <pthread.h>

#include <cstring>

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
    return nullptr;
}

class thread_carrier_impl final : public carrier {
public:
    bool start_locked(const std::shared_ptr<thread_record> &t, void (*body)(thread_record &)) override
    {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        if (single_cpu())
            keep_on_the_single_cpu_core(attr);
        auto *block = new start_block{t, body};
        pthread_t host;
        const int rc = create_kernel_thread(&host, &attr, host_thread_main, block, false);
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

carrier &thread_carrier() { return leaked<thread_carrier_impl>(); }

}  // namespace kelsim
