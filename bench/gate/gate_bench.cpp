// SPDX-License-Identifier: Apache-2.0
// Gate-call cost on the hosted kernel. Each benchmark takes the scheduler as
// its argument (1 single-CPU, 2 parallel); no kel thread is started, so the
// choice can change between benchmarks. std_mutex_pair is the reference:
// report the others as multiples of it.
#include <mutex>

#include <benchmark/benchmark.h>

#include "kel.h"
#include "kelsim.h"

namespace {

void use_scheduler(benchmark::State &state)
{
    if (kelsim_set_scheduler(static_cast<int>(state.range(0))) != 0)
        state.SkipWithError("the scheduler cannot be chosen");
}

void tick_get(benchmark::State &state)
{
    use_scheduler(state);
    for (auto _ : state)
        benchmark::DoNotOptimize(kel_tick_get());
}

void mutex_pair(benchmark::State &state)
{
    use_scheduler(state);
    kel_mutex_t m = kel_mutex_create("bench", KEL_IPC_FLAG_FIFO);
    for (auto _ : state) {
        kel_mutex_take(m, KEL_WAIT_FOREVER);
        kel_mutex_release(m);
    }
    kel_mutex_delete(m);
}

void semaphore_pair(benchmark::State &state)
{
    use_scheduler(state);
    kel_sem_t s = kel_sem_create("bench", 0, KEL_IPC_FLAG_FIFO);
    for (auto _ : state) {
        kel_sem_release(s);
        kel_sem_take(s, KEL_WAIT_FOREVER);
    }
    kel_sem_delete(s);
}

void std_mutex_pair(benchmark::State &state)
{
    std::mutex m;
    for (auto _ : state) {
        m.lock();
        benchmark::ClobberMemory();
        m.unlock();
    }
}

}  // namespace

BENCHMARK(tick_get)->Arg(KELSIM_SCHED_SINGLE)->Arg(KELSIM_SCHED_PARALLEL);
BENCHMARK(mutex_pair)->Arg(KELSIM_SCHED_SINGLE)->Arg(KELSIM_SCHED_PARALLEL);
BENCHMARK(semaphore_pair)->Arg(KELSIM_SCHED_SINGLE)->Arg(KELSIM_SCHED_PARALLEL);
BENCHMARK(std_mutex_pair);

BENCHMARK_MAIN();
