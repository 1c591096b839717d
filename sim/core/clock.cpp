// SPDX-License-Identifier: Apache-2.0
// The tick, delays, and the test's control of time.
//
// The tick is start value + elapsed ticks, modulo 2^32. Elapsed ticks are
// either milliseconds of a monotonic clock (real time) or a 64-bit count
// that only kelsim_advance moves (virtual time); deadlines are kept in the
// elapsed count, so that setting the tick's start value never disturbs a
// pending wait or timer.
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "core/kernel.h"
#include "core/events.h"
#include "core/host_threads.h"
#include "core/idle.h"
#include "core/deadlock.h"
#include "core/scheduler.h"
#include "core/clock.h"

namespace kelsim {

namespace {

struct clock_state {
    steady::time_point epoch = steady::now();
    uint64_t virtual_elapsed = 0;
    uint64_t charged_ns = 0;  // charged computation not yet a whole tick
    uint32_t start = 0;  // the tick shown when elapsed is 0
    bool advancing = false;  // one thread is inside kelsim_advance
};

clock_state &clock_locked() { return leaked<clock_state>(); }
// Real time counts from the load, as a board's tick counts from its boot,
// whatever the first call is: made at its first use, the epoch would be
// that of the first call that reads the clock (a delay, say, does not),
// and a tick read after a 100 ms delay would answer 0.
[[maybe_unused]] const bool epoch_at_load = (clock_locked(), true);

std::atomic<bool> virtual_on{false};
// Set by the first gate call: from then on waits and timers may sit on the
// clock, and a switch would leave them on a clock nobody moves.
std::atomic<bool> kernel_called{false};

uint64_t run_bound = 0;  // ticks after the clock started; 0: none

[[noreturn]] void end_at_bound_locked(kernel_lock &lk)
{
    announce_bound_reached(lk, "kelsim: the run reached its bound: " + std::to_string(run_bound) +
                                   " ticks (KELSIM_UNTIL), with timed events still to come");
}

// Real time: the bound comes with the clock, whatever the threads do.
void *end_at_real_bound(void *)
{
    pthread_setname_np(pthread_self(), "kelsim-until");
    become_internal_thread();
    auto lk = lock_kernel();
    const steady::time_point at = clock_locked().epoch + std::chrono::milliseconds(run_bound);
    while (steady::now() < at) {
        lk.unlock();
        std::this_thread::sleep_until(at);
        lk.lock();
    }
    end_at_bound_locked(lk);
}

void start_real_bound()
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    if (create_kernel_thread(&thread, &attr, end_at_real_bound, nullptr, true) != 0)
        std::fprintf(stderr, "kelsim: KELSIM_UNTIL: the host refused the thread that ends the run in real time\n");
    pthread_attr_destroy(&attr);
}

uint64_t elapsed_locked()
{
    clock_state &c = clock_locked();
    if (virtual_time())
        return c.virtual_elapsed;
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - c.epoch).count());
}

uintptr_t tick_get(const uintptr_t *) { return answer(kelsim_tick()); }

uintptr_t thread_mdelay(const uintptr_t *args)
{
    const int32_t ms = arg<int32_t>(args, 0);
    if (ms <= 0)
        return answer(0);
    std::condition_variable nobody_wakes_this;
    auto lk = lock_kernel();
    wait_for(lk, nobody_wakes_this, ms, [] { return false; });
    return answer(0);
}

// A settled kernel with mutex owners and waiters in a cycle says so.
int progress_status_locked(int status)
{
    std::string cycle;
    if (status == KELSIM_OK && find_deadlock_locked(cycle))
        return KELSIM_DEADLOCK;
    return status;
}

registrar time_calls{
    {_NRSYS_kel_tick_get, tick_get},
    {_NRSYS_kel_thread_mdelay, thread_mdelay},
};

}  // namespace

bool virtual_time() { return virtual_on.load(std::memory_order_relaxed); }

void note_kernel_call()
{
    // Read first, so that the calls after the first leave the line shared.
    if (!kernel_called.load(std::memory_order_relaxed) && !kernel_called.exchange(true)) {
        if (run_bound != 0 && !virtual_time())
            start_real_bound();
    }
}

// The earliest timed event pending: a waiter's deadline or a kernel timer's.
bool next_deadline_locked(uint64_t &next)
{
    next = UINT64_MAX;
    uint64_t candidate;
    if (next_wait_deadline_locked(candidate) && candidate < next)
        next = candidate;
    if (next_timer_deadline_locked(candidate) && candidate < next)
        next = candidate;
    return next != UINT64_MAX;
}

bool clock_advancing_locked() { return clock_locked().advancing; }

void set_run_bound(uint64_t ticks) { run_bound = ticks; }

void bound_check_locked(kernel_lock &lk, uint64_t elapsed)
{
    if (run_bound == 0 || elapsed <= run_bound)
        return;
    move_virtual_time_to_locked(run_bound);
    end_at_bound_locked(lk);
}

void move_virtual_time_to_locked(uint64_t elapsed)
{
    clock_state &c = clock_locked();
    if (elapsed > c.virtual_elapsed) {
        c.virtual_elapsed = elapsed;
        c.charged_ns = 0;  // a jump lands on the tick
    }
}

void charge_virtual_time_locked(uint64_t ns)
{
    clock_state &c = clock_locked();
    c.charged_ns += ns;
    const uint64_t ticks = c.charged_ns / 1000000;
    if (ticks == 0)
        return;
    c.charged_ns %= 1000000;
    const uint64_t target = c.virtual_elapsed + ticks;
    // Tick by tick up to the target, from one deadline to the next: a
    // waiter woken stays listed with its deadline until it runs, so the
    // earliest deadline may be one already met.
    for (uint64_t t = c.virtual_elapsed + 1; t <= target; ++t) {
        uint64_t next;
        if (!next_deadline_locked(next) || next > target)
            break;
        if (next > t)
            t = next;
        c.virtual_elapsed = t;
        fire_due_timers_locked(t);
        wake_due_waiters_locked(t);
    }
    c.virtual_elapsed = target;
}

uint64_t virtual_now_us_locked()
{
    const clock_state &c = clock_locked();
    return c.virtual_elapsed * 1000 + c.charged_ns / 1000;
}

uint64_t virtual_now_locked() { return clock_locked().virtual_elapsed; }

kel_tick_t virtual_tick_at_locked(uint64_t elapsed)
{
    return static_cast<kel_tick_t>(clock_locked().start + static_cast<uint32_t>(elapsed));
}

steady::time_point real_time_after_ticks_locked(uint32_t ticks)
{
    const clock_state &c = clock_locked();
    const auto whole_ticks = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - c.epoch);
    return c.epoch + whole_ticks + std::chrono::milliseconds(ticks);
}

kel_tick_t current_tick_locked()
{
    return static_cast<kel_tick_t>(clock_locked().start + static_cast<uint32_t>(elapsed_locked()));
}

}  // namespace kelsim

using namespace kelsim;

extern "C" {

void kelsim_use_virtual_time(int on)
{
    const bool want = on != 0;
    if (want == virtual_time())
        return;
    if (kernel_called.load(std::memory_order_relaxed)) {
        std::fprintf(stderr,
                     "kelsim: kelsim_use_virtual_time(%d) after the first kernel call is refused;"
                     " the clock stays %s\n",
                     on, virtual_time() ? "virtual" : "real");
        return;
    }
    virtual_on.store(want, std::memory_order_relaxed);
    sched_clock_changed();
}

int kelsim_virtual_time(void) { return virtual_time() ? 1 : 0; }

void kelsim_set_tick(kel_tick_t tick)
{
    auto lk = lock_kernel();
    clock_locked().start = tick - static_cast<uint32_t>(elapsed_locked());
}

kel_tick_t kelsim_tick(void)
{
    auto lk = lock_kernel();
    return current_tick_locked();
}

int kelsim_settle(void)
{
    auto lk = lock_kernel();
    return progress_status_locked(settle_locked(lk));
}

void kelsim_set_settle_limit_ms(unsigned ms) { set_settle_limit_ms(ms); }

int kelsim_advance(kel_tick_t ticks)
{
    auto lk = lock_kernel();
    clock_state &c = clock_locked();
    // A second advance would move the clock under the first one's feet (and
    // the first would then set it back to its own target).
    if (c.advancing) {
        std::fprintf(stderr, "kelsim: kelsim_advance(%lu) while another thread advances is refused\n",
                     static_cast<unsigned long>(ticks));
        return KELSIM_INVALID;
    }
    c.advancing = true;
    struct done_advancing {
        bool &flag;
        ~done_advancing() { flag = false; }  // runs before the lock is let go
    } done{c.advancing};
    int status = settle_locked(lk);
    if (status != KELSIM_OK || !virtual_time())
        return progress_status_locked(status);
    const uint64_t target = c.virtual_elapsed + ticks;
    for (;;) {
        uint64_t next;
        if (!next_deadline_locked(next) || next > target)
            break;
        bound_check_locked(lk, next);
        if (next > c.virtual_elapsed)
            c.virtual_elapsed = next;
        fire_due_timers_locked(c.virtual_elapsed);
        wake_due_waiters_locked(c.virtual_elapsed);
        status = settle_locked(lk);
        if (status != KELSIM_OK)
            return status;
    }
    bound_check_locked(lk, target);
    // Charged computation may have moved the clock past the target.
    if (target > c.virtual_elapsed)
        c.virtual_elapsed = target;
    return progress_status_locked(KELSIM_OK);
}

int kelsim_run_until(int (*predicate)(void *ctx), void *ctx, kel_tick_t max_ticks)
{
    if (predicate == nullptr) {
        std::fprintf(stderr, "kelsim: kelsim_run_until without a predicate is refused\n");
        return KELSIM_INVALID;
    }
    const int settled = kelsim_settle();
    if (settled == KELSIM_SPINNING)
        return settled;
    // A cycle of mutex owners and waiters ends the wait once the predicate
    // has had its look: nothing those threads wait for can happen any more.
    bool cycle = settled == KELSIM_DEADLOCK;
    uint64_t passed = 0;
    for (;;) {
        if (predicate(ctx) != 0)
            return KELSIM_OK;
        if (cycle)
            return KELSIM_DEADLOCK;
        if (passed >= max_ticks)
            return KELSIM_LIMIT;
        uint64_t step = 1;
        if (virtual_time()) {
            auto lk = lock_kernel();
            uint64_t next;
            const uint64_t now = clock_locked().virtual_elapsed;
            step = next_deadline_locked(next) && next > now ? next - now : max_ticks - passed;
        }
        if (step > max_ticks - passed)
            step = max_ticks - passed;
        if (!virtual_time())
            std::this_thread::sleep_for(std::chrono::milliseconds(step));
        const int status = kelsim_advance(static_cast<kel_tick_t>(step));
        if (status != KELSIM_OK && status != KELSIM_DEADLOCK)
            return status;
        cycle = status == KELSIM_DEADLOCK;
        passed += step;
    }
}

}  // extern "C"
