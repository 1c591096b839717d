/* SPDX-License-Identifier: Apache-2.0 */
// Runs a piece of a test in a child process with a deadline of real time,
// for runs that a fault makes hang with the kernel lock held, where no
// thread of the test could notice and give up.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace sched_test {

// What became of the child: "" when `body` answered 0 in time, else why not.
template <class Body>
std::string in_child_within(int seconds, Body body)
{
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0)
        return "fork failed";
    if (child == 0) {
        const rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        _exit(body());
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    // wait4, not waitpid: libkel exports a waitpid of its own, which would
    // enter the kernel from this process.
    while (wait4(child, &status, WNOHANG, nullptr) == 0) {
        if (std::chrono::steady_clock::now() >= give_up) {
            kill(child, SIGKILL);
            wait4(child, &status, 0, nullptr);
            return "still running after " + std::to_string(seconds) + " s (killed)";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFSIGNALED(status))
        return "died of signal " + std::to_string(WTERMSIG(status));
    if (WEXITSTATUS(status) != 0)
        return "answered " + std::to_string(WEXITSTATUS(status));
    return "";
}

}  // namespace sched_test
