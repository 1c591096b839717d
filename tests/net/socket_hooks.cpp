// SPDX-License-Identifier: Apache-2.0
#include "socket_hooks.h"

#include <arpa/inet.h>
#include <fcntl.h>

#include <cstdarg>

extern "C" {
// Sends each wrapped C library call to a test's hook or on to the C library. The linker turns a
// plain call such as socket into __wrap_socket, while __real_socket names the original. Every
// wrapper looks in the one shared Hooks object at the moment of the call, so a hook set or cleared
// mid-test counts from the next call on. A hook that wants genuine behaviour goes through `real`:
// the plain name would enter the wrapper and the same hook again.
int __real_socket(int, int, int);
int __real_setsockopt(int, int, int, const void *, socklen_t);
int __real_bind(int, const sockaddr *, socklen_t);
int __real_listen(int, int);
int __real_connect(int, const sockaddr *, socklen_t);
int __real_poll(pollfd *, nfds_t, int);
int __real_accept4(int, sockaddr *, socklen_t *, int);
int __real_getsockname(int, sockaddr *, socklen_t *);
int __real_fcntl(int, int, ...);
int __real_clock_gettime(clockid_t, timespec *);
}

namespace net_hooks {

// Built on first use, so a wrapped call made during static initialization still finds a
// constructed object.
Hooks &hooks()
{
    static Hooks h;
    return h;
}

// Destroys the stored callables and their captures, so a hook must not call this while it is
// running.
void reset() { hooks() = Hooks{}; }

namespace real {
int socket(int d, int t, int p) { return __real_socket(d, t, p); }
int setsockopt(int fd, int l, int n, const void *v, socklen_t len) { return __real_setsockopt(fd, l, n, v, len); }
int bind(int fd, const sockaddr *a, socklen_t len) { return __real_bind(fd, a, len); }
int listen(int fd, int backlog) { return __real_listen(fd, backlog); }
int connect(int fd, const sockaddr *a, socklen_t len) { return __real_connect(fd, a, len); }
int poll(pollfd *fds, nfds_t n, int timeout) { return __real_poll(fds, n, timeout); }
int accept4(int fd, sockaddr *a, socklen_t *len, int flags) { return __real_accept4(fd, a, len, flags); }
int getsockname(int fd, sockaddr *a, socklen_t *len) { return __real_getsockname(fd, a, len); }
int fcntl(int fd, int cmd, int arg) { return __real_fcntl(fd, cmd, arg); }
int clock_gettime(clockid_t clock, timespec *now) { return __real_clock_gettime(clock, now); }
}  // namespace real

std::string endpoint(const sockaddr_in &a)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    // The port is stored in network byte order: bytes 0x1F 0x90 come out as 8080.
    return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

}  // namespace net_hooks

using net_hooks::hooks;

extern "C" {

int __wrap_socket(int d, int t, int p)
{
    // The hook's result goes back unchanged, so a hook that fakes a failure sets errno itself
    // before returning -1.
    return hooks().socket ? hooks().socket(d, t, p) : __real_socket(d, t, p);
}

int __wrap_setsockopt(int fd, int l, int n, const void *v, socklen_t len)
{
    return hooks().setsockopt ? hooks().setsockopt(fd, l, n, v, len) : __real_setsockopt(fd, l, n, v, len);
}

int __wrap_bind(int fd, const sockaddr *a, socklen_t len)
{
    return hooks().bind ? hooks().bind(fd, a, len) : __real_bind(fd, a, len);
}

int __wrap_listen(int fd, int backlog)
{
    return hooks().listen ? hooks().listen(fd, backlog) : __real_listen(fd, backlog);
}

int __wrap_connect(int fd, const sockaddr *a, socklen_t len)
{
    return hooks().connect ? hooks().connect(fd, a, len) : __real_connect(fd, a, len);
}

int __wrap_poll(pollfd *fds, nfds_t n, int timeout)
{
    return hooks().poll ? hooks().poll(fds, n, timeout) : __real_poll(fds, n, timeout);
}

int __wrap_accept4(int fd, sockaddr *a, socklen_t *len, int flags)
{
    return hooks().accept4 ? hooks().accept4(fd, a, len, flags) : __real_accept4(fd, a, len, flags);
}

int __wrap_getsockname(int fd, sockaddr *a, socklen_t *len)
{
    return hooks().getsockname ? hooks().getsockname(fd, a, len) : __real_getsockname(fd, a, len);
}

// Only the int-argument commands (F_GETFL, F_SETFL, F_GETFD, ...) pass here.
int __wrap_fcntl(int fd, int cmd, ...)
{
    // A std::function signature cannot be variadic, so the third argument is taken out here and
    // passed on as a plain int.
    va_list ap;
    va_start(ap, cmd);
    int arg = va_arg(ap, int);
    va_end(ap);
    return hooks().fcntl ? hooks().fcntl(fd, cmd, arg) : __real_fcntl(fd, cmd, arg);
}

int __wrap_clock_gettime(clockid_t clock, timespec *now)
{
    return hooks().clock_gettime ? hooks().clock_gettime(clock, now) : __real_clock_gettime(clock, now);
}

}  // extern "C"
