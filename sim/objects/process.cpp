// SPDX-License-Identifier: Apache-2.0
// Processes, signals and the cache: the processes of the hosted kernel are
// host processes, its threads host threads.
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "core/calls.h"
#include "core/held_signals.h"
#include "core/host.h"
#include "core/kernel.h"

extern char **environ;

namespace kelsim {
namespace {

// The processes exec started that nobody has waited for yet: waiting for
// them is the kernel's call. Any other process is a child of the host
// program's own making (a test framework's death test, a host library's
// helper), whose waitpid must be the C library's, answer for answer. Kept
// apart from the kernel lock: a wait is never made under it.
struct started_processes {
    std::mutex lock;
    std::vector<pid_t> pids;

    bool holds(pid_t pid)
    {
        std::lock_guard<std::mutex> guard(lock);
        return pid > 0 ? std::find(pids.begin(), pids.end(), pid) != pids.end() : !pids.empty();
    }
    bool reaped(pid_t pid)
    {
        std::lock_guard<std::mutex> guard(lock);
        const auto it = std::find(pids.begin(), pids.end(), pid);
        if (it == pids.end())
            return false;
        pids.erase(it);
        return true;
    }
};

started_processes &started() { return leaked<started_processes>(); }

uintptr_t exec_call(const uintptr_t *args)
{
    char *filename = arg<char *>(args, 0);
    int argc = arg<int>(args, 1);
    char **argv = arg<char **>(args, 2);
    char **envp = arg<char **>(args, 3);
    if (filename == nullptr || argc < 0 || (argc > 0 && argv == nullptr))
        return fail(KELSIM_EINVAL);
    // The count rules, not a terminator: the host wants a null-terminated
    // list, which the caller's array need not be. With no arguments at all
    // the program still gets its own name first, as host programs expect.
    std::vector<char *> host_argv(argv, argv + argc);
    if (host_argv.empty())
        host_argv.push_back(filename);
    host_argv.push_back(nullptr);
    // The program starts with the caller's signal mask, less what the
    // kernel itself holds back (SIGQUIT, for the thread dump).
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0)
        return fail(KELSIM_EIO);
    const sigset_t mask = mask_for_a_new_program();
    posix_spawnattr_setsigmask(&attr, &mask);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    // Listed before a wait for any child on another thread can report it.
    std::lock_guard<std::mutex> guard(started().lock);
    const int spawned = ::posix_spawn(&pid, filename, nullptr, &attr, host_argv.data(), envp ? envp : environ);
    posix_spawnattr_destroy(&attr);
    if (spawned != 0)
        return fail(KELSIM_EIO);
    started().pids.push_back(pid);
    return answer(pid);
}

// For a process exec started (any child, with pid 0 or below, while one is
// unwaited), the stored status is the exit code of a program that ended
// normally, and 128 plus the signal number of one that a signal ended, as a
// shell reports it, and a failure is the kernel's. For every other process
// it is the C library's call: its status word, its answer, its errno, and
// the kernel's error number untouched. A wait for any child reports each
// child as its maker would.
uintptr_t waitpid_call(const uintptr_t *args)
{
    pid_t pid = arg<pid_t>(args, 0);
    int *status = arg<int *>(args, 1);
    int options = arg<int>(args, 2);
    started_processes &kernels = started();
    if (!kernels.holds(pid)) {
        const pid_t got = host::libc().waitpid(pid, status, options);
        if (got > 0)
            kernels.reaped(got);  // one exec started meanwhile, if it was that: waited for now
        return answer(got);
    }
    int raw = 0;
    const pid_t got = host::libc().waitpid(pid, &raw, options);
    if (got < 0)
        return fail(KELSIM_ERROR);
    if (got == 0)
        return answer(got);
    if (!kernels.reaped(got)) {
        if (status != nullptr)
            *status = raw;
        return answer(got);
    }
    if (status != nullptr)
        *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : raw;
    return answer(got);
}

uintptr_t kill_call(const uintptr_t *args)
{
    if (::kill(arg<pid_t>(args, 0), arg<int>(args, 1)) != 0)
        return fail(KELSIM_ERROR);
    return answer(0);
}

// Only threads of this process can be named: the thread id is paired with
// our own process id, so a stale id never hits a stranger.
uintptr_t tkill_call(const uintptr_t *args)
{
    if (::syscall(SYS_tgkill, static_cast<long>(::getpid()), static_cast<long>(arg<int>(args, 0)),
                  static_cast<long>(arg<int>(args, 1))) != 0)
        return fail(KELSIM_ERROR);
    return answer(0);
}

// Host caches are coherent for everything a hosted program can do.
uintptr_t cacheflush_call(const uintptr_t *) { return answer(0); }

registrar process_calls{
    {_NRSYS_exec, exec_call},
    {_NRSYS_kill, kill_call},
    {_NRSYS_tkill, tkill_call},
    {_NRSYS_cacheflush, cacheflush_call},
    {_NRSYS_waitpid, waitpid_call},
};

}  // namespace
}  // namespace kelsim
