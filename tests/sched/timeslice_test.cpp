// SPDX-License-Identifier: Apache-2.0
// Time slices under the single-CPU scheduler in real time: a thread that
// spins on kernel calls without ever blocking gives the CPU to a ready
// equal once its slice has run out, as a tick-driven kernel would. (In
// virtual time nothing rotates equals: a run must not depend on how fast
// the host is.) Real time, so a process of its own: ctest gives each test one.
//
// Also in real time: a thread readied, or timed out, while a more urgent
// one keeps the CPU waits for its turn without spinning on the host.
#include <pthread.h>
#include <time.h>

#include <atomic>

#include <gtest/gtest.h>

#include "kel.h"
#include "kelsim.h"

namespace {

std::atomic<bool> equal_ran{false};
std::atomic<bool> spinner_saw_it{false};

// Spins on the tick until its equal has run, or for three seconds: far past
// its 5 ms slice, so the test fails in seconds if nothing rotates.
void spinner(void *)
{
    const kel_tick_t start = kel_tick_get();
    while (!equal_ran.load() && kel_tick_get() - start < 3000) {
    }
    spinner_saw_it = equal_ran.load();
}

void equal(void *) { equal_ran = true; }

// Starts both, so that they are ready together when it ends.
void starter(void *)
{
    kel_thread_t spin = kel_thread_create("spinner", spinner, nullptr, 16384, 10, 5);
    kel_thread_t other = kel_thread_create("equal", equal, nullptr, 16384, 10, 5);
    if (spin != nullptr && other != nullptr) {
        kel_thread_startup(spin);
        kel_thread_startup(other);
    }
}

TEST(TimeSlice, SpinningThreadLetsAReadyEqualInWhenItsSliceRunsOut)
{
    ASSERT_EQ(kelsim_virtual_time(), 0);
    ASSERT_EQ(kelsim_set_scheduler(KELSIM_SCHED_SINGLE), 0);
    kel_thread_t t = kel_thread_create("starter", starter, nullptr, 16384, 5, 5);
    ASSERT_NE(t, nullptr);
    // A host thread's call returns once what it readied has run and blocked
    // or ended: here, once both equals have ended.
    ASSERT_EQ(kel_thread_startup(t), 0);
    kelsim_settle();
    EXPECT_TRUE(equal_ran.load());
    EXPECT_TRUE(spinner_saw_it.load()) << "the spinner kept its equal out for its whole run";
}

// A slice (20 ms here) is used up by running, whoever interrupts it: the lowest
// producer is preempted by its more urgent consumer at every send, and
// keeps only the rest of its slice each time, so its three equals, which
// sleep a tick at each round, get their rounds in.
std::atomic<int> rounds[3];
std::atomic<bool> equals_stop{false};
std::atomic<bool> producer_saw_them{false};
kel_sem_t to_consumer;

void consumer(void *)
{
    while (kel_sem_take(to_consumer, KEL_WAIT_FOREVER) == KEL_OK) {
    }
}

bool every_equal_had(int wanted)
{
    for (const std::atomic<int> &r : rounds)
        if (r.load() < wanted)
            return false;
    return true;
}

void producer(void *)
{
    const kel_tick_t start = kel_tick_get();
    while (!every_equal_had(10) && kel_tick_get() - start < 3000)
        kel_sem_release(to_consumer);
    producer_saw_them = every_equal_had(10);
    equals_stop = true;
}

void one_of_three(void *round_count)
{
    auto *count = static_cast<std::atomic<int> *>(round_count);
    while (!equals_stop.load()) {
        ++*count;
        kel_thread_mdelay(1);
    }
}

void starts_producer_and_equals(void *)
{
    kel_thread_t p = kel_thread_create("producer", producer, nullptr, 16384, 20, 20);
    if (p != nullptr)
        kel_thread_startup(p);
    for (std::atomic<int> &r : rounds) {
        kel_thread_t e = kel_thread_create("equal", one_of_three, &r, 16384, 20, 5);
        if (e != nullptr)
            kel_thread_startup(e);
    }
}

TEST(TimeSlice, APreemptedThreadKeepsOnlyTheRestOfItsSlice)
{
    ASSERT_EQ(kelsim_set_scheduler(KELSIM_SCHED_SINGLE), 0);
    to_consumer = kel_sem_create("to_consumer", 0, KEL_IPC_FLAG_FIFO);
    kel_thread_t c = kel_thread_create("consumer", consumer, nullptr, 16384, 10, 5);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(kel_thread_startup(c), 0);
    kel_thread_t s = kel_thread_create("starter", starts_producer_and_equals, nullptr, 16384, 5, 5);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(kel_thread_startup(s), 0);
    while (!equals_stop.load())
        kelsim_settle();
    EXPECT_TRUE(producer_saw_them.load()) << "rounds of the equals in three seconds: " << rounds[0].load() << ", "
                                          << rounds[1].load() << ", " << rounds[2].load();
}

// When the urgent thread releases the waiter's object.
enum class release { never, at_once, past_the_deadline };

// A thread that can run (its object came, or its deadline passed) but that
// a more urgent thread keeps from the CPU past its deadline waits for its
// turn asleep, and its wait answers by what came first. The urgent thread
// keeps the CPU for 400 ms of kernel calls; the waiter's host thread must
// use far less of the host's CPU than that meanwhile.
struct kept_out {
    release released = release::never;
    kel_sem_t sem = nullptr;
    pthread_t waiter_thread{};
    std::atomic<bool> waiter_started{false};
    std::atomic<kel_err_t> answer{1};
    double waiter_cpu_s = -1;
    double urgent_cpu_s = -1;
};

double cpu_seconds(pthread_t thread)
{
    clockid_t clock;
    timespec ts{};
    if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &ts) != 0)
        return -1;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void kept_waiter(void *self)
{
    auto *k = static_cast<kept_out *>(self);
    k->waiter_thread = pthread_self();
    k->waiter_started = true;
    k->answer = kel_sem_take(k->sem, 20);
}

void keeps_the_cpu(void *self)
{
    auto *k = static_cast<kept_out *>(self);
    const double waiter_before = cpu_seconds(k->waiter_thread);
    const double mine_before = cpu_seconds(pthread_self());
    if (k->released == release::at_once)
        kel_sem_release(k->sem);
    const kel_tick_t start = kel_tick_get();
    // In real time the waiter's deadline is seen when its host thread's
    // timed park ends, a moment the host decides: the release comes long
    // after it (180 ticks), so that a loaded host cannot make it first.
    while (kel_tick_get() - start < 200) {
    }
    // The waiter's deadline (20 ticks) has gone by: it answers so.
    if (k->released == release::past_the_deadline)
        kel_sem_release(k->sem);
    while (kel_tick_get() - start < 400) {
    }
    k->waiter_cpu_s = cpu_seconds(k->waiter_thread) - waiter_before;
    k->urgent_cpu_s = cpu_seconds(pthread_self()) - mine_before;
}

class KeptFromTheCpu : public ::testing::TestWithParam<release> {};

TEST_P(KeptFromTheCpu, PastItsDeadlineAThreadWaitsAsleepAndAnswersByWhatCameFirst)
{
    ASSERT_EQ(kelsim_set_scheduler(KELSIM_SCHED_SINGLE), 0);
    // What may spin is the waiter's own host thread: fibers share one.
    ASSERT_EQ(kelsim_set_carrier(KELSIM_CARRIER_THREAD), 0);
    static kept_out k;
    k.released = GetParam();
    k.sem = kel_sem_create("object", 0, KEL_IPC_FLAG_FIFO);
    kel_thread_t w = kel_thread_create("waiter", kept_waiter, &k, 16384, 10, 0);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(kel_thread_startup(w), 0);
    ASSERT_TRUE(k.waiter_started.load());
    kel_thread_t u = kel_thread_create("urgent", keeps_the_cpu, &k, 16384, 5, 0);
    ASSERT_NE(u, nullptr);
    ASSERT_EQ(kel_thread_startup(u), 0);
    kelsim_settle();
    EXPECT_EQ(k.answer.load(), k.released == release::at_once ? KEL_OK : static_cast<kel_err_t>(KELSIM_ETIMEOUT));
    ASSERT_GT(k.urgent_cpu_s, 0.0);
    EXPECT_LT(k.waiter_cpu_s, k.urgent_cpu_s / 10)
        << "the waiter's host thread spun for " << k.waiter_cpu_s << " s while the urgent one ran "
        << k.urgent_cpu_s << " s";
}

INSTANTIATE_TEST_SUITE_P(ObjectCameOrNot, KeptFromTheCpu,
                         ::testing::Values(release::at_once, release::never, release::past_the_deadline));

}  // namespace
