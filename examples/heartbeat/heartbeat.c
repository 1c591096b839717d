/* SPDX-License-Identifier: Apache-2.0 */
#include "heartbeat.h"

#include <stdio.h>

/* Runs on the timer service's thread: it only hands the beat on. */
static void beat(void *parameter)
{
    struct heartbeat *hb = (struct heartbeat *)parameter;
    kel_sem_release(hb->beat);
}

static void worker(void *parameter)
{
    struct heartbeat *hb = (struct heartbeat *)parameter;
    while (hb->seen < hb->wanted) {
        if (kel_sem_take(hb->beat, KEL_WAIT_FOREVER) != KEL_OK)
            break;
        /* The loop condition keeps seen below wanted, which heartbeat_start caps at
           HEARTBEAT_MAX_BEATS, so this index stays inside at[]. */
        hb->at[hb->seen] = kel_tick_get() - hb->started;
        hb->seen++;
        printf("beat %u at %u ms\n", hb->seen, (unsigned)hb->at[hb->seen - 1]);
        fflush(stdout);
    }
    /* Stopped before done is released, because heartbeat_finish goes on to delete the timer once
       its wait on done ends. */
    kel_timer_stop(hb->timer);
    kel_sem_release(hb->done);
}

int heartbeat_start(struct heartbeat *hb, unsigned period_ms, unsigned beats)
{
    if (beats == 0 || beats > HEARTBEAT_MAX_BEATS || period_ms == 0)
        return -1;
    hb->wanted = beats;
    hb->seen = 0;
    hb->beat = kel_sem_create("hb_beat", 0, KEL_IPC_FLAG_FIFO);
    hb->done = kel_sem_create("hb_done", 0, KEL_IPC_FLAG_FIFO);
    hb->timer = kel_timer_create("hb", beat, hb, kel_tick_from_millisecond((kel_int32_t)period_ms),
                                 KEL_TIMER_PERIODIC);
    hb->worker = kel_thread_create("hb_work", worker, hb, 8192, 10, 10);
    if (hb->beat == NULL || hb->done == NULL || hb->timer == NULL || hb->worker == NULL)
        return -1;
    /* Taken before the worker or the timer runs, since the worker subtracts it from the tick of
       each beat: with a start at tick 1000 and a period of 100 ticks, a first beat seen at 1100 is
       stored as 100. */
    hb->started = kel_tick_get();
    if (kel_thread_startup(hb->worker) != KEL_OK || kel_timer_start(hb->timer) != KEL_OK)
        return -1;
    return 0;
}

void heartbeat_finish(struct heartbeat *hb)
{
    kel_sem_take(hb->done, KEL_WAIT_FOREVER);
    /* The timer goes before the beat semaphore, because its callback releases that semaphore. */
    kel_timer_delete(hb->timer);
    kel_sem_delete(hb->beat);
    kel_sem_delete(hb->done);
}
