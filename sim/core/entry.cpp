// SPDX-License-Identifier: Apache-2.0
// The hosted kernel's one entry: every gate call comes through here, is
// scripted, failed on request or dispatched to the service that registered
// its number, and is recorded with its answer the moment it completes.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "kel_gate_entry.h"
#include "core/calls.h"
#include "core/kernel.h"
#include "core/polling.h"
#include "core/scheduler.h"
#include "core/thread_record.h"
#include "core/clock.h"
#include "core/compute.h"
#include "core/events.h"

namespace kelsim {

namespace {

// Constant-initialised (all null) before any registrar runs, whatever the
// order in which the service files' static objects are constructed.
call_fn services[_NRSYS_SYSCALL_NR];

struct scripted_answer {
    long nr;
    uintptr_t answer;
    int times;  // -1: every call
};

// Kept apart from the big kernel lock: it is held only for bookkeeping, never
// across a service call.
struct gate_state {
    std::mutex lock;
    std::vector<scripted_answer> scripts;
    std::vector<long> failing_creates;
    // Whether either list holds anything, so that an unscripted call (nearly
    // every call) passes without taking the lock. Written under the lock.
    std::atomic<bool> any{false};

    void note_change() { any.store(!scripts.empty() || !failing_creates.empty(), std::memory_order_release); }
};

gate_state &gate() { return leaked<gate_state>(); }

bool is_creating_call(long nr)
{
    switch (nr) {
    case _NRSYS_sem_create:
    case _NRSYS_mutex_create:
    case _NRSYS_event_create:
    case _NRSYS_mb_create:
    case _NRSYS_mq_create:
    case _NRSYS_thread_create:
    case _NRSYS_timer_create:
    case _NRSYS_channel_open:
        return true;
    default:
        return false;
    }
}

// The answer a script or an injected failure gives instead of the kernel.
bool answered_at_the_gate(long nr, uintptr_t &result)
{
    gate_state &g = gate();
    if (!g.any.load(std::memory_order_acquire))
        return false;
    std::lock_guard<std::mutex> guard(g.lock);
    for (auto it = g.scripts.begin(); it != g.scripts.end(); ++it) {
        if (it->nr != nr)
            continue;
        result = it->answer;
        if (it->times > 0 && --it->times == 0) {
            g.scripts.erase(it);
            g.note_change();
        }
        return true;
    }
    for (auto it = g.failing_creates.begin(); it != g.failing_creates.end(); ++it) {
        if (*it != nr)
            continue;
        g.failing_creates.erase(it);
        g.note_change();
        set_errno(KELSIM_ENOMEM);
        result = nr == _NRSYS_channel_open ? answer(KELSIM_ENOMEM) : 0;
        return true;
    }
    return false;
}

#include "sim_call_names.inc"  // call_names[]: {number, name}

// A deleted kel thread that leaves, or begins, its outermost kernel call
// goes straight to its end: the frames of its own code below are dropped,
// as a board drops a deleted thread's stack. No lock is held here.
void end_if_deleted(thread_record &me)
{
    if (me.deleted.load(std::memory_order_relaxed) && me.gate_calls == 0 && me.end_of_life != nullptr)
        std::longjmp(*me.end_of_life, 1);
}

// The caller's words, one by one: a copy of a length known only at the call
// would be a call into the C library on every kernel call, and the empty
// statement keeps the compiler from making the loop one.
void copy_words(uintptr_t *to, const uintptr_t *from, int count)
{
    for (int i = 0; i < count; ++i) {
        to[i] = from[i];
        __asm__("" : "+r"(i));
    }
}

}  // namespace

const char *call_name(long nr)
{
    for (const auto &entry : call_names)
        if (entry.nr == nr)
            return entry.name;
    return nullptr;
}

registrar::registrar(std::initializer_list<call_entry> entries)
{
    for (const call_entry &e : entries) {
        if (e.nr <= _NRSYS_NONE || e.nr >= _NRSYS_SYSCALL_NR || e.fn == nullptr) {
            std::fprintf(stderr, "kelsim: refusing to register call number %ld\n", e.nr);
            continue;
        }
        if (services[e.nr] != nullptr)
            std::fprintf(stderr, "kelsim: call number %ld registered twice; the later one wins\n", e.nr);
        services[e.nr] = e.fn;
    }
}

}  // namespace kelsim

using namespace kelsim;

extern "C" uintptr_t kel_hosted_syscall(long nr, int nargs, const uintptr_t *args)
{
    // The caller's computation ends here: what follows is the kernel's.
    note_call_start(self());
    note_kernel_call();
    // A service may read all seven words whatever the caller passed.
    uintptr_t words[KEL_GATE_MAX_ARGS] = {};
    const int count = nargs < 0 ? 0 : nargs > KEL_GATE_MAX_ARGS ? KEL_GATE_MAX_ARGS : nargs;
    copy_words(words, args, count);

    thread_record &me = self();
    end_if_deleted(me);
    note_call_begins(me, nr);
    scheduler &s = sched();
    s.call_start(me);
    // What a thread that blocks in this call waits in, for the timeline.
    me.call_nr = nr;
    me.call_word = words[0];
    // The caller finds errno as the service left it, whatever the recording
    // and the scheduling after it do, down to the last unlock: a service
    // that answers as the C library does (waitpid for a process the kernel
    // did not start) leaves the C library's error there.
    struct errno_keeper {
        int value = host_errno();
        ~errno_keeper() { host_errno() = value; }
    } service_errno;
    begin_gate_call();
    uintptr_t result;
    if (!answered_at_the_gate(nr, result)) {
        const call_fn fn = nr > _NRSYS_NONE && nr < _NRSYS_SYSCALL_NR ? services[nr] : nullptr;
        result = fn != nullptr ? fn(words) : fail(KELSIM_ENOSYS);
    }
    service_errno.value = host_errno();
    auto held_until_recorded = end_gate_call();

    kelsim_call call{nr, count, {}, result};
    static_assert(sizeof call.args == sizeof words, "a call's record keeps every word");
    for (int i = 0; i < KEL_GATE_MAX_ARGS; ++i)
        call.args[i] = words[i];
    announce_call_locked(call);
    // Its computation's time, and what fell due meanwhile, before the CPU
    // may change hands.
    charge_call_locked(me);
    // A call that readied a more urgent thread hands the CPU over here,
    // after its record and before it returns.
    s.call_end_locked(held_until_recorded, me);
    plan_preemption_locked(me);
    if (held_until_recorded.owns_lock())
        held_until_recorded.unlock();
    end_if_deleted(me);
    // Its computation starts again here: what came before was the kernel's.
    note_own_code_resumes(me);
    return result;
}

extern "C" {

void kelsim_script(long nr, uintptr_t answer, int times)
{
    if (times == 0 || times < -1)
        return;
    gate_state &g = gate();
    std::lock_guard<std::mutex> guard(g.lock);
    g.scripts.push_back({nr, answer, times});
    g.note_change();
}

void kelsim_script_clear(void)
{
    gate_state &g = gate();
    std::lock_guard<std::mutex> guard(g.lock);
    g.scripts.clear();
    g.note_change();
}

void kelsim_fail_next_create(long create_nr)
{
    if (!is_creating_call(create_nr))
        return;
    gate_state &g = gate();
    std::lock_guard<std::mutex> guard(g.lock);
    g.failing_creates.push_back(create_nr);
    g.note_change();
}

}  // extern "C"
