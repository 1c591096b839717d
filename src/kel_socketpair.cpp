// socketpair for a system whose kernel has none: one loopback connection,
// built from the C library's socket calls. The connecting end is handed out
// as sv[0], the accepted end as sv[1].
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "keldef.h"

namespace {

// A loopback connection arrives within microseconds when the system is idle,
// but under load it may take far longer; giving up early would be a wrong
// answer, not a slow one.
constexpr int accept_wait_ms = 1000;
constexpr int listen_backlog = 10;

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

}  // namespace

// Returns the flags from before the change, so that the caller can put them
// back; 1 when they could not be changed.
static int setnonblocking(int fd)
{
    int old_option = fcntl(fd, F_GETFL, 0);
    int new_option = old_option | O_NONBLOCK;
    if (fcntl(fd, F_SETFL, new_option) == -1) {
        puts("Set noblocking error!");
        return 1;
    }
    return old_option;
}

extern "C" KEL_API int socketpair(int domain, int type, int protocol, int *sv)
{
    int listenfd = -1;
    int clientfd = -1;
    int acceptfd = -1;
    int on = 1;
    int err = 0;
    struct sockaddr_in saddr;
    struct sockaddr_in caddr;
    struct sockaddr_in own;
    socklen_t len = sizeof saddr;

    listenfd = socket(domain, type, protocol);
    if (listenfd < 0) {
        err = errno;
        printf("Create listenfd socket error: %s(errno: %d)\n", strerror(err), err);
        return -1;
    }
    setnonblocking(listenfd);

    loopback_address(&saddr, domain, htons(0));
    if (setsockopt(listenfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
        perror("Setsockopt reuseadd failed");
        goto fail;
    }
    // Learning which port the kernel chose belongs to binding: without it
    // there is nothing to connect to.
    len = sizeof saddr;
    if (bind(listenfd, reinterpret_cast<struct sockaddr *>(&saddr), sizeof saddr) == -1 ||
        getsockname(listenfd, reinterpret_cast<struct sockaddr *>(&saddr), &len) != 0) {
        err = errno;
        printf("Bind socket error: %s(errno: %d), fd=%d\n", strerror(err), err, listenfd);
        goto fail;
    }
    if (listen(listenfd, listen_backlog) == -1) {
        err = errno;
        printf("Listen socket error: %s(errno: %d)\n", strerror(err), err);
        goto fail;
    }

    clientfd = socket(domain, type, protocol);
    if (clientfd < 0) {
        err = errno;
        printf("Create clientfd socket error: %s(errno: %d)\n", strerror(err), err);
        goto fail;
    }
    {
        int fdopt = setnonblocking(clientfd);

        loopback_address(&caddr, domain, saddr.sin_port);
        // Non-blocking, so this usually reports the connection as still in
        // progress; whether it arrived is what the wait below finds out.
        connect(clientfd, reinterpret_cast<struct sockaddr *>(&caddr), sizeof caddr);

        // poll rather than select: no ceiling on descriptor numbers.
        struct pollfd ready = {listenfd, POLLIN, 0};
        int rst = poll(&ready, 1, accept_wait_ms);
        if (rst == -1) {
            perror("select error");
            goto fail;
        }
        if (rst == 0) {
            perror("continue");
            goto fail;
        }
        if ((ready.revents & POLLIN) == 0)
            goto fail;

        len = sizeof caddr;
        acceptfd = accept(listenfd, reinterpret_cast<struct sockaddr *>(&caddr), &len);
        if (acceptfd < 0)
            goto fail;

        // Anyone on this host may connect to the listener while it waits:
        // hand out the connection only if its peer is our own client.
        len = sizeof own;
        if (getsockname(clientfd, reinterpret_cast<struct sockaddr *>(&own), &len) != 0 ||
            !same_endpoint(own, caddr)) {
            close(acceptfd);
            goto fail;
        }

        close(listenfd);
        fcntl(clientfd, F_SETFL, fdopt);
        sv[0] = clientfd;
        sv[1] = acceptfd;
        return 0;
    }

fail:
    if (listenfd >= 0)
        close(listenfd);
    if (clientfd >= 0)
        close(clientfd);
    return -1;
}
