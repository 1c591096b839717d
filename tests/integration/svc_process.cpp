// SPDX-License-Identifier: Apache-2.0
// Processes, signals and the cache through libkel on the hosted kernel: the
// processes are host programs, the threads host threads.
#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "kel.h"
#include "kelsim.h"
#include "sys/kel_syscall.h"

namespace {

// Runs /bin/sh -c script with the given extra words and waits for it.
int run_shell(const char *script, char **envp = nullptr)
{
    char sh[] = "/bin/sh", dash_c[] = "-c";
    char *argv[] = {sh, dash_c, const_cast<char *>(script), nullptr};
    int pid = exec(sh, 3, argv, envp);
    EXPECT_GT(pid, 0);
    int status = -1;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return status;
}

size_t gate_calls_of(long nr)
{
    size_t n = 0;
    for (size_t i = 0; i < kelsim_trace_count(); ++i) {
        kelsim_call c{};
        if (kelsim_trace_get(i, &c) == 0 && c.nr == nr)
            ++n;
    }
    return n;
}

TEST(Process, ExecAndWaitReportTheExitCode)
{
    kelsim_trace_enable(1);
    EXPECT_EQ(run_shell("exit 3"), 3);
    // libkel's waitpid entered the kernel once, and the kernel reached the
    // host's own waitpid rather than libkel's again.
    EXPECT_EQ(gate_calls_of(_NRSYS_waitpid), 1u);
    EXPECT_EQ(kelsim_trace_count(), 2u);
    kelsim_trace_enable(0);
    EXPECT_EQ(run_shell("exit 0"), 0);
}

TEST(Process, ArgumentCountAndEnvironmentAreTheCallers)
{
    // Only argc words count: the sixth slot is not a terminator and must not be passed on.
    char sh[] = "/bin/sh", dash_c[] = "-c", script[] = "exit $#", zero[] = "name", one[] = "x", extra[] = "y";
    char *argv[] = {sh, dash_c, script, zero, one, extra, nullptr};
    int pid = exec(sh, 5, argv, nullptr);
    ASSERT_GT(pid, 0);
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(status, 1);

    char probe[] = "KEL_PROBE=7";
    char *envp[] = {probe, nullptr};
    EXPECT_EQ(run_shell("exit ${KEL_PROBE:-99}", envp), 7);
}

// The kernel holds SIGQUIT back from this process's threads for its thread
// dump; a program it starts gets the signal's default action all the same.
TEST(Process, ExecedProgramHasSigquitsDefaultAction)
{
    struct sigaction now {};
    ASSERT_EQ(sigaction(SIGQUIT, nullptr, &now), 0);
    if (now.sa_handler == SIG_IGN)
        GTEST_SKIP() << "started with SIGQUIT ignored";
    EXPECT_EQ(run_shell("ulimit -c 0; kill -QUIT $$; exit 0"), 128 + SIGQUIT);
}

TEST(Process, ExecRefusesWhatItCannotRun)
{
    char *none[] = {nullptr};
    EXPECT_EQ(exec(nullptr, 0, none, nullptr), KELSIM_EINVAL);
    char sh[] = "/bin/sh";
    EXPECT_EQ(exec(sh, -1, none, nullptr), KELSIM_EINVAL);
    EXPECT_EQ(exec(sh, 2, nullptr, nullptr), KELSIM_EINVAL);

    // A missing program fails at once where the host reports it, or as a
    // child that could not start (127), where the host learns it only later.
    char missing[] = "/no/such/program";
    int pid = exec(missing, 0, nullptr, nullptr);
    if (pid > 0) {
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_EQ(status, 127);
    } else {
        EXPECT_EQ(pid, KELSIM_EIO);
    }
}

TEST(Process, KillEndsAChildAndWaitpidSaysBySignal)
{
    char sleep_path[] = "/bin/sleep", secs[] = "30";
    char *argv[] = {sleep_path, secs, nullptr};
    int pid = exec(sleep_path, 2, argv, nullptr);
    ASSERT_GT(pid, 0);
    int status = -1;
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "still running";
    EXPECT_EQ(status, -1) << "nothing stored while it runs";
    EXPECT_EQ(lwp_kill(pid, 0), 0);
    ASSERT_EQ(lwp_kill(pid, SIGTERM), 0);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(status, 128 + SIGTERM);

    // Waited for, the process is gone, and the pid names no child: the C
    // library's answer.
    errno = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), -1) << "already reaped";
    EXPECT_EQ(errno, ECHILD);
    EXPECT_LT(lwp_kill(pid, 0), 0) << "gone";
}

volatile sig_atomic_t usr1_seen = 0;
void on_usr1(int) { usr1_seen = 1; }

TEST(Process, TkillSignalsAThreadOfThisProcessOnly)
{
    struct sigaction sa {};
    sa.sa_handler = on_usr1;
    ASSERT_EQ(sigaction(SIGUSR1, &sa, nullptr), 0);
    usr1_seen = 0;
    EXPECT_EQ(lwp_tkill(gettid(), SIGUSR1), 0);
    EXPECT_EQ(usr1_seen, 1);

    // A child's id is a thread id too, but of another process.
    char sh[] = "/bin/sh", dash_c[] = "-c", script[] = "exit 0";
    char *argv[] = {sh, dash_c, script, nullptr};
    int pid = exec(sh, 3, argv, nullptr);
    ASSERT_GT(pid, 0);
    EXPECT_LT(lwp_tkill(pid, 0), 0);
    int status = -1;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), KELSIM_ERROR) << "no children left";
}

// --- waitpid for a process the kernel did not start: the C library's ---

using wait_fn = pid_t (*)(pid_t, int *, int);

// The C library's own waitpid; a plain call of the name is libkel's.
wait_fn c_library_waitpid()
{
    void *libc = dlopen("libc.so.6", RTLD_NOLOAD | RTLD_LAZY);
    return libc != nullptr ? reinterpret_cast<wait_fn>(dlsym(libc, "waitpid")) : nullptr;
}

// What one wait answered: whether it named the child (or its answer
// otherwise), the status word as stored, errno after a failure.
struct wait_answer {
    long got;
    int status;
    int error;
    bool operator==(const wait_answer &o) const { return got == o.got && status == o.status && error == o.error; }
};

std::ostream &operator<<(std::ostream &os, const wait_answer &a)
{
    return os << "{answer " << a.got << ", status 0x" << std::hex << a.status << std::dec << ", errno " << a.error << "}";
}

wait_answer wait_once(wait_fn wait, pid_t pid, int options, pid_t child)
{
    int status = -1;
    errno = 0;
    const pid_t got = wait(pid, &status, options);
    return {got == child && child > 0 ? 1000000 : got, status, got < 0 ? errno : 0};
}

// A child of this program's own making, in the state a case wants, waited for
// by `wait`; every child is gone afterwards.
wait_answer child_case(const char *what, wait_fn wait)
{
    const pid_t child = fork();
    if (child == 0) {
        if (std::string(what) == "exits 7")
            _exit(7);
        if (std::string(what) == "aborts")
            std::abort();
        if (std::string(what) == "killed by SIGTERM")
            raise(SIGTERM);
        pause();
        _exit(0);
    }
    const wait_fn reap = c_library_waitpid();
    wait_answer a{};
    if (std::string(what) == "runs, WNOHANG") {
        a = wait_once(wait, child, WNOHANG, child);
        kill(child, SIGKILL);
        reap(child, nullptr, 0);
    } else if (std::string(what) == "stopped, WUNTRACED") {
        kill(child, SIGSTOP);
        a = wait_once(wait, child, WUNTRACED, child);
        kill(child, SIGKILL);
        reap(child, nullptr, 0);
    } else if (std::string(what) == "bad options") {
        a = wait_once(wait, child, 0x100, child);  // no option of the host's
        kill(child, SIGKILL);
        reap(child, nullptr, 0);
    } else if (std::string(what) == "already waited for") {
        kill(child, SIGKILL);
        reap(child, nullptr, 0);
        a = wait_once(wait, child, 0, child);
    } else if (std::string(what) == "no such process") {
        kill(child, SIGKILL);
        reap(child, nullptr, 0);
        a = wait_once(wait, INT_MAX, 0, child);
    } else {
        a = wait_once(wait, child, 0, child);
    }
    return a;
}

TEST(Process, WaitpidForAChildTheProgramMadeIsTheCLibrarys)
{
    const wait_fn c_library = c_library_waitpid();
    ASSERT_NE(c_library, nullptr);
    const kel_err_t kernel_errno = kel_get_errno();
    for (const char *what : {"exits 7", "aborts", "killed by SIGTERM", "runs, WNOHANG", "stopped, WUNTRACED",
                             "bad options", "already waited for", "no such process"}) {
        const wait_answer theirs = child_case(what, c_library);
        EXPECT_EQ(child_case(what, waitpid), theirs) << what;
    }
    EXPECT_EQ(kel_get_errno(), kernel_errno) << "the C library's failures are not the kernel's";
    // What death tests read from the status word.
    int status = -1;
    pid_t child = fork();
    if (child == 0)
        _exit(3);
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << std::hex << status;
}

TEST(Process, AWaitForAnyChildReportsEachAsItsMakerWould)
{
    char sh[] = "/bin/sh", dash_c[] = "-c", script[] = "exit 3";
    char *argv[] = {sh, dash_c, script, nullptr};
    const int kernels = exec(sh, 3, argv, nullptr);
    ASSERT_GT(kernels, 0);
    const pid_t own = fork();
    if (own == 0)
        _exit(5);
    std::map<pid_t, int> seen;
    for (int i = 0; i < 2; ++i) {
        int status = -1;
        const pid_t got = waitpid(-1, &status, 0);
        ASSERT_GT(got, 0);
        seen[got] = status;
    }
    EXPECT_EQ(seen[kernels], 3) << "the kernel's child: its exit code";
    EXPECT_TRUE(WIFEXITED(seen[own]) && WEXITSTATUS(seen[own]) == 5) << "the program's own: the status word";
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, 0), -1);
    EXPECT_EQ(errno, ECHILD) << "no child left: the C library's answer";
}

TEST(Process, CacheflushSucceeds)
{
    char buf[64];
    EXPECT_EQ(cacheflush(buf, sizeof buf, 3), 0);
    EXPECT_EQ(cacheflush(nullptr, 0, 0), 0);
}

}  // namespace
