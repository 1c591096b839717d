/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Computation that takes time, in virtual time with a charged time model:
 *   poll      a thread polls the tick for a flag nobody sets, with a
 *             timeout of 50 ticks: it ends at tick 50, after a number of
 *             polls the model fixes;
 *   preempt   a priority-20 thread computes for 20 ticks of charged time
 *             (calling the kernel as it goes) while a priority-10 thread
 *             wakes every 5 ticks: each wake comes at most a tick late.
 */
#include <stdio.h>
#include <string.h>

#include "kel.h"

static kel_sem_t finished;
static volatile int flag;

static void poller(void *unused)
{
    (void)unused;
    const kel_tick_t t0 = kel_tick_get();
    unsigned long polls = 0;
    while (!flag && kel_tick_get() - t0 < 50)
        ++polls;
    printf("poll: ended at tick %lu after %lu polls\n", (unsigned long)(kel_tick_get() - t0), polls);
    kel_sem_release(finished);
}

static volatile kel_tick_t computed_from, computed_to;

static void computer(void *unused)
{
    (void)unused;
    computed_from = kel_tick_get();
    while (kel_tick_get() - computed_from < 20)
        ;
    computed_to = kel_tick_get();
    kel_sem_release(finished);
}

static void ticker(void *unused)
{
    (void)unused;
    kel_tick_t due = kel_tick_get();
    unsigned latest = 0;
    for (int i = 0; i < 6; ++i) {
        due += 5;
        const kel_tick_t now = kel_tick_get();
        if (due > now)
            kel_thread_mdelay((kel_int32_t)(due - now));
        const unsigned late = (unsigned)(kel_tick_get() - due);
        if (late > latest)
            latest = late;
    }
    printf("preempt: the 5-tick period was at most %u ticks late\n", latest);
    kel_sem_release(finished);
}

static int start(const char *name, void (*entry)(void *), kel_uint8_t priority)
{
    kel_thread_t t = kel_thread_create(name, entry, NULL, 16384, priority, 10);
    return t != NULL && kel_thread_startup(t) == KEL_OK;
}

int main(int argc, char **argv)
{
    finished = kel_sem_create("finished", 0, 0);
    if (argc == 2 && strcmp(argv[1], "poll") == 0) {
        if (!start("poller", poller, 10))
            return 1;
        kel_sem_take(finished, KEL_WAIT_FOREVER);
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "preempt") == 0) {
        if (!start("ticker", ticker, 10) || !start("computer", computer, 20))
            return 1;
        kel_sem_take(finished, KEL_WAIT_FOREVER);
        kel_sem_take(finished, KEL_WAIT_FOREVER);
        printf("preempt: computed from tick %lu to %lu\n", (unsigned long)computed_from, (unsigned long)computed_to);
        return 0;
    }
    fprintf(stderr, "usage: compute_probe poll|preempt\n");
    return 2;
}
