/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A kel thread waits for a flag with a timeout the way drivers do, by
 * polling the tick: in free-running virtual time the clock stands still
 * while it runs, so the kernel must name it within a second, with the call
 * it repeats. A host thread sets the flag after 1.5 s of real time so that
 * the run ends; meanwhile the main thread's kernel calls go on at once.
 */
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

#include "kel.h"

/* Set by a host thread, read by the poller: atomic, as a device register
 * would be to the CPU. */
static int flag;
static kel_sem_t done;

static void poller(void *unused)
{
    (void)unused;
    const kel_tick_t t0 = kel_tick_get();
    while (!__atomic_load_n(&flag, __ATOMIC_RELAXED) && kel_tick_get() - t0 < 50) {
    }
    kel_sem_release(done);
}

static void *set_flag_later(void *unused)
{
    (void)unused;
    usleep(1500 * 1000);
    __atomic_store_n(&flag, 1, __ATOMIC_RELAXED);
    return NULL;
}

int main(void)
{
    done = kel_sem_create("done", 0, KEL_IPC_FLAG_FIFO);
    kel_thread_t t = kel_thread_create("poller", poller, NULL, 16384, 10, 10);
    pthread_t setter;
    if (done == NULL || t == NULL || kel_thread_startup(t) != KEL_OK ||
        pthread_create(&setter, NULL, set_flag_later, NULL) != 0)
        return 1;
    /* Each goes on without waiting for the poller: at 0.1 s each, the run
     * would take twenty seconds, past its guard. */
    for (int i = 0; i < 200; ++i)
        kel_tick_get();
    kel_sem_take(done, KEL_WAIT_FOREVER);
    pthread_join(setter, NULL);
    printf("flag %d at tick %u\n", __atomic_load_n(&flag, __ATOMIC_RELAXED), (unsigned)kel_tick_get());
    return 0;
}
