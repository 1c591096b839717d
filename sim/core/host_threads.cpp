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

create_fn sanitizer_create()
{
    static const create_fn fn = reinterpret_cast<create_fn>(dlsym(RTLD_DEFAULT, "__interceptor_pthread_create"));
    return fn;
}

int host_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg)
{
    const create_fn sanitizer = sanitizer_create();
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

// Under a sanitizer the application's pthread_create is the sanitizer's,
// which calls this one with a start of its own: until that start has set
// the thread up, the thread must run no instrumented code (no record, no
// allocation). So it counts as unborn until it makes its record (its first
// kernel call, host_thread_counted) or, never calling the kernel, until its
// start returns. (One that ends by pthread_exit without a kernel call keeps
// counting: a sanitizer's run only.)
__thread bool unborn_until_counted = false;

__attribute__((no_sanitize("address", "thread"))) void *sanitized_thread_begins(void *p)
{
    auto *begin = static_cast<start_of_host_thread *>(p);
    unborn_until_counted = true;
    void *result = begin->start(begin->arg);
    if (unborn_until_counted) {
        unborn_until_counted = false;
        unborn.fetch_sub(1, std::memory_order_acq_rel);
    }
    delete begin;
    return result;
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

void host_thread_counted()
{
    if (!unborn_until_counted)
        return;
    unborn_until_counted = false;
    unborn.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace kelsim

using namespace kelsim;

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg)
{
    if (in_sanitizer_create)
        return libc_create()(thread, attr, start, arg);
    // A sanitizer's own threads (ThreadSanitizer's background thread) are
    // made with no argument; the application's always carry the
    // sanitizer's record of the thread.
    if (sanitizer_create() != nullptr && arg == nullptr)
        return libc_create()(thread, attr, start, arg);
    auto *begin = new start_of_host_thread{start, arg};
    unborn.fetch_add(1, std::memory_order_acq_rel);
    // Called by a sanitizer's pthread_create, as its next definition.
    const int rc = sanitizer_create() != nullptr ? libc_create()(thread, attr, sanitized_thread_begins, begin)
                                                 : host_create(thread, attr, host_thread_begins, begin);
    if (rc != 0) {
        unborn.fetch_sub(1, std::memory_order_acq_rel);
        delete begin;
    }
    return rc;
}
