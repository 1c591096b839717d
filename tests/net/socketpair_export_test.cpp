// SPDX-License-Identifier: Apache-2.0
// Applications that call socketpair get libkel's loopback pair, also where
// the host C library has one of its own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "pair_checks.h"

TEST(SocketPairExport, ProcessWideSocketpairIsTheLoopbackPair)
{
    int sv[2] = {-1, -1};
    ASSERT_EQ(socketpair(AF_INET, SOCK_STREAM, 0, sv), 0);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(sv[0], reinterpret_cast<sockaddr *>(&a), &len), 0);
    EXPECT_EQ(a.sin_family, AF_INET);
    EXPECT_EQ(a.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_TRUE(pair_checks::crosses_both_ways(sv[0], sv[1]));
    close(sv[0]);
    close(sv[1]);
}

TEST(SocketPairExport, FlagsReachBothEndsAndOtherDomainsAreRefused)
{
    int sv[2] = {-1, -1};
    ASSERT_EQ(socketpair(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
    for (int end : sv) {
        // Close-on-exec belongs to the descriptor and non-blocking mode to the open file, hence
        // two different queries.
        EXPECT_NE(fcntl(end, F_GETFD) & FD_CLOEXEC, 0);
        EXPECT_NE(fcntl(end, F_GETFL) & O_NONBLOCK, 0);
        close(end);
    }

    // No call hands out -7, so any write to the array would show.
    int untouched[2] = {-7, -7};
    errno = 0;
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, untouched), -1);
    EXPECT_EQ(errno, EAFNOSUPPORT);
    EXPECT_EQ(untouched[0], -7);
    EXPECT_EQ(untouched[1], -7);
}
