// SPDX-License-Identifier: Apache-2.0
// Test bodies that can never finish, on the fixture: the kernel's verdict
// must fail the running test with its report and end the process with
// KELSIM_EXIT_STUCK instead of hanging. Run by stuck.cmake, which checks
// the output and the status; not a test of its own.
#include "kelsim_gtest.hpp"

namespace {

class Stuck : public kelsim_gtest::VirtualTimeTest
{
};

kel_mutex_t m_one, m_two;
kel_sem_t go, finish;

// alpha holds m_one and waits until beta holds m_two; then each wants the
// other's mutex. A semaphore orders them, so no time has to pass.
void alpha(void *)
{
    kel_mutex_take(m_one, KEL_WAIT_FOREVER);
    kel_sem_take(go, KEL_WAIT_FOREVER);
    kel_mutex_take(m_two, KEL_WAIT_FOREVER);
    kel_sem_release(finish);
}

void beta(void *)
{
    kel_mutex_take(m_two, KEL_WAIT_FOREVER);
    kel_sem_release(go);
    kel_mutex_take(m_one, KEL_WAIT_FOREVER);
    kel_sem_release(finish);
}

TEST_F(Stuck, APassingTestRunsFirst)
{
    EXPECT_TRUE(advance(10));
}

TEST_F(Stuck, TwoThreadsTakeTwoMutexesInOppositeOrders)
{
    m_one = kel_mutex_create("m_one", 0);
    m_two = kel_mutex_create("m_two", 0);
    go = kel_sem_create("go", 0, 0);
    finish = kel_sem_create("finish", 0, 0);
    kel_thread_t a = kel_thread_create("alpha", alpha, nullptr, 16384, 10, 10);
    kel_thread_t b = kel_thread_create("beta", beta, nullptr, 16384, 12, 10);
    ASSERT_TRUE(a != nullptr && b != nullptr);
    ASSERT_EQ(kel_thread_startup(a), KEL_OK);
    ASSERT_EQ(kel_thread_startup(b), KEL_OK);
    kel_sem_take(finish, KEL_WAIT_FOREVER);
    kel_sem_take(finish, KEL_WAIT_FOREVER);
    ADD_FAILURE() << "both threads finished: no deadlock";
}

TEST_F(Stuck, WaitsForTimeNobodyAdvances)
{
    kel_sem_t later = kel_sem_create("later", 0, 0);
    ASSERT_NE(later, nullptr);
    EXPECT_EQ(kel_sem_take(later, 100), KEL_OK) << "the wait ended";
}

TEST_F(Stuck, NeverRuns)
{
    ADD_FAILURE() << "a test after the verdict ran";
}

}  // namespace
