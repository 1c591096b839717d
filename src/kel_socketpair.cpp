// SPDX-License-Identifier: Apache-2.0
// socketpair for a system whose kernel has none: one loopback connection,
// built from the C library's socket calls in three steps (open the
// listener, connect the client, accept our own peer) that share one
// cleanup. The connecting end is handed out as sv[0], the accepted end as
// sv[1].
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "keldef.h"

namespace {

// A loopback connection arrives within microseconds when the system is idle,
// but under load it may take far longer; giving up early would be a wrong
// answer, not a slow one.
constexpr int accept_wait_ms = 1000;
constexpr int listen_backlog = 10;
// What `type` may carry beside the socket type; a native pair gives them to
// both ends, so the accepted end gets them as well as the two sockets made.
constexpr int descriptor_flags = SOCK_CLOEXEC | SOCK_NONBLOCK;

// The call's descriptors; -1 while not open. `err` is the error number of
// the step that failed, kept before anything is written: a diagnostic, or
// a close, may change errno.
struct pair_fds {
    int listenfd = -1;
    int clientfd = -1;
    int acceptfd = -1;
    int err = 0;
};

// Keeps the failing call's errno in `fds` and answers false.
bool failed(pair_fds &fds)
{
    fds.err = errno;
    return false;
}

// The same, with perror's message; the error number is kept first.
bool failed_with_perror(pair_fds &fds, const char *what)
{
    failed(fds);
    perror(what);
    return false;
}

// Loopback only: the listener must not be reachable from the network while
// it waits. Port 0 lets the kernel choose a free port, so concurrent calls
// never collide and nobody's random sequence is touched.
void loopback_address(struct sockaddr_in *addr, int domain, in_port_t port_be)
{
    memset(addr, 0, sizeof *addr);
    addr->sin_family = static_cast<sa_family_t>(static_cast<unsigned short>(domain));
    addr->sin_port = port_be;
    addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
}

bool same_endpoint(const struct sockaddr_in &a, const struct sockaddr_in &b)
{
    return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

struct sockaddr *as_sockaddr(struct sockaddr_in *a) { return reinterpret_cast<struct sockaddr *>(a); }

long elapsed_ms(const struct timespec &since)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since.tv_sec) * 1000L + (now.tv_nsec - since.tv_nsec) / 1000000L;
}

}  // namespace

// Returns the flags from before the change, so that the caller can put them
// back; 1 when they could not be changed. Flags that cannot be read are not
// changed either: -1 taken for flags would set every one that can be set.
static int setnonblocking(int fd)
{
    int old_option = fcntl(fd, F_GETFL, 0);
    int new_option = old_option | O_NONBLOCK;
    if (old_option == -1 || fcntl(fd, F_SETFL, new_option) == -1) {
        puts("Set noblocking error!");
        return 1;
    }
    return old_option;
}

namespace {

// A listening socket on a port of the loopback address that the kernel
// chose; the port is written to `port_be`.
bool open_listener(int domain, int type, int protocol, pair_fds &fds, in_port_t &port_be)
{
    fds.listenfd = socket(domain, type, protocol);
    if (fds.listenfd < 0) {
        failed(fds);
        printf("Create listenfd socket error: %s(errno: %d)\n", strerror(fds.err), fds.err);
        return false;
    }
    setnonblocking(fds.listenfd);

    const int on = 1;
    if (setsockopt(fds.listenfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
        return failed_with_perror(fds, "Setsockopt reuseadd failed");
    }
    // Learning which port the kernel chose belongs to binding: without it
    // there is nothing to connect to.
    struct sockaddr_in saddr;
    loopback_address(&saddr, domain, htons(0));
    socklen_t len = sizeof saddr;
    if (bind(fds.listenfd, as_sockaddr(&saddr), sizeof saddr) == -1 ||
        getsockname(fds.listenfd, as_sockaddr(&saddr), &len) != 0) {
        failed(fds);
        printf("Bind socket error: %s(errno: %d), fd=%d\n", strerror(fds.err), fds.err, fds.listenfd);
        return false;
    }
    if (listen(fds.listenfd, listen_backlog) == -1) {
        failed(fds);
        printf("Listen socket error: %s(errno: %d)\n", strerror(fds.err), fds.err);
        return false;
    }
    port_be = saddr.sin_port;
    return true;
}

// Starts the connection to the listener without waiting for it; `fdopt`
// receives the client's flags from before it was made non-blocking.
bool connect_client(int domain, int type, int protocol, in_port_t port_be, pair_fds &fds, int &fdopt)
{
    fds.clientfd = socket(domain, type, protocol);
    if (fds.clientfd < 0) {
        failed(fds);
        printf("Create clientfd socket error: %s(errno: %d)\n", strerror(fds.err), fds.err);
        return false;
    }
    fdopt = setnonblocking(fds.clientfd);

    struct sockaddr_in caddr;
    loopback_address(&caddr, domain, port_be);
    // Non-blocking, so this usually reports the connection as still in
    // progress; whether it arrived is what the wait finds out.
    connect(fds.clientfd, as_sockaddr(&caddr), sizeof caddr);
    return true;
}

// The wait ran out without our own client's connection.
bool timed_out(pair_fds &fds)
{
    errno = ETIMEDOUT;
    return failed_with_perror(fds, "continue");
}

// Waits for our own client's connection and accepts it with the descriptor
// flags asked for in `type`. Anyone on this host may connect to the
// listener while it waits: such a connection is accepted, closed, and the
// wait goes on for the time that is left, as it does after a signal. poll
// rather than select: no ceiling on descriptor numbers.
bool accept_own_peer(int type, pair_fds &fds)
{
    struct sockaddr_in own;
    socklen_t len = sizeof own;
    if (getsockname(fds.clientfd, as_sockaddr(&own), &len) != 0)
        return failed(fds);

    struct timespec started;
    clock_gettime(CLOCK_MONOTONIC, &started);
    for (;;) {
        const long left = accept_wait_ms - elapsed_ms(started);
        // Once the time is up, one last look without waiting.
        const bool last_look = left <= 0;
        struct pollfd ready = {fds.listenfd, POLLIN, 0};
        const int rst = poll(&ready, 1, last_look ? 0 : static_cast<int>(left));
        if (rst == -1 && errno == EINTR)
            continue;
        if (rst == -1)
            return failed_with_perror(fds, "select error");
        if (rst == 0)
            return timed_out(fds);
        if ((ready.revents & POLLIN) == 0) {
            fds.err = (ready.revents & POLLNVAL) != 0 ? EBADF : ECONNABORTED;
            return false;
        }

        struct sockaddr_in peer;
        len = sizeof peer;
        const int fd = accept4(fds.listenfd, as_sockaddr(&peer), &len, type & descriptor_flags);
        if (fd < 0) {
            // The connection that woke us went away before it was taken.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                return failed(fds);
        } else if (same_endpoint(own, peer)) {
            fds.acceptfd = fd;
            return true;
        } else {
            close(fd);
        }
        if (last_look)
            return timed_out(fds);
    }
}

}  // namespace

extern "C" KEL_API int socketpair(int domain, int type, int protocol, int *sv)
{
    if (sv == nullptr) {
        errno = EFAULT;
        return -1;
    }
    // Only an IPv4 loopback connection can be made here; anything else is
    // refused before a descriptor is opened, with the line a listening
    // socket of that family that could not be made would give.
    if (domain != AF_INET) {
        printf("Create listenfd socket error: %s(errno: %d)\n", strerror(EAFNOSUPPORT), EAFNOSUPPORT);
        errno = EAFNOSUPPORT;
        return -1;
    }

    pair_fds fds;
    in_port_t port_be = 0;
    int fdopt = 0;
    if (open_listener(domain, type, protocol, fds, port_be) &&
        connect_client(domain, type, protocol, port_be, fds, fdopt) && accept_own_peer(type, fds)) {
        // The client's own flags back, or no pair: a client left
        // non-blocking would surprise every caller.
        if (fcntl(fds.clientfd, F_SETFL, fdopt) != -1) {
            close(fds.listenfd);
            sv[0] = fds.clientfd;
            sv[1] = fds.acceptfd;
            return 0;
        }
        failed(fds);
    }

    if (fds.acceptfd >= 0)
        close(fds.acceptfd);
    if (fds.listenfd >= 0)
        close(fds.listenfd);
    if (fds.clientfd >= 0)
        close(fds.clientfd);
    errno = fds.err;
    return -1;
}
