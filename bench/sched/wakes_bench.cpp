// SPDX-License-Identifier: Apache-2.0
// What a wake costs as the number of waiting threads grows, under the
// single-CPU scheduler, as ratios within one run (each figure is measured in
// a child process of its own, since a process keeps the scheduler its first
// kel thread chose):
//   app      N kel threads, each with a periodic timer (10 ms to 1 s, the
//            same spread at every N) putting ticks into its queue and a note
//            into the next thread's: wall time per event, 1,000 against 100
//   release  N kel threads waiting on one semaphore, released one at a time
//            by the main thread: wall time per release, 2,000 against 200
//   spawn    N kel threads created, run and joined (kel::thread, each
//            sleeping 10 ticks so that all are alive at once): single-CPU
//            against the parallel scheduler
// Every figure is taken in virtual time (the bench starts itself again with
// KELSIM_TIME=virtual when it is not set).
//   bench_wakes [spawn threads [repetitions]]   (default 5000 and 3: each
//                                               figure the median of them)
//   bench_wakes app|release|spawn|spawn-parallel N   one figure, in this
//                                                    process (for a profiler)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "kel.h"
#include "kel.hpp"
#include "kelsim.h"
#include "bench_child.h"

namespace {

using bench_child::clock_type;
using bench_child::seconds_since;

int repetitions = 3;

// The median of `repetitions` children's figures: one figure is a few
// host context switches per step, and the host's other load shows in them.
double in_child(const std::function<double()> &measure)
{
    std::vector<double> figures;
    for (int i = 0; i < repetitions; ++i) {
        const double s = bench_child::in_child(measure);
        if (s < 0)
            return -1;
        figures.push_back(s);
    }
    std::sort(figures.begin(), figures.end());
    return figures[figures.size() / 2];
}

// ---- app: timers, queues and notes ----

struct message {
    int kind;
    int from;
};
enum { tick = 1, note = 2 };

struct worker {
    kel_mq_t queue = nullptr;
    kel_timer_t timer = nullptr;
    kel_mq_t next = nullptr;
    long *events = nullptr;
};

void fire(void *self)
{
    auto *w = static_cast<worker *>(self);
    const message m{tick, 0};
    if (kel_mq_send(w->queue, &m, sizeof m) == KEL_OK)
        ++*w->events;
}

void work(void *self)
{
    auto *w = static_cast<worker *>(self);
    for (;;) {
        message m{};
        if (kel_mq_recv(w->queue, &m, sizeof m, KEL_WAIT_FOREVER) != KEL_OK)
            return;
        ++*w->events;
        if (m.kind == note)
            continue;
        const message n{note, 0};
        if (kel_mq_send(w->next, &n, sizeof n) == KEL_OK)
            ++*w->events;
    }
}

// Wall seconds per event for `n` threads over `seconds` of virtual time.
double app(int n, int seconds)
{
    kelsim_set_scheduler(KELSIM_SCHED_SINGLE);
    kel_system_timer_init(16384);
    static long events = 0;
    std::vector<worker> workers(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        worker &w = workers[static_cast<size_t>(i)];
        char name[16];
        std::snprintf(name, sizeof name, "w%d", i);
        w.events = &events;
        w.queue = kel_mq_create(name, sizeof(message), 16, KEL_IPC_FLAG_FIFO);
        w.timer = kel_timer_create(name, fire, &w, static_cast<kel_tick_t>(10 * (i % 100 + 1)), KEL_TIMER_PERIODIC);
    }
    for (int i = 0; i < n; ++i) {
        worker &w = workers[static_cast<size_t>(i)];
        w.next = workers[static_cast<size_t>((i + 1) % n)].queue;
        kel_thread_t t = kel_thread_create("app", work, &w, 16384, static_cast<kel_uint8_t>(10 + i % 20), 10);
        if (w.queue == nullptr || w.timer == nullptr || t == nullptr || kel_thread_startup(t) != KEL_OK)
            return -1;
    }
    const auto start = clock_type::now();
    for (worker &w : workers)
        kel_timer_start(w.timer);
    for (int s = 0; s < seconds; ++s)
        kelsim_advance(1000);
    const double wall = seconds_since(start);
    return events > 0 ? wall / static_cast<double>(events) : -1;
}

// ---- release: many waiters on one semaphore ----

kel_sem_t shared_sem = nullptr;

void take_once(void *)
{
    kel_sem_take(shared_sem, KEL_WAIT_FOREVER);
}

// Wall seconds per release with `n` waiters.
double release(int n)
{
    kelsim_set_scheduler(KELSIM_SCHED_SINGLE);
    shared_sem = kel_sem_create("shared", 0, KEL_IPC_FLAG_FIFO);
    for (int i = 0; i < n; ++i) {
        kel_thread_t t = kel_thread_create("taker", take_once, nullptr, 16384, 10, 10);
        if (t == nullptr || kel_thread_startup(t) != KEL_OK)
            return -1;
    }
    kelsim_settle();
    const auto start = clock_type::now();
    for (int i = 0; i < n; ++i)
        kel_sem_release(shared_sem);
    kelsim_settle();
    return seconds_since(start) / n;
}

// ---- spawn: create, run, join ----

// Wall seconds for `n` threads under `mode`: each is a kel::thread that
// sleeps 10 ticks (so that all of them are alive and waiting at once) and
// ends; the main thread starts them all, then joins each in turn.
double spawn(int n, int mode)
{
    kelsim_set_scheduler(mode);
    const auto start = clock_type::now();
    std::vector<kel::thread> threads(static_cast<size_t>(n));
    for (kel::thread &t : threads) {
        t = kel::thread("spawned", [] { kel_thread_mdelay(10); });
        if (!t)
            return -1;
    }
    for (kel::thread &t : threads)
        if (!t.join())
            return -1;
    return seconds_since(start);
}

void ratio(const char *what, double big, double small, double goal)
{
    if (big < 0 || small < 0) {
        std::printf("  %-44s failed\n", what);
        return;
    }
    std::printf("  %-44s %.2fx (goal <= %.1fx)\n", what, big / small, goal);
}

}  // namespace

int main(int argc, char **argv)
{
    if (!kelsim_virtual_time()) {
        setenv("KELSIM_TIME", "virtual", 1);
        execv("/proc/self/exe", argv);
        std::perror("bench_wakes: could not start itself in virtual time");
        return 1;
    }
    if (argc == 3 && std::isalpha(static_cast<unsigned char>(argv[1][0]))) {
        const int n = std::atoi(argv[2]);
        const std::string what = argv[1];
        const double figure = what == "app"       ? app(n, 60)
                              : what == "release" ? release(n)
                              : what == "spawn"   ? spawn(n, KELSIM_SCHED_SINGLE)
                                                  : spawn(n, KELSIM_SCHED_PARALLEL);
        std::printf("%s %d: %.0f ns\n", what.c_str(), n, figure * 1e9);
        return figure < 0 ? 1 : 0;
    }
    const int spawned = argc > 1 ? std::atoi(argv[1]) : 5000;
    repetitions = argc > 2 ? std::atoi(argv[2]) : 3;
    if (spawned <= 0 || repetitions <= 0) {
        std::fprintf(stderr, "bench_wakes: the threads to spawn and the repetitions are positive numbers\n");
        return 2;
    }
    const double app100 = in_child([] { return app(100, 60); });
    const double app1000 = in_child([] { return app(1000, 60); });
    std::printf("bench_wakes (single-CPU scheduler; medians of %d)\n", repetitions);
    std::printf("  app, 100 threads:    %8.0f ns per event\n", app100 * 1e9);
    std::printf("  app, 1,000 threads:  %8.0f ns per event\n", app1000 * 1e9);
    ratio("app: 1,000 against 100 threads, per event", app1000, app100, 1.2);

    const double rel200 = in_child([] { return release(200); });
    const double rel2000 = in_child([] { return release(2000); });
    std::printf("  release, 200 waiters:   %8.0f ns per release\n", rel200 * 1e9);
    std::printf("  release, 2,000 waiters: %8.0f ns per release\n", rel2000 * 1e9);
    ratio("release: 2,000 against 200 waiters, per one", rel2000, rel200, 1.5);

    const double single = in_child([spawned] { return spawn(spawned, KELSIM_SCHED_SINGLE); });
    const double parallel = in_child([spawned] { return spawn(spawned, KELSIM_SCHED_PARALLEL); });
    std::printf("  spawn %d threads, single-CPU: %.3f s\n", spawned, single);
    std::printf("  spawn %d threads, parallel:   %.3f s\n", spawned, parallel);
    ratio("spawn: single-CPU against parallel", single, parallel, 2.0);
    return 0;
}
