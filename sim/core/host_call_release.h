/* SPDX-License-Identifier: Apache-2.0 */
// What the files that take the C library's blocking calls share
// (core/host_calls.h says why): who gives the CPU up, the call made with
// the CPU given up, the look at a descriptor, and the read whose other end
// is in this process.
#pragma once

#include <dlfcn.h>
#include <poll.h>

#include <cstdio>
#include <cstdlib>

#include "core/host_calls.h"

namespace kelsim {

// The C library's definition of `name`, the next one after this library's
// (RTLD_NEXT): under a sanitizer its interceptor comes first and calls this
// library's as the C library's, so it still sees every call.
template <class F>
F next_definition(F &slot, const char *name)
{
    F found = __atomic_load_n(&slot, __ATOMIC_ACQUIRE);
    if (found != nullptr)
        return found;
    found = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
    if (found == nullptr) {
        std::fprintf(stderr, "kelsim: the host C library has no %s\n", name);
        std::abort();
    }
    __atomic_store_n(&slot, found, __ATOMIC_RELEASE);
    return found;
}

// The C library's poll, which the kernel's own looks use.
decltype(&::poll) libc_poll();

// The calling thread, if it is to give the CPU up for a host call that
// would wait: a kel thread, not inside a kernel call (a driver's own host
// calls are the kernel's), nor in the critical section, which nothing else
// may interrupt, and only where a scheduler needs it. Every other caller
// goes straight to the C library.
thread_record *releasing_caller();

// Makes the call `run(ctx)` with the CPU given up, and takes the CPU back:
// its answer, with errno as the call left it.
long call_released(thread_record &me, host_call &call, long (*run)(void *ctx), void *ctx);
template <class F>
long released(thread_record &me, host_call &call, F f)
{
    return call_released(me, call, [](void *ctx) -> long { return (*static_cast<F *>(ctx))(); }, &f);
}

// Ready, failed or gone: a call on it would answer at once.
bool descriptor_ready(int fd, short events);

// A connected internet socket whose peer is another open descriptor of
// this process (core/host_call_peers.cpp).
bool other_end_in_this_process(int fd);
// In virtual time, a wait on `fds` (a poll's, a select's) whose every
// descriptor's other end is in this process: `call` watches them and lets
// the clock move.
void watch_if_in_process(host_call &call, const pollfd *fds, nfds_t count);
// The socket's receive time-out in milliseconds (rounded up), or -1.
int receive_timeout_ms(int fd);

}  // namespace kelsim
