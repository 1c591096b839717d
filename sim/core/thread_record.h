/* SPDX-License-Identifier: Apache-2.0 */
// The one record the hosted kernel keeps of a thread, kel or host: who it
// is, where the scheduler has it, and what its kernel call in progress needs
// to remember. Every part of the kernel reaches the calling thread's record
// through self(), and another thread's through the thread registry
// (objects/threads.h); nothing else is kept per thread.
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csetjmp>
#include <cstdint>
#include <memory>
#include <string>

#include "core/debug_table.h"
#include "core/stack.h"

namespace kelsim {

struct waiter;
struct host_call;

// Where a thread is. A host thread the kernel did not start is running or
// blocked (in a kernel wait); only kel threads are ever ready or ended.
enum class thread_state { created, ready, running, blocked, ended };

struct thread_record {
    thread_record();
    ~thread_record();
    thread_record(const thread_record &) = delete;
    thread_record &operator=(const thread_record &) = delete;

    // ---- Who ----
    uintptr_t handle = 0;  // 0 until a host thread the kernel did not start needs one
    std::string name;
    bool kel = false;      // started by the kernel, and its entry has not returned
    bool internal = false; // a thread of the kernel's own (no application thread)
    bool main_thread = false;  // the process's first thread: its end is the process's
    bool counted = false;  // a host thread counted among those the kernel knows
    bool listed = false;   // in the list reports go through (list_record)
    void (*entry)(void *) = nullptr;
    void *parameter = nullptr;
    // Mapped at creation; a thread that never ran releases it with its
    // record, one that ran hands it on when it ends.
    thread_stack stack;

    // ---- The scheduler's part ----
    thread_state state = thread_state::created;
    uint32_t base_priority = 0;
    uint32_t priority = 0;  // base, or more urgent while it holds a wanted mutex
    uint32_t time_slice = 0;
    bool scheduled = false;    // run by the single-CPU scheduler
    bool in_critical = false;  // holds the kernel's critical section
    bool settling = false;     // lent the CPU out inside kelsim_settle or kelsim_advance
    // Deleted while it ran or waited: it never runs its own code again. It
    // leaves the kernel call it is in (or begins next) straight for its end.
    std::atomic<bool> deleted{false};
    std::jmp_buf *end_of_life = nullptr;  // where its carrier's body ends it
    // Reported holding the CPU past the settle limit, or polling; cleared
    // when it next gets the CPU.
    bool spinning = false;
    int64_t queue_key = 0;     // place among equals in the ready queue
    uint64_t ran_since = 0;    // real-time millisecond it last got the CPU (time slices)
    uint64_t charged_ns = 0;   // computation charged to it in virtual time (core/compute.h)
    uint64_t charged_at_turn_ns = 0;  // ... when it last got the CPU (time slices on charged time)
    // What it computed, in the measured models' unit (host CPU ns, or ARM
    // instructions under kel-run's counter; core/compute_meter.h):
    uint64_t work_seen = 0;     // its host thread's meter when it last went back to its own code
    bool work_counted = false;  // work_seen is set: from a kel thread's entry, or a host thread's first call
    uint64_t work_pending = 0;  // computed before the call in progress, not yet charged
    uint64_t work_total = 0;    // all it computed, charged or pending
    uint64_t work_charged_ns = 0;  // what work_total was charged so far, under counted instructions
    uint64_t preempt_budget = UINT64_MAX;  // of its meter, to the next due event, as it goes back
    uint64_t slice_used_ms = 0;  // of its time slice, before ran_since: a preempted thread keeps the rest
    uint64_t charged_slice_used_ns = 0;  // the same on charged time, before charged_at_turn_ns
    std::condition_variable turn;  // the single-CPU scheduler hands it the CPU here
    const waiter *kel_wait = nullptr;  // a kel thread's wait while it blocks under the single-CPU scheduler
    waiter *listed_wait = nullptr;  // its wait in progress, listed for settling (core/wait.h)
    void *carried = nullptr;  // what its carrier keeps of a kel thread (core/carrier.h)

    // ---- Its kernel call in progress ----
    int32_t error = 0;            // the last failure status (kel_get_errno)
    int gate_calls = 0;           // calls in progress: they nest when a driver enters the kernel again
    bool kept_for_the_gate = false;  // a service's lock passed on to the gate
    int host_calls = 0;           // of a host thread the kernel did not start, under the single-CPU scheduler
    bool host_holds_cpu = false;  // ... and whether its outermost call holds the CPU
    long call_nr = 0;             // what a blocked span on the timeline waits in
    uintptr_t call_word = 0;

    // ---- The host call it waits in outside the kernel (core/host_calls.h) ----
    const host_call *in_host_call = nullptr;

    // ---- Its calls since it last waited in one (core/polling.h) ----
    std::atomic<uint32_t> calls_without_wait{0};  // read by other threads' reports
    std::chrono::steady_clock::time_point streak_since{};
    bool polling_named = false;

    // ---- What a debugger reads of it (core/debug_table.h) ----
    kelsim_debug_thread debug{};

    // ---- Its track on the timeline (a host thread's; kel tracks go by handle) ----
    int host_track = 0;
    uint64_t host_track_file = 0;
};

namespace detail {
// Plain thread-local storage: every gate call reads it, and a C++
// thread_local would be reached through a wrapper call.
extern __thread thread_record *current_record;
thread_record &make_self();
extern __thread int *errno_place;
}  // namespace detail

// The calling host thread's errno (the C library's). Its place is fixed for
// the thread's life: kept here, it is found without a call into the C
// library, which under qemu-user asks the emulated kernel for the thread
// pointer every time.
inline int &host_errno()
{
    int *place = detail::errno_place;
    if (place == nullptr)
        place = detail::errno_place = &errno;
    return *place;
}

// The calling thread's record, made on its first use on a host thread the
// kernel did not start.
inline thread_record &self()
{
    thread_record *t = detail::current_record;
    return t != nullptr ? *t : detail::make_self();
}
// The calling thread's record if it has one (it may not, while the process
// exits), else nullptr.
inline thread_record *self_if_any() { return detail::current_record; }
// The calling thread's record as a share, for the thread registry.
std::shared_ptr<thread_record> self_shared();
// Makes `t` the calling thread's record: first thing on a new kel thread.
void adopt_self(std::shared_ptr<thread_record> t);

// Lists a record for the reports once its identity is filled in; it leaves
// the list when it is destroyed. From then on its fields change only under
// the kernel lock.
void list_record(thread_record &t);
// Every record that exists, kel and host, in the order they were made, for
// reports; `f(const thread_record &)` runs with the list locked (kernel lock
// held, never the other way round).
void for_each_record(void (*f)(const thread_record &t, void *ctx), void *ctx);
template <class F>
void for_each_record(F f)
{
    for_each_record([](const thread_record &t, void *ctx) { (*static_cast<F *>(ctx))(t); }, &f);
}
// The record of the thread `handle` names, kel or host, or nullptr (lock held).
const thread_record *record_of_locked(uintptr_t handle);
// Host threads the kernel knows (they have made a kernel call) and that
// have not ended; the kernel's own threads and kel threads left out.
int known_host_threads();
// Makes the calling thread one of the kernel's own: no application thread.
void become_internal_thread();

// Keeps a record from being destroyed while its `turn` is notified with the
// kernel lock let go (a pin of nullptr keeps nothing).
class record_pin {
public:
    explicit record_pin(const thread_record *t);
    ~record_pin();
    record_pin(const record_pin &) = delete;
    record_pin &operator=(const record_pin &) = delete;

private:
    bool pinned_;
};

// Puts `t` in `state` and records the change on the timeline; `waits_on`
// names what a blocked thread waits for (by default its call). Lock held.
void set_state(thread_record &t, thread_state state, const char *waits_on = nullptr);

}  // namespace kelsim
