// SPDX-License-Identifier: Apache-2.0
// Processes, signals and the cache through libkel on the hosted kernel: the
// processes are host programs, the threads host threads.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

    EXPECT_LT(waitpid(pid, &status, 0), 0) << "already reaped";
    EXPECT_EQ(kel_get_errno(), KELSIM_ERROR);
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

TEST(Process, CacheflushSucceeds)
{
    char buf[64];
    EXPECT_EQ(cacheflush(buf, sizeof buf, 3), 0);
    EXPECT_EQ(cacheflush(nullptr, 0, 0), 0);
}

}  // namespace
