/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Two threads take two mutexes in opposite orders and deadlock; the main
 * thread waits for a semaphore that only they would release. Run under
 * KELSIM_TIME=virtual: the kernel must see that nothing can happen any more
 * and end the process with its report, naming the cycle.
 */
#include <stdio.h>

#include "kel.h"

static kel_mutex_t m_one, m_two;
static kel_sem_t finish;

static void take_both(kel_mutex_t first, kel_mutex_t second)
{
    kel_mutex_take(first, KEL_WAIT_FOREVER);
    kel_thread_mdelay(1); /* the other one takes its first mutex meanwhile */
    kel_mutex_take(second, KEL_WAIT_FOREVER);
    kel_mutex_release(second);
    kel_mutex_release(first);
    kel_sem_release(finish);
}

static void alpha(void *unused)
{
    (void)unused;
    take_both(m_one, m_two);
}

static void beta(void *unused)
{
    (void)unused;
    take_both(m_two, m_one);
}

int main(void)
{
    m_one = kel_mutex_create("m_one", 0);
    m_two = kel_mutex_create("m_two", 0);
    finish = kel_sem_create("finish", 0, 0);
    kel_thread_t a = kel_thread_create("alpha", alpha, NULL, 16384, 10, 10);
    kel_thread_t b = kel_thread_create("beta", beta, NULL, 16384, 12, 10);
    if (a == NULL || b == NULL || kel_thread_startup(a) != KEL_OK || kel_thread_startup(b) != KEL_OK)
        return 1;
    kel_sem_take(finish, KEL_WAIT_FOREVER);
    kel_sem_take(finish, KEL_WAIT_FOREVER);
    printf("no deadlock?\n");
    return 0;
}
