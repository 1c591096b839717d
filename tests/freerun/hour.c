/* SPDX-License-Identifier: Apache-2.0 */
/*
 * An hour of the application's own time: a periodic software timer fires
 * every 12 s (300 fires), and a worker naps a minute at a time (60 naps).
 * Nothing in it knows of the hosted kernel; run in free-running virtual
 * time it prints the tick it ended at, which must be the hour exactly.
 */
#include <stdio.h>

#include "kel.h"

#define FIRES 300
#define PERIOD_MS 12000
#define NAPS 60
#define NAP_MS 60000

static kel_sem_t fired_all, napped_all;
static volatile int fires;

static void fire(void *unused)
{
    (void)unused;
    if (++fires == FIRES)
        kel_sem_release(fired_all);
}

static void napper(void *unused)
{
    int i;
    (void)unused;
    for (i = 0; i < NAPS; ++i)
        kel_thread_mdelay(NAP_MS);
    kel_sem_release(napped_all);
}

int main(void)
{
    kel_tick_t start;
    kel_timer_t timer;
    kel_thread_t worker;

    kel_system_timer_init(8192);
    fired_all = kel_sem_create("fired_all", 0, 0);
    napped_all = kel_sem_create("napped_all", 0, 0);
    timer = kel_timer_create("every12s", fire, NULL, kel_tick_from_millisecond(PERIOD_MS), KEL_TIMER_PERIODIC);
    worker = kel_thread_create("napper", napper, NULL, 16384, 12, 10);
    if (fired_all == NULL || napped_all == NULL || timer == NULL || worker == NULL) {
        fprintf(stderr, "hour: cannot make its objects\n");
        return 1;
    }
    start = kel_tick_get();
    if (kel_timer_start(timer) != KEL_OK || kel_thread_startup(worker) != KEL_OK) {
        fprintf(stderr, "hour: cannot start\n");
        return 1;
    }
    kel_sem_take(fired_all, KEL_WAIT_FOREVER);
    kel_timer_stop(timer);
    kel_sem_take(napped_all, KEL_WAIT_FOREVER);
    printf("an hour: %d fires, %d naps, from tick %lu to tick %lu\n", fires, NAPS, (unsigned long)start,
           (unsigned long)kel_tick_get());
    return 0;
}
