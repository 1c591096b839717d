/* SPDX-License-Identifier: Apache-2.0 */
/* c_app STATUS [ARG...]: a worker thread echoes the first line of standard
 * input; the arguments go to standard output, a note to standard error, and
 * the program ends with STATUS. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <kel.h>

static char line[128];
static kel_sem_t echoed;

static void echo(void *parameter)
{
    (void)parameter;
    if (fgets(line, sizeof line, stdin) == NULL)
        strcpy(line, "(no input)\n");
    printf("worker: %s", line);
    kel_sem_release(echoed);
}

int main(int argc, char **argv)
{
    int i;
    kel_tick_t start = kel_tick_get();
    kel_thread_t worker;

    echoed = kel_sem_create("echoed", 0, KEL_IPC_FLAG_FIFO);
    worker = kel_thread_create("worker", echo, NULL, 8192, 10, 10);
    if (echoed == NULL || worker == NULL || kel_thread_startup(worker) != KEL_OK) {
        fprintf(stderr, "c_app: no worker\n");
        return 100;
    }
    if (kel_sem_take(echoed, KEL_WAIT_FOREVER) != KEL_OK) {
        fprintf(stderr, "c_app: the worker did not answer\n");
        return 101;
    }
    /* The tick follows the clock: a 20 ms delay takes at least 20 ticks. */
    kel_thread_mdelay(20);
    if (kel_tick_get() - start < 20) {
        fprintf(stderr, "c_app: the tick did not move with the delay\n");
        return 102;
    }
    for (i = 1; i < argc; i++)
        printf("arg %d: %s\n", i, argv[i]);
    fprintf(stderr, "c_app: done\n");
    return argc > 1 ? atoi(argv[1]) : 0;
}
