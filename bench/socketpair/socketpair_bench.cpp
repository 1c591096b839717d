// SPDX-License-Identifier: Apache-2.0
// Cost of making and closing one connected pair of sockets, three ways:
//   kel      libkel's socketpair (a loopback TCP connection)
//   unix     the host C library's own socketpair, AF_UNIX; libkel's
//            export overrides the name in this process, so it is looked up
//            in the already loaded C library itself
//   minimal  the shortest loopback sequence by hand: socket, bind
//            127.0.0.1:0, listen, connect, accept, with no checks beyond
//            the calls' results
// The TCP pairs are closed with a reset, so that a long run does not park
// tens of thousands of ports in TIME_WAIT.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <benchmark/benchmark.h>

namespace {

using socketpair_fn = int (*)(int, int, int, int *);

socketpair_fn host_socketpair()
{
    void *libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    void *fn = libc != nullptr ? dlsym(libc, "socketpair") : nullptr;
    if (fn == nullptr) {
        std::fprintf(stderr, "the C library's socketpair was not found: %s\n", dlerror());
        std::abort();
    }
    return reinterpret_cast<socketpair_fn>(fn);
}

void close_at_once(int fd)
{
    linger off = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    close(fd);
}

int minimal_loopback_pair(int sv[2])
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int l = socket(AF_INET, SOCK_STREAM, 0);
    if (l < 0)
        return -1;
    if (bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr *>(&a), &len) != 0 || listen(l, 1) != 0) {
        close(l);
        return -1;
    }
    int c = socket(AF_INET, SOCK_STREAM, 0);
    if (c < 0 || connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        if (c >= 0)
            close(c);
        close(l);
        return -1;
    }
    int s = accept(l, nullptr, nullptr);
    close(l);
    if (s < 0) {
        close(c);
        return -1;
    }
    sv[0] = c;
    sv[1] = s;
    return 0;
}

template <class Make>
void pair_loop(benchmark::State &state, Make make, bool tcp)
{
    for (auto _ : state) {
        int sv[2];
        if (make(sv) != 0) {
            state.SkipWithError("making a pair failed");
            break;
        }
        if (tcp) {
            close_at_once(sv[0]);
            close_at_once(sv[1]);
        } else {
            close(sv[0]);
            close(sv[1]);
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_kel_socketpair(benchmark::State &state)
{
    pair_loop(state, [](int sv[2]) { return socketpair(AF_INET, SOCK_STREAM, 0, sv); }, true);
}

void BM_unix_socketpair(benchmark::State &state)
{
    const socketpair_fn host = host_socketpair();
    pair_loop(state, [host](int sv[2]) { return host(AF_UNIX, SOCK_STREAM, 0, sv); }, false);
}

void BM_minimal_loopback(benchmark::State &state)
{
    pair_loop(state, minimal_loopback_pair, true);
}

BENCHMARK(BM_kel_socketpair);
BENCHMARK(BM_unix_socketpair);
BENCHMARK(BM_minimal_loopback);

}  // namespace

BENCHMARK_MAIN();
