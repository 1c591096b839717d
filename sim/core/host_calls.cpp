// SPDX-License-Identifier: Apache-2.0
// The C library's blocking calls, taken so that a kel thread waiting in one
// gives the CPU up (core/host_calls.h).
//
// A call on a descriptor first looks whether it would block (poll with no
// wait, the descriptor's O_NONBLOCK); only one that would is made with the
// CPU given up. On host threads as carriers the kel thread's own host
// thread makes it; on fibers, which all share one host thread, a worker
// thread of the kernel's own makes it while the fiber is parked, and its
// result and errno come back to the caller exactly.
//
// The C library's definitions are the next ones after this library's
// (RTLD_NEXT). Under a sanitizer its interceptor comes first and calls these
// as the C library, so it still sees every call and its effects.
#ifdef _FORTIFY_SOURCE
#undef _FORTIFY_SOURCE  // this file defines the very functions the fortified headers wrap
#endif
#include "core/host_calls.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <netinet/in.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "core/carrier.h"
#include "core/clock.h"
#include "core/host_threads.h"
#include "core/kernel.h"
#include "core/polling.h"
#include "core/scheduler.h"
#include "core/wait.h"

// With 64-bit time on a 32-bit host the C library's headers name other
// functions (__nanosleep64 and the like), which would have to be taken too.
#ifdef __USE_TIME_BITS64
#error "core/host_calls.cpp takes the C library's calls of 32-bit time only"
#endif

#if defined(__SANITIZE_THREAD__)
#define KELSIM_HOST_CALLS_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KELSIM_HOST_CALLS_TSAN 1
#endif
#endif
#ifdef KELSIM_HOST_CALLS_TSAN
#include <sanitizer/tsan_interface.h>
extern "C" void __tsan_ignore_thread_begin(void);
extern "C" void __tsan_ignore_thread_end(void);
#endif

namespace kelsim {

namespace {

// ---- The C library's own definitions ----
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

#define KELSIM_LIBC(fn)                                                                                      \
    decltype(&::fn) libc_##fn##_slot = nullptr;                                                            \
    decltype(&::fn) libc_##fn() { return next_definition(libc_##fn##_slot, #fn); }
KELSIM_LIBC(read)
KELSIM_LIBC(readv)
KELSIM_LIBC(recv)
KELSIM_LIBC(recvfrom)
KELSIM_LIBC(recvmsg)
KELSIM_LIBC(accept)
KELSIM_LIBC(accept4)
KELSIM_LIBC(connect)
KELSIM_LIBC(poll)
KELSIM_LIBC(ppoll)
KELSIM_LIBC(select)
KELSIM_LIBC(pselect)
KELSIM_LIBC(epoll_wait)
KELSIM_LIBC(epoll_pwait)
KELSIM_LIBC(nanosleep)
KELSIM_LIBC(clock_nanosleep)
KELSIM_LIBC(sleep)
KELSIM_LIBC(usleep)
KELSIM_LIBC(fgets)
KELSIM_LIBC(fgetc)
KELSIM_LIBC(getc)
KELSIM_LIBC(getchar)
KELSIM_LIBC(fread)
KELSIM_LIBC(getline)
KELSIM_LIBC(getdelim)
KELSIM_LIBC(__getdelim)
#undef KELSIM_LIBC

// ---- The calls in progress (kernel lock) ----
host_call *first_call = nullptr;

void list_call_locked(host_call &c)
{
    c.next = first_call;
    c.prev = nullptr;
    if (first_call != nullptr)
        first_call->prev = &c;
    first_call = &c;
}

void unlist_call_locked(host_call &c)
{
    (c.prev != nullptr ? c.prev->next : first_call) = c.next;
    if (c.next != nullptr)
        c.next->prev = c.prev;
    c.next = c.prev = nullptr;
}

// Ready, failed or gone: a call on it would answer at once.
bool descriptor_ready(int fd, short events)
{
    pollfd p{fd, events, 0};
    return libc_poll()(&p, 1, 0) != 0;
}

// Something came (or the other end went) for a call that waits on it; one
// closed meanwhile by another thread does not end the wait.
bool descriptor_came(int fd, short events)
{
    pollfd p{fd, events, 0};
    return libc_poll()(&p, 1, 0) > 0 && (p.revents & POLLNVAL) == 0;
}

// The calling thread gives the CPU up for its host call: a kel thread, not
// inside a kernel call (a driver's own host calls are the kernel's), nor in
// the critical section, which nothing else may interrupt, and only where a
// scheduler needs it. Every other caller goes straight to the C library.
thread_record *releasing_caller()
{
    thread_record *me = self_if_any();
    if (me == nullptr || !me->kel || me->gate_calls != 0 || me->in_critical || me->in_host_call != nullptr)
        return nullptr;
    if (!single_cpu() && !virtual_time())
        return nullptr;
    return me;
}

// ---- The thread sanitizer ----
// Its interceptors of the calls that may wait long (poll, epoll_wait, the
// sleeps) run the call (these functions) with the thread's synchronisation
// hidden from it, since the call is not meant to run the program's code:
// the kernel lock taken here would go unseen.
// So the sanitizer looks away from this thread's accesses while it gives
// the CPU up, and the lock's order is told it by hand: what the thread did
// before is released to whoever takes the lock next, and what the others
// did meanwhile is acquired before the thread goes on.
struct sanitizer_blind_spot {
#ifdef KELSIM_HOST_CALLS_TSAN
    sanitizer_blind_spot() { __tsan_ignore_thread_begin(); }
    ~sanitizer_blind_spot() { __tsan_ignore_thread_end(); }
    void locked() { __tsan_release(&kernel_mutex()); }
    void unlocking() { __tsan_acquire(&kernel_mutex()); }
#else
    void locked() {}
    void unlocking() {}
#endif
};

// ---- Workers: host threads that make a fiber's blocking calls ----
struct job {
    long (*run)(void *ctx);
    void *ctx;
    host_call *call;
    long result = 0;
    int error = 0;
    bool back = false;  // under the kernel lock: the worker is done with it
    job *next = nullptr;
};

struct workers {
    std::mutex lock;  // below the kernel lock
    std::condition_variable more;
    job *first = nullptr;
    job *last = nullptr;
    int idle = 0;  // waiting for a job, and not yet promised one
};

workers &pool() { return leaked<workers>(); }

void host_call_returned_locked(thread_record &t)
{
    sched().host_call_returned_locked(t);
    if (change_awaited_locked())
        tell_kernel_changed();
}

void do_job(job &j)
{
    // A call that succeeds leaves errno as the caller had it.
    host_errno() = j.error;
    j.result = j.run(j.ctx);
    j.error = host_errno();
    j.call->returned.store(true, std::memory_order_release);
    auto lk = lock_kernel();
    j.back = true;
    host_call_returned_locked(*j.call->thread);
    // The job is the parked fiber's, and goes once the lock is let go.
}

void *worker_main(void *first)
{
    pthread_setname_np(pthread_self(), "kelsim-hostcall");
    become_internal_thread();
    do_job(*static_cast<job *>(first));
    workers &w = pool();
    for (;;) {
        job *j;
        {
            std::unique_lock<std::mutex> hold(w.lock);
            ++w.idle;
            while (w.first == nullptr)
                w.more.wait(hold);
            j = w.first;
            w.first = j->next;
            if (w.first == nullptr)
                w.last = nullptr;
        }
        do_job(*j);
    }
}

// Each job has a worker of its own, an idle one or a new one: the calls
// block independently, and one may be what ends another.
bool post(job &j)
{
    workers &w = pool();
    std::lock_guard<std::mutex> hold(w.lock);
    if (w.idle > 0) {
        --w.idle;
        (w.last != nullptr ? w.last->next : w.first) = &j;
        w.last = &j;
        w.more.notify_one();
        return true;
    }
    static bool registered = false;
    if (!registered) {
        registered = true;
        // A child made by fork has none of the parent's workers.
        pthread_atfork(nullptr, nullptr, [] { new (&pool()) workers(); });
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const bool made = create_kernel_thread(&thread, &attr, worker_main, &j, true) == 0;
    pthread_attr_destroy(&attr);
    return made;
}

// Makes the call `run(ctx)` with the CPU given up, and takes the CPU back.
long call_released(thread_record &me, host_call &call, long (*run)(void *ctx), void *ctx)
{
    long result = 0;
    int error = 0;
    {
        note_wait_begins(me);
        sanitizer_blind_spot blind;
        auto lk = lock_kernel();
        blind.locked();
        call.thread = &me;
        list_call_locked(call);
        me.in_host_call = &call;
        std::snprintf(call.what, sizeof call.what, "host call %s", call.name);
        sched().host_call_begins_locked(me, call.what);
        job j{run, ctx, &call};
        j.error = host_errno();
        if (&kel_carrier() == &fiber_carrier() && post(j)) {
            while (!j.back)
                kel_carrier().park_locked(lk, me);
            result = j.result;
            error = j.error;
        } else {
            // Its own host thread waits (on fibers only when the host gave
            // no worker: then every fiber waits with it).
            lk.unlock();
            result = run(ctx);
            error = host_errno();
            call.returned.store(true, std::memory_order_release);
            lk.lock();
            host_call_returned_locked(me);
        }
        unlist_call_locked(call);
        me.in_host_call = nullptr;
        sched().host_call_ends_locked(lk, me);
        blind.unlocking();
    }
    // Deleted meanwhile: it never runs its own code again.
    if (me.deleted.load(std::memory_order_relaxed) && me.end_of_life != nullptr)
        std::longjmp(*me.end_of_life, 1);
    host_errno() = error;
    return result;
}

template <class F>
long released(thread_record &me, host_call &call, F f)
{
    return call_released(me, call, [](void *ctx) -> long { return (*static_cast<F *>(ctx))(); }, &f);
}

// ---- Descriptors whose other end is in this process ----
bool same_endpoint(const sockaddr_storage &a, const sockaddr_storage &b)
{
    if (a.ss_family != b.ss_family)
        return false;
    if (a.ss_family == AF_INET) {
        const auto &x = reinterpret_cast<const sockaddr_in &>(a);
        const auto &y = reinterpret_cast<const sockaddr_in &>(b);
        return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    if (a.ss_family == AF_INET6) {
        const auto &x = reinterpret_cast<const sockaddr_in6 &>(a);
        const auto &y = reinterpret_cast<const sockaddr_in6 &>(b);
        return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
    }
    return false;
}

bool endpoints(int fd, sockaddr_storage &local, sockaddr_storage &peer)
{
    socklen_t n = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &n) != 0)
        return false;
    n = sizeof peer;
    return getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &n) == 0 &&
           (peer.ss_family == AF_INET || peer.ss_family == AF_INET6);
}

// The last answer for a descriptor, good while its endpoints are the same.
struct classified {
    int fd = -1;
    sockaddr_storage local{};
    sockaddr_storage peer{};
    bool in_process = false;
};

struct classified_cache {
    std::mutex lock;
    classified entries[16];  // by descriptor, modulo
};

classified_cache &classifications() { return leaked<classified_cache>(); }

// A connected internet socket whose peer is another open descriptor of
// this process: its own address is that one's peer, and the other way
// round. Looked for only when a read would block in virtual time, among
// the process's descriptors once for each connection.
bool other_end_in_this_process(int fd)
{
    sockaddr_storage local{};
    sockaddr_storage peer{};
    if (!endpoints(fd, local, peer))
        return false;
    classified_cache &cache = classifications();
    classified &slot = cache.entries[static_cast<unsigned>(fd) % 16];
    {
        std::lock_guard<std::mutex> hold(cache.lock);
        if (slot.fd == fd && same_endpoint(slot.local, local) && same_endpoint(slot.peer, peer))
            return slot.in_process;
    }
    DIR *open_fds = opendir("/proc/self/fd");
    if (open_fds == nullptr)
        return false;
    bool found = false;
    while (!found) {
        const dirent *entry = readdir(open_fds);
        if (entry == nullptr)
            break;
        char *end = nullptr;
        const long other = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || other == fd || other == dirfd(open_fds))
            continue;
        sockaddr_storage other_local{};
        sockaddr_storage other_peer{};
        found = endpoints(static_cast<int>(other), other_local, other_peer) && same_endpoint(other_local, peer) &&
                same_endpoint(other_peer, local);
    }
    closedir(open_fds);
    std::lock_guard<std::mutex> hold(cache.lock);
    slot.fd = fd;
    slot.local = local;
    slot.peer = peer;
    slot.in_process = found;
    return found;
}

// The socket's receive time-out in milliseconds (rounded up), or -1.
int receive_timeout_ms(int fd)
{
    timeval limit{};
    socklen_t n = sizeof limit;
    if (getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, &n) != 0 || (limit.tv_sec == 0 && limit.tv_usec == 0))
        return -1;
    return static_cast<int>(limit.tv_sec * 1000 + (limit.tv_usec + 999) / 1000);
}

// What a call on one descriptor is, for the look before it waits.
enum class call_kind {
    plain,     // anything: poll tells whether it would wait
    reads,     // a read: it may wait for data from this process
    receives,  // a receive: the same, and the call without waiting (MSG_DONTWAIT) is the look itself
};

// A call on one descriptor: `call()` makes it, `call_now()` makes it
// without waiting (a read's, once its receive time-out has run out). A read
// may wait for data from this process: it then waits with poll, which takes
// nothing, so that the kernel can tell a ready descriptor from one still
// waiting before the clock moves.
template <class Call, class CallNow>
long on_descriptor(thread_record &me, const char *name, int fd, short events, call_kind kind, Call call,
                   CallNow call_now)
{
    for (;;) {
        const int caller_errno = host_errno();
        const long now = kind == call_kind::receives ? call_now() : 0;
        const int error = host_errno();
        const bool answered = kind == call_kind::receives ? now >= 0 || (error != EAGAIN && error != EWOULDBLOCK)
                                                          : descriptor_ready(fd, events);
        if (answered)
            return kind == call_kind::receives ? now : call();
        const int flags = fcntl(fd, F_GETFL);
        if (flags == -1 || (flags & O_NONBLOCK) != 0) {
            if (kind != call_kind::receives)
                return call();
            host_errno() = EAGAIN;  // what the call itself answers on a non-blocking socket
            return now;
        }
        host_errno() = caller_errno;
        host_call waiting(name, fd, events);
        // Only virtual time tells a read from this process from any other.
        if (kind == call_kind::plain || !virtual_time() || !other_end_in_this_process(fd))
            return released(me, waiting, call);
        waiting.in_process = true;
        const int timeout = receive_timeout_ms(fd);
        const long seen = released(me, waiting, [&] {
            pollfd p{fd, events, 0};
            return static_cast<long>(libc_poll()(&p, 1, timeout));
        });
        if (seen == 0)
            return call_now();
        // Ready (or interrupted): looked at again, as another reader may have come first.
        host_errno() = caller_errno;
    }
}

template <class Call>
long on_descriptor(thread_record &me, const char *name, int fd, short events, Call call)
{
    return on_descriptor(me, name, fd, events, call_kind::plain, call, call);
}

// A stream's read waits when its buffer is empty and its descriptor has
// nothing (a terminal, a pipe, a socket): the C library reads it with its
// own internal call, so the whole read is made with the CPU given up. One
// that finds part of what it wants (half a line) and waits for the rest
// keeps the CPU meanwhile.
template <class Call>
long on_stream(FILE *stream, const char *name, Call call)
{
    thread_record *me = releasing_caller();
    if (me == nullptr || stream == nullptr || stream->_IO_read_ptr < stream->_IO_read_end)
        return call();
    const int fd = fileno(stream);
    if (fd < 0 || descriptor_ready(fd, POLLIN))
        return call();
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || (flags & O_NONBLOCK) != 0)
        return call();
    host_call waiting(name, fd, POLLIN);
    return released(*me, waiting, call);
}

bool zero_time(const timespec *t) { return t != nullptr && t->tv_sec == 0 && t->tv_nsec == 0; }

// select's sets for a look without waiting: its answer goes into copies,
// since the sets asked for are still wanted if it finds nothing.
struct set_copies {
    fd_set *asked[3];
    fd_set copy[3];
    set_copies(fd_set *reads, fd_set *writes, fd_set *errors) : asked{reads, writes, errors}, copy{}
    {
        for (int i = 0; i < 3; ++i)
            if (asked[i] != nullptr)
                copy[i] = *asked[i];
    }
    fd_set *look(int i) { return asked[i] != nullptr ? &copy[i] : nullptr; }
    // What the look found, if anything, is the answer.
    int answer(int found)
    {
        if (found > 0)
            for (int i = 0; i < 3; ++i)
                if (asked[i] != nullptr)
                    *asked[i] = copy[i];
        return found;
    }
};

}  // namespace

bool host_calls_hold_the_clock_locked()
{
    for (const host_call *c = first_call; c != nullptr; c = c->next)
        if (!c->in_process || c->returned.load(std::memory_order_acquire) || descriptor_came(c->fd, c->events))
            return true;
    return false;
}

bool host_call_returning_locked()
{
    for (const host_call *c = first_call; c != nullptr; c = c->next)
        if (c->returned.load(std::memory_order_acquire) || (c->in_process && descriptor_came(c->fd, c->events)))
            return true;
    return false;
}

std::string host_call_descriptor_text(const host_call &call)
{
    if (call.fd < 0)
        return "";
    std::string text = "fd " + std::to_string(call.fd);
    if (call.in_process)
        text += ", whose other end is in this process";
    return text;
}

std::string host_call_text(const host_call &call)
{
    const std::string descriptor = host_call_descriptor_text(call);
    return descriptor.empty() ? call.name : std::string(call.name) + " on " + descriptor;
}

}  // namespace kelsim

using namespace kelsim;

extern "C" {

ssize_t read(int fd, void *buffer, size_t size)
{
    thread_record *me = releasing_caller();
    if (me == nullptr)
        return libc_read()(fd, buffer, size);
    return on_descriptor(
        *me, "read", fd, POLLIN, call_kind::reads, [&] { return static_cast<long>(libc_read()(fd, buffer, size)); },
        [&] { return static_cast<long>(libc_recv()(fd, buffer, size, MSG_DONTWAIT)); });
}

ssize_t readv(int fd, const struct iovec *iov, int count)
{
    thread_record *me = releasing_caller();
    if (me == nullptr)
        return libc_readv()(fd, iov, count);
    return on_descriptor(
        *me, "readv", fd, POLLIN, call_kind::reads, [&] { return static_cast<long>(libc_readv()(fd, iov, count)); },
        [&] {
            msghdr m{};
            m.msg_iov = const_cast<struct iovec *>(iov);
            m.msg_iovlen = static_cast<size_t>(count);
            return static_cast<long>(libc_recvmsg()(fd, &m, MSG_DONTWAIT));
        });
}

ssize_t recv(int fd, void *buffer, size_t size, int flags)
{
    thread_record *me = releasing_caller();
    if (me == nullptr || (flags & MSG_DONTWAIT) != 0)
        return libc_recv()(fd, buffer, size, flags);
    const auto call = [&] { return static_cast<long>(libc_recv()(fd, buffer, size, flags)); };
    // All of it: readiness for a part says nothing of the rest.
    if ((flags & MSG_WAITALL) != 0) {
        host_call waiting("recv", fd, POLLIN);
        return released(*me, waiting, call);
    }
    return on_descriptor(*me, "recv", fd, POLLIN, call_kind::receives, call,
                         [&] { return static_cast<long>(libc_recv()(fd, buffer, size, flags | MSG_DONTWAIT)); });
}

ssize_t recvfrom(int fd, void *buffer, size_t size, int flags, struct sockaddr *from, socklen_t *from_size)
{
    thread_record *me = releasing_caller();
    if (me == nullptr || (flags & MSG_DONTWAIT) != 0)
        return libc_recvfrom()(fd, buffer, size, flags, from, from_size);
    const auto call = [&] { return static_cast<long>(libc_recvfrom()(fd, buffer, size, flags, from, from_size)); };
    if ((flags & MSG_WAITALL) != 0) {
        host_call waiting("recvfrom", fd, POLLIN);
        return released(*me, waiting, call);
    }
    return on_descriptor(*me, "recvfrom", fd, POLLIN, call_kind::receives, call, [&] {
        return static_cast<long>(libc_recvfrom()(fd, buffer, size, flags | MSG_DONTWAIT, from, from_size));
    });
}

ssize_t recvmsg(int fd, struct msghdr *message, int flags)
{
    thread_record *me = releasing_caller();
    if (me == nullptr || (flags & MSG_DONTWAIT) != 0)
        return libc_recvmsg()(fd, message, flags);
    const auto call = [&] { return static_cast<long>(libc_recvmsg()(fd, message, flags)); };
    if ((flags & MSG_WAITALL) != 0) {
        host_call waiting("recvmsg", fd, POLLIN);
        return released(*me, waiting, call);
    }
    return on_descriptor(*me, "recvmsg", fd, POLLIN, call_kind::receives, call,
                         [&] { return static_cast<long>(libc_recvmsg()(fd, message, flags | MSG_DONTWAIT)); });
}

int accept(int fd, struct sockaddr *address, socklen_t *size)
{
    thread_record *me = releasing_caller();
    if (me == nullptr)
        return libc_accept()(fd, address, size);
    return static_cast<int>(
        on_descriptor(*me, "accept", fd, POLLIN, [&] { return static_cast<long>(libc_accept()(fd, address, size)); }));
}

int accept4(int fd, struct sockaddr *address, socklen_t *size, int flags)
{
    thread_record *me = releasing_caller();
    if (me == nullptr)
        return libc_accept4()(fd, address, size, flags);
    return static_cast<int>(on_descriptor(
        *me, "accept4", fd, POLLIN, [&] { return static_cast<long>(libc_accept4()(fd, address, size, flags)); }));
}

int connect(int fd, const struct sockaddr *address, socklen_t size)
{
    thread_record *me = releasing_caller();
    if (me == nullptr)
        return libc_connect()(fd, address, size);
    // Nothing tells beforehand whether a connection will wait: only one on
    // a non-blocking socket never does.
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || (flags & O_NONBLOCK) != 0)
        return libc_connect()(fd, address, size);
    host_call waiting("connect", fd, POLLOUT);
    return static_cast<int>(released(*me, waiting, [&] { return static_cast<long>(libc_connect()(fd, address, size)); }));
}

int poll(struct pollfd *fds, nfds_t count, int timeout)
{
    thread_record *me = releasing_caller();
    if (me == nullptr || timeout == 0)
        return libc_poll()(fds, count, timeout);
    const int now = libc_poll()(fds, count, 0);
    if (now != 0)
        return now;
    host_call waiting("poll", count == 1 ? fds[0].fd : -1, 0);
    return static_cast<int>(released(*me, waiting, [&] { return static_cast<long>(libc_poll()(fds, count, timeout)); }));
}

int ppoll(struct pollfd *fds, nfds_t count, const struct timespec *timeout, const sigset_t *mask)
{
    thread_record *me = releasing_caller();
    if (me == nullptr || zero_time(timeout))
        return libc_ppoll()(fds, count, timeout, mask);
    const timespec none{0, 0};
    const int now = libc_ppoll()(fds, count, &none, mask);
    if (now != 0)
        return now;
    host_call waiting("ppoll", count == 1 ? fds[0].fd : -1, 0);
    return static_cast<int>(
        released(*me, waiting, [&] { return static_cast<long>(libc_ppoll()(fds, count, timeout, mask)); }));
}

int select(int count, fd_set *reads, fd_set *writes, fd_set *errors, struct timeval *timeout)
{
    thread_record *me = releasing_caller();
    if (me == nullptr || (timeout != nullptr && timeout->tv_sec == 0 && timeout->tv_usec == 0))
        return libc_select()(count, reads, writes, errors, timeout);
    set_copies sets(reads, writes, errors);
    timeval none{0, 0};
    if (const int now = libc_select()(count, sets.look(0), sets.look(1), sets.look(2), &none); now != 0)
        return sets.answer(now);
    host_call waiting("select", -1, 0);
    return static_cast<int>(released(
        *me, waiting, [&] { return static_cast<long>(libc_select()(count, reads, writes, errors, timeout)); }));
}

int pselect(int count, fd_set *reads, fd_set *writes, fd_set *errors, const struct timespec *timeout,
            const sigset_t *mask)
{
    thread_record *me = releasing_caller();
    if (me == nullptr || zero_time(timeout))
        return libc_pselect()(count, reads, writes, errors, timeout, mask);
    set_copies sets(reads, writes, errors);
    const timespec none{0, 0};
    if (const int now = libc_pselect()(count, sets.look(0), sets.look(1), sets.look(2), &none, mask); now != 0)
        return sets.answer(now);
    host_call waiting("pselect", -1, 0);
    return static_cast<int>(released(*me, waiting, [&] {
        return static_cast<long>(libc_pselect()(count, reads, writes, errors, timeout, mask));
    }));
}

int epoll_wait(int epoll, struct epoll_event *events, int most, int timeout)
{
    thread_record *me = releasing_caller();
    if (me == nullptr || timeout == 0)
        return libc_epoll_wait()(epoll, events, most, timeout);
    const int now = libc_epoll_wait()(epoll, events, most, 0);
    if (now != 0)
        return now;
    host_call waiting("epoll_wait", epoll, 0);
    return static_cast<int>(
        released(*me, waiting, [&] { return static_cast<long>(libc_epoll_wait()(epoll, events, most, timeout)); }));
}

int epoll_pwait(int epoll, struct epoll_event *events, int most, int timeout, const sigset_t *mask)
{
    thread_record *me = releasing_caller();
    if (me == nullptr || timeout == 0)
        return libc_epoll_pwait()(epoll, events, most, timeout, mask);
    const int now = libc_epoll_pwait()(epoll, events, most, 0, mask);
    if (now != 0)
        return now;
    host_call waiting("epoll_pwait", epoll, 0);
    return static_cast<int>(released(
        *me, waiting, [&] { return static_cast<long>(libc_epoll_pwait()(epoll, events, most, timeout, mask)); }));
}

int nanosleep(const struct timespec *duration, struct timespec *left)
{
    thread_record *me = releasing_caller();
    if (me == nullptr || duration == nullptr || zero_time(duration))
        return libc_nanosleep()(duration, left);
    host_call waiting("nanosleep", -1, 0);
    return static_cast<int>(
        released(*me, waiting, [&] { return static_cast<long>(libc_nanosleep()(duration, left)); }));
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec *until, struct timespec *left)
{
    thread_record *me = releasing_caller();
    if (me == nullptr || until == nullptr || ((flags & TIMER_ABSTIME) == 0 && zero_time(until)))
        return libc_clock_nanosleep()(clock, flags, until, left);
    host_call waiting("clock_nanosleep", -1, 0);
    return static_cast<int>(
        released(*me, waiting, [&] { return static_cast<long>(libc_clock_nanosleep()(clock, flags, until, left)); }));
}

unsigned int sleep(unsigned int seconds)
{
    thread_record *me = releasing_caller();
    if (me == nullptr || seconds == 0)
        return libc_sleep()(seconds);
    host_call waiting("sleep", -1, 0);
    return static_cast<unsigned int>(released(*me, waiting, [&] { return static_cast<long>(libc_sleep()(seconds)); }));
}

int usleep(useconds_t microseconds)
{
    thread_record *me = releasing_caller();
    if (me == nullptr || microseconds == 0)
        return libc_usleep()(microseconds);
    host_call waiting("usleep", -1, 0);
    return static_cast<int>(
        released(*me, waiting, [&] { return static_cast<long>(libc_usleep()(microseconds)); }));
}

// ---- Streams ----
// Each answer travels as a long: a pointer, a character, a count.

char *fgets(char *line, int size, FILE *stream)
{
    return reinterpret_cast<char *>(on_stream(stream, "fgets", [&] {
        return reinterpret_cast<long>(libc_fgets()(line, size, stream));
    }));
}

int fgetc(FILE *stream)
{
    return static_cast<int>(on_stream(stream, "fgetc", [&] { return static_cast<long>(libc_fgetc()(stream)); }));
}

int getc(FILE *stream)
{
    return static_cast<int>(on_stream(stream, "getc", [&] { return static_cast<long>(libc_getc()(stream)); }));
}

// getchar and getline are inline functions of the C library's headers
// too: these are the ones a call that was not inlined reaches.
int host_calls_getchar(void) __asm__("getchar");
int host_calls_getchar(void)
{
    return static_cast<int>(on_stream(stdin, "getchar", [&] { return static_cast<long>(libc_getchar()()); }));
}

size_t fread(void *items, size_t size, size_t count, FILE *stream)
{
    return static_cast<size_t>(on_stream(
        stream, "fread", [&] { return static_cast<long>(libc_fread()(items, size, count, stream)); }));
}

ssize_t host_calls_getline(char **line, size_t *size, FILE *stream) __asm__("getline");
ssize_t host_calls_getline(char **line, size_t *size, FILE *stream)
{
    return on_stream(stream, "getline", [&] { return static_cast<long>(libc_getline()(line, size, stream)); });
}

ssize_t getdelim(char **line, size_t *size, int delimiter, FILE *stream)
{
    return on_stream(stream, "getdelim",
                     [&] { return static_cast<long>(libc_getdelim()(line, size, delimiter, stream)); });
}

// What the inline getline calls.
ssize_t __getdelim(char **line, size_t *size, int delimiter, FILE *stream)
{
    return on_stream(stream, "getline",
                     [&] { return static_cast<long>(libc___getdelim()(line, size, delimiter, stream)); });
}

}  // extern "C"
