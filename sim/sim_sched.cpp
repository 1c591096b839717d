// SPDX-License-Identifier: Apache-2.0
// The single-CPU scheduler: the CPU token, the ready queue, hand-overs at
// kernel calls, and the host threads that take part without being scheduled.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

#include "sim_sched.h"
#include "sim_time.h"
#include "sim_timeline.h"

namespace kelsim {

namespace {

struct cpu_state {
    cpu_thread *running = nullptr;
    // A host thread the kernel did not start is inside a kernel call: no kel
    // thread may be given the CPU until it returns or blocks.
    bool foreign_holds = false;
    std::vector<cpu_thread *> ready;
    // Keys order equals: a thread that queues behind them takes the next
    // back key, a preempted one (which did not give the CPU up) a front key.
    int64_t back_key = 0;
    int64_t front_key = 0;
    std::condition_variable changed;
    uint64_t rng = 0;
};

cpu_state &cpu() { return leaked<cpu_state>(); }

std::atomic<int> chosen_mode{KELSIM_SCHED_DEFAULT};
// The mode in force once the first kel thread has started; 0 before. It
// never changes afterwards, whatever happens to the clock or the choice.
std::atomic<int> frozen_mode{0};
std::atomic<bool> seeded{false};

thread_local cpu_thread *this_cpu_thread = nullptr;
// Kernel calls of a host thread the kernel did not start nest when a
// driver's operation enters the kernel again; the outermost one holds the CPU.
thread_local int this_foreign_calls = 0;
thread_local bool this_foreign_in_call = false;

int resolve_mode(int mode)
{
    if (mode == KELSIM_SCHED_DEFAULT)
        return virtual_time() ? KELSIM_SCHED_SINGLE : KELSIM_SCHED_PARALLEL;
    return mode;
}

uint64_t real_ms_now()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(steady::now().time_since_epoch()).count());
}

bool idle_locked()
{
    const cpu_state &c = cpu();
    return c.running == nullptr && !c.foreign_holds && c.ready.empty();
}

// The ready thread to run next: the most urgent, first queued among equals;
// with a seed, any of the most urgent.
std::vector<cpu_thread *>::iterator pick_locked()
{
    cpu_state &c = cpu();
    auto best = std::min_element(c.ready.begin(), c.ready.end(), [](const cpu_thread *a, const cpu_thread *b) {
        return a->priority != b->priority ? a->priority < b->priority : a->queue_key < b->queue_key;
    });
    if (!seeded.load(std::memory_order_relaxed) || best == c.ready.end())
        return best;
    std::vector<cpu_thread *> equals;
    for (cpu_thread *t : c.ready)
        if (t->priority == (*best)->priority)
            equals.push_back(t);
    if (equals.size() < 2)
        return best;
    std::sort(equals.begin(), equals.end(),
              [](const cpu_thread *a, const cpu_thread *b) { return a->queue_key < b->queue_key; });
    cpu_thread *chosen = equals[sched_random_locked(static_cast<uint32_t>(equals.size()))];
    return std::find(c.ready.begin(), c.ready.end(), chosen);
}

void dispatch_locked()
{
    cpu_state &c = cpu();
    if (c.running == nullptr && !c.foreign_holds && !c.ready.empty()) {
        auto it = pick_locked();
        cpu_thread *t = *it;
        c.ready.erase(it);
        c.running = t;
        t->st = cpu_thread::state::running;
        t->ran_since = real_ms_now();
        timeline_state_locked(*t, "running", nullptr);
        t->turn.notify_all();
    }
    c.changed.notify_all();
}

void enqueue_locked(cpu_thread &t, bool at_front)
{
    cpu_state &c = cpu();
    t.st = cpu_thread::state::ready;
    t.queue_key = at_front ? --c.front_key : ++c.back_key;
    c.ready.push_back(&t);
    timeline_state_locked(t, "ready", nullptr);
}

void wait_for_cpu_locked(std::unique_lock<std::mutex> &lk, cpu_thread &t)
{
    while (cpu().running != &t)
        t.turn.wait(lk);
}

// The running thread gives the CPU up but stays ready, and gets it back
// when its turn comes.
void yield_locked(std::unique_lock<std::mutex> &lk, cpu_thread &t, bool at_front)
{
    cpu().running = nullptr;
    enqueue_locked(t, at_front);
    dispatch_locked();
    wait_for_cpu_locked(lk, t);
}

// Readies what was woken and hands the CPU on, but only while no kel thread
// runs: the running one does that itself at its next scheduling point. A
// waiting host thread that did it meanwhile would ready a thread at a
// moment that depends on the host (a wake inside a critical section, say),
// and the same program would not give the same run.
void resolve_if_no_one_runs_locked()
{
    if (cpu().running != nullptr)
        return;
    resolve_wakes_locked(true);
    dispatch_locked();
}

// Waits, handing the CPU on, until no kel thread runs or is ready.
bool wait_idle_locked(std::unique_lock<std::mutex> &lk, unsigned limit_ms)
{
    cpu_state &c = cpu();
    steady::time_point limit{};  // read from the clock only when there is something to wait for
    for (;;) {
        resolve_if_no_one_runs_locked();
        if (idle_locked())
            return true;
        if (limit == steady::time_point{})
            limit = steady::now() + std::chrono::milliseconds(limit_ms);
        if (c.changed.wait_until(lk, limit) == std::cv_status::timeout) {
            resolve_if_no_one_runs_locked();
            if (idle_locked())
                return true;
            report_settle_given_up(limit_ms, c.running != nullptr ? 1 : 0, static_cast<int>(c.ready.size()));
            return false;
        }
    }
}

bool ready_more_urgent_than_locked(uint32_t priority, bool or_equal)
{
    for (const cpu_thread *t : cpu().ready)
        if (t->priority < priority || (or_equal && t->priority == priority))
            return true;
    return false;
}

}  // namespace

int sched_mode()
{
    const int frozen = frozen_mode.load(std::memory_order_relaxed);
    return frozen != 0 ? frozen : resolve_mode(chosen_mode.load(std::memory_order_relaxed));
}

bool single_cpu() { return sched_mode() == KELSIM_SCHED_SINGLE; }

void sched_choose_mode(int mode) { chosen_mode.store(mode, std::memory_order_relaxed); }

void sched_freeze_mode_locked()
{
    if (frozen_mode.load(std::memory_order_relaxed) != 0)
        return;
    const int mode = resolve_mode(chosen_mode.load(std::memory_order_relaxed));
    frozen_mode.store(mode, std::memory_order_relaxed);
    if (mode == KELSIM_SCHED_PARALLEL && seeded.load(std::memory_order_relaxed))
        std::fprintf(stderr, "kelsim: a schedule seed has no effect: kel threads run under the parallel scheduler\n");
}

cpu_thread *sched_self() { return this_cpu_thread; }

void sched_set_self(cpu_thread *t) { this_cpu_thread = t; }

void sched_admit_locked(cpu_thread &t)
{
    t.scheduled = true;
    timeline_thread_locked(t);
    enqueue_locked(t, false);
    // The caller hands the CPU over at the end of its call if `t` is more
    // urgent; a host thread the kernel did not start does at once, as does
    // a start with the CPU free.
    if (cpu().running == nullptr && !cpu().foreign_holds)
        dispatch_locked();
}

void sched_first_turn_locked(kernel_lock &lk, cpu_thread &t) { wait_for_cpu_locked(lk, t); }

void sched_exit_locked(cpu_thread &t)
{
    cpu_state &c = cpu();
    t.st = cpu_thread::state::ended;
    c.ready.erase(std::remove(c.ready.begin(), c.ready.end(), &t), c.ready.end());
    timeline_state_locked(t, "ended", nullptr);
    if (c.running == &t)
        c.running = nullptr;
    resolve_wakes_locked(false);
    dispatch_locked();
}

void sched_call_begin()
{
    if (!single_cpu() || this_cpu_thread != nullptr || this_foreign_calls++ > 0)
        return;
    // A host thread the kernel did not start runs below every kel thread.
    auto lk = lock_kernel();
    wait_idle_locked(lk, settle_limit_ms_locked());
    cpu().foreign_holds = true;
    this_foreign_in_call = true;
}

void sched_call_end_locked(std::unique_lock<std::mutex> &lk)
{
    cpu_state &c = cpu();
    if (this_cpu_thread == nullptr) {
        if (this_foreign_calls > 0)
            --this_foreign_calls;
        if (!this_foreign_in_call || this_foreign_calls > 0)
            return;
        this_foreign_in_call = false;
        c.foreign_holds = false;
        // What the call readied runs before it returns.
        wait_idle_locked(lk, settle_limit_ms_locked());
        return;
    }
    cpu_thread &self = *this_cpu_thread;
    // Inside the critical section nothing else is scheduled until it ends.
    if (!self.scheduled || c.running != &self || self.in_critical)
        return;
    resolve_wakes_locked(false);
    if (ready_more_urgent_than_locked(self.priority, false)) {
        yield_locked(lk, self, true);
        return;
    }
    if (!ready_more_urgent_than_locked(self.priority, true))
        return;
    // An equal is ready: a seed may switch here, as a preemptive kernel's
    // tick could; in real time a thread whose time slice ran out does.
    bool rotate = false;
    if (seeded.load(std::memory_order_relaxed))
        rotate = sched_random_locked(4) == 0;
    else if (!virtual_time() && self.time_slice != 0)
        rotate = real_ms_now() - self.ran_since >= self.time_slice;
    if (rotate)
        yield_locked(lk, self, false);
}

void sched_block_locked(cpu_thread &t, const char *waits_on)
{
    cpu_state &c = cpu();
    t.st = cpu_thread::state::blocked;
    timeline_state_locked(t, "blocked", waits_on);
    if (c.running == &t)
        c.running = nullptr;
    resolve_wakes_locked(false);
    dispatch_locked();
}

void sched_wait_running_locked(kernel_lock &lk, cpu_thread &t, const steady::time_point *real_deadline)
{
    cpu_state &c = cpu();
    while (c.running != &t) {
        if (real_deadline != nullptr) {
            if (t.turn.wait_until(lk, *real_deadline) == std::cv_status::timeout &&
                t.st == cpu_thread::state::blocked) {
                enqueue_locked(t, false);
                dispatch_locked();
            }
        } else {
            t.turn.wait(lk);
        }
        // In real time wakes also come from outside any kernel call (the
        // timer thread); the woken thread resolves them itself.
        if (!virtual_time() && t.st == cpu_thread::state::blocked) {
            resolve_wakes_locked(false);
            dispatch_locked();
        }
    }
}

void sched_foreign_release_locked()
{
    if (!this_foreign_in_call)
        return;
    cpu().foreign_holds = false;
    resolve_wakes_locked(false);
    dispatch_locked();
}

bool sched_foreign_may_resume_locked()
{
    if (cpu().running != nullptr)
        return false;
    resolve_wakes_locked(false);
    dispatch_locked();
    return idle_locked();
}

void sched_foreign_resumed_locked()
{
    if (this_foreign_in_call)
        cpu().foreign_holds = true;
}

std::condition_variable &sched_changed() { return cpu().changed; }

void sched_make_ready_locked(cpu_thread &t)
{
    if (t.st == cpu_thread::state::blocked)
        enqueue_locked(t, false);
}

bool sched_settle_locked(kernel_lock &lk, unsigned limit_ms)
{
    cpu_state &c = cpu();
    cpu_thread *self = this_cpu_thread;
    const bool lends = self != nullptr && c.running == self;
    if (lends) {
        c.running = nullptr;
        timeline_state_locked(*self, "blocked", "settling");
        dispatch_locked();
    }
    const bool settled = wait_idle_locked(lk, limit_ms);
    if (lends) {
        // Idle now (or given up): the lender takes the CPU back first.
        while (c.running != nullptr)
            c.changed.wait(lk);
        c.running = self;
        self->ran_since = real_ms_now();
        timeline_state_locked(*self, "running", nullptr);
    }
    return settled;
}

void sched_set_priority_locked(cpu_thread &t, uint32_t priority)
{
    if (t.priority == priority)
        return;
    t.priority = priority;
    timeline_priority_locked(t);
}

bool sched_mode_fixed() { return frozen_mode.load(std::memory_order_relaxed) != 0; }

void sched_set_seed(bool on, uint64_t seed)
{
    auto lk = lock_kernel();
    // splitmix64 start: any seed, 0 included, gives a well-mixed state.
    cpu().rng = seed;
    seeded.store(on, std::memory_order_relaxed);
}

uint32_t sched_random_locked(uint32_t bound)
{
    // splitmix64: the same sequence on every host, 32- or 64-bit.
    uint64_t z = (cpu().rng += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return bound == 0 ? 0 : static_cast<uint32_t>(z % bound);
}

}  // namespace kelsim

using namespace kelsim;

extern "C" {

int kelsim_set_scheduler(int mode)
{
    if (mode != KELSIM_SCHED_DEFAULT && mode != KELSIM_SCHED_SINGLE && mode != KELSIM_SCHED_PARALLEL)
        return -1;
    auto lk = lock_kernel();
    const int frozen = frozen_mode.load(std::memory_order_relaxed);
    if (frozen != 0) {
        if (resolve_mode(mode) == frozen)
            return 0;
        std::fprintf(stderr, "kelsim: kelsim_set_scheduler: kel threads have started; the scheduler stays %s\n",
                     frozen == KELSIM_SCHED_SINGLE ? "single" : "parallel");
        return -1;
    }
    chosen_mode.store(mode, std::memory_order_relaxed);
    return 0;
}

int kelsim_scheduler(void) { return sched_mode(); }

void kelsim_set_seed(uint64_t seed) { sched_set_seed(true, seed); }

void kelsim_clear_seed(void) { sched_set_seed(false, 0); }

}  // extern "C"
