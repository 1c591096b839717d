// SPDX-License-Identifier: Apache-2.0
// Resolver and socket close through libkel on the hosted kernel. The
// kernel answers with the host's resolver, reached past libkel's own
// getaddrinfo and gethostbyname2_r: each call below must enter the gate
// exactly once.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "kel.h"
#include "kelsim.h"
#include "sys/kel_syscall.h"

// Calls the resolver and socket functions by their ordinary names and checks both the answers and
// the way they were reached. The fixture traces each test, and expect_one_gate_call() then
// requires a single recorded call with the right number, so a kernel that came back through libkel
// would show up as a second entry. The remaining tests look at the result block, at failures and
// at the host's descriptor table.
extern "C" int closesocket(int s);

namespace {

class Net : public ::testing::Test {
protected:
    void SetUp() override { kelsim_trace_enable(1); }
    void TearDown() override { kelsim_trace_enable(0); }

    // Call it right after the one call under test: any further gate call would raise the count and
    // fail the check.
    static void expect_one_gate_call(long nr)
    {
        ASSERT_EQ(kelsim_trace_count(), 1u) << "the kernel re-entered itself";
        kelsim_call c{};
        ASSERT_EQ(kelsim_trace_get(0, &c), 0);
        EXPECT_EQ(c.nr, nr);
    }
};

TEST_F(Net, GetaddrinfoWritesTheWholeBlock)
{
    addrinfo hint{};
    hint.ai_family = AF_INET;
    hint.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    ASSERT_EQ(getaddrinfo("localhost", "8080", &hint, &res), 0);
    expect_one_gate_call(_NRSYS_getaddrinfo);
    ASSERT_NE(res, nullptr);

    EXPECT_EQ(res->ai_family, AF_INET);
    EXPECT_EQ(res->ai_socktype, SOCK_STREAM);
    EXPECT_EQ(res->ai_protocol, IPPROTO_TCP);
    EXPECT_EQ(res->ai_addrlen, sizeof(sockaddr_in));
    // The address lies directly behind the addrinfo in the same block, so its place is fixed by
    // sizeof(addrinfo).
    EXPECT_EQ(reinterpret_cast<char *>(res->ai_addr), reinterpret_cast<char *>(res) + sizeof(addrinfo));
    EXPECT_EQ(res->ai_next, nullptr);
    EXPECT_EQ(res->ai_canonname, nullptr);
    const auto *sin = reinterpret_cast<const sockaddr_in *>(res->ai_addr);
    EXPECT_EQ(sin->sin_family, AF_INET);
    EXPECT_EQ(ntohs(sin->sin_port), 8080);
    // Checks only the first octet, so any 127.x.x.x passes: 0x7F000001 >> 24 is 0x7F, or 127.
    EXPECT_EQ(ntohl(sin->sin_addr.s_addr) >> 24, 127u) << "a loopback address";
    freeaddrinfo(res);
}

TEST_F(Net, GetaddrinfoAnswersIPv4EvenWithoutAHint)
{
    addrinfo *res = nullptr;
    ASSERT_EQ(getaddrinfo("127.0.0.1", nullptr, nullptr, &res), 0);
    EXPECT_EQ(res->ai_family, AF_INET);
    EXPECT_EQ(res->ai_next, nullptr);
    const auto *sin = reinterpret_cast<const sockaddr_in *>(res->ai_addr);
    EXPECT_EQ(ntohl(sin->sin_addr.s_addr), 0x7F000001u);
    EXPECT_EQ(sin->sin_port, 0);
    freeaddrinfo(res);
}

TEST_F(Net, GetaddrinfoPassesTheResolversFailures)
{
    // Points at itself, a non-null value that is easy to recognize, so a failing call that stored
    // anything, even null, would be noticed.
    addrinfo *res = reinterpret_cast<addrinfo *>(&res);
    addrinfo v6{};
    v6.ai_family = AF_INET6;
    EXPECT_EQ(getaddrinfo("localhost", nullptr, &v6, &res), EAI_FAMILY) << "the block holds one IPv4 address";
    addrinfo numeric{};
    numeric.ai_flags = AI_NUMERICHOST;
    EXPECT_EQ(getaddrinfo("not-a-number", nullptr, &numeric, &res), EAI_NONAME);
    EXPECT_EQ(res, reinterpret_cast<addrinfo *>(&res)) << "untouched on failure";
}

TEST_F(Net, GethostbynameAnswersThroughTheHost)
{
    hostent he{};
    hostent *result = nullptr;
    char buf[1024];
    int err = 0;
    ASSERT_EQ(gethostbyname2_r("localhost", AF_INET, &he, buf, sizeof buf, &result, &err), 0);
    expect_one_gate_call(_NRSYS_gethostbyname2_r);
    ASSERT_EQ(result, &he);
    EXPECT_EQ(he.h_addrtype, AF_INET);
    EXPECT_EQ(he.h_length, 4);
    ASSERT_NE(he.h_addr_list[0], nullptr);
    // Addresses are in network order, so byte 0 is the first octet.
    EXPECT_EQ(static_cast<unsigned char>(he.h_addr_list[0][0]), 127);
}

TEST_F(Net, ClosesocketClosesTheHostDescriptor)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    EXPECT_EQ(closesocket(s), 0);
    EXPECT_EQ(fcntl(s, F_GETFD), -1) << "the descriptor is closed";
    // The number is still free, as nothing was opened in between, so the second close must fail.
    EXPECT_EQ(closesocket(s), KELSIM_ERROR);
}

}  // namespace
