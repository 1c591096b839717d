// SPDX-License-Identifier: Apache-2.0
// The C library's blocking calls, taken so that a kel thread waiting in one
// gives the CPU up (core/host_calls.h). A call on a descriptor first looks
// whether it would wait (poll with no wait, or the call itself with
// MSG_DONTWAIT where that is exact, and the descriptor's O_NONBLOCK); only
// one that would is made with the CPU given up (core/host_calls.cpp).
#ifdef _FORTIFY_SOURCE
#undef _FORTIFY_SOURCE  // this file defines the very functions the fortified headers wrap
#endif
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/clock.h"
#include "core/host_call_release.h"

// With 64-bit time on a 32-bit host the C library's headers name other
// functions (__nanosleep64 and the like), which would have to be taken too.
#ifdef __USE_TIME_BITS64
#error "core/host_call_wrappers.cpp takes the C library's calls of 32-bit time only"
#endif

namespace kelsim {

namespace {
decltype(&::poll) libc_poll_slot = nullptr;
}  // namespace

decltype(&::poll) libc_poll() { return next_definition(libc_poll_slot, "poll"); }

namespace {

// ---- The C library's own definitions of the others ----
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
    // The descriptors asked about, as poll would be asked (none when more
    // than a host call watches).
    void watch(host_call &call, int count) const
    {
        static constexpr short wanted[3] = {POLLIN, POLLOUT, POLLPRI};
        pollfd fds[host_call::most_watched];
        nfds_t n = 0;
        for (int fd = 0; fd < count; ++fd) {
            short events = 0;
            for (int i = 0; i < 3; ++i)
                if (asked[i] != nullptr && FD_ISSET(fd, asked[i]))
                    events = static_cast<short>(events | wanted[i]);
            if (events == 0)
                continue;
            if (n == host_call::most_watched)
                return;
            fds[n++] = pollfd{fd, events, 0};
        }
        call.fd = n == 1 ? fds[0].fd : -1;
        call.count = static_cast<int>(n);
        watch_if_in_process(call, fds, n);
    }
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
    waiting.count = static_cast<int>(count);
    watch_if_in_process(waiting, fds, count);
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
    waiting.count = static_cast<int>(count);
    watch_if_in_process(waiting, fds, count);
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
    sets.watch(waiting, count);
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
    sets.watch(waiting, count);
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
