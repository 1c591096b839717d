// Processes, signals and the cache: the processes of the hosted kernel are
// host processes, its threads host threads.
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "sim_calls.h"
#include "sim_host.h"
#include "sim_kernel.h"

extern char **environ;

namespace kelsim {
namespace {

uintptr_t do_exec(const uintptr_t *a)
{
    char *filename = arg<char *>(a, 0);
    int argc = arg<int>(a, 1);
    char **argv = arg<char **>(a, 2);
    char **envp = arg<char **>(a, 3);
    if (filename == nullptr || argc < 0 || (argc > 0 && argv == nullptr))
        return fail(KELSIM_EINVAL);
    // The count rules, not a terminator: the host wants a null-terminated
    // list, which the caller's array need not be. With no arguments at all
    // the program still gets its own name first, as host programs expect.
    std::vector<char *> args(argv, argv + argc);
    if (args.empty())
        args.push_back(filename);
    args.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, filename, nullptr, nullptr, args.data(), envp ? envp : environ) != 0)
        return fail(KELSIM_EIO);
    return answer(pid);
}

// The stored status is the exit code of a program that ended normally, and
// 128 plus the signal number of one that a signal ended, as a shell reports it.
uintptr_t do_waitpid(const uintptr_t *a)
{
    pid_t pid = arg<pid_t>(a, 0);
    int *status = arg<int *>(a, 1);
    int options = arg<int>(a, 2);
    int raw = 0;
    pid_t got = host::libc().waitpid(pid, &raw, options);
    if (got < 0)
        return fail(KELSIM_ERROR);
    if (got > 0 && status != nullptr)
        *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : raw;
    return answer(got);
}

uintptr_t do_kill(const uintptr_t *a)
{
    if (::kill(arg<pid_t>(a, 0), arg<int>(a, 1)) != 0)
        return fail(KELSIM_ERROR);
    return 0;
}

// Only threads of this process can be named: the thread id is paired with
// our own process id, so a stale id never hits a stranger.
uintptr_t do_tkill(const uintptr_t *a)
{
    if (::syscall(SYS_tgkill, static_cast<long>(::getpid()), static_cast<long>(arg<int>(a, 0)),
                  static_cast<long>(arg<int>(a, 1))) != 0)
        return fail(KELSIM_ERROR);
    return 0;
}

// Host caches are coherent for everything a hosted program can do.
uintptr_t do_cacheflush(const uintptr_t *) { return 0; }

const registrar calls{
    {_NRSYS_exec, do_exec},
    {_NRSYS_kill, do_kill},
    {_NRSYS_tkill, do_tkill},
    {_NRSYS_cacheflush, do_cacheflush},
    {_NRSYS_waitpid, do_waitpid},
};

}  // namespace
}  // namespace kelsim
