// SPDX-License-Identifier: Apache-2.0
// The timeline file: what kelsim_timeline_open refuses, and a small run in
// virtual time with every kind of event, written where KELSIM_TRACE says
// (tests/sched/timeline.cmake then checks the file with timeline_check.py),
// and a run whose tick is crowded and whose names need escaping
// (timeline_strict.cmake parses it).
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core_support.h"
#include "file_text.h"

namespace {

using core_test::CoreTest;
using core_test::kel_task;

TEST(Timeline, RefusesAFileThatCannotBeWritten)
{
    EXPECT_EQ(kelsim_timeline_open("no-such-directory/timeline.json"), -1);
    EXPECT_EQ(kelsim_timeline_open(nullptr), -1);
}

// A file that fills up is told of once, on stderr, whether a write during
// the run or the last one at the close finds it full, and the run goes on.
class TimelineOnAFullDisk : public ::testing::TestWithParam<int> {};

TEST_P(TimelineOnAFullDisk, IsToldOnceAndTheRunGoesOn)
{
    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full";
    kelsim_use_virtual_time(1);
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(kelsim_timeline_open("/dev/full"), 0);
    for (int i = 0; i < GetParam(); ++i)
        kel_tick_get();
    kelsim_timeline_close();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "kelsim: timeline \"/dev/full\": " + std::string(std::strerror(ENOSPC)) +
                       "; the timeline is incomplete from here on\n");
    EXPECT_EQ(kelsim_timeline_open("timeline_after_full.json"), 0) << "the next one is a file like any other";
    kelsim_timeline_close();
    std::remove("timeline_after_full.json");
}

INSTANTIATE_TEST_SUITE_P(CallsBeforeTheClose, TimelineOnAFullDisk, ::testing::Values(1, 5000));

class TimelineRun : public CoreTest {};

void beat(void *count) { ++*static_cast<int *>(count); }

// Two threads ping-pong through semaphores; a low thread holds a mutex that
// a more urgent one wants; a periodic software timer beats on the timer
// service. The whole run is a few ticks of virtual time.
TEST_F(TimelineRun, SampleRunIsWrittenAsTraceEventJson)
{
    const char *from_environment = std::getenv("KELSIM_TRACE");
    const std::string path = from_environment != nullptr ? from_environment : "timeline_sample.json";
    if (from_environment == nullptr) {
        ASSERT_EQ(kelsim_timeline_open(path.c_str()), 0);
    }

    kel_sem_t ping = kel_sem_create("ping", 0, 0), pong = kel_sem_create("pong", 0, 0);
    kel_mutex_t mx = kel_mutex_create("mx", 0);
    run([&] {
        for (int i = 0; i < 3; ++i)
            if (kel_sem_take(ping, KEL_WAIT_FOREVER) != 0 || kel_sem_release(pong) != 0)
                return -1;
        return 0;
    }, "ponger");
    kel_task pinger([&] {
        for (int i = 0; i < 3; ++i)
            if (kel_sem_release(ping) != 0 || kel_sem_take(pong, KEL_WAIT_FOREVER) != 0)
                return -1;
        return 0;
    });
    kel_thread_t t = kel_thread_create("pinger", kel_task::entry, &pinger, 16384, 12, 10);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(kel_thread_startup(t), 0);
    EXPECT_TRUE(pinger.done());

    kel_task &holder = run([&] {
        kel_mutex_take(mx, KEL_WAIT_FOREVER);
        kel_thread_mdelay(3);
        return kel_mutex_release(mx);
    }, "holder");
    kel_task urgent([&] { return kel_mutex_take(mx, KEL_WAIT_FOREVER) == 0 ? kel_mutex_release(mx) : -1; });
    t = kel_thread_create("urgent", kel_task::entry, &urgent, 16384, 2, 10);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(kel_thread_startup(t), 0);

    int beats = 0;
    kel_system_timer_init(4096);
    kel_timer_t timer = kel_timer_create("beat", beat, &beats, 4, KEL_TIMER_PERIODIC);
    ASSERT_NE(timer, nullptr);
    ASSERT_EQ(kel_timer_start(timer), 0);
    kelsim_advance(10);
    EXPECT_TRUE(holder.done());
    EXPECT_TRUE(urgent.done());
    EXPECT_EQ(beats, 2);
    EXPECT_EQ(kel_timer_stop(timer), 0);
    kelsim_timeline_close();
    EXPECT_EQ(kel_timer_delete(timer), 0);
    EXPECT_EQ(kel_mutex_delete(mx), 0);
    EXPECT_EQ(kel_sem_delete(ping), 0);
    EXPECT_EQ(kel_sem_delete(pong), 0);

    const std::string text = sched_test::file_text(path);
    EXPECT_EQ(text.rfind("{\"displayTimeUnit\":\"ms\",\"traceEvents\":[", 0), 0u) << text.substr(0, 80);
    EXPECT_NE(text.find("\"pinger\""), std::string::npos);
    ASSERT_GT(text.size(), 3u);
    EXPECT_EQ(text.substr(text.size() - 3), "}}\n");
}

// Names with a quote, a backslash and control characters, on a kel
// thread's track and on the host thread's; twelve hundred calls in one
// tick, more than its thousand microseconds on the timeline, then a few in
// the next.
TEST_F(TimelineRun, CrowdedTickAndNamesThatNeedEscaping)
{
    // Alone (not under timeline_strict.cmake) it writes a file of its own
    // name: the script's run may be writing its file at the same moment.
    const char *from_environment = std::getenv("KELSIM_TRACE");
    const std::string path = from_environment != nullptr ? from_environment : "timeline_crowded.json";
    // Named before its first kernel call, which names its track.
    pthread_setname_np(pthread_self(), "m\"a\\i\n\x01");
    if (from_environment == nullptr) {
        ASSERT_EQ(kelsim_timeline_open(path.c_str()), 0);
    }
    kel_sem_t go = kel_sem_create("go", 0, 0);
    kel_task &busy = run([&] {
        kel_sem_take(go, KEL_WAIT_FOREVER);
        for (int i = 0; i < 1200; ++i)
            kel_thread_self();
        kel_thread_mdelay(1);
        for (int i = 0; i < 5; ++i)
            kel_thread_self();
        return 0;
    }, "q\"uote\\back\tslash\x01\x1f end");
    EXPECT_EQ(kel_sem_release(go), 0);
    kelsim_advance(2);
    EXPECT_TRUE(busy.done());
    kelsim_timeline_close();
    EXPECT_EQ(kel_sem_delete(go), 0);
}

}  // namespace
