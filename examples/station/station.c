/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A weather station: three sensor threads, a logger and the main thread.
 *
 *   - a periodic software timer ("sample", every 100 ms) wakes the three
 *     sensors, each through a semaphore of its own;
 *   - each sensor reads its instrument (a made-up but fixed curve) and puts
 *     the reading in the "readings" message queue;
 *   - the logger collects the readings of each sample, whatever order they
 *     come in, prints the sample once it has all three, and after the last
 *     one mails the main thread a checksum of everything it logged;
 *   - the main thread stops the timer and prints the summary.
 *
 * Only the logger and the main thread print, in an order the data decides,
 * and the readings depend on nothing but the sample number, so in virtual
 * time (KELSIM_TIME=virtual, kel-run --virtual) every run prints the same
 * lines at the same ticks. In real time the ticks vary a little.
 */
#include <stdio.h>

#include "kel.h"

#define SENSORS 3
#define SAMPLES 10
#define PERIOD_MS 100

struct reading
{
    int sensor;
    int sample;
    int value;  /* in the instrument's unit, times ten */
};

struct sensor
{
    const char *name;
    const char *unit;
    kel_uint8_t priority;
    int base, swing;  /* the curve: base + swing * wave(sample) */
    kel_sem_t wake;
};

static struct sensor sensors[SENSORS] = {
    {"thermo", "C", 12, 185, 30, NULL},
    {"baro", "hPa", 10, 10130, 45, NULL},
    {"anemo", "m/s", 14, 42, 25, NULL},
};

static kel_mq_t readings;      /* sensors -> logger */
static kel_mailbox_t summary;  /* logger -> main: the checksum */
static kel_timer_t sample_timer;
static kel_tick_t start_tick;

/* A triangle wave of period 8 samples, from -4 to 4: 0 2 4 2 0 -2 -4 -2. */
static int wave(int sample)
{
    int phase = sample % 8;
    return phase <= 2 ? 2 * phase : phase <= 6 ? 8 - 2 * phase : 2 * phase - 16;
}

static void take_samples(void *unused)
{
    (void)unused;
    for (int i = 0; i < SENSORS; i++)
        kel_sem_release(sensors[i].wake);
}

static void sense(void *parameter)
{
    struct sensor *s = parameter;
    int index = (int)(s - sensors);
    for (int sample = 1; sample <= SAMPLES; sample++) {
        if (kel_sem_take(s->wake, KEL_WAIT_FOREVER) != KEL_OK)
            return;
        struct reading r = {index, sample, s->base + s->swing * wave(sample) / 4};
        while (kel_mq_send(readings, &r, sizeof r) != KEL_OK)
            kel_thread_mdelay(1);  /* the queue is full: the logger is behind */
    }
}

static void print_value(int tenths, const char *unit)
{
    int magnitude = tenths < 0 ? -tenths : tenths;
    printf(" %s%4d.%d %-3s", tenths < 0 ? "-" : " ", magnitude / 10, magnitude % 10, unit);
}

static void log_samples(void *unused)
{
    (void)unused;
    int values[SAMPLES + 1][SENSORS];
    int have[SAMPLES + 1] = {0};
    kel_ubase_t checksum = 0;
    int logged = 0;
    while (logged < SAMPLES) {
        struct reading r;
        if (kel_mq_recv(readings, &r, sizeof r, KEL_WAIT_FOREVER) != KEL_OK)
            return;
        values[r.sample][r.sensor] = r.value;
        if (++have[r.sample] < SENSORS)
            continue;
        printf("[%4u ms] sample %2d:", (unsigned)(kel_tick_get() - start_tick), r.sample);
        for (int i = 0; i < SENSORS; i++) {
            print_value(values[r.sample][i], sensors[i].unit);
            checksum = checksum * 31 + (kel_ubase_t)values[r.sample][i];
        }
        printf("\n");
        fflush(stdout);
        logged++;
    }
    kel_mb_send(summary, checksum);
}

static int spawn(const char *name, void (*entry)(void *), void *parameter, kel_uint8_t priority)
{
    kel_thread_t t = kel_thread_create(name, entry, parameter, 16 * 1024, priority, 10);
    return t != NULL && kel_thread_startup(t) == KEL_OK;
}

int main(void)
{
    start_tick = kel_tick_get();
    printf("weather station: %d sensors, a sample every %d ms\n", SENSORS, PERIOD_MS);
    readings = kel_mq_create("readings", sizeof(struct reading), 4, KEL_IPC_FLAG_FIFO);
    summary = kel_mb_create("summary", 1, KEL_IPC_FLAG_FIFO);
    if (readings == NULL || summary == NULL)
        return 1;
    for (int i = 0; i < SENSORS; i++) {
        sensors[i].wake = kel_sem_create(sensors[i].name, 0, KEL_IPC_FLAG_FIFO);
        if (sensors[i].wake == NULL || !spawn(sensors[i].name, sense, &sensors[i], sensors[i].priority))
            return 1;
    }
    if (!spawn("logger", log_samples, NULL, 8))
        return 1;

    kel_system_timer_init(4096);
    sample_timer = kel_timer_create("sample", take_samples, NULL, PERIOD_MS, KEL_TIMER_PERIODIC);
    if (sample_timer == NULL || kel_timer_start(sample_timer) != KEL_OK)
        return 1;

    kel_ubase_t checksum = 0;
    if (kel_mb_recv(summary, &checksum, KEL_WAIT_FOREVER) != KEL_OK)
        return 1;
    kel_timer_stop(sample_timer);
    kel_timer_delete(sample_timer);
    printf("%d samples logged in %u ms, checksum %08lx\n", SAMPLES, (unsigned)(kel_tick_get() - start_tick),
           (unsigned long)(checksum & 0xFFFFFFFFu));
    return 0;
}
