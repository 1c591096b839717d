/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Computation that takes time, in virtual time with a charged time model:
 *   poll      a thread polls the tick for a flag nobody sets, with a
 *             timeout of 50 ticks: it ends at tick 50, after a number of
 *             polls the model fixes;
 *   preempt   a priority-20 thread computes for 20 ticks of charged time
 *             (calling the kernel as it goes) while a priority-10 thread
 *             wakes every 5 ticks: each wake comes at most a tick late;
 *   slices    two equally urgent threads with time slices of 5 ticks each
 *             compute for 10 ticks: they take turns every 5 ticks of
 *             charged time;
 *   slices-spin N
 *             as slices, but each computes N turns of a loop with no kernel
 *             call, writing down each turn it takes: only a model that
 *             stops it at the end of its slice lets them alternate;
 *   spin cpu MS | spin loops N
 *             as preempt, but the priority-20 thread makes no kernel call
 *             while it computes: MS milliseconds of its own CPU time, or N
 *             turns of a loop (a fixed count of instructions); only a
 *             model that stops it can keep the period.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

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

static double spin_cpu_ms;
static unsigned long spin_loops;
static volatile unsigned long spun;

static double cpu_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec / 1e6;
}

/* No kernel call between the two ticks read. */
static void spinner(void *unused)
{
    (void)unused;
    computed_from = kel_tick_get();
    if (spin_loops != 0) {
        for (unsigned long i = 0; i < spin_loops; ++i)
            spun = spun + i;
    } else {
        const double until = cpu_ms() + spin_cpu_ms;
        while (cpu_ms() < until)
            for (int i = 0; i < 2000; ++i)
                spun = spun + (unsigned long)i;
    }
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

static char turns[64];
static int turns_taken;
static char last_turn;

static void slicer(void *letter)
{
    const kel_tick_t from = kel_tick_get();
    unsigned long charged_ticks = 0;
    kel_tick_t last = from;
    while (charged_ticks < 10) {
        const kel_tick_t now = kel_tick_get();
        /* Only the ticks that passed while it ran are its own. */
        if (now - last <= 1)
            charged_ticks += now - last;
        last = now;
        if (last_turn != *(const char *)letter && turns_taken < (int)sizeof turns - 16) {
            last_turn = *(const char *)letter;
            /* The tick `now` was read before the turn changed hands. */
            turns_taken += sprintf(turns + turns_taken, "%c@%lu ", last_turn, (unsigned long)kel_tick_get());
        }
    }
    kel_sem_release(finished);
}

static int start_with(const char *name, void (*entry)(void *), void *parameter, kel_uint8_t priority)
{
    kel_thread_t t = kel_thread_create(name, entry, parameter, 16384, priority, 10);
    return t != NULL && kel_thread_startup(t) == KEL_OK;
}

static int start(const char *name, void (*entry)(void *), kel_uint8_t priority)
{
    return start_with(name, entry, NULL, priority);
}

static unsigned long spin_turns;
static char spun_turns[64];
static volatile int spun_taken;

/* No kernel call from its first turn to its last. */
static void slice_spinner(void *letter)
{
    const char me = *(const char *)letter;
    for (unsigned long i = 0; i < spin_turns; ++i)
        if (spun_taken == 0 || (spun_turns[spun_taken - 1] != me && spun_taken < (int)sizeof spun_turns - 1))
            spun_turns[spun_taken++] = me;
    kel_sem_release(finished);
}

/* Started by a more urgent thread, both are ready when it ends. */
static void start_slicers(void *spinning)
{
    static const char a = 'A', b = 'B';
    void (*entry)(void *) = spinning != NULL ? slice_spinner : slicer;
    kel_thread_t ta = kel_thread_create("A", entry, (void *)&a, 16384, 10, 5);
    kel_thread_t tb = kel_thread_create("B", entry, (void *)&b, 16384, 10, 5);
    if (ta != NULL)
        kel_thread_startup(ta);
    if (tb != NULL)
        kel_thread_startup(tb);
}

/* The ticker and a priority-20 thread that computes, to their ends. */
static int beside_the_ticker(const char *mode, const char *name, void (*entry)(void *))
{
    if (!start("ticker", ticker, 10) || !start(name, entry, 20))
        return 1;
    kel_sem_take(finished, KEL_WAIT_FOREVER);
    kel_sem_take(finished, KEL_WAIT_FOREVER);
    printf("%s: computed from tick %lu to %lu\n", mode, (unsigned long)computed_from, (unsigned long)computed_to);
    return 0;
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
    if (argc == 2 && strcmp(argv[1], "preempt") == 0)
        return beside_the_ticker("preempt", "computer", computer);
    if (argc == 2 && strcmp(argv[1], "slices") == 0) {
        if (!start("starter", start_slicers, 5))
            return 1;
        kel_sem_take(finished, KEL_WAIT_FOREVER);
        kel_sem_take(finished, KEL_WAIT_FOREVER);
        printf("slices: %s\n", turns);
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "slices-spin") == 0) {
        spin_turns = strtoul(argv[2], NULL, 10);
        if (!start_with("starter", start_slicers, (void *)"spinning", 5))
            return 1;
        kel_sem_take(finished, KEL_WAIT_FOREVER);
        kel_sem_take(finished, KEL_WAIT_FOREVER);
        printf("slices-spin: %s at tick %lu\n", spun_turns, (unsigned long)kel_tick_get());
        return 0;
    }
    if (argc == 4 && strcmp(argv[1], "spin") == 0) {
        if (strcmp(argv[2], "cpu") == 0)
            spin_cpu_ms = atof(argv[3]);
        else
            spin_loops = strtoul(argv[3], NULL, 10);
        return beside_the_ticker("spin", "spinner", spinner);
    }
    fprintf(stderr, "usage: compute_probe poll|preempt|slices|slices-spin N|spin cpu MS|spin loops N\n");
    return 2;
}
