// SPDX-License-Identifier: Apache-2.0
// Which scheduler runs kel threads, and the seed that varies its choices.
#include "core/scheduler.h"

#include <atomic>
#include <cstdio>

#include "core/carrier.h"
#include "core/clock.h"
#include "core/events.h"

namespace kelsim {

namespace {

std::atomic<int> chosen_mode{KELSIM_SCHED_DEFAULT};
// The mode in force once the first kel thread has started; 0 before. It
// never changes afterwards, whatever happens to the clock or the choice.
std::atomic<int> frozen_mode{0};
// The scheduler that sched() answers: the choice's, kept up to date as the
// choice and the clock change, and fixed with the mode.
std::atomic<scheduler *> in_force{nullptr};
std::atomic<int> chosen_carrier{KELSIM_CARRIER_DEFAULT};
// Fixed with the mode; host threads until then (no kel thread waits on one).
std::atomic<carrier *> carrier_in_force{nullptr};
std::atomic<bool> seeded{false};
uint64_t rng = 0;  // under the kernel lock

int resolve_mode(int mode)
{
    if (mode == KELSIM_SCHED_DEFAULT)
        return virtual_time() ? KELSIM_SCHED_SINGLE : KELSIM_SCHED_PARALLEL;
    return mode;
}

scheduler &scheduler_for(int mode)
{
    return mode == KELSIM_SCHED_SINGLE ? single_cpu_scheduler() : parallel_scheduler();
}

// Fibers only under the single-CPU scheduler: under the parallel one kel
// threads run at once, each on a host thread.
int resolve_carrier(int carrier_kind, int mode)
{
    if (mode == KELSIM_SCHED_PARALLEL)
        return KELSIM_CARRIER_THREAD;
    return carrier_kind == KELSIM_CARRIER_THREAD ? KELSIM_CARRIER_THREAD : KELSIM_CARRIER_FIBER;
}

void refresh_choice()
{
    if (frozen_mode.load(std::memory_order_relaxed) == 0)
        in_force.store(&scheduler_for(sched_mode()), std::memory_order_release);
}

}  // namespace

void scheduler::set_priority_locked(thread_record &t, uint32_t priority)
{
    if (t.priority == priority)
        return;
    t.priority = priority;
    debug_refresh(t);
    announce_priority_locked(t);
}

scheduler &sched()
{
    if (scheduler *s = in_force.load(std::memory_order_acquire))
        return *s;
    scheduler *chosen = &scheduler_for(sched_mode());
    scheduler *none = nullptr;
    in_force.compare_exchange_strong(none, chosen, std::memory_order_acq_rel);
    return *chosen;
}

void sched_clock_changed() { refresh_choice(); }

int sched_mode()
{
    const int frozen = frozen_mode.load(std::memory_order_relaxed);
    return frozen != 0 ? frozen : resolve_mode(chosen_mode.load(std::memory_order_relaxed));
}

bool single_cpu() { return sched_mode() == KELSIM_SCHED_SINGLE; }

void sched_choose_mode(int mode)
{
    chosen_mode.store(mode, std::memory_order_relaxed);
    refresh_choice();
}

void sched_freeze_mode_locked()
{
    if (frozen_mode.load(std::memory_order_relaxed) != 0)
        return;
    const int mode = resolve_mode(chosen_mode.load(std::memory_order_relaxed));
    frozen_mode.store(mode, std::memory_order_relaxed);
    in_force.store(&scheduler_for(mode), std::memory_order_release);
    const int asked = chosen_carrier.load(std::memory_order_relaxed);
    const int kind = resolve_carrier(asked, mode);
    if (asked == KELSIM_CARRIER_FIBER && kind != KELSIM_CARRIER_FIBER)
        std::fprintf(stderr, "kelsim: fibers carry kel threads only under the single-CPU scheduler: under the"
                             " parallel one host threads carry them\n");
    carrier_in_force.store(kind == KELSIM_CARRIER_FIBER ? &fiber_carrier() : &thread_carrier(),
                           std::memory_order_release);
    if (mode == KELSIM_SCHED_PARALLEL && seeded.load(std::memory_order_relaxed))
        std::fprintf(stderr, "kelsim: a schedule seed has no effect: kel threads run under the parallel scheduler\n");
}

carrier &kel_carrier()
{
    carrier *c = carrier_in_force.load(std::memory_order_acquire);
    return c != nullptr ? *c : thread_carrier();
}

void sched_choose_carrier(int kind) { chosen_carrier.store(kind, std::memory_order_relaxed); }

bool sched_mode_fixed() { return frozen_mode.load(std::memory_order_relaxed) != 0; }

void sched_set_seed(bool on, uint64_t seed)
{
    auto lk = lock_kernel();
    // splitmix64 start: any seed, 0 included, gives a well-mixed state.
    rng = seed;
    seeded.store(on, std::memory_order_relaxed);
}

bool sched_seeded() { return seeded.load(std::memory_order_relaxed); }

uint32_t sched_random_locked(uint32_t bound)
{
    // splitmix64: the same sequence on every host, 32- or 64-bit.
    uint64_t z = (rng += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return bound == 0 ? 0 : static_cast<uint32_t>(z % bound);
}

uint64_t real_ms_now()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(steady::now().time_since_epoch()).count());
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
    sched_choose_mode(mode);
    return 0;
}

int kelsim_scheduler(void) { return sched_mode(); }

int kelsim_set_carrier(int kind)
{
    if (kind != KELSIM_CARRIER_DEFAULT && kind != KELSIM_CARRIER_FIBER && kind != KELSIM_CARRIER_THREAD)
        return -1;
    auto lk = lock_kernel();
    if (sched_mode_fixed()) {
        const int in_use = kelsim_carrier();
        if (resolve_carrier(kind, sched_mode()) == in_use)
            return 0;
        std::fprintf(stderr, "kelsim: kelsim_set_carrier: kel threads have started; the carrier stays %s\n",
                     kel_carrier().name());
        return -1;
    }
    sched_choose_carrier(kind);
    return 0;
}

int kelsim_carrier(void)
{
    if (sched_mode_fixed())
        return &kel_carrier() == &fiber_carrier() ? KELSIM_CARRIER_FIBER : KELSIM_CARRIER_THREAD;
    return resolve_carrier(chosen_carrier.load(std::memory_order_relaxed), sched_mode());
}

void kelsim_set_seed(uint64_t seed) { sched_set_seed(true, seed); }

void kelsim_clear_seed(void) { sched_set_seed(false, 0); }

}  // extern "C"
