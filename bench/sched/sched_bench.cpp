// SPDX-License-Identifier: Apache-2.0
// The single-CPU scheduler's cost, against references measured in the same
// run, on one core (the process is pinned to the core it starts on):
//   handoff   two kel threads ping-ponging through two semaphores under the
//             single-CPU scheduler, per handoff, with fibers and with host
//             threads as carriers (these also unpinned), and with fibers in
//             virtual time (no time slices, so no host clock is read), next
//             to the fibers' own register switch, swapcontext, a pthread
//             condition-variable ping-pong and a raw futex ping-pong
//   threads   5,000 kel threads created, run and joined (each releases a
//             semaphore the main thread takes), single-CPU with fibers
//             against the parallel scheduler
//   requests  4 host threads x 20,000 request/acknowledge rounds with 3 kel
//             server threads (a mailbox of requests, a semaphore per client
//             for the acknowledgements), single-CPU against parallel mode
// A process uses one scheduler, fixed by its first kel thread, so each kel
// measurement runs in a child process of its own.
//   bench_sched [repetitions]   (default 3; the median is reported)
#include <linux/futex.h>
#include <sched.h>
#include <ucontext.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "kel.h"
#include "kelsim.h"
#include "bench_child.h"
#include "sched/fiber_switch.h"

namespace {

using bench_child::clock_type;
using bench_child::in_child;
using bench_child::seconds_since;

constexpr int handoff_rounds = 50000;  // two handoffs each
constexpr int clients = 4;
constexpr int client_rounds = 20000;
constexpr int servers = 3;
constexpr int switch_rounds = 2000000;
constexpr int many_threads = 5000;

// The CPUs the process may use before it pins itself: unpinned children get
// them back.
cpu_set_t allowed_cpus;

// ---- handoff: kel semaphores under the single-CPU scheduler ----

struct kel_pingpong {
    kel_sem_t ping = nullptr, pong = nullptr;
    double seconds = -1;

    static void ponger(void *self)
    {
        auto *p = static_cast<kel_pingpong *>(self);
        for (int i = 0; i < handoff_rounds; ++i) {
            kel_sem_take(p->ping, KEL_WAIT_FOREVER);
            kel_sem_release(p->pong);
        }
    }
    static void pinger(void *self)
    {
        auto *p = static_cast<kel_pingpong *>(self);
        const auto start = clock_type::now();
        for (int i = 0; i < handoff_rounds; ++i) {
            kel_sem_release(p->ping);
            kel_sem_take(p->pong, KEL_WAIT_FOREVER);
        }
        p->seconds = seconds_since(start);
    }
};

double kel_handoff(int mode, int carrier, bool unpinned, bool virtual_clock = false)
{
    if (unpinned)
        sched_setaffinity(0, sizeof allowed_cpus, &allowed_cpus);
    if (virtual_clock)
        kelsim_use_virtual_time(1);
    kelsim_set_scheduler(mode);
    kelsim_set_carrier(carrier);
    kel_pingpong p;
    p.ping = kel_sem_create("ping", 0, 0);
    p.pong = kel_sem_create("pong", 0, 0);
    kel_thread_t a = kel_thread_create("ponger", kel_pingpong::ponger, &p, 16384, 10, 10);
    kel_thread_t b = kel_thread_create("pinger", kel_pingpong::pinger, &p, 16384, 10, 10);
    if (a == nullptr || b == nullptr || kel_thread_startup(a) != 0 || kel_thread_startup(b) != 0)
        return -1;
    // A host thread's call returns once what it readied has blocked or
    // ended, under the single-CPU scheduler; a settle covers the other.
    while (p.seconds < 0)
        kelsim_settle();
    return p.seconds;
}

// ---- handoff: the references ----

// Two stacks handing the CPU to each other by the fibers' register switch.
struct raw_switch {
    void *main_sp = nullptr;
    void *other_sp = nullptr;
    alignas(16) unsigned char stack[64 * 1024];

    static void other(void *self)
    {
        auto *r = static_cast<raw_switch *>(self);
        for (;;)
            kelsim::kelsim_fiber_switch(&r->other_sp, r->main_sp);
    }
};

double raw_switch_handoff()
{
    static raw_switch r;
    r.other_sp = kelsim::fiber_first_frame(r.stack, sizeof r.stack, raw_switch::other, &r);
    const auto start = clock_type::now();
    for (int i = 0; i < switch_rounds; ++i)
        kelsim::kelsim_fiber_switch(&r.main_sp, r.other_sp);
    return seconds_since(start);
}

ucontext_t main_context, other_context;

void context_other()
{
    for (;;)
        swapcontext(&other_context, &main_context);
}

double swapcontext_handoff()
{
    static unsigned char stack[64 * 1024];
    getcontext(&other_context);
    other_context.uc_stack.ss_sp = stack;
    other_context.uc_stack.ss_size = sizeof stack;
    other_context.uc_link = nullptr;
    makecontext(&other_context, context_other, 0);
    const auto start = clock_type::now();
    for (int i = 0; i < switch_rounds; ++i)
        swapcontext(&main_context, &other_context);
    return seconds_since(start);
}

double condvar_handoff()
{
    std::mutex m;
    std::condition_variable cv;
    int turn = 0;
    std::thread other([&] {
        for (int i = 0; i < handoff_rounds; ++i) {
            std::unique_lock<std::mutex> lk(m);
            cv.wait(lk, [&] { return turn == 1; });
            turn = 0;
            cv.notify_one();
        }
    });
    const auto start = clock_type::now();
    for (int i = 0; i < handoff_rounds; ++i) {
        std::unique_lock<std::mutex> lk(m);
        turn = 1;
        cv.notify_one();
        cv.wait(lk, [&] { return turn == 0; });
    }
    const double s = seconds_since(start);
    other.join();
    return s;
}

long futex(std::atomic<int> *word, int op, int value)
{
    return syscall(SYS_futex, reinterpret_cast<int *>(word), op | FUTEX_PRIVATE_FLAG, value, nullptr, nullptr, 0);
}

double futex_handoff()
{
    std::atomic<int> turn{0};
    std::thread other([&] {
        for (int i = 0; i < handoff_rounds; ++i) {
            while (turn.load() != 1)
                futex(&turn, FUTEX_WAIT, 0);
            turn.store(0);
            futex(&turn, FUTEX_WAKE, 1);
        }
    });
    const auto start = clock_type::now();
    for (int i = 0; i < handoff_rounds; ++i) {
        turn.store(1);
        futex(&turn, FUTEX_WAKE, 1);
        while (turn.load() != 0)
            futex(&turn, FUTEX_WAIT, 1);
    }
    const double s = seconds_since(start);
    other.join();
    return s;
}

// ---- requests: host threads and kel servers ----

struct service {
    kel_mailbox_t requests = nullptr;
    kel_sem_t acks[clients] = {};

    static void serve(void *self)
    {
        auto *s = static_cast<service *>(self);
        for (;;) {
            kel_ubase_t client = 0;
            if (kel_mb_recv(s->requests, &client, KEL_WAIT_FOREVER) != 0)
                return;
            kel_sem_release(s->acks[client]);
        }
    }
};

double host_requests(int mode)
{
    kelsim_set_scheduler(mode);
    static service s;
    s.requests = kel_mb_create("requests", 16, 0);
    for (auto &ack : s.acks)
        ack = kel_sem_create("ack", 0, 0);
    for (int i = 0; i < servers; ++i) {
        kel_thread_t t = kel_thread_create("server", service::serve, &s, 16384, 10, 10);
        if (t == nullptr || kel_thread_startup(t) != 0)
            return -1;
    }
    kelsim_settle();
    const auto start = clock_type::now();
    std::vector<std::thread> hosts;
    for (int c = 0; c < clients; ++c)
        hosts.emplace_back([c] {
            for (int i = 0; i < client_rounds; ++i) {
                kel_mb_send_wait(s.requests, static_cast<kel_ubase_t>(c), KEL_WAIT_FOREVER);
                kel_sem_take(s.acks[c], KEL_WAIT_FOREVER);
            }
        });
    for (auto &h : hosts)
        h.join();
    return seconds_since(start);
}

// ---- threads: many created, run and joined ----

double many_threads_run(int mode)
{
    kelsim_set_scheduler(mode);
    static kel_sem_t ended = kel_sem_create("ended", 0, 0);
    const auto start = clock_type::now();
    for (int i = 0; i < many_threads; ++i) {
        kel_thread_t t = kel_thread_create(
            "short", [](void *) { kel_sem_release(ended); }, nullptr, 16384, 10, 10);
        if (t == nullptr || kel_thread_startup(t) != 0)
            return -1;
    }
    for (int i = 0; i < many_threads; ++i)
        if (kel_sem_take(ended, 10000) != 0)
            return -1;
    return seconds_since(start);
}

double median_of(int repetitions, const std::function<double()> &run)
{
    std::vector<double> runs;
    for (int i = 0; i < repetitions; ++i) {
        const double s = run();
        if (s < 0) {
            std::fprintf(stderr, "bench_sched: a run failed\n");
            std::exit(1);
        }
        runs.push_back(s);
    }
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
}

}  // namespace

int main(int argc, char **argv)
{
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    sched_getaffinity(0, sizeof allowed_cpus, &allowed_cpus);
    const int core = sched_getcpu();
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(core, &one);
    if (core < 0 || sched_setaffinity(0, sizeof one, &one) != 0)
        std::fprintf(stderr, "bench_sched: could not pin to one core; figures are for all cores\n");
    std::printf("bench_sched: on core %d, median of %d run(s)\n\n", core, repetitions);

    const double handoffs = 2.0 * handoff_rounds;
    const auto kel_run = [repetitions](int carrier, bool unpinned) {
        return median_of(repetitions, [=] {
            return in_child([=] { return kel_handoff(KELSIM_SCHED_SINGLE, carrier, unpinned); });
        });
    };
    const double fiber = kel_run(KELSIM_CARRIER_FIBER, false);
    const double fiber_virtual = median_of(repetitions, [] {
        return in_child([] { return kel_handoff(KELSIM_SCHED_SINGLE, KELSIM_CARRIER_FIBER, false, true); });
    });
    const double fiber_unpinned = kel_run(KELSIM_CARRIER_FIBER, true);
    const double thread = kel_run(KELSIM_CARRIER_THREAD, false);
    const double thread_unpinned = kel_run(KELSIM_CARRIER_THREAD, true);
    const double raw = median_of(repetitions, raw_switch_handoff) / (2.0 * switch_rounds) * handoffs;
    const double context = median_of(repetitions, swapcontext_handoff) / (2.0 * switch_rounds) * handoffs;
    const double cv = median_of(repetitions, condvar_handoff);
    const double fx = median_of(repetitions, futex_handoff);
    const auto ns = [handoffs](double s) { return s / handoffs * 1e9; };
    std::printf("handoff (%d ping-pong rounds, per handoff)\n", handoff_rounds);
    std::printf("  kel semaphores, fibers             %9.1f ns   %6.2fx swapcontext   %6.1fx the register switch\n",
                ns(fiber), fiber / context, fiber / raw);
    std::printf("    unpinned                         %9.1f ns   %6.2fx pinned\n", ns(fiber_unpinned),
                fiber_unpinned / fiber);
    std::printf("    in virtual time                  %9.1f ns   %6.2fx swapcontext   %6.1fx the register switch\n",
                ns(fiber_virtual), fiber_virtual / context, fiber_virtual / raw);
    std::printf("  kel semaphores, host threads       %9.1f ns   %6.2fx the condition variable\n", ns(thread),
                thread / cv);
    std::printf("    unpinned                         %9.1f ns   %6.2fx pinned\n", ns(thread_unpinned),
                thread_unpinned / thread);
    std::printf("  register switch (the fibers' own)  %9.1f ns\n", ns(raw));
    std::printf("  swapcontext                        %9.1f ns   %6.2fx the register switch\n", ns(context),
                context / raw);
    std::printf("  pthread condition variable         %9.1f ns\n", ns(cv));
    std::printf("  raw futex                          %9.1f ns   %6.2fx the condition variable\n\n", ns(fx),
                fx / cv);

    const double many_single =
        median_of(repetitions, [] { return in_child([] { return many_threads_run(KELSIM_SCHED_SINGLE); }); });
    const double many_parallel =
        median_of(repetitions, [] { return in_child([] { return many_threads_run(KELSIM_SCHED_PARALLEL); }); });
    std::printf("threads (%d created, run and joined)\n", many_threads);
    std::printf("  single-CPU, fibers  %7.3f s   %5.2fx parallel mode\n", many_single, many_single / many_parallel);
    std::printf("  parallel mode       %7.3f s\n\n", many_parallel);

    const double single = median_of(repetitions, [] { return in_child([] { return host_requests(KELSIM_SCHED_SINGLE); }); });
    const double parallel =
        median_of(repetitions, [] { return in_child([] { return host_requests(KELSIM_SCHED_PARALLEL); }); });
    std::printf("requests (%d host threads x %d rounds, %d kel servers)\n", clients, client_rounds, servers);
    std::printf("  single-CPU mode  %7.2f s   %5.2fx parallel mode\n", single, single / parallel);
    std::printf("  parallel mode    %7.2f s\n", parallel);
    return 0;
}
