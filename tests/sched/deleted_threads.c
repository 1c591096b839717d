/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A deleted thread stops as on the board: from the delete on it never runs
 * its own code again, and what it waited for stays for others.
 *
 *   deleted_threads ready     a more urgent thread starts the victim and
 *                             deletes it before it ever ran (single-CPU)
 *   deleted_threads blocked   the victim waits on a semaphore; released
 *                             after the delete, both counts stay there
 *   deleted_threads running   the victim loops on kernel calls on its own
 *                             host thread (parallel): at most the step it
 *                             was in finishes
 *   deleted_threads self      the victim deletes itself and ends in the call
 *
 * Prints "ok <shape>", or what went wrong and exit status 1.
 */
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "kel.h"

static atomic_ulong steps;
static kel_sem_t wake, done;
static kel_thread_t victim;

static void waits(void *unused)
{
    (void)unused;
    for (;;) {
        kel_sem_take(wake, KEL_WAIT_FOREVER);
        ++steps;
    }
}

static void loops(void *unused)
{
    (void)unused;
    for (;;) {
        kel_tick_get();
        ++steps;
    }
}

static void deletes_itself(void *unused)
{
    (void)unused;
    kel_thread_delete(kel_thread_self());
    ++steps;
}

static void starts_and_deletes(void *unused)
{
    (void)unused;
    victim = kel_thread_create("victim", loops, NULL, 16384, 10, 10);
    if (victim == NULL || kel_thread_startup(victim) != KEL_OK || kel_thread_delete(victim) != KEL_OK)
        steps = 1000;
    kel_sem_release(done);
}

static int fail(const char *what)
{
    printf("FAIL: %s (steps %lu)\n", what, atomic_load(&steps));
    return 1;
}

int main(int argc, char **argv)
{
    const char *shape = argc > 1 ? argv[1] : "";
    wake = kel_sem_create("wake", 0, KEL_IPC_FLAG_FIFO);
    done = kel_sem_create("done", 0, KEL_IPC_FLAG_FIFO);
    if (strcmp(shape, "ready") == 0) {
        kel_thread_t killer = kel_thread_create("killer", starts_and_deletes, NULL, 16384, 5, 10);
        if (killer == NULL || kel_thread_startup(killer) != KEL_OK)
            return fail("no killer");
        kel_sem_take(done, KEL_WAIT_FOREVER);
        kel_thread_mdelay(20);
        if (steps != 0)
            return fail("the victim ran");
    } else if (strcmp(shape, "blocked") == 0) {
        victim = kel_thread_create("victim", waits, NULL, 16384, 10, 10);
        if (victim == NULL || kel_thread_startup(victim) != KEL_OK)
            return fail("no victim");
        kel_thread_mdelay(10);
        if (kel_thread_delete(victim) != KEL_OK)
            return fail("the delete was refused");
        kel_sem_release(wake);
        kel_sem_release(wake);
        kel_thread_mdelay(20);
        if (steps != 0)
            return fail("the victim ran");
        if (kel_sem_take(wake, 0) != KEL_OK || kel_sem_take(wake, 0) != KEL_OK)
            return fail("the victim took a count");
    } else if (strcmp(shape, "running") == 0) {
        victim = kel_thread_create("victim", loops, NULL, 16384, 10, 10);
        if (victim == NULL || kel_thread_startup(victim) != KEL_OK)
            return fail("no victim");
        while (steps < 1000)
            usleep(1000);
        if (kel_thread_delete(victim) != KEL_OK)
            return fail("the delete was refused");
        const unsigned long at_delete = steps;
        usleep(50 * 1000);
        if (steps > at_delete + 1)
            return fail("the victim ran on");
    } else if (strcmp(shape, "self") == 0) {
        victim = kel_thread_create("victim", deletes_itself, NULL, 16384, 10, 10);
        if (victim == NULL || kel_thread_startup(victim) != KEL_OK)
            return fail("no victim");
        /* On a host thread of its own (the parallel scheduler) it runs when
         * the host lets it: a loaded host may take more than a tick. */
        for (int i = 0; i < 500 && kel_thread_find("victim") != NULL; ++i)
            kel_thread_mdelay(10);
        if (steps != 0)
            return fail("the victim went on after deleting itself");
    } else {
        return fail("usage: deleted_threads ready|blocked|running|self");
    }
    if (kel_thread_find("victim") != NULL)
        return fail("the victim is still listed");
    printf("ok %s\n", shape);
    return 0;
}
