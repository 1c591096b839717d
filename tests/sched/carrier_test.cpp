// SPDX-License-Identifier: Apache-2.0
// What carries kel threads: chosen by KELSIM_CARRIER or by call until the
// first kel thread starts, and whatever it is, the C library's errno is
// each kel thread's own. The CMakeLists runs this program once more with
// KELSIM_CARRIER=thread and once with the parallel scheduler.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "kel.h"
#include "kelsim.h"

namespace {

int carrier_the_environment_asks()
{
    const char *sched = std::getenv("KELSIM_SCHED");
    if (sched != nullptr && std::strcmp(sched, "parallel") == 0)
        return KELSIM_CARRIER_THREAD;
    const char *chosen = std::getenv("KELSIM_CARRIER");
    return chosen != nullptr && std::strcmp(chosen, "thread") == 0 ? KELSIM_CARRIER_THREAD : KELSIM_CARRIER_FIBER;
}

// Two kel threads hand the CPU to each other through two semaphores, each
// with an errno of its own that the other's setting must not touch, and
// the main thread's stays its own too.
struct ping_pong {
    kel_sem_t to_a = kel_sem_create("to_a", 0, 0);
    kel_sem_t to_b = kel_sem_create("to_b", 0, 0);
    kel_sem_t done = kel_sem_create("done", 0, 0);
    int lost[2] = {0, 0};

    ~ping_pong()
    {
        for (kel_sem_t s : {to_a, to_b, done})
            kel_sem_delete(s);
    }

    static constexpr int rounds = 50;

    void play(int who, kel_sem_t mine, kel_sem_t other)
    {
        const int own = who == 0 ? EDOM : ERANGE;
        for (int i = 0; i < rounds; ++i) {
            errno = own + i;
            kel_sem_release(other);
            kel_sem_take(mine, KEL_WAIT_FOREVER);
            if (errno != own + i)
                ++lost[who];
        }
        kel_sem_release(other);
        kel_sem_release(done);
    }
};

TEST(Carrier, ErrnoIsEachKelThreadsOwnAcrossHandoffs)
{
    if (std::getenv("KELSIM_SCHED") == nullptr)
        kelsim_use_virtual_time(1);
    ping_pong game;
    auto a = [](void *p) {
        auto *g = static_cast<ping_pong *>(p);
        kel_sem_take(g->to_a, KEL_WAIT_FOREVER);
        g->play(0, g->to_a, g->to_b);
    };
    auto b = [](void *p) {
        auto *g = static_cast<ping_pong *>(p);
        g->play(1, g->to_b, g->to_a);
    };
    errno = EILSEQ;
    kel_thread_t ta = kel_thread_create("a", a, &game, 16384, 10, 10);
    kel_thread_t tb = kel_thread_create("b", b, &game, 16384, 10, 10);
    ASSERT_NE(ta, nullptr);
    ASSERT_NE(tb, nullptr);
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(kel_thread_startup(ta), 0);
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(kel_thread_startup(tb), 0);
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(kel_sem_take(game.done, 10000), 0);
    EXPECT_EQ(game.lost[0], 0);
    EXPECT_EQ(game.lost[1], 0);
    EXPECT_EQ(errno, EILSEQ);

    // The carrier in use is the one asked for, and stays it; fibers asked
    // for under the parallel scheduler give way with one line.
    const int want = carrier_the_environment_asks();
    EXPECT_EQ(kelsim_carrier(), want);
    const char *asked = std::getenv("KELSIM_CARRIER");
    if (want == KELSIM_CARRIER_THREAD && asked != nullptr && std::strcmp(asked, "fiber") == 0)
        EXPECT_NE(said.find("host threads carry them"), std::string::npos) << said;
    else
        EXPECT_EQ(said, "");
    EXPECT_EQ(kelsim_set_carrier(want), 0);
    EXPECT_EQ(kelsim_set_carrier(5), -1);
    // (Under the parallel scheduler either asks for host threads.)
    if (std::getenv("KELSIM_SCHED") != nullptr)
        return;
    const int other = want == KELSIM_CARRIER_FIBER ? KELSIM_CARRIER_THREAD : KELSIM_CARRIER_FIBER;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(kelsim_set_carrier(other), -1);
    const std::string refused = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(refused.find("kelsim_set_carrier"), std::string::npos) << refused;
    EXPECT_EQ(refused.find('\n'), refused.size() - 1) << refused;
    EXPECT_EQ(kelsim_carrier(), want);
}

}  // namespace
