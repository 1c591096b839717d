/* SPDX-License-Identifier: Apache-2.0 */
// Kernel waits in progress, and settling: what every scheduler shares.
//
// wait_for (core/kernel.h) lists each wait here with its predicate and its
// deadline for as long as it lasts, and hands the blocking itself to the
// scheduler. Settling asks whether some kel thread could still make
// progress: a wait whose predicate holds, or whose deadline has come,
// belongs to a thread that is about to run even if it has not run yet.
// Functions named _locked want the kernel lock held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <set>

#include "core/kernel.h"
#include "core/kernel_pool.h"
#include "core/thread_record.h"
#include "core/clock.h"

namespace kelsim {

struct wait_group;  // the waits on one condition variable
struct waiter;
// Every wait in progress, in the order they began.
using wait_list = std::list<waiter *, kernel_pool_allocator<waiter *>>;

struct waiter {
    // Member by member: a brace-initialised aggregate of this size is
    // cleared with one string store, whose start-up alone costs more than
    // the stores of the fields.
    waiter(std::condition_variable *cv_, bool (*holds_)(void *), void *ctx_, thread_record *thread_)
        : cv(cv_), holds(holds_), ctx(ctx_), thread(thread_)
    {
    }
    std::condition_variable *cv;
    bool (*holds)(void *ctx);
    void *ctx;
    thread_record *thread;  // the waiting thread
    bool timed = false;
    bool in_virtual_time = false;
    uint64_t virtual_deadline = 0;
    steady::time_point real_deadline{};
    uint64_t woken = 0;  // order in which wake() reached it since the last scheduling point

    // Links of the lists a wait is on besides waits_locked(), each in the
    // order the waits began (the woken list: in wake order), so that a wake
    // or a deadline touches only the waits it concerns.
    waiter *next_on_cv = nullptr, *prev_on_cv = nullptr;  // the waits on `cv`
    waiter *next_kind = nullptr, *prev_kind = nullptr;    // kel threads' waits, or host threads'
    waiter *next_timed = nullptr, *prev_timed = nullptr;  // waits with a real-time deadline
    waiter *next_woken = nullptr, *prev_woken = nullptr;  // the scheduler's woken list
    wait_group *group = nullptr;                          // what the waits on `cv` share
    wait_list::iterator place{};                          // in waits_locked()
    // Its place among the kel threads' waits on `cv` by urgency: the
    // priority it had when it blocked (or last changed) and when it began.
    uint32_t rank_priority = 0;
    uint64_t began = 0;

    bool deadline_passed() const
    {
        if (!timed)
            return false;
        if (in_virtual_time)
            return virtual_now_locked() >= virtual_deadline;
        return steady::now() >= real_deadline;
    }
    bool ready() const { return holds(ctx) || deadline_passed(); }
    // Whose blocking the single-CPU scheduler hands to a kel thread's turn.
    bool scheduled() const { return thread->scheduled && thread->kel; }
};

// A list of waits threaded through one pair of a waiter's links: adding,
// removing and the front in constant time.
template <waiter *waiter::*Next, waiter *waiter::*Prev>
class wait_chain {
public:
    waiter *front() const { return first_; }
    bool empty() const { return first_ == nullptr; }
    void push_back(waiter &w)
    {
        w.*Prev = last_;
        w.*Next = nullptr;
        (last_ != nullptr ? last_->*Next : first_) = &w;
        last_ = &w;
    }
    void erase(waiter &w)
    {
        (w.*Prev != nullptr ? (w.*Prev)->*Next : first_) = w.*Next;
        (w.*Next != nullptr ? (w.*Next)->*Prev : last_) = w.*Prev;
        w.*Next = w.*Prev = nullptr;
    }

private:
    waiter *first_ = nullptr;
    waiter *last_ = nullptr;
};

wait_list &waits_locked();
// The first of the waits on `cv`, of kel threads' waits, or of the waits
// of host threads the kernel did not start, in the order they began, or
// nullptr; the next ones follow through next_on_cv and next_kind.
waiter *first_wait_on_locked(const std::condition_variable &cv);
waiter *first_kel_wait_locked();
waiter *first_host_wait_locked();
// The first of the waits with a real-time deadline, in the order they
// began; the next ones follow through next_timed.
waiter *first_real_deadline_wait_locked();
// wake_one() told the last change on the waiter's condition variable: a
// predicate that holds there without a wake belongs to a waiter passed over
// (another took the unit up), not to one a wake missed.
bool passed_over_locked(const waiter &w);
void set_served_one_at_a_time_locked(const std::condition_variable &cv, bool one);
// The kel threads' waits on `cv`, the most urgent first, the first to
// begin first among equals.
struct by_urgency {
    bool operator()(const waiter *a, const waiter *b) const
    {
        return a->rank_priority != b->rank_priority ? a->rank_priority < b->rank_priority : a->began < b->began;
    }
};
class urgency_order {
public:
    void insert(waiter *w)
    {
        if (lone_ == nullptr && many_.empty()) {
            lone_ = w;
            return;
        }
        if (lone_ != nullptr) {
            many_.insert(lone_);
            lone_ = nullptr;
        }
        many_.insert(w);
    }
    void erase(waiter *w)
    {
        if (lone_ == w)
            lone_ = nullptr;
        else
            many_.erase(w);
    }
    // The most urgent wait for which `f` holds, or nullptr.
    template <class F>
    waiter *first_that(F f) const
    {
        if (lone_ != nullptr)
            return f(lone_) ? lone_ : nullptr;
        for (waiter *w : many_)
            if (f(w))
                return w;
        return nullptr;
    }

private:
    // Most objects have one waiter at a time (a handoff empties and fills
    // the waits at every turn): that one is kept without the tree.
    waiter *lone_ = nullptr;
    std::set<waiter *, by_urgency, kernel_pool_allocator<waiter *>> many_;
};
const urgency_order *kel_waits_on_locked(const std::condition_variable &cv);
// Whether a host thread the kernel did not start waits on `cv`.
bool host_waits_on_locked(const std::condition_variable &cv);
// The waiting thread's priority changed: its wait takes its new place.
void wait_priority_changed_locked(thread_record &t);
// The wait `t` is listed in, or nullptr.
const waiter *wait_of_locked(const thread_record &t);

// Told whenever a thread blocks, wakes, ends or is given the CPU: what a
// settle and a waiting host thread wait on.
std::condition_variable &kernel_changed();
// Tells the kernel's change: to the host threads waiting on kernel_changed()
// and to the kel threads waiting for it through their carrier. Lock held or not.
void tell_kernel_changed();

// Waits, with the scheduler's help, until no kel thread can run:
// KELSIM_OK; KELSIM_SPINNING (after one line on stderr) when `limit_ms` of
// real time ran out first, or at once while the thread that holds the CPU
// is one already reported spinning.
int wait_settled_locked(std::unique_lock<std::mutex> &lk, unsigned limit_ms);
// Someone who waits on the kernel's change may go on now: a settle in
// progress, or a host thread whose kernel wait is over. Any other waiter
// would only wake to look and wait again.
bool change_awaited_locked();
// Marks a kel thread that ran past the settle limit as spinning, and
// reports it the first time.
void report_spinning_locked(thread_record &t, unsigned limit_ms);
// The real time a settle waits before it gives up (kelsim_set_settle_limit_ms).
unsigned settle_limit_ms_locked();

}  // namespace kelsim
