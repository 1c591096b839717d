// SPDX-License-Identifier: Apache-2.0
// The failure-point sweep. A first run of the workload counts the points
// where the library can meet a failure from below; then every point is
// failed once, each in a run of its own (a child process: the timer service
// and the hosted kernel keep their state for the life of a process). Every
// run must answer the documented failure at that point, leave nothing
// behind, and work throughout its second pass (workload.h).
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "failure_points.h"
#include "kelsim.h"
#include "workload.h"

namespace {

using namespace sweep;

struct run_report {
    std::string output;                // all the run wrote to standard error
    std::vector<std::string> problems;
    int seen[kind_count] = {};
    bool happened = false;             // the planned failure was met
    std::vector<std::string> points;   // per kind, in order: "step: what"
    std::vector<kind> point_kinds;
};

[[noreturn]] void child(kind k, int index, int report_fd)
{
    dup2(report_fd, 2);
    close(report_fd);
    // The socket pair's failure messages on standard output are tested
    // elsewhere; here they are noise.
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
    // A run that hangs is a finding too, not a stuck test.
    alarm(120);

    kelsim_use_virtual_time(1);
    begin(k, index);
    const int problems = run_workload();
    dprintf(2, "@@seen %d %d %d\n", points_seen(kind::allocation), points_seen(kind::kernel_creation),
            points_seen(kind::socket_call));
    dprintf(2, "@@happened %d\n", failure_happened() ? 1 : 0);
    if (index < 0)
        for (size_t i = 0; i < recorded_points(); ++i) {
            const point_record &p = recorded_point(i);
            dprintf(2, "@@point %d %s: %s\n", static_cast<int>(p.k), p.step, p.what);
        }
    dprintf(2, "@@end %d\n", problems);
    _exit(0);
}

std::string describe_status(int status)
{
    if (WIFEXITED(status))
        return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("signal ") + strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
}

run_report run(kind k, int index)
{
    run_report r;
    int fds[2];
    if (pipe(fds) != 0) {
        r.problems.push_back("no pipe");
        return r;
    }
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        child(k, index, fds[1]);
    }
    close(fds[1]);
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n > 0)
            r.output.append(buffer, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    close(fds[0]);
    // Not waitpid: in this program that name is the library's, a kernel
    // call, and the parent must not enter the kernel of its children.
    int status = 0;
    if (pid < 0 || wait4(pid, &status, 0, nullptr) != pid) {
        r.problems.push_back("the run could not be started or waited for");
        return r;
    }

    bool ended = false;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
        int kind_value = 0, offset = 0;
        if (line.rfind("@@problem ", 0) == 0) {
            r.problems.push_back(line.substr(10));
        } else if (line.rfind("@@seen ", 0) == 0) {
            std::sscanf(line.c_str(), "@@seen %d %d %d", &r.seen[0], &r.seen[1], &r.seen[2]);
        } else if (line.rfind("@@happened ", 0) == 0) {
            r.happened = line == "@@happened 1";
        } else if (std::sscanf(line.c_str(), "@@point %d %n", &kind_value, &offset) == 1 && offset > 0) {
            r.point_kinds.push_back(static_cast<kind>(kind_value));
            r.points.push_back(line.substr(static_cast<size_t>(offset)));
        } else if (line.rfind("@@end ", 0) == 0) {
            ended = true;
        }
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        r.problems.push_back("the run ended with " + describe_status(status));
    else if (!ended)
        r.problems.push_back("the run did not get to its end");
    return r;
}

std::string joined(const std::vector<std::string> &lines)
{
    std::string text;
    for (const std::string &l : lines)
        text += "\n  " + l;
    return text;
}

// The index-th point of kind k in the counting run, for messages.
std::string point_name(const run_report &count, kind k, int index)
{
    int n = 0;
    for (size_t i = 0; i < count.points.size(); ++i)
        if (count.point_kinds[i] == k && n++ == index)
            return std::string(kind_name(k)) + " #" + std::to_string(index) + " (" + count.points[i] + ")";
    return std::string(kind_name(k)) + " #" + std::to_string(index);
}

bool has_point(const run_report &count, kind k, const std::string &text)
{
    for (size_t i = 0; i < count.points.size(); ++i)
        if (count.point_kinds[i] == k && count.points[i].find(text) != std::string::npos)
            return true;
    return false;
}

TEST(FailurePointSweep, EveryPointFailsCleanlyAndLeavesNothingBroken)
{
    const run_report count = run(kind::allocation, -1);
    ASSERT_TRUE(count.problems.empty()) << "the run without a failure:" << joined(count.problems) << "\n"
                                        << count.output;

    // The workload reaches every kind of point the library has; a workload
    // that lost one would sweep less without anyone noticing.
    const struct {
        kind k;
        const char *text;
    } expected[] = {
        {kind::allocation, "kel_malloc: "}, {kind::allocation, "kel_calloc: "},
        {kind::allocation, "kel_realloc: realloc"}, {kind::allocation, "kel_malloc_align: "},
        {kind::allocation, "kel_sem_create: "}, {kind::allocation, "kel_mutex_create: "},
        {kind::allocation, "kel_event_create: "}, {kind::allocation, "kel_mb_create: "},
        {kind::allocation, "kel_mq_create: "}, {kind::allocation, "kel_thread_create: "},
        {kind::allocation, "kel_completion_init: "}, {kind::allocation, "getaddrinfo: "},
        {kind::allocation, "kel_system_timer_init: "}, {kind::allocation, "kel_timer_create: "},
        {kind::allocation, "a long timer list: "},
        {kind::kernel_creation, "kel_sem_init: sem_create"}, {kind::kernel_creation, "kel_mutex_init: mutex_create"},
        {kind::kernel_creation, "kel_event_init: event_create"}, {kind::kernel_creation, "kel_mb_init: mb_create"},
        {kind::kernel_creation, "kel_mq_init: mq_create"}, {kind::kernel_creation, "kel_thread_create: thread"},
        {kind::kernel_creation, "kel_completion_init: event_create"},
        {kind::kernel_creation, "kel_channel_open: channel_open"},
        {kind::kernel_creation, "kel_system_timer_init: sem_create"},
        {kind::kernel_creation, "kel_system_timer_init: mutex_create"},
        {kind::kernel_creation, "kel_system_timer_init: timer_create"},
        {kind::kernel_creation, "kel_system_timer_init: thread_create"},
        {kind::kernel_creation, "kel_thread_create: thread_startup"},
        {kind::kernel_creation, "kel_system_timer_init: thread_startup"},
        {kind::kernel_creation, "a thread deleted before it ran: thread_create"},
        {kind::allocation, "a thread deleted before it ran: "},
        {kind::socket_call, "socketpair: socket"}, {kind::socket_call, "socketpair: bind"},
        {kind::socket_call, "socketpair: listen"}, {kind::socket_call, "socketpair: poll"},
        {kind::socket_call, "socketpair: accept4"}, {kind::socket_call, "socketpair: getsockname"},
        {kind::socket_call, "socketpair: fcntl"}, {kind::socket_call, "socketpair: fcntl(F_SETFL) restoring"},
    };
    for (const auto &e : expected)
        EXPECT_TRUE(has_point(count, e.k, e.text)) << kind_name(e.k) << " \"" << e.text << "\" is not reached";

    const int total = count.seen[0] + count.seen[1] + count.seen[2];
    std::printf("failure-point sweep: %d points (%d allocations, %d kernel creations, %d socket-pair calls)\n", total,
                count.seen[0], count.seen[1], count.seen[2]);
    for (size_t i = 0; i < count.points.size(); ++i)
        std::printf("  %s: %s\n", kind_name(count.point_kinds[i]), count.points[i].c_str());

    int clean = 0;
    for (int k = 0; k < kind_count; ++k) {
        for (int i = 0; i < count.seen[k]; ++i) {
            const std::string where = point_name(count, static_cast<kind>(k), i);
            const run_report r = run(static_cast<kind>(k), i);
            EXPECT_TRUE(r.happened) << where << " was not reached: the workload is not the same from run to run";
            EXPECT_TRUE(r.problems.empty()) << "failing " << where << ":" << joined(r.problems) << "\n" << r.output;
            clean += r.happened && r.problems.empty();
        }
    }
    std::printf("failure-point sweep: %d of %d points failed cleanly\n", clean, total);
}

}  // namespace
