// SPDX-License-Identifier: Apache-2.0
// Threads: creation from the library's creation block, start-up on a host
// thread, self, find, delete, delay; and the C library's thread start.
//
// A kel thread is a detached POSIX thread named after the kel thread, so a
// debugger shows it as such. POSIX offers no safe way to stop a thread from
// outside, so deleting a running thread only unlists it: its host thread
// runs on until its entry returns.
#include <pthread.h>

#include <cstring>
#include <string>

#include "kel_thread_block.h"
#include "sim_kernel.h"
#include "sim_sched.h"
#include "sim_threads.h"
#include "sim_time.h"
#include "sim_timeline.h"

namespace kelsim {

namespace {

enum class thread_state { created, running, ended };

struct thread_record {
    uintptr_t handle = 0;
    std::string name;
    void (*entry)(void *) = nullptr;
    void *parameter = nullptr;
    // Kept for the record only: the host decides stacks.
    uint32_t stack_size = 0;
    uint32_t priority = 0;
    uint32_t time_slice = 0;
    thread_state state = thread_state::created;
    cpu_thread cpu;
};

// Priorities run from 0 (most urgent) to 255; larger words mean the least.
constexpr uint32_t least_urgent = 255;

registry<thread_record> &threads() { return leaked<registry<thread_record>>(); }

thread_local std::shared_ptr<thread_record> this_thread;

void name_host_thread(const std::string &name)
{
    char short_name[16];  // the host's limit, terminator included
    std::strncpy(short_name, name.c_str(), sizeof short_name - 1);
    short_name[sizeof short_name - 1] = '\0';
    pthread_setname_np(pthread_self(), short_name);
}

void *host_thread_main(void *start)
{
    auto *handover = static_cast<std::shared_ptr<thread_record> *>(start);
    this_thread = std::move(*handover);
    delete handover;
    become_kel_thread();
    if (!this_thread->name.empty())
        name_host_thread(this_thread->name);
    sched_set_self(&this_thread->cpu);
    {
        auto lk = lock_kernel();
        if (this_thread->cpu.scheduled)
            sched_first_turn_locked(lk, this_thread->cpu);
        else
            timeline_state_locked(this_thread->cpu, "running", nullptr);
    }

    this_thread->entry(this_thread->parameter);

    auto lk = lock_kernel();
    this_thread->state = thread_state::ended;
    if (this_thread->cpu.scheduled)
        sched_exit_locked(this_thread->cpu);
    else
        timeline_state_locked(this_thread->cpu, "ended", nullptr);
    sched_set_self(nullptr);
    // The kernel reclaims a thread whose entry returned, unless a delete
    // already did.
    if (threads().find(this_thread->handle) == this_thread)
        threads().remove(this_thread->handle);
    kel_thread_ended_locked();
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
    t->stack_size = static_cast<uint32_t>(block->stack_size);
    // Clamped on the whole word: a 64-bit word cut to 32 bits first could
    // turn the least urgent into the most.
    t->priority = block->priority > least_urgent ? least_urgent : static_cast<uint32_t>(block->priority);
    t->time_slice = static_cast<uint32_t>(block->tick);
    if (t->entry == nullptr)
        return refuse(KELSIM_EINVAL);

    auto lk = lock_kernel();
    t->handle = threads().add(t);
    return t->handle;
}

uintptr_t thread_startup(const uintptr_t *args)
{
    auto lk = lock_kernel();
    std::shared_ptr<thread_record> t = threads().find(args[0]);
    if (t == nullptr)
        return fail(KELSIM_ERROR);
    if (t->state != thread_state::created)
        return fail(KELSIM_EBUSY);

    t->state = thread_state::running;
    kel_thread_starting_locked();
    sched_freeze_mode_locked();
    cpu_thread &c = t->cpu;
    c.handle = t->handle;
    c.name = t->name;
    c.base_priority = c.priority = t->priority > least_urgent ? least_urgent : t->priority;
    c.time_slice = t->time_slice;
    if (single_cpu())
        sched_admit_locked(c);
    else
        timeline_thread_locked(c);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    auto *handover = new std::shared_ptr<thread_record>(t);
    pthread_t host;
    const int rc = pthread_create(&host, &attr, host_thread_main, handover);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete handover;
        t->state = thread_state::created;
        if (t->cpu.scheduled) {
            sched_exit_locked(t->cpu);
            t->cpu.scheduled = false;
            t->cpu.st = cpu_thread::state::created;
        }
        kel_thread_start_failed_locked();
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
    if (this_thread == nullptr) {
        auto t = std::make_shared<thread_record>();
        char host_name[16] = "";
        pthread_getname_np(pthread_self(), host_name, sizeof host_name);
        t->name = host_name;
        t->state = thread_state::running;
        t->handle = threads().add(t);
        this_thread = std::move(t);
    }
    return this_thread->handle;
}

cpu_thread *cpu_thread_of_locked(uintptr_t handle)
{
    std::shared_ptr<thread_record> t = threads().find(handle);
    if (t == nullptr && this_thread != nullptr && this_thread->handle == handle)
        t = this_thread;  // deleted, but still running
    return t != nullptr && t->cpu.scheduled && t->state == thread_state::running ? &t->cpu : nullptr;
}

}  // namespace kelsim

extern "C" int __pthread_init_run(void (*entry)(void *), void *parameter)
{
    entry(parameter);
    return 0;
}
