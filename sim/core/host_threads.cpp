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

#include <sched.h>

#include <cerrno>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// Whether `fn` is code of this library (the address of this library's
// pthread_create, taken here, would name whichever definition comes first).
bool ours(create_fn fn)
{
    Dl_info of_fn{};
    Dl_info of_this{};
    return dladdr(reinterpret_cast<void *>(fn), &of_fn) != 0 &&
           dladdr(reinterpret_cast<void *>(&resolve), &of_this) != 0 && of_fn.dli_fbase == of_this.dli_fbase;
}

// What the program itself calls: a sanitizer's, in front of this one, or
// the C library's when this one is first.
create_fn program_create()
{
    static const create_fn fn = [] {
        const create_fn first = resolve(RTLD_DEFAULT);
        return ours(first) ? host_create() : first;
    }();
    return fn;
}

// Host threads made and not (yet) recorded: atomics of the compiler's own,
// for the uninstrumented code below.
int unrecorded = 0;
// Set in a thread counted from its creation until its record takes the
// count over; its destructor uncounts a thread that ends without one.
pthread_key_t counted_key;
bool key_made = false;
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
    if (key_made)
        pthread_setspecific(counted_key, &counted_key);
    return begin.start(begin.arg);
}

__attribute__((constructor)) void count_host_threads()
{
    key_made = pthread_key_create(&counted_key, uncount) == 0;
    // A child made by fork has only the thread that forked.
    pthread_atfork(nullptr, nullptr, [] { __atomic_store_n(&unrecorded, 0, __ATOMIC_RELAXED); });
}

// A sanitizer's own thread (ThreadSanitizer's background thread): made by
// its runtime from outside its pthread_create, which forwards the
// application's.
bool sanitizer_thread(void *caller)
{
    Dl_info at{};
    if (dladdr(caller, &at) == 0 || at.dli_fname == nullptr)
        return false;
    const char *file = std::strrchr(at.dli_fname, '/');
    file = file != nullptr ? file + 1 : at.dli_fname;
    const bool runtime = std::strncmp(file, "libtsan", 7) == 0 || std::strncmp(file, "libasan", 7) == 0 ||
                         std::strncmp(file, "liblsan", 7) == 0 || std::strncmp(file, "libubsan", 8) == 0;
    return runtime && (at.dli_sname == nullptr || std::strstr(at.dli_sname, "pthread_create") == nullptr);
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


int unrecorded_host_threads() { return __atomic_load_n(&unrecorded, __ATOMIC_ACQUIRE); }

void host_thread_recorded()
{
    if (!key_made || pthread_getspecific(counted_key) == nullptr)
        return;
    pthread_setspecific(counted_key, nullptr);
    __atomic_fetch_sub(&unrecorded, 1, __ATOMIC_ACQ_REL);
}

}  // namespace kelsim

using namespace kelsim;

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg)
{
    if (kernel_creates || sanitizer_thread(__builtin_return_address(0)))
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
