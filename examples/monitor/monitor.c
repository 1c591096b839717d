/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A plant monitor: a sampler, a writer, a watchdog and a status server.
 *
 *   - a periodic software timer ("sample", every 10 ms) reads the sensor (a
 *     made-up but fixed curve) and puts the reading in the "samples" queue;
 *   - the writer takes the readings, keeps their sum, and once a second of
 *     readings (a batch of 100) is written, tells the watchdog it is alive;
 *   - the watchdog waits for each sign of life for two seconds at most, and
 *     counts the times the writer stalled;
 *   - the status server answers requests on the "status" channel with what
 *     has been written so far;
 *   - the main thread asks for the status once a second, prints it every ten
 *     minutes, and after the run's seconds (the argument, 2 by default)
 *     stops the sampler and prints the summary.
 *
 * Run it for an hour of its time in free-running virtual time:
 *   KELSIM_TIME=virtual monitor 3600    (or kel-run --virtual monitor 3600)
 * Everything it prints depends only on the tick, so every virtual run prints
 * the same; in real time the last batch may differ a little.
 */
#include <stdio.h>
#include <stdlib.h>

#include "kel.h"

#define PERIOD_MS 10
#define BATCH 100 /* samples: a second of them */
#define STALL_MS 2000
#define REPORT_EVERY_S 600

struct status
{
    unsigned long samples;
    unsigned long batches;
    unsigned long sum;
    unsigned long stalls;
    unsigned long dropped;
};

static kel_mq_t samples;
static kel_sem_t alive;
static kel_sem_t server_ready;
static kel_mutex_t status_lock;
static struct status now;
static volatile int stopping;

/* The sensor: a slow triangle wave on the tick, 0 to 999. */
static int sensor_at(kel_tick_t tick)
{
    const int phase = (int)((tick / PERIOD_MS) % 2000);
    return phase < 1000 ? phase : 1999 - phase;
}

static void sample(void *unused)
{
    (void)unused;
    const int value = sensor_at(kel_tick_get());
    if (kel_mq_send(samples, &value, sizeof value) != KEL_OK) {
        kel_mutex_take(status_lock, KEL_WAIT_FOREVER);
        ++now.dropped;
        kel_mutex_release(status_lock);
    }
}

static void writer(void *unused)
{
    (void)unused;
    for (;;) {
        int value = 0;
        if (kel_mq_recv(samples, &value, sizeof value, KEL_WAIT_FOREVER) != KEL_OK)
            return;
        kel_mutex_take(status_lock, KEL_WAIT_FOREVER);
        ++now.samples;
        now.sum += (unsigned long)value;
        const int batch_done = now.samples % BATCH == 0;
        if (batch_done)
            ++now.batches;
        kel_mutex_release(status_lock);
        if (batch_done)
            kel_sem_release(alive);
    }
}

static void watchdog(void *unused)
{
    (void)unused;
    while (!stopping) {
        if (kel_sem_take(alive, STALL_MS) != KEL_OK && !stopping) {
            kel_mutex_take(status_lock, KEL_WAIT_FOREVER);
            ++now.stalls;
            kel_mutex_release(status_lock);
        }
    }
}

static void status_server(void *unused)
{
    (void)unused;
    int fd = kel_channel_open("status", KEL_CHANNEL_FLAG_CREATE);
    kel_sem_release(server_ready);
    kel_channel_msg request;
    while (kel_channel_recv(fd, &request) == KEL_OK) {
        /* The request's buffer is the asker's: the status goes back in it. */
        if (request.u.b.buf != NULL && request.u.b.length >= sizeof now) {
            kel_mutex_take(status_lock, KEL_WAIT_FOREVER);
            *(struct status *)request.u.b.buf = now;
            kel_mutex_release(status_lock);
        }
        kel_channel_reply(fd, &request);
    }
    kel_channel_close(fd);
}

static void spawn(const char *name, void (*entry)(void *), kel_uint8_t priority)
{
    kel_thread_t t = kel_thread_create(name, entry, NULL, 8192, priority, 10);
    if (t == NULL || kel_thread_startup(t) != KEL_OK) {
        printf("monitor: could not start %s\n", name);
        exit(1);
    }
}

static int ask(int fd, struct status *got)
{
    kel_channel_msg request = {0}, reply = {0};
    request.u.b.buf = got;
    request.u.b.length = sizeof *got;
    return kel_channel_send_recv(fd, &request, &reply) == KEL_OK;
}

int main(int argc, char **argv)
{
    const long seconds = argc > 1 ? atol(argv[1]) : 2;
    if (seconds < 1 || seconds > 86400) {
        printf("monitor: run for 1 to 86400 seconds\n");
        return 2;
    }
    kel_system_timer_init(8192);
    samples = kel_mq_create("samples", sizeof(int), 64, KEL_IPC_FLAG_FIFO);
    alive = kel_sem_create("alive", 0, KEL_IPC_FLAG_FIFO);
    server_ready = kel_sem_create("ready", 0, KEL_IPC_FLAG_FIFO);
    status_lock = kel_mutex_create("status", KEL_IPC_FLAG_FIFO);
    kel_timer_t sampler = kel_timer_create("sample", sample, NULL, PERIOD_MS, KEL_TIMER_PERIODIC);
    if (samples == NULL || alive == NULL || server_ready == NULL || status_lock == NULL || sampler == NULL) {
        printf("monitor: could not set up\n");
        return 1;
    }
    spawn("writer", writer, 10);
    spawn("watchdog", watchdog, 8);
    spawn("status", status_server, 12);
    kel_sem_take(server_ready, KEL_WAIT_FOREVER);
    int fd = kel_channel_open("status", 0);
    if (fd < 0) {
        printf("monitor: no status channel\n");
        return 1;
    }

    kel_timer_start(sampler);
    struct status got = {0};
    for (long s = 1; s <= seconds; ++s) {
        kel_thread_mdelay(1000);
        if (!ask(fd, &got)) {
            printf("monitor: the status server did not answer\n");
            return 1;
        }
        if (s % REPORT_EVERY_S == 0)
            printf("[%5ld s] %lu samples in %lu batches, %lu stalls\n", s, got.samples, got.batches, got.stalls);
    }
    kel_timer_stop(sampler);
    kel_timer_delete(sampler);
    stopping = 1;
    kel_thread_mdelay(3 * PERIOD_MS);
    ask(fd, &got);
    printf("monitor: %ld s, %lu samples (%lu dropped) in %lu batches, %lu stalls, sum %lu\n", seconds, got.samples,
           got.dropped, got.batches, got.stalls, got.sum);
    kel_channel_close(fd);
    return got.stalls == 0 && got.dropped == 0 ? 0 : 1;
}
