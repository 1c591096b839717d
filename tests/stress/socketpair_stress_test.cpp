// SPDX-License-Identifier: Apache-2.0
// Many threads making and closing socket pairs at once: every call must
// succeed (each gets its own port from the kernel, so none can take
// another's connection) and no descriptor may be left behind.
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "open_fds.h"
#include "pair_checks.h"

TEST(SocketPairStress, SixteenThreadsMakeAndCloseAThousandPairsEach)
{
    constexpr int threads = 16;
    constexpr int pairs_each = 1000;
    std::atomic<int> failed_calls{0}, broken_pairs{0}, made{0};
    std::atomic<bool> go{false};
    const auto before = net_tests::open_fds();

    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < pairs_each; ++i) {
                int sv[2];
                if (socketpair(AF_INET, SOCK_STREAM, 0, sv) != 0) {
                    ++failed_calls;
                    continue;
                }
                ++made;
                if (!pair_checks::crosses_both_ways(sv[0], sv[1]))
                    ++broken_pairs;
                pair_checks::close_at_once(sv[0]);
                pair_checks::close_at_once(sv[1]);
            }
        });
    }
    go = true;
    for (auto &w : workers)
        w.join();

    EXPECT_EQ(failed_calls.load(), 0);
    EXPECT_EQ(broken_pairs.load(), 0);
    EXPECT_EQ(made.load(), threads * pairs_each);
    EXPECT_EQ(net_tests::open_fds(), before);
}
