// SPDX-License-Identifier: Apache-2.0
// What libkelsim's taking of the C library's blocking calls costs, as
// ratios within one run (real time, single-CPU scheduler):
//   - a host thread's read of one byte of /dev/zero, through libkelsim and
//     straight from the C library (goal: 1.00, nothing but a look at the
//     caller);
//   - the same read by a kel thread, which looks (poll) before it reads;
//   - a kel thread's recv of a byte already there (the look is the call);
//   - two kel threads playing ping-pong over libkel's socket pair, each
//     receive waiting in the host with the CPU given up: microseconds per
//     round trip, on fibers (a worker thread makes each call) and on host
//     threads.
//   bench_host_calls [calls]   (default 200000)
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "kel.h"
#include "kelsim.h"
#include "bench_child.h"

namespace {

int calls = 200000;
using read_fn = ssize_t (*)(int, void *, size_t);
using recv_fn = ssize_t (*)(int, void *, size_t, int);

double ns_per_read(read_fn r, int fd)
{
    char byte;
    const auto start = bench_child::clock_type::now();
    for (int i = 0; i < calls; ++i)
        r(fd, &byte, 1);
    return bench_child::seconds_since(start) * 1e9 / calls;
}

// Runs `measure` on a kel thread under the single-CPU scheduler.
template <class F>
double on_kel_thread(int carrier, F measure)
{
    static F *job;
    static double figure;
    static kel_sem_t done;
    job = &measure;
    kelsim_set_scheduler(KELSIM_SCHED_SINGLE);
    kelsim_set_carrier(carrier);
    done = kel_sem_create("done", 0, KEL_IPC_FLAG_FIFO);
    kel_thread_t t = kel_thread_create(
        "measures",
        [](void *) {
            figure = (*job)();
            kel_sem_release(done);
        },
        nullptr, 65536, 10, 10);
    if (t == nullptr || kel_thread_startup(t) != KEL_OK)
        return -1;
    kel_sem_take(done, KEL_WAIT_FOREVER);
    return figure;
}

int ends[2];
constexpr int rounds = 20000;

void echoes(void *)
{
    char byte;
    for (int i = 0; i < rounds; ++i)
        if (recv(ends[1], &byte, 1, 0) != 1 || send(ends[1], &byte, 1, 0) != 1)
            return;
}

double us_per_round_trip(int carrier)
{
    if (socketpair(AF_INET, SOCK_STREAM, 0, ends) != 0)
        return -1;
    return on_kel_thread(carrier, [] {
        kel_thread_t echo = kel_thread_create("echoes", echoes, nullptr, 65536, 10, 10);
        if (echo == nullptr || kel_thread_startup(echo) != KEL_OK)
            return -1.0;
        char byte = 'x';
        const auto start = bench_child::clock_type::now();
        for (int i = 0; i < rounds; ++i)
            if (send(ends[0], &byte, 1, 0) != 1 || recv(ends[0], &byte, 1, 0) != 1)
                return -1.0;
        return bench_child::seconds_since(start) * 1e6 / rounds;
    });
}

void ratio(const char *what, double ns, double reference)
{
    if (ns < 0 || reference <= 0)
        std::printf("  %-52s failed\n", what);
    else
        std::printf("  %-52s %7.1f ns  (%.2fx the C library's)\n", what, ns, ns / reference);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc > 1)
        calls = std::atoi(argv[1]);
    if (calls <= 0) {
        std::fprintf(stderr, "bench_host_calls: the number of calls is a positive number\n");
        return 2;
    }
    if (kelsim_virtual_time()) {
        std::fprintf(stderr, "bench_host_calls: measures real time; run it without KELSIM_TIME=virtual\n");
        return 2;
    }
    const int zero = open("/dev/zero", O_RDONLY);
    const auto libc_read = reinterpret_cast<read_fn>(dlsym(RTLD_NEXT, "read"));
    const auto libc_recv = reinterpret_cast<recv_fn>(dlsym(RTLD_NEXT, "recv"));
    if (zero < 0 || libc_read == nullptr || libc_recv == nullptr)
        return 1;
    std::printf("bench_host_calls (real time, single-CPU scheduler; %d calls each)\n", calls);
    ns_per_read(libc_read, zero);  // warm
    const double reference = ns_per_read(libc_read, zero);
    ratio("host thread: read, through libkelsim", ns_per_read(read, zero), reference);
    ratio("kel thread on a fiber: read that need not wait", bench_child::in_child([&] {
              return on_kel_thread(KELSIM_CARRIER_FIBER, [&] { return ns_per_read(read, zero); });
          }),
          reference);
    // A byte always there: each receive peeks it.
    const double recv_reference = bench_child::in_child([&] {
        if (socketpair(AF_INET, SOCK_STREAM, 0, ends) != 0 || send(ends[0], "x", 1, 0) != 1)
            return -1.0;
        return ns_per_read([](int fd, void *b, size_t n) { return recv(fd, b, n, MSG_PEEK | MSG_DONTWAIT); },
                           ends[1]);
    });
    ratio("kel thread on a fiber: recv of what is there", bench_child::in_child([&] {
              if (socketpair(AF_INET, SOCK_STREAM, 0, ends) != 0 || send(ends[0], "x", 1, 0) != 1)
                  return -1.0;
              return on_kel_thread(KELSIM_CARRIER_FIBER, [] {
                  return ns_per_read([](int fd, void *b, size_t n) { return recv(fd, b, n, MSG_PEEK); }, ends[1]);
              });
          }),
          recv_reference);
    for (const int carrier : {KELSIM_CARRIER_FIBER, KELSIM_CARRIER_THREAD}) {
        const double us = bench_child::in_child([carrier] { return us_per_round_trip(carrier); });
        std::printf("  %-52s %7.1f us per round trip\n",
                    carrier == KELSIM_CARRIER_FIBER ? "ping-pong over the socket pair, on fibers"
                                                    : "ping-pong over the socket pair, on host threads",
                    us);
    }
    return 0;
}
