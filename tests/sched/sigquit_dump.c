/* SPDX-License-Identifier: Apache-2.0 */
/*
 * SIGQUIT prints the thread dump and the program goes on: a kel thread
 * waits on a semaphore, the program sends itself SIGQUIT with its stderr
 * going into a pipe it reads, copies what the kernel wrote to stdout, lets
 * the thread go and finishes.
 */
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "kel.h"
#include "kelsim.h"

static kel_sem_t held, finished;

static void sleeper(void *unused)
{
    (void)unused;
    kel_sem_take(held, KEL_WAIT_FOREVER);
    kel_sem_release(finished);
}

int main(void)
{
    held = kel_sem_create("held", 0, KEL_IPC_FLAG_FIFO);
    finished = kel_sem_create("finished", 0, KEL_IPC_FLAG_FIFO);
    kel_thread_t t = kel_thread_create("sleeper", sleeper, NULL, 16384, 9, 10);
    int fds[2];
    if (held == NULL || finished == NULL || t == NULL || kel_thread_startup(t) != KEL_OK || pipe(fds) != 0)
        return 1;
    /* The sleeper is blocked once the kernel has settled: no real time is
     * long enough on a busy machine. */
    if (kelsim_settle() != KELSIM_OK)
        return 1;
    const int saved = dup(2);
    dup2(fds[1], 2);
    alarm(20); /* a dump that never comes fails the run, it does not hang it */
    kill(getpid(), SIGQUIT); /* to the process: raise() would name this thread */
    char text[8192] = "";
    size_t have = 0;
    while (strstr(text, "semaphore \"held\"") == NULL && have < sizeof text - 1) {
        const ssize_t n = read(fds[0], text + have, sizeof text - 1 - have);
        if (n <= 0)
            return 1;
        have += (size_t)n;
        text[have] = '\0';
    }
    dup2(saved, 2);
    fputs(text, stdout);
    kel_sem_release(held);
    kel_sem_take(finished, KEL_WAIT_FOREVER);
    printf("finished\n");
    return 0;
}
