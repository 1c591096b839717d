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

// Counts newline characters, so a last line without one is not counted: "a\nb" gives 1.
int lines(const std::string &text)
{
    int n = 0;
    for (char c : text)
        n += c == '\n' ? 1 : 0;
    return n;
}

// Has the predicate signature that kelsim_run_until takes; the context pointer must be the address
// of a std::atomic<bool> that outlives the call.
int flag_set(void *flag) { return static_cast<std::atomic<bool> *>(flag)->load() ? 1 : 0; }

std::string dump_text()
{
    std::FILE *file = std::tmpfile();
    // The dump is written to the descriptor, beneath the stream, and leaves the shared file offset
    // at its end. Without the rewind that follows, the reads would start there and find nothing.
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
    // Atomic because a kel thread sets it while the test's own thread polls it through flag_set.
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
    // The failed wait uses up its whole limit: 30 ticks from the first wait plus 500 from this
    // one.
    EXPECT_EQ(kel_tick_get() - start, 530u);

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(kelsim_run_until(nullptr, nullptr, 5), KELSIM_INVALID);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines(err), 1) << err;
    EXPECT_THAT(err, HasSubstr("kelsim_run_until"));
    EXPECT_EQ(kel_tick_get() - start, 530u) << "a refused call moved the clock";
}

// Two threads take two mutexes in opposite orders, one of them with a time
// limit: the cycle is told once as a warning, and while it lasts settling
// and advancing answer the deadlock and the dump names it and who waits on
// what.
TEST_F(Progress, ACycleThroughATimedWaitIsAWarningInStatusesAndDump)
{
    kel_mutex_t first = kel_mutex_create("m1", KEL_IPC_FLAG_FIFO);
    kel_mutex_t second = kel_mutex_create("m2", KEL_IPC_FLAG_FIFO);
    auto take_both = [](kel_mutex_t a, kel_mutex_t b, kel_int32_t timeout) {
        kel_mutex_take(a, KEL_WAIT_FOREVER);
        kel_thread_mdelay(1);
        const kel_err_t status = kel_mutex_take(b, timeout);
        kel_mutex_release(a);
        return status;
    };
    core_test::kel_task &a = run([&] { return take_both(first, second, 50); }, "A");
    run([&] { return take_both(second, first, KEL_WAIT_FOREVER); }, "B");
    EXPECT_EQ(kelsim_settle(), KELSIM_OK) << "both are only delayed so far";
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(kelsim_advance(1), KELSIM_DEADLOCK);
    EXPECT_EQ(kelsim_settle(), KELSIM_DEADLOCK);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines(err), 1) << err;
    EXPECT_THAT(err, MatchesRegex("kelsim: warning: a cycle of mutex waits, through a timed wait: "
                                  "(A -> m2 -> B -> m1 -> A|B -> m1 -> A -> m2 -> B) .*\n"));

    const std::string dump = dump_text();
    EXPECT_THAT(dump, MatchesRegex("kelsim: thread dump\nkelsim: deadlock: [^\n]*\n  at tick 1 \\(virtual time\\)\n.*"));
    EXPECT_TRUE(dump.find("kelsim: deadlock: A -> m2 -> B -> m1 -> A") != std::string::npos ||
                dump.find("kelsim: deadlock: B -> m1 -> A -> m2 -> B") != std::string::npos)
        << dump;
    EXPECT_THAT(dump, HasSubstr("kel thread \"A\" priority 10: blocked in mutex_take on mutex \"m2\""));
    EXPECT_THAT(dump, HasSubstr("owned by kel thread \"B\", until virtual tick 51"));
    EXPECT_THAT(dump, HasSubstr("kel thread \"B\" priority 10: blocked in mutex_take on mutex \"m1\""));
    EXPECT_THAT(dump, HasSubstr("owned by kel thread \"A\", without a timeout"));
    EXPECT_THAT(dump, MatchesRegex("(.|\n)*  host thread \"[^\"]*\": running, in no kernel wait\n(.|\n)*"));
    // The test's own thread by the program's name (the host's 15 characters
    // of it), under qemu too, where the host calls the thread "qemu-arm".
    const std::string program = std::string(program_invocation_short_name).substr(0, 15);
    EXPECT_THAT(dump, HasSubstr("  host thread \"" + program + "\": running, in no kernel wait\n"));

    // The time limit breaks it: A gives up and lets m1 go, B gets it.
    EXPECT_EQ(kelsim_advance(60), KELSIM_OK);
    EXPECT_EQ(a.result(), KELSIM_ETIMEOUT);
    kel_mutex_delete(first);
    kel_mutex_delete(second);
}

// A cycle that forms while run_until waits ends it there with the cycle's
// status: the predicate waits on threads that can never run again.
TEST_F(Progress, RunUntilAnswersTheDeadlockOfACycleThatFormsOnTheWay)
{
    kel_mutex_t first = kel_mutex_create("m1", KEL_IPC_FLAG_FIFO);
    kel_mutex_t second = kel_mutex_create("m2", KEL_IPC_FLAG_FIFO);
    std::atomic<bool> both_taken{false};
    // One of the waits has a time limit, far off: the cycle is a warning
    // that lasts, not the end of the run.
    ::testing::internal::CaptureStderr();
    auto take_both = [&](kel_mutex_t a, kel_mutex_t b, kel_int32_t timeout) {
        kel_mutex_take(a, KEL_WAIT_FOREVER);
        kel_thread_mdelay(1);
        const kel_err_t rc = kel_mutex_take(b, timeout);
        both_taken = rc == KEL_OK;
        kel_mutex_release(a);
        return rc;
    };
    run([&] { return take_both(first, second, 100000); }, "A");
    run([&] { return take_both(second, first, KEL_WAIT_FOREVER); }, "B");
    const kel_tick_t start = kel_tick_get();
    EXPECT_EQ(kelsim_run_until(flag_set, &both_taken, 100), KELSIM_DEADLOCK);
    EXPECT_EQ(kel_tick_get() - start, 1u) << "it went on past the cycle";
    EXPECT_EQ(kelsim_run_until(flag_set, &both_taken, 100), KELSIM_DEADLOCK) << "a cycle already there";
    EXPECT_EQ(kel_tick_get() - start, 1u);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(kelsim_advance(100000), KELSIM_OK);
    EXPECT_EQ(kel_mutex_delete(first), 0);
    EXPECT_EQ(kel_mutex_delete(second), 0);
}

// The dump names a thread's own priority first and the inherited one
// beside it, and a timed wait's end as the tick kel_tick_get will show.
TEST_F(Progress, DumpShowsOwnAndInheritedPriorityAndTheTickAWaitLastsUntil)
{
    kelsim_set_tick(5000);
    kel_mutex_t held = kel_mutex_create("held", KEL_IPC_FLAG_FIFO);
    kel_sem_t never = kel_sem_create("never", 0, KEL_IPC_FLAG_FIFO);
    core_test::kel_task owner([&] {
        kel_mutex_take(held, KEL_WAIT_FOREVER);
        kel_sem_take(never, 10);
        return kel_mutex_release(held);
    });
    kel_thread_t low = kel_thread_create("low", core_test::kel_task::entry, &owner, 16384, 12, 10);
    ASSERT_NE(low, nullptr);
    ASSERT_EQ(kel_thread_startup(low), 0);
    run([&] {
        const kel_err_t rc = kel_mutex_take(held, KEL_WAIT_FOREVER);
        kel_mutex_release(held);
        return rc;
    }, "urgent");  // priority 10
    const std::string dump = dump_text();
    EXPECT_THAT(dump, HasSubstr("kel thread \"low\" priority 12 (10 inherited): blocked in sem_take on semaphore "
                                "\"never\""));
    EXPECT_THAT(dump, HasSubstr(", until virtual tick 5010; stack ")) << dump;
    EXPECT_THAT(dump, HasSubstr("kel thread \"urgent\" priority 10: blocked in mutex_take on mutex \"held\""));
    EXPECT_EQ(kelsim_advance(10), KELSIM_OK);
    EXPECT_TRUE(owner.done());
    EXPECT_EQ(kel_mutex_delete(held), 0);
    EXPECT_EQ(kel_sem_delete(never), 0);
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
    // Calls of this thread go on without waiting for the spinner: at 0.1 s
    // each these would take twenty seconds, past the test's time limit.
    for (int i = 0; i < 200; ++i)
        kel_tick_get();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines(err), 1) << err;
    EXPECT_THAT(err, HasSubstr("kel thread \"spinner\" (priority 7) holds the CPU without a kernel call since it "
                               "last waited"));

    stop = true;
    int status = KELSIM_SPINNING;
    for (int i = 0; i < 100 && status == KELSIM_SPINNING; ++i)
        status = kelsim_settle();
    EXPECT_EQ(status, KELSIM_OK);
    kelsim_set_settle_limit_ms(60000);
}

// The context is the prefix to print. No newline is added, since the report brings its own.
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
                                  "  at tick 0 \\(virtual time\\)\n"
                                  "  host thread \"[^\"]*\": blocked in sem_take on semaphore \"nobody\" "
                                  "\\(0x[0-9a-f]+\\), without a timeout\n"));
}

// Without a time limit anywhere the cycle ends the run the moment it
// closes, the report going to the handler: nobody needs to settle or
// advance for it.
TEST(Verdict, ACycleOfMutexWaitsEndsTheRunTheMomentItCloses)
{
    const std::string path = "progress_cycle_" + std::to_string(getpid()) + ".txt";
    const std::string what = sched_test::in_child_within(10, [&] {
        if (std::freopen(path.c_str(), "w", stderr) == nullptr)
            return 1;
        kelsim_use_virtual_time(1);
        kelsim_on_verdict(report_in_my_words, const_cast<char *>("handler"));
        static kel_mutex_t m[2];
        m[0] = kel_mutex_create("m1", KEL_IPC_FLAG_FIFO);
        m[1] = kel_mutex_create("m2", KEL_IPC_FLAG_FIFO);
        kel_mutex_take(m[0], KEL_WAIT_FOREVER);
        kel_thread_t b = kel_thread_create(
            "B",
            [](void *) {
                kel_mutex_take(m[1], KEL_WAIT_FOREVER);
                kel_mutex_take(m[0], KEL_WAIT_FOREVER);
            },
            nullptr, 16384, 10, 10);
        if (b == nullptr || kel_thread_startup(b) != 0 || kelsim_settle() != KELSIM_OK)
            return 1;
        kel_mutex_take(m[1], KEL_WAIT_FOREVER);
        return 0;
    });
    const std::string err = sched_test::file_text(path);
    std::remove(path.c_str());
    EXPECT_EQ(what, "answered " + std::to_string(KELSIM_EXIT_STUCK));
    EXPECT_THAT(err, MatchesRegex("handler: kelsim: deadlock: [^ ]+ -> m2 -> B -> m1 -> [^ ]+\n"
                                  "  at tick 0 \\(virtual time\\)\n"
                                  "  host thread [^\n]*: blocked in mutex_take on mutex \"m2\" [^\n]*owned by "
                                  "kel thread \"B\", without a timeout\n"
                                  "  kel thread \"B\" priority 10: blocked in mutex_take on mutex \"m1\" "
                                  "[^\n]*owned by host thread [^\n]*, without a timeout; stack [0-9,]+ of 16,384 bytes\n"));
}

}  // namespace
