/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Threads that each hold a mutex and wait, without a time limit, for the one
 * the next holds, while a 10 ms periodic timer beats and the main thread
 * waits for it forever: the cycle is a deadlock the moment it closes, in
 * every clock, though the timer would keep free-running time moving and real
 * time never stands still.
 *
 *   verdict_cycle pair    alpha and beta take m_one and m_two in opposite orders
 *   verdict_cycle three   alpha, beta and gamma around m_one, m_two, m_three
 *   verdict_cycle host    beta and the main thread itself around m_one and m_two
 */
#include <stdio.h>
#include <stdint.h>
#include <string.h>

#include "kel.h"

static kel_mutex_t mutexes[3];
static kel_sem_t finish;
static kel_sem_t held;   /* one release for each member holding its own mutex */
static kel_sem_t go;     /* the members go on once all hold theirs */
static int ring = 2;

static void beat(void *unused)
{
    (void)unused;
}

/* Takes its own mutex, waits until the others hold theirs (member 0 counts
 * them and lets the rest go, so that no clock decides the order), then
 * wants the next. */
static void take_two(int which)
{
    kel_mutex_take(mutexes[which], KEL_WAIT_FOREVER);
    kel_sem_release(held);
    if (which == 0) {
        for (int i = 0; i < ring; ++i)
            kel_sem_take(held, KEL_WAIT_FOREVER);
        for (int i = 1; i < ring; ++i)
            kel_sem_release(go);
    } else {
        kel_sem_take(go, KEL_WAIT_FOREVER);
    }
    kel_mutex_take(mutexes[(which + 1) % ring], KEL_WAIT_FOREVER);
    kel_sem_release(finish);
}

static void member(void *which)
{
    take_two((int)(uintptr_t)which);
}

int main(int argc, char **argv)
{
    static const char *const names[] = {"alpha", "beta", "gamma"};
    const char *shape = argc > 1 ? argv[1] : "pair";
    const int host_takes_part = strcmp(shape, "host") == 0;
    ring = strcmp(shape, "three") == 0 ? 3 : 2;
    mutexes[0] = kel_mutex_create("m_one", 0);
    mutexes[1] = kel_mutex_create("m_two", 0);
    mutexes[2] = kel_mutex_create("m_three", 0);
    finish = kel_sem_create("finish", 0, 0);
    held = kel_sem_create("held", 0, 0);
    go = kel_sem_create("go", 0, 0);
    kel_system_timer_init(4096);
    kel_timer_t beats = kel_timer_create("beat", beat, NULL, 10, KEL_TIMER_PERIODIC);
    if (beats == NULL || kel_timer_start(beats) != KEL_OK)
        return 1;
    for (int i = host_takes_part ? 1 : 0; i < ring; ++i) {
        kel_thread_t t = kel_thread_create(names[i], member, (void *)(uintptr_t)i, 16384, 10, 10);
        if (t == NULL || kel_thread_startup(t) != KEL_OK)
            return 1;
    }
    if (host_takes_part)
        take_two(0);
    else
        kel_sem_take(finish, KEL_WAIT_FOREVER);
    printf("no deadlock?\n");
    return 0;
}
