// SPDX-License-Identifier: Apache-2.0
// What the calls that wait for progress answer (kelsim_run_until,
// kelsim_settle, kelsim_advance), the thread dump, and the verdict handler.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

#include <gmock/gmock.h>

#include "child_deadline.h"
#include "core_support.h"
#include "file_text.h"

namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using Progress = core_test::CoreTest;

int lines(const std::string &text)
{
    int n = 0;
    for (char c : text)
        n += c == '\n' ? 1 : 0;
    return n;
}

int flag_set(void *flag) { return static_cast<std::atomic<bool> *>(flag)->load() ? 1 : 0; }

std::string dump_text()
{
    std::FILE *file = std::tmpfile();
    kelsim_dump(fileno(file));
    std::rewind(file);
    std::string text;
    char buffer[512];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
        text.append(buffer, n);
    std::fclose(file);
    return text;
}

TEST_F(Progress, RunUntilStopsWhenThePredicateHoldsOrAtTheLimit)
{
    std::atomic<bool> woke{false};
    run([&] {
        kel_thread_mdelay(30);
        woke = true;
        return 0;
    });
    const kel_tick_t start = kel_tick_get();
    EXPECT_EQ(kelsim_run_until(flag_set, &woke, 100), KELSIM_OK);
    EXPECT_EQ(kel_tick_get() - start, 30u) << "it went past the moment the predicate held";

    std::atomic<bool> never{false};
    EXPECT_EQ(kelsim_run_until(flag_set, &never, 500), KELSIM_LIMIT);
    EXPECT_EQ(kel_tick_get() - start, 530u);

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(kelsim_run_until(nullptr, nullptr, 5), KELSIM_INVALID);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines(err), 1) << err;
    EXPECT_THAT(err, HasSubstr("kelsim_run_until"));
    EXPECT_EQ(kel_tick_get() - start, 530u) << "a refused call moved the clock";
}

// Two threads take two mutexes in opposite orders: settling and advancing
// answer the deadlock, and the dump names the cycle and who waits on what.
TEST_F(Progress, ACycleOfMutexOwnersIsADeadlockInStatusesAndDump)
{
    kel_mutex_t first = kel_mutex_create("m1", KEL_IPC_FLAG_FIFO);
    kel_mutex_t second = kel_mutex_create("m2", KEL_IPC_FLAG_FIFO);
    auto take_both = [](kel_mutex_t a, kel_mutex_t b) {
        kel_mutex_take(a, KEL_WAIT_FOREVER);
        kel_thread_mdelay(1);
        return kel_mutex_take(b, KEL_WAIT_FOREVER);
    };
    run([&] { return take_both(first, second); }, "A");
    run([&] { return take_both(second, first); }, "B");
    EXPECT_EQ(kelsim_settle(), KELSIM_OK) << "both are only delayed so far";
    EXPECT_EQ(kelsim_advance(1), KELSIM_DEADLOCK);
    EXPECT_EQ(kelsim_settle(), KELSIM_DEADLOCK);

    const std::string dump = dump_text();
    EXPECT_THAT(dump, MatchesRegex("kelsim: thread dump\n.*"));
    EXPECT_TRUE(dump.find("kelsim: deadlock: A -> m2 -> B -> m1 -> A") != std::string::npos ||
                dump.find("kelsim: deadlock: B -> m1 -> A -> m2 -> B") != std::string::npos)
        << dump;
    EXPECT_THAT(dump, HasSubstr("kel thread \"A\" priority 10: blocked in mutex_take on mutex \"m2\""));
    EXPECT_THAT(dump, HasSubstr("owned by kel thread \"B\", without a timeout"));
    EXPECT_THAT(dump, HasSubstr("kel thread \"B\" priority 10: blocked in mutex_take on mutex \"m1\""));
    // The test's own thread by the program's name (the host's 15 characters
    // of it), under qemu too, where the host calls the thread "qemu-arm".
    const std::string program = std::string(program_invocation_short_name).substr(0, 15);
    EXPECT_THAT(dump, HasSubstr("  host thread \"" + program + "\": running, in no kernel wait\n"));
}

// Under the single-CPU scheduler a kel thread that never makes a kernel
// call keeps every other thread out: it is named once, settles answer so,
// and once it gives the CPU up the kernel settles again.
TEST_F(Progress, AThreadThatKeepsTheCpuIsNamedOnceAndSettlesAnswerSpinning)
{
    ASSERT_EQ(kelsim_set_scheduler(KELSIM_SCHED_SINGLE), 0);
    kelsim_set_settle_limit_ms(100);
    std::atomic<bool> stop{false};
    ::testing::internal::CaptureStderr();
    kel_thread_t spinner = kel_thread_create(
        "spinner",
        [](void *flag) {
            while (!static_cast<std::atomic<bool> *>(flag)->load()) {
            }
        },
        &stop, 16384, 7, 10);
    ASSERT_NE(spinner, nullptr);
    ASSERT_EQ(kel_thread_startup(spinner), 0);
    EXPECT_EQ(kelsim_settle(), KELSIM_SPINNING);
    EXPECT_EQ(kelsim_advance(5), KELSIM_SPINNING);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines(err), 1) << err;
    EXPECT_THAT(err, HasSubstr("kel thread \"spinner\" (priority 7)"));

    stop = true;
    int status = KELSIM_SPINNING;
    for (int i = 0; i < 100 && status == KELSIM_SPINNING; ++i)
        status = kelsim_settle();
    EXPECT_EQ(status, KELSIM_OK);
    kelsim_set_settle_limit_ms(60000);
}

void report_in_my_words(const char *report, void *ctx)
{
    std::fprintf(stderr, "%s: %s", static_cast<const char *>(ctx), report);
}

// The process that can never finish ends with the documented status, the
// report going to the handler the test set.
TEST(Verdict, TheHandlerGetsTheReportAndTheProcessEndsStuck)
{
    const std::string path = "progress_verdict_" + std::to_string(getpid()) + ".txt";
    const std::string what = sched_test::in_child_within(10, [&] {
        if (std::freopen(path.c_str(), "w", stderr) == nullptr)
            return 1;
        kelsim_use_virtual_time(1);
        kelsim_on_verdict(report_in_my_words, const_cast<char *>("handler"));
        kel_sem_t nobody = kel_sem_create("nobody", 0, KEL_IPC_FLAG_FIFO);
        kel_sem_take(nobody, KEL_WAIT_FOREVER);
        return 0;
    });
    const std::string err = sched_test::file_text(path);
    std::remove(path.c_str());
    EXPECT_EQ(what, "answered " + std::to_string(KELSIM_EXIT_STUCK));
    EXPECT_THAT(err, MatchesRegex("handler: kelsim: nothing can happen any more: [^\n]*\n"
                                  "  host thread \"[^\"]*\": blocked in sem_take on semaphore \"nobody\" "
                                  "\\(0x[0-9a-f]+\\), without a timeout\n"));
}

}  // namespace
