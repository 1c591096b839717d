// SPDX-License-Identifier: Apache-2.0
// Counting semaphores and the mutex that its owner may take again.
#include "core_support.h"

namespace {

using core_test::CoreTest;
using core_test::kel_task;

using Semaphore = CoreTest;
using Mutex = CoreTest;

TEST_F(Semaphore, CountsReleasesAndWakesOneTakerPerRelease)
{
    kel_sem_t sem = kel_sem_create("count", 2, KEL_IPC_FLAG_FIFO);
    ASSERT_NE(sem, nullptr);
    EXPECT_EQ(kel_sem_take(sem, 0), 0);
    EXPECT_EQ(kel_sem_take(sem, 0), 0);
    EXPECT_EQ(kel_sem_take(sem, 0), KELSIM_ETIMEOUT);

    // Both takers block on a count of 0. Which of them a release wakes is left open: the sum of
    // the two done() flags must be 1, whichever it is.
    kel_task &a = run([&] { return kel_sem_take(sem, KEL_WAIT_FOREVER); });
    kel_task &b = run([&] { return kel_sem_take(sem, KEL_WAIT_FOREVER); });
    EXPECT_EQ(kel_sem_release(sem), 0);
    kelsim_settle();
    EXPECT_EQ(a.done() + b.done(), 1) << "one release, one taker";
    EXPECT_EQ(kel_sem_release(sem), 0);
    kelsim_settle();
    EXPECT_TRUE(a.done() && b.done());
    EXPECT_EQ(kel_sem_take(sem, 0), KELSIM_ETIMEOUT) << "both releases were consumed";
    EXPECT_EQ(kel_sem_delete(sem), 0);
}

TEST_F(Mutex, OwnerTakesAgainAndHoldsUntilEveryTakeIsReleased)
{
    kel_mutex_t m = kel_mutex_create("rec", KEL_IPC_FLAG_FIFO);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(kel_mutex_take(m, KEL_WAIT_FOREVER), 0);
    // A wait of 0 makes the point: if the owner were treated like other takers, this would time
    // out.
    ASSERT_EQ(kel_mutex_take(m, 0), 0) << "the owner is admitted again without waiting";

    // The task ends without releasing, so the mutex stays owned by its thread and the test's own
    // thread is the outsider in the checks that follow.
    kel_task &other = run([&] { return kel_mutex_take(m, KEL_WAIT_FOREVER); });
    EXPECT_EQ(kel_mutex_release(m), 0);
    kelsim_settle();
    EXPECT_FALSE(other.done()) << "one take is still unmatched";
    EXPECT_EQ(kel_mutex_release(m), 0);
    kelsim_settle();
    ASSERT_TRUE(other.done());
    EXPECT_EQ(other.result(), 0);

    // Now the other thread owns it.
    EXPECT_EQ(kel_mutex_take(m, 0), KELSIM_ETIMEOUT);
    // Releasing a mutex that another thread owns gives the same code as releasing a free one.
    EXPECT_EQ(kel_mutex_release(m), KELSIM_EBUSY);
    EXPECT_EQ(kel_get_errno(), KELSIM_EBUSY);
    // Deleting succeeds although the mutex was never released by its last owner.
    EXPECT_EQ(kel_mutex_delete(m), 0);
}

TEST_F(Mutex, ReleaseOfAFreeMutexIsRefused)
{
    kel_mutex_t m = kel_mutex_create("free", KEL_IPC_FLAG_FIFO);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(kel_mutex_release(m), KELSIM_EBUSY);
    // The refused release must leave no trace: one take and one release still balance, and the
    // next release is refused again.
    ASSERT_EQ(kel_mutex_take(m, 0), 0);
    EXPECT_EQ(kel_mutex_release(m), 0);
    EXPECT_EQ(kel_mutex_release(m), KELSIM_EBUSY) << "more releases than takes";
    EXPECT_EQ(kel_mutex_delete(m), 0);
}

}  // namespace
