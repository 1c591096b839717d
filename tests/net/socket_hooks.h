/* SPDX-License-Identifier: Apache-2.0 */
// Hooks into the C library's socket calls of the code under test. The test
// executable is linked with --wrap for each of them: a call goes to the
// hook a test set, or else straight to the C library (`real`). Hooks are
// for single-threaded tests; reset() clears them.
#pragma once

#include <functional>
#include <string>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

namespace net_hooks {

struct Hooks {
    std::function<int(int domain, int type, int protocol)> socket;
    std::function<int(int fd, int level, int name, const void *value, socklen_t len)> setsockopt;
    std::function<int(int fd, const sockaddr *addr, socklen_t len)> bind;
    std::function<int(int fd, int backlog)> listen;
    std::function<int(int fd, const sockaddr *addr, socklen_t len)> connect;
    std::function<int(pollfd *fds, nfds_t n, int timeout)> poll;
    std::function<int(int fd, sockaddr *addr, socklen_t *len, int flags)> accept4;
    std::function<int(int fd, sockaddr *addr, socklen_t *len)> getsockname;
    std::function<int(int fd, int cmd, int arg)> fcntl;
    std::function<int(clockid_t clock, timespec *now)> clock_gettime;
};
Hooks &hooks();
void reset();

// The C library's own functions, past the hooks.
namespace real {
int socket(int domain, int type, int protocol);
int setsockopt(int fd, int level, int name, const void *value, socklen_t len);
int bind(int fd, const sockaddr *addr, socklen_t len);
int listen(int fd, int backlog);
int connect(int fd, const sockaddr *addr, socklen_t len);
int poll(pollfd *fds, nfds_t n, int timeout);
int accept4(int fd, sockaddr *addr, socklen_t *len, int flags);
int getsockname(int fd, sockaddr *addr, socklen_t *len);
int fcntl(int fd, int cmd, int arg);
int clock_gettime(clockid_t clock, timespec *now);
}  // namespace real

// An IPv4 address as "a.b.c.d:port".
std::string endpoint(const sockaddr_in &a);

}  // namespace net_hooks
