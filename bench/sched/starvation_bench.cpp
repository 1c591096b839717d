// SPDX-License-Identifier: Apache-2.0
// How late a host thread's kernel call comes back in real time under the
// single-CPU scheduler when kel threads keep the CPU nearly always wanted:
// the main thread's 100 ms delays beside 32 kel threads on fibers, and
// beside 100 on host threads, each looping on 1 ms delays. The figure is
// the worst overrun in ticks over ten delays (0 to 2 on a quiet machine;
// starved, a delay took seconds). It is wall-clock behaviour, so it is
// measured here and the suite only bounds it far above what load can give.
//   bench_starvation [delays]   (default 10)
#include <cstdio>
#include <cstdlib>

#include "kel.h"
#include "kelsim.h"
#include "bench_child.h"

namespace {

int delays = 10;

void busy(void *)
{
    for (;;)
        kel_thread_mdelay(1);
}

double worst_overrun(int carrier, int threads)
{
    kelsim_set_scheduler(KELSIM_SCHED_SINGLE);
    kelsim_set_carrier(carrier);
    for (int i = 0; i < threads; ++i) {
        char name[12];
        std::snprintf(name, sizeof name, "busy%d", i);
        kel_thread_t t = kel_thread_create(name, busy, nullptr, 16384, 10, 10);
        if (t == nullptr || kel_thread_startup(t) != KEL_OK)
            return -1;
    }
    kel_tick_t worst = 0;
    for (int i = 0; i < delays; ++i) {
        const kel_tick_t before = kel_tick_get();
        kel_thread_mdelay(100);
        const kel_tick_t took = kel_tick_get() - before;
        if (took > 100 && took - 100 > worst)
            worst = took - 100;
    }
    return static_cast<double>(worst);
}

void report(const char *what, double ticks)
{
    if (ticks < 0)
        std::printf("  %-40s failed\n", what);
    else
        std::printf("  %-40s %3.0f ticks late at worst (goal <= 2)\n", what, ticks);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc > 1)
        delays = std::atoi(argv[1]);
    if (delays <= 0) {
        std::fprintf(stderr, "bench_starvation: the number of delays is a positive number\n");
        return 2;
    }
    if (kelsim_virtual_time()) {
        std::fprintf(stderr, "bench_starvation: measures real time; run it without KELSIM_TIME=virtual\n");
        return 2;
    }
    std::printf("bench_starvation (real time, single-CPU scheduler; %d delays of 100 ms)\n", delays);
    report("32 kel threads on fibers", bench_child::in_child([] { return worst_overrun(KELSIM_CARRIER_FIBER, 32); }));
    report("100 kel threads on host threads",
           bench_child::in_child([] { return worst_overrun(KELSIM_CARRIER_THREAD, 100); }));
    return 0;
}
