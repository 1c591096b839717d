/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A heartbeat: a periodic software timer beats, and a worker thread takes
 * each beat, notes the tick it saw it at and prints it. After the last beat
 * the worker stops the timer and says it is done.
 */
#ifndef HEARTBEAT_H
#define HEARTBEAT_H

#include <kel.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HEARTBEAT_MAX_BEATS 64

struct heartbeat
{
    kel_timer_t  timer;
    kel_sem_t    beat;     /* released by the timer, once per period */
    kel_sem_t    done;     /* released by the worker after the last beat */
    kel_thread_t worker;
    unsigned     wanted;
    unsigned     seen;     /* beats the worker has taken so far */
    kel_tick_t   started;
    kel_tick_t   at[HEARTBEAT_MAX_BEATS];  /* ticks after the start */
};

/* Starts `beats` beats, one every `period_ms` milliseconds. Needs the timer
 * service (kel_system_timer_init) to be running. 0 on success. */
int  heartbeat_start(struct heartbeat *hb, unsigned period_ms, unsigned beats);
/* Waits until the last beat was taken, then releases what start made. */
void heartbeat_finish(struct heartbeat *hb);

#ifdef __cplusplus
}
#endif

#endif /* HEARTBEAT_H */
