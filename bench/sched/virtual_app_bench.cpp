// SPDX-License-Identifier: Apache-2.0
// An application of 100 kel threads in free-running virtual time: thread i
// has a periodic software timer of 10 * (i + 1) ms (10 ms to 1 s) that puts
// a tick into the thread's queue; on each tick the thread sends a note to
// the next thread's queue. Run for a span of virtual time, it reports how
// many virtual seconds pass per wall second, and the events (timer fires,
// notes sent and received) per wall second that implies.
//   KELSIM_TIME=virtual bench_virtual_app [virtual seconds]   (default 600)
//   bench_virtual_app --explicit [virtual seconds]
// --explicit runs the same application in explicit virtual time instead,
// its main thread moving the clock with kelsim_advance a second at a time,
// as a test drives it: the reference for the free-running mode.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kel.h"
#include "kelsim.h"

namespace {

constexpr int threads = 100;

struct message {
    int kind;  // tick or note
    int from;
};
enum { tick = 1, note = 2 };

struct worker {
    int index = 0;
    kel_mq_t queue = nullptr;
    kel_timer_t timer = nullptr;
};

worker workers[threads];
std::atomic<long> fires{0}, sent{0}, received{0}, dropped{0};

void fire(void *self)
{
    auto *w = static_cast<worker *>(self);
    const message m{tick, w->index};
    if (kel_mq_send(w->queue, &m, sizeof m) == KEL_OK)
        fires.fetch_add(1, std::memory_order_relaxed);
    else
        dropped.fetch_add(1, std::memory_order_relaxed);
}

void work(void *self)
{
    auto *w = static_cast<worker *>(self);
    worker &next = workers[(w->index + 1) % threads];
    for (;;) {
        message m{};
        if (kel_mq_recv(w->queue, &m, sizeof m, KEL_WAIT_FOREVER) != KEL_OK)
            return;
        if (m.kind == note) {
            received.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        const message n{note, w->index};
        if (kel_mq_send(next.queue, &n, sizeof n) == KEL_OK)
            sent.fetch_add(1, std::memory_order_relaxed);
        else
            dropped.fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    const bool explicit_time = argc > 1 && std::strcmp(argv[1], "--explicit") == 0;
    if (explicit_time) {
        kelsim_use_virtual_time(1);
        --argc;
        ++argv;
    } else if (!kelsim_virtual_time()) {
        std::fprintf(stderr, "bench_virtual_app: run it in free-running virtual time (KELSIM_TIME=virtual),"
                             " or with --explicit\n");
        return 2;
    }
    const long seconds = argc > 1 ? std::atol(argv[1]) : 600;
    if (seconds <= 0 || seconds > 2000000) {
        std::fprintf(stderr, "bench_virtual_app: the span is 1 to 2000000 virtual seconds\n");
        return 2;
    }
    kel_system_timer_init(16384);
    for (int i = 0; i < threads; ++i) {
        worker &w = workers[i];
        char name[8];
        std::snprintf(name, sizeof name, "w%02d", i);
        w.index = i;
        w.queue = kel_mq_create(name, sizeof(message), 16, KEL_IPC_FLAG_FIFO);
        w.timer = kel_timer_create(name, fire, &w, static_cast<kel_tick_t>(10 * (i + 1)), KEL_TIMER_PERIODIC);
        kel_thread_t t = kel_thread_create(name, work, &w, 16384, static_cast<kel_uint8_t>(10 + i % 20), 10);
        if (w.queue == nullptr || w.timer == nullptr || t == nullptr || kel_thread_startup(t) != KEL_OK) {
            std::fprintf(stderr, "bench_virtual_app: could not set up thread %d\n", i);
            return 1;
        }
    }
    const kel_tick_t start_tick = kel_tick_get();
    const auto start = std::chrono::steady_clock::now();
    for (worker &w : workers)
        kel_timer_start(w.timer);
    // The main thread sleeps through the span: each second at a time, since
    // a delay's count is a 32-bit number of ticks.
    for (long s = 0; s < seconds; ++s) {
        if (explicit_time)
            kelsim_advance(1000);
        else
            kel_thread_mdelay(1000);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (worker &w : workers)
        kel_timer_stop(w.timer);
    const double virtual_seconds = static_cast<kel_tick_t>(kel_tick_get() - start_tick) / 1000.0;
    const long events = fires + sent + received;
    std::printf("bench_virtual_app: %d threads, %s virtual time, %.0f virtual s in %.3f wall s\n", threads,
                explicit_time ? "explicit" : "free-running", virtual_seconds, wall);
    std::printf("  %.0f virtual s per wall s\n", virtual_seconds / wall);
    std::printf("  %ld events (%ld timer fires, %ld notes sent, %ld received, %ld dropped): %.0f events per wall s\n",
                events, fires.load(), sent.load(), received.load(), dropped.load(), events / wall);
    return 0;
}
