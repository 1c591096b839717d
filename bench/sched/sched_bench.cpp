// SPDX-License-Identifier: Apache-2.0
// The single-CPU scheduler's cost, against references measured in the same
// run, on one core (the process is pinned to the core it starts on):
//   handoff   two kel threads ping-ponging through two semaphores under the
//             single-CPU scheduler, per handoff, next to a pthread
//             condition-variable ping-pong and a raw futex ping-pong
//   requests  4 host threads x 20,000 request/acknowledge rounds with 3 kel
//             server threads (a mailbox of requests, a semaphore per client
//             for the acknowledgements), single-CPU against parallel mode
// A process uses one scheduler, fixed by its first kel thread, so each kel
// measurement runs in a child process of its own.
//   bench_sched [repetitions]   (default 3; the median is reported)
#include <linux/futex.h>
#include <sched.h>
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

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int handoff_rounds = 50000;  // two handoffs each
constexpr int clients = 4;
constexpr int client_rounds = 20000;
constexpr int servers = 3;

double seconds_since(clock_type::time_point start)
{
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Runs `measure` in a child process and answers the seconds it reports (a
// negative number when the child failed).
double in_child(const std::function<double()> &measure)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        const double s = measure();
        const ssize_t n = write(fds[1], &s, sizeof s);
        _exit(n == static_cast<ssize_t>(sizeof s) ? 0 : 1);
    }
    close(fds[1]);
    double s = -1;
    if (read(fds[0], &s, sizeof s) != static_cast<ssize_t>(sizeof s))
        s = -1;
    close(fds[0]);
    int status = 0;
    // wait4, not waitpid: libkel exports a waitpid of its own.
    wait4(child, &status, 0, nullptr);
    return status == 0 ? s : -1;
}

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

double kel_handoff(int mode)
{
    kelsim_set_scheduler(mode);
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
    const int core = sched_getcpu();
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(core, &one);
    if (core < 0 || sched_setaffinity(0, sizeof one, &one) != 0)
        std::fprintf(stderr, "bench_sched: could not pin to one core; figures are for all cores\n");
    std::printf("bench_sched: on core %d, median of %d run(s)\n\n", core, repetitions);

    const double handoffs = 2.0 * handoff_rounds;
    const double kel = median_of(repetitions, [] { return in_child([] { return kel_handoff(KELSIM_SCHED_SINGLE); }); });
    const double cv = median_of(repetitions, condvar_handoff);
    const double fx = median_of(repetitions, futex_handoff);
    std::printf("handoff (%d ping-pong rounds, per handoff)\n", handoff_rounds);
    std::printf("  kel semaphores, single-CPU  %8.2f us   %5.2fx the condition variable\n", kel / handoffs * 1e6, kel / cv);
    std::printf("  pthread condition variable  %8.2f us\n", cv / handoffs * 1e6);
    std::printf("  raw futex                   %8.2f us   %5.2fx the condition variable\n\n", fx / handoffs * 1e6, fx / cv);

    const double single = median_of(repetitions, [] { return in_child([] { return host_requests(KELSIM_SCHED_SINGLE); }); });
    const double parallel =
        median_of(repetitions, [] { return in_child([] { return host_requests(KELSIM_SCHED_PARALLEL); }); });
    std::printf("requests (%d host threads x %d rounds, %d kel servers)\n", clients, client_rounds, servers);
    std::printf("  single-CPU mode  %7.2f s   %5.2fx parallel mode\n", single, single / parallel);
    std::printf("  parallel mode    %7.2f s\n", parallel);
    return 0;
}
