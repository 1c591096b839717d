// SPDX-License-Identifier: Apache-2.0
// What the scheduler benchmarks share: wall seconds, and a figure measured
// in a child process of its own, so that each starts from a fresh kernel
// (its scheduler, carrier and clock are fixed at the first kel thread).
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>

namespace bench_child {

using clock_type = std::chrono::steady_clock;

inline double seconds_since(clock_type::time_point start)
{
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Runs `measure` in a child process and answers the figure it reports (a
// negative number when the child failed).
inline double in_child(const std::function<double()> &measure)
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
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? s : -1;
}

}  // namespace bench_child
