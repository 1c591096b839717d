/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The instruction counter's workload: two threads hand a semaphore back and
 * forth ROUNDS times, each computing TURNS turns of a loop in between, so
 * that both the computation and the kernel calls weigh.
 *   bench_counter_workload [ROUNDS [TURNS]]   (default 20000 200)
 */
#include <stdio.h>
#include <stdlib.h>

#include "kel.h"

static kel_sem_t ping, pong, finished;
static unsigned long rounds = 20000, turns = 200;
static volatile unsigned long sum;

static void compute(void)
{
    for (unsigned long i = 0; i < turns; ++i)
        sum = sum + i;
}

static void server(void *unused)
{
    (void)unused;
    for (unsigned long r = 0; r < rounds; ++r) {
        kel_sem_take(ping, KEL_WAIT_FOREVER);
        compute();
        kel_sem_release(pong);
    }
}

static void client(void *unused)
{
    (void)unused;
    for (unsigned long r = 0; r < rounds; ++r) {
        compute();
        kel_sem_release(ping);
        kel_sem_take(pong, KEL_WAIT_FOREVER);
    }
    kel_sem_release(finished);
}

int main(int argc, char **argv)
{
    if (argc > 1)
        rounds = strtoul(argv[1], NULL, 10);
    if (argc > 2)
        turns = strtoul(argv[2], NULL, 10);
    ping = kel_sem_create("ping", 0, 0);
    pong = kel_sem_create("pong", 0, 0);
    finished = kel_sem_create("finished", 0, 0);
    kel_thread_t s = kel_thread_create("server", server, NULL, 16384, 10, 10);
    kel_thread_t c = kel_thread_create("client", client, NULL, 16384, 11, 10);
    if (s == NULL || c == NULL || kel_thread_startup(s) != KEL_OK || kel_thread_startup(c) != KEL_OK)
        return 1;
    kel_sem_take(finished, KEL_WAIT_FOREVER);
    printf("%lu rounds at tick %lu\n", rounds, (unsigned long)kel_tick_get());
    return 0;
}
