/* SPDX-License-Identifier: Apache-2.0 */
/*
 * An application that lives an hour of its own time: a software timer beats
 * every 12 s (300 beats), a sensor thread sleeps a second at a time and posts
 * readings to a logger through a mailbox, and the main thread waits an hour.
 * Written for the target: nothing here knows it runs on the hosted kernel.
 * Under KELSIM_TIME=virtual every line must carry the same tick every run.
 */
#include <stdio.h>

#include "kel.h"
#include "kelservice.h"

static kel_sem_t beat_sem;
static kel_mailbox_t readings;
static volatile int beats;

static void beat(void *unused)
{
    (void)unused;
    kel_sem_release(beat_sem);
}

static void counter(void *unused)
{
    (void)unused;
    for (;;) {
        if (kel_sem_take(beat_sem, KEL_WAIT_FOREVER) != KEL_OK)
            return;
        ++beats;
        if (beats % 50 == 0)
            printf("[%7u] beat %d\n", (unsigned)kel_tick_get(), beats);
    }
}

static void sensor(void *unused)
{
    (void)unused;
    for (kel_ubase_t reading = 1;; ++reading) {
        kel_thread_mdelay(1000);
        kel_mb_send(readings, reading);
    }
}

static void logger(void *unused)
{
    (void)unused;
    kel_ubase_t reading;
    while (kel_mb_recv(readings, &reading, KEL_WAIT_FOREVER) == KEL_OK)
        if (reading % 600 == 0)
            printf("[%7u] reading %lu\n", (unsigned)kel_tick_get(), (unsigned long)reading);
}

static int start(const char *name, void (*entry)(void *), kel_uint8_t priority)
{
    kel_thread_t t = kel_thread_create(name, entry, NULL, 16384, priority, 10);
    return t != NULL && kel_thread_startup(t) == KEL_OK ? 0 : -1;
}

int main(void)
{
    kel_system_timer_init(4096);
    beat_sem = kel_sem_create("beat", 0, KEL_IPC_FLAG_FIFO);
    readings = kel_mb_create("readings", 16, KEL_IPC_FLAG_FIFO);
    kel_timer_t timer = kel_timer_create("beat", beat, NULL, 12000, KEL_TIMER_PERIODIC);
    if (beat_sem == NULL || readings == NULL || timer == NULL || start("counter", counter, 10) != 0 ||
        start("sensor", sensor, 12) != 0 || start("logger", logger, 11) != 0 || kel_timer_start(timer) != KEL_OK)
        return 1;
    const kel_tick_t started = kel_tick_get();
    kel_thread_mdelay(3600 * 1000);
    printf("[%7u] an hour passed: %d beats\n", (unsigned)(kel_tick_get() - started), beats);
    return beats == 300 ? 0 : 1;
}
