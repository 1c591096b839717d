// SPDX-License-Identifier: Apache-2.0
// The main thread waits in the kernel for `done`, which something outside
// the kernel releases after two seconds of real time: a std::thread that
// has made no kernel call yet and reads a pipe, sleeps, computes or reads
// standard input, or a SIGALRM handler. In free-running virtual time the
// run must end normally, the clock held meanwhile, never with a verdict.
//
//   host_thread_shapes pipe|sleep|compute|stdin|alarm
//   host_thread_shapes ended   a thread calls the kernel and ends; main's
//                              10 ms delay then ends at tick 10
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "kel.h"

namespace {

kel_sem_t done;
constexpr int outside_seconds = 2;

void release_done() { kel_sem_release(done); }

void read_then_release(int fd)
{
    char byte;
    if (read(fd, &byte, 1) != 1)
        std::fprintf(stderr, "nothing to read\n");
    release_done();
}

}  // namespace

int main(int argc, char **argv)
{
    const char *shape = argc > 1 ? argv[1] : "";
    done = kel_sem_create("done", 0, KEL_IPC_FLAG_FIFO);
    std::thread outside;
    if (std::strcmp(shape, "pipe") == 0) {
        int ends[2];
        if (pipe(ends) != 0)
            return 1;
        if (fork() == 0) {
            sleep(outside_seconds);
            _exit(write(ends[1], "x", 1) == 1 ? 0 : 1);
        }
        outside = std::thread(read_then_release, ends[0]);
    } else if (std::strcmp(shape, "sleep") == 0) {
        outside = std::thread([] {
            sleep(outside_seconds);
            release_done();
        });
    } else if (std::strcmp(shape, "compute") == 0) {
        outside = std::thread([] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(outside_seconds);
            volatile unsigned long sum = 0;
            while (std::chrono::steady_clock::now() < until)
                sum = sum + 1;
            release_done();
        });
    } else if (std::strcmp(shape, "stdin") == 0) {
        outside = std::thread(read_then_release, 0);
    } else if (std::strcmp(shape, "alarm") == 0) {
        struct sigaction on_alarm {};
        on_alarm.sa_handler = [](int) { release_done(); };
        sigaction(SIGALRM, &on_alarm, nullptr);
        alarm(outside_seconds);
    } else if (std::strcmp(shape, "ended") == 0) {
        std::thread([] { kel_tick_get(); }).join();
        kel_thread_mdelay(10);
        release_done();
    } else {
        std::fprintf(stderr, "usage: host_thread_shapes pipe|sleep|compute|stdin|alarm|ended\n");
        return 2;
    }
    kel_sem_take(done, KEL_WAIT_FOREVER);
    std::printf("done at tick %u\n", static_cast<unsigned>(kel_tick_get()));
    if (outside.joinable())
        outside.join();
    return 0;
}
