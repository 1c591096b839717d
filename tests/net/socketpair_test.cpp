// SPDX-License-Identifier: Apache-2.0
// The loopback socket pair on real sockets, with the C library's socket
// calls hooked to observe the call and to make single steps fail.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "open_fds.h"
#include "pair_checks.h"
#include "scripted_kernel.h"
#include "socket_hooks.h"

namespace {

using namespace net_hooks;
using net_tests::open_fds;
using pair_checks::crosses_both_ways;

constexpr int untouched = -7;

struct Outcome {
    int result = 0;
    int error = 0;  // errno right after the call
    int sv[2] = {untouched, untouched};
    std::string out, err;
    std::set<int> before, after;
};

std::string format(const char *fmt, ...)
{
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    return text;
}

sockaddr_in local_address(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    EXPECT_EQ(real::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len), 0);
    return a;
}

sockaddr_in peer_address(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    EXPECT_EQ(getpeername(fd, reinterpret_cast<sockaddr *>(&a), &len), 0);
    return a;
}

bool is_open(int fd) { return real::fcntl(fd, F_GETFD, 0) != -1; }

// On the scripted kernel, so that a test can tell that nothing reached it.
class SocketPairTest : public kt::ScriptedKernelTest {
protected:
    void SetUp() override
    {
        kt::ScriptedKernelTest::SetUp();
        reset();
        // Tests below hand out descriptor 0 themselves; it must not be the
        // next free one.
        if (!is_open(0)) {
            ASSERT_EQ(open("/dev/null", O_RDONLY), 0);
        }
        // Every socket the call opens, in order: [0] listener, [1] client.
        hooks().socket = [this](int d, int t, int p) {
            int fd = real::socket(d, t, p);
            opened.push_back(fd);
            return fd;
        };
    }
    void TearDown() override
    {
        reset();
        kt::ScriptedKernelTest::TearDown();
    }

    Outcome make_pair(int domain = AF_INET, int type = SOCK_STREAM)
    {
        Outcome o;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        o.before = open_fds();
        o.result = socketpair(domain, type, 0, o.sv);
        o.error = errno;
        o.after = open_fds();
        o.out = testing::internal::GetCapturedStdout();
        o.err = testing::internal::GetCapturedStderr();
        return o;
    }

    // The same, with standard output and standard error open for reading
    // only, and output unbuffered: every diagnostic write fails.
    Outcome make_pair_unwritable()
    {
        std::fflush(stdout);
        std::fflush(stderr);
        const int saved_out = dup(1), saved_err = dup(2);
        const int read_only = open("/dev/null", O_RDONLY);
        dup2(read_only, 1);
        dup2(read_only, 2);
        close(read_only);
        std::setvbuf(stdout, nullptr, _IONBF, 0);
        Outcome o;
        o.before = open_fds();
        o.result = socketpair(AF_INET, SOCK_STREAM, 0, o.sv);
        o.error = errno;
        o.after = open_fds();
        dup2(saved_out, 1);
        dup2(saved_err, 2);
        close(saved_out);
        close(saved_err);
        std::clearerr(stdout);
        std::clearerr(stderr);
        return o;
    }

    // Makes the nth call (1-based) of the socket hook fail.
    void fail_socket(int nth, int err)
    {
        hooks().socket = [this, nth, err](int d, int t, int p) {
            if (++socket_calls == nth) {
                errno = err;
                return -1;
            }
            int fd = real::socket(d, t, p);
            opened.push_back(fd);
            return fd;
        };
    }

    std::vector<int> opened;
    int socket_calls = 0;
};

TEST_F(SocketPairTest, HandsOutBothEndsOfOneLoopbackConnection)
{
    sockaddr_in asked{}, bound{}, target{};
    int polled_fd = -1, poll_timeout = 0;
    short poll_events = 0;
    hooks().bind = [&](int fd, const sockaddr *a, socklen_t len) {
        std::memcpy(&asked, a, sizeof asked);
        return real::bind(fd, a, len);
    };
    hooks().listen = [&](int fd, int backlog) {
        int r = real::listen(fd, backlog);
        bound = local_address(fd);
        return r;
    };
    hooks().connect = [&](int fd, const sockaddr *a, socklen_t len) {
        std::memcpy(&target, a, sizeof target);
        return real::connect(fd, a, len);
    };
    hooks().poll = [&](pollfd *fds, nfds_t n, int timeout) {
        EXPECT_EQ(n, 1u);
        polled_fd = fds[0].fd;
        poll_events = fds[0].events;
        poll_timeout = timeout;
        return real::poll(fds, n, timeout);
    };
    int fresh = real::socket(AF_INET, SOCK_STREAM, 0);
    const int fresh_flags = real::fcntl(fresh, F_GETFL, 0);
    close(fresh);
    // The application's random sequence is its own.
    std::srand(4711);
    const int first_draw = std::rand();
    std::srand(4711);

    Outcome o = make_pair();

    EXPECT_EQ(std::rand(), first_draw);
    EXPECT_EQ(kt::call_count(), 0u) << "the pair is made by the C library alone";
    ASSERT_EQ(o.result, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
    ASSERT_EQ(opened.size(), 2u);
    const int listener = opened[0];
    EXPECT_EQ(o.sv[0], opened[1]);

    // Only the two ends stay open: the listener is gone.
    std::set<int> expected = o.before;
    expected.insert({o.sv[0], o.sv[1]});
    EXPECT_EQ(o.after, expected);
    EXPECT_FALSE(is_open(listener));

    // The kernel chose the port; the listener sat on loopback alone, and
    // the client went there.
    EXPECT_EQ(ntohs(asked.sin_port), 0);
    EXPECT_EQ(asked.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(bound.sin_addr.s_addr, htonl(INADDR_LOOPBACK)) << endpoint(bound);
    EXPECT_NE(bound.sin_port, 0);
    EXPECT_EQ(endpoint(target), endpoint(bound));
    EXPECT_EQ(polled_fd, listener);
    EXPECT_EQ(poll_events, POLLIN);
    EXPECT_EQ(poll_timeout, 1000);

    EXPECT_EQ(endpoint(peer_address(o.sv[0])), endpoint(local_address(o.sv[1])));
    EXPECT_EQ(endpoint(peer_address(o.sv[1])), endpoint(local_address(o.sv[0])));
    EXPECT_EQ(real::fcntl(o.sv[0], F_GETFL, 0), fresh_flags);
    EXPECT_EQ(real::fcntl(o.sv[0], F_GETFL, 0) & O_NONBLOCK, 0);
    EXPECT_TRUE(crosses_both_ways(o.sv[0], o.sv[1]));
    close(o.sv[0]);
    close(o.sv[1]);
}

// As a native pair does: both ends get what `type` asks for, so neither
// leaks into a program started with exec, and both are non-blocking or
// neither.
TEST_F(SocketPairTest, DescriptorFlagsInTypeApplyToBothEnds)
{
    std::vector<int> accept_flags;
    hooks().accept4 = [&](int fd, sockaddr *a, socklen_t *len, int flags) {
        accept_flags.push_back(flags);
        return real::accept4(fd, a, len, flags);
    };
    for (int flags : {0, int{SOCK_CLOEXEC}, int{SOCK_NONBLOCK}, SOCK_CLOEXEC | SOCK_NONBLOCK}) {
        SCOPED_TRACE(flags);
        accept_flags.clear();
        Outcome o = make_pair(AF_INET, SOCK_STREAM | flags);
        ASSERT_EQ(o.result, 0);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(accept_flags, std::vector<int>{flags});
        for (int end : o.sv) {
            EXPECT_EQ((real::fcntl(end, F_GETFD, 0) & FD_CLOEXEC) != 0, (flags & SOCK_CLOEXEC) != 0) << end;
            const int status = real::fcntl(end, F_GETFL, 0);
            EXPECT_EQ((status & O_NONBLOCK) != 0, (flags & SOCK_NONBLOCK) != 0) << end;
            real::fcntl(end, F_SETFL, status & ~O_NONBLOCK);  // for the blocking exchange below
        }
        EXPECT_TRUE(crosses_both_ways(o.sv[0], o.sv[1]));
        close(o.sv[0]);
        close(o.sv[1]);
    }
}

TEST_F(SocketPairTest, OtherDomainsAreRefusedBeforeAnythingIsOpened)
{
    for (int domain : {AF_UNIX, AF_INET6, AF_UNSPEC, AF_PACKET, -1}) {
        SCOPED_TRACE(domain);
        opened.clear();
        errno = 0;
        Outcome o = make_pair(domain);
        EXPECT_EQ(errno, EAFNOSUPPORT);
        EXPECT_EQ(o.result, -1);
        EXPECT_TRUE(opened.empty());
        EXPECT_EQ(o.after, o.before);
        EXPECT_EQ(o.sv[0], untouched);
        EXPECT_EQ(o.sv[1], untouched);
        EXPECT_EQ(o.out, format("Create listenfd socket error: %s(errno: %d)\n", std::strerror(EAFNOSUPPORT),
                                EAFNOSUPPORT));
        EXPECT_EQ(o.err, "");
    }
}

TEST_F(SocketPairTest, NullVectorIsRefusedBeforeAnythingIsOpened)
{
    errno = 0;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const std::set<int> before = open_fds();
    EXPECT_EQ(socketpair(AF_INET, SOCK_STREAM, 0, nullptr), -1);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_EQ(open_fds(), before);
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The clock is the test's: each interrupted wait moves it on by a given
// number of milliseconds, and the next wait must ask for what is left.
TEST_F(SocketPairTest, WaitInterruptedBySignalGoesOnForTheTimeLeft)
{
    struct Case {
        std::vector<int> interrupted_after_ms;  // one entry per interrupted wait
        std::vector<int> timeouts;              // what every wait asks for
    };
    const std::vector<Case> cases = {
        {{}, {1000}},
        {{300}, {1000, 700}},
        {{300, 650, 49}, {1000, 700, 50, 1}},
        {{1000}, {1000, 0}},  // no time left: one last look without waiting
        {{4000}, {1000, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.interrupted_after_ms));
        long long now_ns = 5'000'000'123;
        std::vector<int> timeouts;
        hooks().clock_gettime = [&](clockid_t clock, timespec *t) {
            EXPECT_EQ(clock, CLOCK_MONOTONIC);
            t->tv_sec = static_cast<time_t>(now_ns / 1'000'000'000);
            t->tv_nsec = static_cast<long>(now_ns % 1'000'000'000);
            return 0;
        };
        hooks().poll = [&](pollfd *fds, nfds_t n, int timeout) {
            timeouts.push_back(timeout);
            if (timeouts.size() <= c.interrupted_after_ms.size()) {
                now_ns += c.interrupted_after_ms[timeouts.size() - 1] * 1'000'000LL;
                errno = EINTR;
                return -1;
            }
            // The client connected before the first wait: the real wait
            // returns at once.
            return real::poll(fds, n, timeout);
        };
        Outcome o = make_pair();
        ASSERT_EQ(o.result, 0);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(timeouts, c.timeouts);
        EXPECT_TRUE(crosses_both_ways(o.sv[0], o.sv[1]));
        close(o.sv[0]);
        close(o.sv[1]);
    }
}

// A signal may also land in the accept itself, after the wait said the
// connection was there: the accept is made again and the pair is made.
TEST_F(SocketPairTest, AcceptInterruptedBySignalIsMadeAgain)
{
    int accepts = 0;
    hooks().accept4 = [&](int fd, sockaddr *a, socklen_t *len, int flags) {
        if (++accepts == 1) {
            errno = EINTR;
            return -1;
        }
        return real::accept4(fd, a, len, flags);
    };
    Outcome o = make_pair();
    ASSERT_EQ(o.result, 0) << std::strerror(o.error);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(accepts, 2);
    EXPECT_TRUE(crosses_both_ways(o.sv[0], o.sv[1]));
    std::set<int> expected = o.before;
    expected.insert({o.sv[0], o.sv[1]});
    EXPECT_EQ(o.after, expected);
    close(o.sv[0]);
    close(o.sv[1]);
}

TEST_F(SocketPairTest, EachFailingStepReportsOnItsStreamAndClosesWhatItOpened)
{
    auto fail_with = [](int err, int result) {
        return [err, result](auto...) {
            errno = err;
            return result;
        };
    };
    struct Case {
        const char *step;
        std::function<void()> arm;
        std::function<std::string()> out;  // expected standard output
        std::string err;                   // expected standard error
        int error;                         // errno afterwards: the failing step's own
    };
    auto none = [] { return std::string(); };
    const std::vector<Case> cases = {
        {"listening socket", [&] { fail_socket(1, EMFILE); },
         [] { return format("Create listenfd socket error: %s(errno: %d)\n", std::strerror(EMFILE), EMFILE); }, "",
         EMFILE},
        {"reuse address", [&] { hooks().setsockopt = fail_with(ENOPROTOOPT, -1); }, none,
         std::string("Setsockopt reuseadd failed: ") + std::strerror(ENOPROTOOPT) + "\n", ENOPROTOOPT},
        {"bind", [&] { hooks().bind = fail_with(EADDRINUSE, -1); },
         [&] {
             return format("Bind socket error: %s(errno: %d), fd=%d\n", std::strerror(EADDRINUSE), EADDRINUSE,
                           opened.at(0));
         },
         "", EADDRINUSE},
        {"bound address", [&] { hooks().getsockname = fail_with(ENOBUFS, -1); },
         [&] {
             return format("Bind socket error: %s(errno: %d), fd=%d\n", std::strerror(ENOBUFS), ENOBUFS, opened.at(0));
         },
         "", ENOBUFS},
        {"listen", [&] { hooks().listen = fail_with(EOPNOTSUPP, -1); },
         [] { return format("Listen socket error: %s(errno: %d)\n", std::strerror(EOPNOTSUPP), EOPNOTSUPP); }, "",
         EOPNOTSUPP},
        {"client socket", [&] { fail_socket(2, ENFILE); },
         [] { return format("Create clientfd socket error: %s(errno: %d)\n", std::strerror(ENFILE), ENFILE); }, "",
         ENFILE},
        {"wait fails", [&] { hooks().poll = fail_with(ENOMEM, -1); }, none,
         std::string("select error: ") + std::strerror(ENOMEM) + "\n", ENOMEM},
        // A wait that runs out is a time-out, whatever the last call left in
        // errno.
        {"wait times out", [&] { hooks().poll = fail_with(EAGAIN, 0); }, none,
         std::string("continue: ") + std::strerror(ETIMEDOUT) + "\n", ETIMEDOUT},
        {"listener not readable",
         [&] {
             hooks().poll = [](pollfd *fds, nfds_t, int) {
                 fds[0].revents = POLLERR;
                 return 1;
             };
         },
         none, "", ECONNABORTED},
        {"accept", [&] { hooks().accept4 = fail_with(ECONNABORTED, -1); }, none, "", ECONNABORTED},
        {"client address",
         [&] {
             hooks().getsockname = [&](int fd, sockaddr *a, socklen_t *len) {
                 if (opened.size() > 1 && fd == opened[1]) {
                     errno = ENOBUFS;
                     return -1;
                 }
                 return real::getsockname(fd, a, len);
             };
         },
         none, "", ENOBUFS},
        // The client's flags put back: without that the pair is not made.
        {"client flags restored",
         [&] {
             hooks().fcntl = [](int fd, int cmd, int arg) {
                 if (cmd == F_SETFL && (arg & O_NONBLOCK) == 0) {
                     errno = EINVAL;
                     return -1;
                 }
                 return real::fcntl(fd, cmd, arg);
             };
         },
         none, "", EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.step);
        socket_calls = 0;
        opened.clear();
        SetUp();
        c.arm();
        Outcome o = make_pair();
        EXPECT_EQ(o.result, -1);
        EXPECT_EQ(o.sv[0], untouched);
        EXPECT_EQ(o.sv[1], untouched);
        EXPECT_EQ(o.after, o.before);
        EXPECT_EQ(o.out, c.out());
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.error, c.error) << std::strerror(o.error);

        // The diagnostics cannot be written: errno is still the step's.
        socket_calls = 0;
        SetUp();
        c.arm();
        Outcome quiet = make_pair_unwritable();
        EXPECT_EQ(quiet.result, -1);
        EXPECT_EQ(quiet.after, quiet.before);
        EXPECT_EQ(quiet.error, c.error) << std::strerror(quiet.error);
    }
}

// Reads end of stream on `fd` within ten seconds: its peer was closed.
bool peer_closed(int fd)
{
    pollfd p = {fd, POLLIN, 0};
    char byte;
    return real::poll(&p, 1, 10000) == 1 && recv(fd, &byte, 1, 0) == 0;
}

// Someone else's connection that reaches the listener first is dropped,
// and the wait goes on, for the time left, for our own client's.
TEST_F(SocketPairTest, ConnectionFromAnotherSocketIsDroppedAndTheWaitGoesOn)
{
    int intruder = -1;
    hooks().listen = [&](int fd, int backlog) {
        int r = real::listen(fd, backlog);
        sockaddr_in a = local_address(fd);
        intruder = real::socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_EQ(real::connect(intruder, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        return r;
    };
    // Each wait finds its connection at once, but the clock says 300 ms
    // went by in the first one: the second may wait for what is left.
    long long now_ns = 7'000'000'000;
    std::vector<int> timeouts;
    hooks().clock_gettime = [&](clockid_t, timespec *t) {
        t->tv_sec = static_cast<time_t>(now_ns / 1'000'000'000);
        t->tv_nsec = static_cast<long>(now_ns % 1'000'000'000);
        return 0;
    };
    hooks().poll = [&](pollfd *fds, nfds_t n, int timeout) {
        timeouts.push_back(timeout);
        const int r = real::poll(fds, n, 10000);
        now_ns += 300'000'000;
        return r;
    };
    std::vector<sockaddr_in> peers;
    hooks().accept4 = [&](int fd, sockaddr *a, socklen_t *len, int flags) {
        int got = real::accept4(fd, a, len, flags);
        peers.push_back(*reinterpret_cast<sockaddr_in *>(a));
        return got;
    };

    Outcome o = make_pair();

    ASSERT_EQ(o.result, 0) << std::strerror(o.error);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
    ASSERT_GE(intruder, 0);
    EXPECT_EQ(peers.size(), 2u);
    EXPECT_EQ(timeouts, (std::vector<int>{1000, 700}));
    EXPECT_EQ(endpoint(peer_address(o.sv[1])), endpoint(local_address(o.sv[0])));
    EXPECT_TRUE(crosses_both_ways(o.sv[0], o.sv[1]));
    std::set<int> expected = o.before;
    expected.insert({intruder, o.sv[0], o.sv[1]});
    EXPECT_EQ(o.after, expected);
    EXPECT_TRUE(peer_closed(intruder)) << "the end accepted for the intruder was left open";
    close(intruder);
    close(o.sv[0]);
    close(o.sv[1]);
}

// A wait that only foreign connections reach runs out like an empty one,
// in the same time.
TEST_F(SocketPairTest, OnlyForeignConnectionsInTheWholeWaitIsATimeOut)
{
    hooks().getsockname = [this](int fd, sockaddr *a, socklen_t *len) {
        int r = real::getsockname(fd, a, len);
        if (opened.size() > 1 && fd == opened[1])
            reinterpret_cast<sockaddr_in *>(a)->sin_port = 0;  // nobody's port: every peer is foreign
        return r;
    };
    long long now_ns = 0;
    hooks().clock_gettime = [&](clockid_t, timespec *t) {
        t->tv_sec = static_cast<time_t>(now_ns / 1'000'000'000);
        t->tv_nsec = static_cast<long>(now_ns % 1'000'000'000);
        return 0;
    };
    std::vector<int> timeouts;
    int accepted = 0;
    hooks().poll = [&](pollfd *fds, nfds_t n, int timeout) {
        timeouts.push_back(timeout);
        now_ns += 600'000'000;
        return timeouts.size() == 1 ? real::poll(fds, n, timeout) : 0;  // then nothing more comes
    };
    hooks().accept4 = [&](int fd, sockaddr *a, socklen_t *len, int flags) {
        int got = real::accept4(fd, a, len, flags);
        accepted += got >= 0;
        return got;
    };

    Outcome o = make_pair();

    EXPECT_EQ(accepted, 1);  // our own client, taken for a foreign one
    EXPECT_EQ(timeouts, (std::vector<int>{1000, 400}));
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.error, ETIMEDOUT);
    EXPECT_EQ(o.err, std::string("continue: ") + std::strerror(ETIMEDOUT) + "\n");
    EXPECT_EQ(o.after, o.before);
    EXPECT_EQ(o.sv[0], untouched);
}

// The peer check compares the address as well as the port: a connection
// from another loopback address that uses our client's port is not ours.
TEST_F(SocketPairTest, PeerWithOurClientsPortFromAnotherAddressIsNotHandedOut)
{
    int intruder = -1;
    hooks().connect = [&](int fd, const sockaddr *listener, socklen_t len) {
        // Our client gets its port first; the intruder takes the same port
        // on 127.0.0.2 and reaches the listener before our client does.
        sockaddr_in own{};
        own.sin_family = AF_INET;
        own.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&own), sizeof own), 0);
        own = local_address(fd);
        sockaddr_in other = own;
        other.sin_addr.s_addr = htonl(0x7F000002);
        intruder = real::socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_EQ(bind(intruder, reinterpret_cast<sockaddr *>(&other), sizeof other), 0) << std::strerror(errno);
        EXPECT_EQ(real::connect(intruder, listener, len), 0) << std::strerror(errno);
        return real::connect(fd, listener, len);
    };
    std::vector<std::string> peers;
    hooks().accept4 = [&](int fd, sockaddr *a, socklen_t *len, int flags) {
        int got = real::accept4(fd, a, len, flags);
        peers.push_back(endpoint(*reinterpret_cast<sockaddr_in *>(a)));
        return got;
    };

    Outcome o = make_pair();

    ASSERT_EQ(o.result, 0) << std::strerror(o.error);
    ASSERT_GE(intruder, 0);
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_EQ(peers[0], endpoint(local_address(intruder)));
    EXPECT_EQ(peers[1], endpoint(local_address(o.sv[0])));
    EXPECT_EQ(ntohs(local_address(intruder).sin_port), ntohs(local_address(o.sv[0]).sin_port));
    EXPECT_EQ(endpoint(peer_address(o.sv[1])), endpoint(local_address(o.sv[0])));
    EXPECT_TRUE(peer_closed(intruder));
    close(intruder);
    close(o.sv[0]);
    close(o.sv[1]);
}

TEST_F(SocketPairTest, RefusedNonBlockingModeIsReportedAndThePairStillMade)
{
    std::vector<std::pair<int, int>> set_flags;  // descriptor, flags
    hooks().fcntl = [&](int fd, int cmd, int arg) {
        if (cmd != F_SETFL)
            return real::fcntl(fd, cmd, arg);
        set_flags.emplace_back(fd, arg);
        if ((arg & O_NONBLOCK) == 0)  // the client's flags put back
            return real::fcntl(fd, cmd, arg);
        errno = EPERM;
        return -1;
    };

    Outcome o = make_pair();

    ASSERT_EQ(o.result, 0);
    EXPECT_EQ(o.out, "Set noblocking error!\nSet noblocking error!\n");
    EXPECT_EQ(o.err, "");
    // The client's old flags are unknown; 1 stands in for them on restore.
    ASSERT_FALSE(set_flags.empty());
    EXPECT_EQ(set_flags.back(), std::make_pair(o.sv[0], 1));
    EXPECT_TRUE(crosses_both_ways(o.sv[0], o.sv[1]));
    close(o.sv[0]);
    close(o.sv[1]);
}

// Flags that cannot be read are left alone: taken as they read, -1, they
// would set every flag there is, O_NONBLOCK and O_ASYNC among them.
TEST_F(SocketPairTest, UnreadableFlagsAreReportedAndLeftAlone)
{
    std::vector<int> set_flags;
    hooks().fcntl = [&](int fd, int cmd, int arg) {
        if (cmd == F_GETFL) {
            errno = EBADF;
            return -1;
        }
        if (cmd == F_SETFL)
            set_flags.push_back(arg);
        return real::fcntl(fd, cmd, arg);
    };

    Outcome o = make_pair();

    ASSERT_EQ(o.result, 0) << std::strerror(o.error);
    EXPECT_EQ(o.out, "Set noblocking error!\nSet noblocking error!\n");
    EXPECT_EQ(set_flags, std::vector<int>{1});  // only the stand-in for the client's flags, put back
    EXPECT_EQ(real::fcntl(o.sv[0], F_GETFL, 0) & (O_NONBLOCK | O_ASYNC | O_APPEND), 0);
    EXPECT_TRUE(crosses_both_ways(o.sv[0], o.sv[1]));
    close(o.sv[0]);
    close(o.sv[1]);
}

// Hands the accepted end out as descriptor 0, as accept does when 0 is free.
int accept_onto_zero(int fd, sockaddr *a, socklen_t *len, int flags)
{
    int got = real::accept4(fd, a, len, flags);
    if (got < 0)
        return got;
    dup2(got, 0);
    close(got);
    return 0;
}

TEST_F(SocketPairTest, AcceptedDescriptorZeroIsAValidEnd)
{
    const int saved_stdin = dup(0);
    ASSERT_GE(saved_stdin, 0);
    hooks().accept4 = accept_onto_zero;

    Outcome o = make_pair();

    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.sv[1], 0);
    if (o.result == 0) {
        EXPECT_TRUE(crosses_both_ways(o.sv[0], o.sv[1]));
        close(o.sv[0]);
    }
    dup2(saved_stdin, 0);
    close(saved_stdin);
}

// A failure after the accept closes the accepted end, descriptor 0 too.
TEST_F(SocketPairTest, AcceptedDescriptorZeroIsClosedOnTheFailurePath)
{
    const int saved_stdin = dup(0);
    ASSERT_GE(saved_stdin, 0);
    hooks().accept4 = accept_onto_zero;
    hooks().fcntl = [](int fd, int cmd, int arg) {
        if (cmd == F_SETFL && (arg & O_NONBLOCK) == 0) {  // the client's flags put back
            errno = EIO;
            return -1;
        }
        return real::fcntl(fd, cmd, arg);
    };

    Outcome o = make_pair();

    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.error, EIO);
    EXPECT_FALSE(is_open(0));
    std::set<int> expected = o.before;
    expected.erase(0);  // the accepted end took descriptor 0's place, then was closed
    EXPECT_EQ(o.after, expected);
    dup2(saved_stdin, 0);
    close(saved_stdin);
}

TEST_F(SocketPairTest, DescriptorsAbove1023Work)
{
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    const rlimit saved = lim;
    constexpr rlim_t wanted = 1100;
    if (lim.rlim_cur < wanted) {
        if (lim.rlim_max < wanted)
            GTEST_SKIP() << "descriptor limit " << lim.rlim_max << " is below " << wanted;
        lim.rlim_cur = wanted;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
    }
    std::vector<int> filler;
    for (int fd = 0; fd < 1029;) {
        fd = open("/dev/null", O_RDONLY);
        if (fd < 0)
            break;
        filler.push_back(fd);
    }
    ASSERT_FALSE(filler.empty());
    ASSERT_GE(filler.back(), 1029);

    Outcome o = make_pair();

    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
    if (o.result == 0) {
        EXPECT_GE(o.sv[0], 1024);
        EXPECT_GE(o.sv[1], 1024);
        EXPECT_TRUE(crosses_both_ways(o.sv[0], o.sv[1]));
        close(o.sv[0]);
        close(o.sv[1]);
    }
    for (int fd : filler)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
