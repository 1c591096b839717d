// SPDX-License-Identifier: Apache-2.0
// The application's host threads, counted from their creation.
//
// A sanitizer's own pthread_create (ThreadSanitizer, AddressSanitizer) sits
// in front of this one and calls it as the C library's: the start routine
// given here then runs before the sanitizer has set the new thread up, so
// what runs there is uninstrumented and touches nothing but the C library
// and plain atomics. The thread's record is made later, by its first kernel
// call (if any), which takes its count over.
#include "core/host_threads.h"

#include <dlfcn.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "core/thread_record.h"

namespace kelsim {

namespace {

using create_fn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

create_fn resolve(void *where)
{
    auto found = reinterpret_cast<create_fn>(dlsym(where, "pthread_create"));
    if (found == nullptr) {
        std::fprintf(stderr, "kelsim: the host C library has no pthread_create\n");
        std::abort();
    }
    return found;
}

// The C library's pthread_create, the next definition after this one.
create_fn host_create()
{
    static const create_fn fn = resolve(RTLD_NEXT);
    return fn;
}

// What the program itself calls: a sanitizer's, in front of this one, or
// the C library's when this one is first.
create_fn program_create()
{
    static const create_fn fn = [] {
        const create_fn first = resolve(RTLD_DEFAULT);
        return first == &pthread_create ? host_create() : first;
    }();
    return fn;
}

// Host threads made and not (yet) recorded: atomics of the compiler's own,
// for the uninstrumented code below.
int unrecorded = 0;
// Set in a thread counted from its creation until its record takes the
// count over; its destructor uncounts a thread that ends without one.
pthread_key_t counted_key;
__thread bool kernel_creates = false;

__attribute__((no_sanitize("address", "thread"))) void uncount(void *)
{
    __atomic_fetch_sub(&unrecorded, 1, __ATOMIC_ACQ_REL);
}

struct start_of_host_thread {
    void *(*start)(void *);
    void *arg;
};

__attribute__((no_sanitize("address", "thread"))) void *host_thread_begins(void *p)
{
    const start_of_host_thread begin = *static_cast<start_of_host_thread *>(p);
    std::free(p);
    pthread_setspecific(counted_key, &counted_key);
    return begin.start(begin.arg);
}

// The first thread counts from the start, whether or not it calls the
// kernel before the threads it makes do.
__attribute__((constructor)) void count_the_first_thread()
{
    pthread_key_create(&counted_key, uncount);
    if (syscall(SYS_gettid) == getpid())
        self();
    // A child made by fork has only the thread that forked.
    pthread_atfork(nullptr, nullptr, [] { __atomic_store_n(&unrecorded, 0, __ATOMIC_RELAXED); });
}

}  // namespace

int create_kernel_thread(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg,
                         bool no_signals)
{
    sigset_t all;
    sigset_t was;
    // The new thread inherits the mask it is created with.
    if (no_signals) {
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &was);
    }
    kernel_creates = true;
    const int rc = program_create()(thread, attr, start, arg);
    kernel_creates = false;
    if (no_signals)
        pthread_sigmask(SIG_SETMASK, &was, nullptr);
    return rc;
}

int unrecorded_host_threads() { return __atomic_load_n(&unrecorded, __ATOMIC_ACQUIRE); }

void host_thread_recorded()
{
    if (pthread_getspecific(counted_key) == nullptr)
        return;
    pthread_setspecific(counted_key, nullptr);
    __atomic_fetch_sub(&unrecorded, 1, __ATOMIC_ACQ_REL);
}

}  // namespace kelsim

using namespace kelsim;

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg)
{
    if (kernel_creates)
        return host_create()(thread, attr, start, arg);
    auto *begin = static_cast<start_of_host_thread *>(std::malloc(sizeof(start_of_host_thread)));
    if (begin == nullptr)
        return EAGAIN;
    begin->start = start;
    begin->arg = arg;
    __atomic_fetch_add(&unrecorded, 1, __ATOMIC_ACQ_REL);
    const int rc = host_create()(thread, attr, host_thread_begins, begin);
    if (rc != 0) {
        __atomic_fetch_sub(&unrecorded, 1, __ATOMIC_ACQ_REL);
        std::free(begin);
    }
    return rc;
}
