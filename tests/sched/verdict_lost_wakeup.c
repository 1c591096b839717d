/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A thread waits for a semaphore that nobody releases, with no timer
 * pending; the main thread waits for the thread. Run under
 * KELSIM_TIME=virtual: the kernel must see that nothing can happen any more
 * and end the process with its report.
 */
#include <stdio.h>

#include "kel.h"

static kel_sem_t never, finish;

static void waiter(void *unused)
{
    (void)unused;
    kel_sem_take(never, KEL_WAIT_FOREVER);
    kel_sem_release(finish);
}

int main(void)
{
    never = kel_sem_create("never", 0, 0);
    finish = kel_sem_create("finish", 0, 0);
    kel_thread_t t = kel_thread_create("waiter", waiter, NULL, 16384, 10, 10);
    if (t == NULL || kel_thread_startup(t) != KEL_OK)
        return 1;
    kel_sem_take(finish, KEL_WAIT_FOREVER);
    printf("woken?\n");
    return 0;
}
