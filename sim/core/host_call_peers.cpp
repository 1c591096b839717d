// SPDX-License-Identifier: Apache-2.0
// A read whose other end is in this process: a connected internet socket
// whose peer is another open descriptor of the program (core/host_calls.h:
// in virtual time such a read lets the clock move).
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/clock.h"
#include "core/host_call_release.h"
#include "core/kernel.h"

namespace kelsim {

namespace {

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

}  // namespace

// Its own address is that one's peer, and the other way round. Looked for
// only when a read would wait in virtual time, among the process's
// descriptors once for each connection.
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

void watch_if_in_process(host_call &call, const pollfd *fds, nfds_t count)
{
    if (!virtual_time() || count == 0 || count > host_call::most_watched)
        return;
    int watching = 0;
    for (nfds_t i = 0; i < count; ++i) {
        if (fds[i].fd < 0)
            continue;
        if (!other_end_in_this_process(fds[i].fd))
            return;
        call.watched[watching++] = pollfd{fds[i].fd, fds[i].events, 0};
    }
    if (watching == 0)
        return;
    call.watching = watching;
    call.in_process = true;
}

int receive_timeout_ms(int fd)
{
    timeval limit{};
    socklen_t n = sizeof limit;
    if (getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, &n) != 0 || (limit.tv_sec == 0 && limit.tv_usec == 0))
        return -1;
    return static_cast<int>(limit.tv_sec * 1000 + (limit.tv_usec + 999) / 1000);
}

}  // namespace kelsim
