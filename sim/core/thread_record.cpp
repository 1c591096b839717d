// SPDX-License-Identifier: Apache-2.0
// The calling thread's record, and the one way its state changes.
//
// The record is owned by the thread itself (and, once it has a handle, by
// the thread registry too). The raw pointer beside the owner stays readable
// after the owner is destroyed at the thread's exit, when exit handlers may
// still take the kernel lock.
#include "core/thread_record.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/host_threads.h"
#include "core/idle.h"
#include "core/kernel.h"
#include "core/events.h"

namespace kelsim {

namespace detail {
__thread thread_record *current_record = nullptr;
__thread int *errno_place = nullptr;
}  // namespace detail

namespace {

// Kept apart from the kernel lock, since records come and go outside it.
struct roster_state {
    // Reports look a thread up while they go through the list.
    std::recursive_mutex lock;
    std::vector<thread_record *> records;
};

roster_state &roster() { return leaked<roster_state>(); }

using detail::current_record;
thread_local bool owner_gone = false;

std::atomic<int> known_hosts{0};

// A child made by fork has only the thread that forked.
__attribute__((constructor)) void forget_other_threads_at_fork()
{
    pthread_atfork(nullptr, nullptr, [] {
        known_hosts.store(current_record != nullptr && current_record->counted ? 1 : 0, std::memory_order_relaxed);
    });
}

// A host thread the kernel knew has ended: it no longer holds the clock or
// a verdict back, though a handle it had (a mutex's owner) may outlive it.
void host_thread_ended(thread_record &t)
{
    auto lk = lock_kernel();
    t.counted = false;
    t.state = thread_state::ended;
    known_hosts.fetch_sub(1, std::memory_order_acq_rel);
    maybe_idle_locked();
}

struct record_owner {
    std::shared_ptr<thread_record> record;
    ~record_owner()
    {
        // The process's first thread ends with the process: its record stays
        // listed, so that nothing takes the exit for every thread's end.
        if (record != nullptr && record->main_thread)
            leaked<std::shared_ptr<thread_record>>() = std::move(record);
        else if (record != nullptr && record->counted)
            host_thread_ended(*record);
        current_record = nullptr;
        owner_gone = true;
    }
};

thread_local record_owner owner;

// A host thread is named by the host's name for it, which under qemu-user is
// the emulator's own ("qemu-arm") until the program names it: the guest's
// main thread starts as qemu's. qemu shows the program its own name in
// /proc/self/stat, the name the host gives any program it starts; where
// that differs from the main thread's name as the program loads, before any
// of its code has run, the thread takes the program's name, as it has on
// the target and natively. Dumps, verdicts and timelines say it, and
// threads started later inherit it as they would there.
// Before the other constructors of the library: one of them makes the main
// thread's record, which takes the thread's name as it then stands.
__attribute__((constructor(101))) void name_the_main_thread_after_the_program()
{
    char own[16] = "";
    if (syscall(SYS_gettid) != getpid() || prctl(PR_GET_NAME, own) != 0)
        return;
    char stat[512] = "";
    FILE *f = std::fopen("/proc/self/stat", "r");
    if (f == nullptr)
        return;
    const size_t n = std::fread(stat, 1, sizeof stat - 1, f);
    std::fclose(f);
    stat[n] = '\0';
    // "pid (name) state ...": the name may hold spaces and parentheses.
    const char *open = std::strchr(stat, '(');
    const char *close = std::strrchr(stat, ')');
    if (open == nullptr || close == nullptr || close <= open + 1)
        return;
    char program[16] = "";
    std::memcpy(program, open + 1, std::min<size_t>(static_cast<size_t>(close - open - 1), sizeof program - 1));
    if (std::strcmp(program, own) != 0)
        prctl(PR_SET_NAME, program);
}

}  // namespace

thread_record &detail::make_self()
{
    if (owner_gone) {
        // An exit handler's kernel call after this thread's records were
        // destroyed: it gets one that lives on until the process ends.
        current_record = new thread_record;
        current_record->state = thread_state::running;
        list_record(*current_record);
        return *current_record;
    }
    owner.record = std::make_shared<thread_record>();
    owner.record->state = thread_state::running;
    owner.record->main_thread = syscall(SYS_gettid) == getpid();
    char host_name[16] = "";
    pthread_getname_np(pthread_self(), host_name, sizeof host_name);
    owner.record->name = host_name;
    owner.record->debug.host_tid = static_cast<int32_t>(syscall(SYS_gettid));
    owner.record->counted = true;
    known_hosts.fetch_add(1, std::memory_order_acq_rel);
    host_thread_counted();
    list_record(*owner.record);
    current_record = owner.record.get();
    return *current_record;
}

thread_record::thread_record() = default;

namespace {
std::atomic<int> pinned_records{0};
}  // namespace

record_pin::record_pin(const thread_record *t) : pinned_(t != nullptr)
{
    if (pinned_)
        pinned_records.fetch_add(1, std::memory_order_acq_rel);
}

record_pin::~record_pin()
{
    if (pinned_)
        pinned_records.fetch_sub(1, std::memory_order_acq_rel);
}

thread_record::~thread_record()
{
    // A notification in flight may be for this record: it is over in moments.
    while (pinned_records.load(std::memory_order_acquire) > 0)
        std::this_thread::yield();
    stack_unmap(stack);
    if (!listed)
        return;
    roster_state &r = roster();
    std::lock_guard<std::recursive_mutex> guard(r.lock);
    r.records.erase(std::find(r.records.begin(), r.records.end(), this));
    debug_unlist(*this);
}

void list_record(thread_record &t)
{
    roster_state &r = roster();
    std::lock_guard<std::recursive_mutex> guard(r.lock);
    t.listed = true;
    r.records.push_back(&t);
    debug_list(t);
}

void for_each_record(void (*f)(const thread_record &t, void *ctx), void *ctx)
{
    roster_state &r = roster();
    std::lock_guard<std::recursive_mutex> guard(r.lock);
    for (const thread_record *t : r.records)
        f(*t, ctx);
}

const thread_record *record_of_locked(uintptr_t handle)
{
    const thread_record *found = nullptr;
    for_each_record([&](const thread_record &t) {
        if (found == nullptr && handle != 0 && t.handle == handle)
            found = &t;
    });
    return found;
}

int known_host_threads() { return known_hosts.load(std::memory_order_acquire) + unborn_host_threads(); }

void become_internal_thread()
{
    auto t = std::make_shared<thread_record>();
    t->internal = true;
    // For a debugger, whose host (qemu's stub) may not name it.
    char host_name[16] = "";
    pthread_getname_np(pthread_self(), host_name, sizeof host_name);
    t->name = host_name;
    t->state = thread_state::running;
    list_record(*t);
    adopt_self(std::move(t));
}

std::shared_ptr<thread_record> self_shared()
{
    thread_record &me = self();
    if (owner.record.get() == &me)
        return owner.record;
    return std::shared_ptr<thread_record>(&me, [](thread_record *) {});  // the one made at exit lives on
}

void adopt_self(std::shared_ptr<thread_record> t)
{
    t->debug.host_tid = static_cast<int32_t>(syscall(SYS_gettid));
    owner.record = std::move(t);
    current_record = owner.record.get();
}

void set_state(thread_record &t, thread_state state, const char *waits_on)
{
    t.state = state;
    debug_refresh_state(t);
    announce_state_locked(t, waits_on);
}

}  // namespace kelsim
