// SPDX-License-Identifier: Apache-2.0
// Guarded stacks and charged time, in virtual time on the single-CPU
// scheduler. host_thread_lifecycle is the reference for the thread
// benchmarks, tick_get/none for the time models: report the others as
// multiples of them.
#include <thread>

#include <benchmark/benchmark.h>

#include "kel.h"
#include "kelsim.h"

namespace {

kel_sem_t ended_sem()
{
    static kel_sem_t s = kel_sem_create("ended", 0, 0);
    return s;
}

void ends(void *) { kel_sem_release(ended_sem()); }

// Created, started and run to its end: the stack mapped, painted, guarded,
// scanned and unmapped once.
void kel_thread_lifecycle(benchmark::State &state)
{
    const auto size = static_cast<kel_uint32_t>(state.range(0));
    for (auto _ : state) {
        kel_thread_t t = kel_thread_create("bench", ends, nullptr, size, 10, 10);
        if (t == nullptr || kel_thread_startup(t) != KEL_OK) {
            state.SkipWithError("no thread");
            return;
        }
        kel_sem_take(ended_sem(), KEL_WAIT_FOREVER);
    }
}

void host_thread_lifecycle(benchmark::State &state)
{
    for (auto _ : state) {
        std::thread t([] {});
        t.join();
    }
}

void tick_get(benchmark::State &state, const char *model)
{
    if (kelsim_set_compute(model) != 0) {
        state.SkipWithError("the model is refused");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(kel_tick_get());
    kelsim_set_compute("none");
}

}  // namespace

BENCHMARK(host_thread_lifecycle);
BENCHMARK(kel_thread_lifecycle)->Arg(1024)->Arg(16384)->Arg(256 * 1024);
BENCHMARK_CAPTURE(tick_get, none, "none");
BENCHMARK_CAPTURE(tick_get, per_call, "per-call:1");
BENCHMARK_CAPTURE(tick_get, cpu, "cpu:1");

int main(int argc, char **argv)
{
    // Charged time moves a virtual clock only.
    kelsim_use_virtual_time(1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
