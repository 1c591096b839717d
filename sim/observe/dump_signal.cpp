// SPDX-License-Identifier: Apache-2.0
// SIGQUIT prints the thread dump, from the moment libkelsim is loaded, and
// the application sees no signal it did not ask for.
//
// A handler would interrupt whatever the thread it lands on was doing (a
// usleep answers EINTR, SA_RESTART or not). So SIGQUIT is blocked in the
// thread that loads libkelsim, before main, and every thread made after
// inherits that; a thread of the kernel's own takes it with sigwaitinfo and
// writes the dump, or runs the application's handler if it has installed
// one since, or does nothing if it ignores SIGQUIT now. Where no such
// thread can take it, the default action stays: a process started with
// SIGQUIT ignored or handled is left as it is, and a child made by fork
// gets the default action back until it uses the kernel.
#include "observe/report.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "core/held_signals.h"
#include "core/host_threads.h"
#include "kelsim.h"

namespace kelsim {

namespace {

sigset_t quit_only()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGQUIT);
    return set;
}

bool quit_is_default()
{
    struct sigaction now {};
    return sigaction(SIGQUIT, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == SIG_DFL;
}

bool quit_is_ignored()
{
    struct sigaction now {};
    return sigaction(SIGQUIT, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == SIG_IGN;
}

struct taker_state {
    std::mutex lock;       // starts and stops
    bool blocked = false;  // this process's threads block SIGQUIT for the taker
    // This process has looked whether it may take SIGQUIT: every kernel wait
    // asks, and only the first one looks.
    std::atomic<bool> looked{false};
    bool running = false;
    bool restart_after_fork = false;
    pthread_t thread{};
    std::atomic<bool> stopping{false};
};

taker_state &taker() { return leaked<taker_state>(); }

// The application took SIGQUIT for itself after libkelsim was loaded: its
// handler runs here, on this thread, the only one that lets SIGQUIT in.
void hand_to_the_application()
{
    const sigset_t quit = quit_only();
    pthread_sigmask(SIG_UNBLOCK, &quit, nullptr);
    pthread_kill(pthread_self(), SIGQUIT);
    pthread_sigmask(SIG_BLOCK, &quit, nullptr);
}

void *take_sigquit(void *)
{
    pthread_setname_np(pthread_self(), "kelsim-dump");
    const sigset_t quit = quit_only();
    for (;;) {
        siginfo_t info{};
        if (sigwaitinfo(&quit, &info) != SIGQUIT)
            continue;
        // A fork is about to be made: this thread ends first (see
        // before_fork). The C library tells pthread_kill's signal as
        // SI_USER.
        if (taker().stopping.load() && (info.si_code == SI_TKILL || info.si_code == SI_USER) &&
            info.si_pid == getpid())
            return nullptr;
        if (quit_is_default())
            kelsim_dump(STDERR_FILENO);
        else if (!quit_is_ignored())
            hand_to_the_application();
    }
}

// The caller holds taker().lock.
bool start_taker_locked()
{
    taker_state &s = taker();
    s.stopping.store(false);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // A thread of the kernel's own, with every signal blocked: it takes
    // SIGQUIT only by sigwaitinfo, or for the application's handler.
    s.running = create_kernel_thread(&s.thread, &attr, take_sigquit, nullptr, true) == 0;
    pthread_attr_destroy(&attr);
    return s.running;
}

// Blocks SIGQUIT in the calling thread, and so in every thread it makes
// from now on, and starts the taker; the default action stays if it cannot.
void take_sigquit_from_here()
{
    taker_state &s = taker();
    if (s.looked.load(std::memory_order_acquire))
        return;
    // A fork under way holds the lock, and its child looks again.
    std::unique_lock<std::mutex> guard(s.lock, std::try_to_lock);
    if (!guard.owns_lock() || s.looked.load(std::memory_order_relaxed))
        return;
    s.looked.store(true, std::memory_order_release);
    if (!quit_is_default())
        return;
    const sigset_t quit = quit_only();
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &quit, &before);
    if (!start_taker_locked()) {
        if (!sigismember(&before, SIGQUIT))
            pthread_sigmask(SIG_UNBLOCK, &quit, nullptr);
        return;
    }
    s.blocked = true;
    set_sigquit_held(true);
}

// A process that forks with a thread of the kernel's own running cannot
// start threads in the child under ThreadSanitizer, and a child would have
// SIGQUIT blocked with nobody to take it: the taker ends before the fork
// and starts again in the parent after it.
void before_fork()
{
    taker_state &s = taker();
    s.lock.lock();
    // An application's handler running here may fork too: the taker then
    // goes on in the parent as it is.
    const bool here = s.running && pthread_equal(s.thread, pthread_self()) != 0;
    s.restart_after_fork = s.running && !here;
    if (!s.restart_after_fork)
        return;
    s.stopping.store(true);
    pthread_kill(s.thread, SIGQUIT);
    pthread_join(s.thread, nullptr);
    s.running = false;
}

void after_fork_in_parent()
{
    taker_state &s = taker();
    if (s.restart_after_fork && !start_taker_locked()) {
        // Nobody can take it now: the default action comes back for the
        // thread that forked, the others keep it blocked.
        const sigset_t quit = quit_only();
        pthread_sigmask(SIG_UNBLOCK, &quit, nullptr);
        s.blocked = false;
        set_sigquit_held(false);
    }
    s.lock.unlock();
}

void after_fork_in_child()
{
    taker_state &s = taker();
    if (s.blocked) {
        const sigset_t quit = quit_only();
        pthread_sigmask(SIG_UNBLOCK, &quit, nullptr);
        s.blocked = false;
        set_sigquit_held(false);
    }
    s.running = false;
    s.looked.store(false, std::memory_order_relaxed);
    s.lock.unlock();
}

__attribute__((constructor)) void take_sigquit_from_load()
{
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    take_sigquit_from_here();
}

}  // namespace

// A child made by fork takes SIGQUIT again once it has something to report.
void start_dump_reader() { take_sigquit_from_here(); }

}  // namespace kelsim
