// SPDX-License-Identifier: Apache-2.0
// Seeds: a seed departs from the plain order, the same seed replays the same
// run, and the explorer finds a seed under which a planted race fails.
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kel.h"
#include "kelsim.h"

namespace {

// The explorer wants a process in which no kel thread has started yet; ctest
// runs each test in one of its own, but a plain run of this program does not.
bool kel_threads_started = false;

#define NEEDS_A_FRESH_PROCESS()                                                       \
    do {                                                                              \
        if (kel_threads_started)                                                      \
            GTEST_SKIP() << "kel threads have started in this process; run it alone"; \
    } while (0)

// A lost update: two equally urgent threads each add to a shared counter
// by reading it, making a kernel call, and writing it back. In the plain
// order nothing switches between equals at a call, so it always adds up;
// a switch between the read and the write loses the other's additions.
struct counter_race {
    static constexpr int rounds = 3;
    int counter = 0;
    int finished = 0;

    static void add(void *self)
    {
        auto *r = static_cast<counter_race *>(self);
        for (int i = 0; i < rounds; ++i) {
            const int seen = r->counter;
            kel_thread_self();
            r->counter = seen + 1;
        }
        ++r->finished;
    }

    static void start_adders(void *self)
    {
        for (const char *name : {"adder1", "adder2"}) {
            kel_thread_t t = kel_thread_create(name, add, self, 16384, 10, 10);
            if (t != nullptr)
                kel_thread_startup(t);
        }
    }

    // 0 when no update was lost.
    static int body(void *self)
    {
        auto *r = static_cast<counter_race *>(self);
        r->counter = r->finished = 0;
        kel_threads_started = true;
        // Started by a kel thread more urgent than both, they are ready
        // together when it ends.
        kel_thread_t starter = kel_thread_create("starter", start_adders, r, 16384, 5, 10);
        if (starter == nullptr || kel_thread_startup(starter) != 0)
            return 2;
        kelsim_settle();
        return r->finished == 2 && r->counter == 2 * rounds ? 0 : 1;
    }
};

TEST(Seeds, PlainOrderNeverLosesTheUpdate)
{
    if (std::getenv("KELSIM_SEED") != nullptr)
        GTEST_SKIP() << "a seed is set";
    kelsim_use_virtual_time(1);
    counter_race race;
    EXPECT_EQ(counter_race::body(&race), 0);
}

TEST(Seeds, ExplorerFindsTheLostUpdateAndItsSeedFailsAgainOnReplay)
{
    if (std::getenv("KELSIM_SEED") != nullptr)
        GTEST_SKIP() << "a seed is set";
    NEEDS_A_FRESH_PROCESS();
    kelsim_use_virtual_time(1);
    counter_race race;
    uint64_t seed = 0;
    ::testing::internal::CaptureStderr();
    const int found = kelsim_explore(counter_race::body, &race, 1, 100, &seed);
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(found, 1) << said;
    EXPECT_NE(said.find("KELSIM_SEED=" + std::to_string(seed)), std::string::npos) << said;
    // The children's runs leave this process untouched.
    EXPECT_EQ(race.finished, 0);
    // Every seed before it passes: it is the first that fails.
    if (seed > 1) {
        EXPECT_EQ(kelsim_explore(counter_race::body, &race, 1, static_cast<uint32_t>(seed - 1), nullptr), 0);
    }
    // Replayed in this process, from the same state, it fails again, and
    // the same way each time.
    kelsim_set_seed(seed);
    EXPECT_EQ(counter_race::body(&race), 1);
    const int lost_to = race.counter;
    kelsim_set_seed(seed);
    EXPECT_EQ(counter_race::body(&race), 1);
    EXPECT_EQ(race.counter, lost_to);
    std::printf("first failing seed: %llu, counter %d of %d\n", static_cast<unsigned long long>(seed), lost_to,
                2 * counter_race::rounds);
}

// With KELSIM_SEED set (tests/sched/environment.cmake) the explorer runs the
// body once, here; without, in child processes only.
TEST(Seeds, ExplorerReplaysTheSeedFromTheEnvironmentInThisProcess)
{
    NEEDS_A_FRESH_PROCESS();
    kelsim_use_virtual_time(1);
    static int runs_here;
    runs_here = 0;
    const pid_t me = getpid();
    auto body = +[](void *pid) {
        if (getpid() == *static_cast<pid_t *>(pid))
            ++runs_here;
        return 0;
    };
    pid_t pid = me;
    EXPECT_EQ(kelsim_explore(body, &pid, 5, 3, nullptr), 0);
    EXPECT_EQ(runs_here, std::getenv("KELSIM_SEED") != nullptr ? 1 : 0);
}

// A run that dies of a signal has failed, at the seed it ran with, like one
// whose body answered a failure: the first seed here.
class DyingRun : public ::testing::TestWithParam<int> {};

TEST_P(DyingRun, ExplorerCountsItAsFailingWithItsSeed)
{
    NEEDS_A_FRESH_PROCESS();
    if (std::getenv("KELSIM_SEED") != nullptr)
        GTEST_SKIP() << "a seed is set";
    kelsim_use_virtual_time(1);
    static int signal_number;
    signal_number = GetParam();
    auto body = +[](void *) {
        const rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        if (signal_number == SIGABRT)
            std::abort();
        std::signal(signal_number, SIG_DFL);
        std::raise(signal_number);
        return 0;
    };
    uint64_t seed = 0;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(kelsim_explore(body, nullptr, 40, 5, &seed), 1);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(seed, 40u);
    EXPECT_NE(said.find("seed 40"), std::string::npos) << said;
}

INSTANTIATE_TEST_SUITE_P(Signals, DyingRun, ::testing::Values(SIGABRT, SIGSEGV, SIGKILL));

// environment.cmake reads the seed KELSIM_SEED gave back from the line
// this prints: a replayed failure names it.
TEST(Seeds, ReplayNamesTheSeedTheEnvironmentGave)
{
    if (std::getenv("KELSIM_SEED") == nullptr)
        GTEST_SKIP() << "no seed in the environment";
    kelsim_use_virtual_time(1);
    uint64_t seed = 0;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(kelsim_explore(+[](void *) { return 1; }, nullptr, 1, 1, &seed), 1);
    ::testing::internal::GetCapturedStderr();
    std::printf("seed from the environment: %llu\n", static_cast<unsigned long long>(seed));
}

TEST(Seeds, ExplorerRefusesOnceKelThreadsExist)
{
    kelsim_use_virtual_time(1);
    counter_race race;
    ASSERT_EQ(counter_race::body(&race), 0);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(kelsim_explore(counter_race::body, &race, 1, 1, nullptr), -1);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("kelsim_explore"), std::string::npos);
}

}  // namespace
