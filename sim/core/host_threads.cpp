// SPDX-License-Identifier: Apache-2.0
// The application's host threads, counted from their creation.
#include "core/host_threads.h"

#include <dlfcn.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sched.h>

#include <atomic>
#include <mutex>
#include <cstdio>
#include <cstdlib>

#include "core/thread_record.h"

namespace kelsim {

namespace {

using create_fn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

// The C library's pthread_create, the next definition after this one.
create_fn libc_create()
{
    static const create_fn fn = [] {
        auto found = reinterpret_cast<create_fn>(dlsym(RTLD_NEXT, "pthread_create"));
        if (found == nullptr) {
            std::fprintf(stderr, "kelsim: the host C library has no pthread_create\n");
            std::abort();
        }
        return found;
    }();
    return fn;
}

// Under a sanitizer its own pthread_create comes first, before libkelsim's:
// a thread it never saw made crashes it at the thread's first instrumented
// call. It makes the thread with the next definition after its own, which
// is libkelsim's: that call, made while this thread is inside the
// sanitizer's, goes straight to the C library.
thread_local bool in_sanitizer_create = false;

int host_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg)
{
    static const create_fn sanitizer =
        reinterpret_cast<create_fn>(dlsym(RTLD_DEFAULT, "__interceptor_pthread_create"));
    if (sanitizer == nullptr)
        return libc_create()(thread, attr, start, arg);
    in_sanitizer_create = true;
    const int rc = sanitizer(thread, attr, start, arg);
    in_sanitizer_create = false;
    return rc;
}

std::atomic<int> unborn{0};

struct start_of_host_thread {
    void *(*start)(void *);
    void *arg;
};

void *host_thread_begins(void *p)
{
    const start_of_host_thread begin = *static_cast<start_of_host_thread *>(p);
    delete static_cast<start_of_host_thread *>(p);
    // Counted by its record from now on, before it stops counting as unborn.
    self();
    unborn.fetch_sub(1, std::memory_order_acq_rel);
    return begin.start(begin.arg);
}

// The first thread counts from the start, whether or not it calls the
// kernel before the threads it makes do.
__attribute__((constructor)) void count_the_first_thread()
{
    if (syscall(SYS_gettid) == getpid())
        self();
    // A child made by fork has only the thread that forked.
    pthread_atfork(nullptr, nullptr, [] { unborn.store(0, std::memory_order_relaxed); });
}

}  // namespace

int create_kernel_thread(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg,
                         bool no_signals)
{
    if (!no_signals)
        return host_create(thread, attr, start, arg);
    // The new thread inherits the mask it is created with.
    sigset_t all;
    sigset_t was;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &was);
    const int rc = host_create(thread, attr, start, arg);
    pthread_sigmask(SIG_SETMASK, &was, nullptr);
    return rc;
}

void keep_on_the_single_cpu_core(pthread_attr_t &attr)
{
    static std::once_flag chosen;
    static bool usable = false;
    static cpu_set_t one;
    std::call_once(chosen, [] {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) == 0)
            return;
        int core = sched_getcpu();
        if (core < 0 || core >= CPU_SETSIZE || !CPU_ISSET(core, &allowed))
            for (core = 0; !CPU_ISSET(core, &allowed); ++core) {
            }
        CPU_ZERO(&one);
        CPU_SET(core, &one);
        usable = true;
    });
    if (usable)
        pthread_attr_setaffinity_np(&attr, sizeof one, &one);
}

int unborn_host_threads() { return unborn.load(std::memory_order_acquire); }

}  // namespace kelsim

using namespace kelsim;

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg)
{
    if (in_sanitizer_create)
        return libc_create()(thread, attr, start, arg);
    auto *begin = new start_of_host_thread{start, arg};
    unborn.fetch_add(1, std::memory_order_acq_rel);
    const int rc = host_create(thread, attr, host_thread_begins, begin);
    if (rc != 0) {
        unborn.fetch_sub(1, std::memory_order_acq_rel);
        delete begin;
    }
    return rc;
}
