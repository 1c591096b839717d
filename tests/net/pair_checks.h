/* SPDX-License-Identifier: Apache-2.0 */
// Checks on a connected pair of stream sockets, shared by the socket pair's
// tests.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace pair_checks {

// Sends `text` from one end and reads it whole at the other.
inline bool passes(int from, int to, const char *text)
{
    const size_t n = std::strlen(text);
    if (send(from, text, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n))
        return false;
    char got[64] = {};
    if (n >= sizeof got || recv(to, got, n, MSG_WAITALL) != static_cast<ssize_t>(n))
        return false;
    return std::memcmp(got, text, n) == 0;
}

inline bool crosses_both_ways(int a, int b) { return passes(a, b, "ping") && passes(b, a, "pong"); }

// Closes with a reset instead of the orderly shutdown: thousands of pairs
// in a row must not leave their ports parked in TIME_WAIT for a minute,
// where they would starve later runs of free ports.
inline void close_at_once(int fd)
{
    linger off = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    close(fd);
}

}  // namespace pair_checks
