/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A tour of kel: one small application that puts the native interface to
 * work and prints what happens, stamped with the system tick (1 tick = 1 ms).
 *
 *   1. a producer hands jobs to a worker through a message queue; the worker
 *      answers each one through a mailbox;
 *   2. two threads share a counter under a mutex and report through an event;
 *   3. a client asks a server a question over a channel and gets a reply;
 *   4. the built-in devices: zeros from "zero", a line out through "console";
 *   5. software timers: a periodic heartbeat and a one-shot alarm.
 *
 * Each scene waits for its threads before the next one starts, so the
 * timeline reads top to bottom. The whole tour takes well under a second.
 */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "kel.h"

static kel_tick_t start_tick;

/* One line of the timeline: "[  12 ms] worker     took job 1". */
static void say(const char *who, const char *fmt, ...) KEL_PRINTF(2, 3);
static void say(const char *who, const char *fmt, ...)
{
    char text[160];
    va_list args;
    va_start(args, fmt);
    kel_vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    printf("[%4u ms] %-9s %s\n", (unsigned)(kel_tick_get() - start_tick), who, text);
    fflush(stdout);
}

/* A step that did not go as it should; the tour then ends with status 1. */
static int problems;
static void expect(int ok, const char *what)
{
    if (!ok) {
        problems++;
        say("main", "PROBLEM: %s", what);
    }
}

static void spawn(const char *name, void (*entry)(void *), void *parameter)
{
    kel_thread_t t = kel_thread_create(name, entry, parameter, 16 * 1024, 10, 10);
    expect(t != NULL && kel_thread_startup(t) == KEL_OK, "a thread did not start");
}

/* ---- 1. Message queue and mailbox -------------------------------------- */

struct job
{
    int   id;
    int   size;
};

static kel_mq_t      jobs;     /* producer -> worker */
static kel_mailbox_t results;  /* worker -> main: the id of each finished job */

#define JOB_COUNT 3

static void producer(void *unused)
{
    (void)unused;
    for (int i = 1; i <= JOB_COUNT; i++) {
        struct job j = {i, i * 10};
        say("producer", "queueing job %d (size %d)", j.id, j.size);
        kel_mq_send(jobs, &j, sizeof j);
    }
}

static void worker(void *unused)
{
    (void)unused;
    for (int n = 0; n < JOB_COUNT; n++) {
        struct job j;
        if (kel_mq_recv(jobs, &j, sizeof j, KEL_WAIT_FOREVER) != KEL_OK)
            return;
        say("worker", "took job %d, working for %d ms", j.id, j.size);
        kel_thread_mdelay(j.size);
        kel_mb_send(results, (kel_ubase_t)j.id);
    }
}

static void scene_queue_and_mailbox(void)
{
    jobs = kel_mq_create("jobs", sizeof(struct job), 4, KEL_IPC_FLAG_FIFO);
    results = kel_mb_create("results", 4, KEL_IPC_FLAG_FIFO);
    spawn("worker", worker, NULL);
    spawn("producer", producer, NULL);
    for (int n = 0; n < JOB_COUNT; n++) {
        kel_ubase_t id = 0;
        expect(kel_mb_recv(results, &id, KEL_WAIT_FOREVER) == KEL_OK, "no answer in the mailbox");
        say("main", "mailbox says job %u is done", (unsigned)id);
    }
    kel_mq_delete(jobs);
    kel_mb_delete(results);
}

/* ---- 2. Mutex and event ------------------------------------------------ */

static kel_mutex_t counter_lock;
static kel_event_t finished;
static int         counter;

struct counter_task
{
    const char  *name;
    kel_uint32_t done_bit;
};

static void count_up(void *p)
{
    const struct counter_task *task = p;
    for (int i = 0; i < 1000; i++) {
        kel_mutex_take(counter_lock, KEL_WAIT_FOREVER);
        counter++;
        kel_mutex_release(counter_lock);
    }
    say(task->name, "added 1000, sending event bit 0x%x", (unsigned)task->done_bit);
    kel_event_send(finished, task->done_bit);
}

static void scene_mutex_and_event(void)
{
    static const struct counter_task a = {"counter-a", 0x1}, b = {"counter-b", 0x2};
    kel_uint32_t got = 0;
    counter_lock = kel_mutex_create("counter", KEL_IPC_FLAG_FIFO);
    finished = kel_event_create("finished", KEL_IPC_FLAG_FIFO);
    spawn(a.name, count_up, (void *)&a);
    spawn(b.name, count_up, (void *)&b);
    /* Both bits, cleared as they are taken. */
    kel_event_recv(finished, 0x3, KEL_EVENT_FLAG_AND | KEL_EVENT_FLAG_CLEAR, KEL_WAIT_FOREVER, &got);
    kel_mutex_take(counter_lock, KEL_WAIT_FOREVER);
    say("main", "event bits 0x%x arrived; counter = %d", (unsigned)got, counter);
    expect(got == 0x3 && counter == 2000, "the counters did not both finish");
    kel_mutex_release(counter_lock);
    kel_mutex_delete(counter_lock);
    kel_event_delete(finished);
}

/* ---- 3. Channel request and reply -------------------------------------- */

static kel_sem_t server_ready;

static void server(void *unused)
{
    (void)unused;
    int fd = kel_channel_open("clock", KEL_CHANNEL_FLAG_CREATE);
    kel_sem_release(server_ready);
    kel_channel_msg request;
    if (kel_channel_recv(fd, &request) == KEL_OK) {
        /* The request's buffer is the client's; the answer goes back in it. */
        say("server", "asked \"%s\", answering", (char *)request.u.b.buf);
        kel_snprintf(request.u.b.buf, (kel_size_t)request.u.b.length, "tick %u",
                     (unsigned)kel_tick_get());
        kel_channel_reply(fd, &request);
    }
    kel_channel_close(fd);
}

static void scene_channel(void)
{
    char question[32] = "what time is it?";
    server_ready = kel_sem_create("ready", 0, KEL_IPC_FLAG_FIFO);
    spawn("server", server, NULL);
    kel_sem_take(server_ready, KEL_WAIT_FOREVER);

    int fd = kel_channel_open("clock", 0);
    kel_channel_msg request = {0}, reply = {0};
    request.u.b.buf = question;
    request.u.b.length = sizeof question;
    say("client", "sending \"%s\"", question);
    kel_err_t rc = kel_channel_send_recv(fd, &request, &reply);
    expect(rc == KEL_OK, "the channel request got no reply");
    if (rc == KEL_OK)
        say("client", "reply: \"%s\"", (char *)reply.u.b.buf);
    kel_channel_close(fd);
    kel_sem_delete(server_ready);
}

/* ---- 4. Built-in devices ----------------------------------------------- */

static void scene_devices(void)
{
    unsigned char zeros[8];
    memset(zeros, 0xAA, sizeof zeros);
    kel_device_t zero = kel_device_find("zero");
    kel_size_t n = kel_device_read(zero, 0, zeros, sizeof zeros);
    say("main", "read %u bytes from \"zero\": first %u, last %u", (unsigned)n, zeros[0], zeros[7]);
    expect(n == sizeof zeros && zeros[0] == 0 && zeros[7] == 0, "\"zero\" gave something else");

    kel_device_t console = kel_device_find("console");
    expect(console != NULL && kel_device_open(console, 0) == KEL_OK, "no console");
    if (console == NULL)
        return;
    say("main", "\"console\" has been opened %u time(s); writing to it:", console->ref_count);
    const char line[] = "          (this line went through the console device)\n";
    expect(kel_device_write(console, 0, line, sizeof line - 1) == sizeof line - 1, "the console lost bytes");
    kel_device_close(console);
}

/* ---- 5. Software timers -------------------------------------------------- */

/* Timer functions run on the timer service thread, which
 * kel_system_timer_init starts. */
static kel_sem_t alarm_rang;

static void heartbeat(void *count)
{
    int *beats = count;
    ++*beats;
    say("timer", "heartbeat %d", *beats);
}

static void ring_alarm(void *unused)
{
    (void)unused;
    say("timer", "one-shot alarm");
    kel_sem_release(alarm_rang);
}

static void scene_timers(void)
{
    static int beats;
    alarm_rang = kel_sem_create("alarm", 0, KEL_IPC_FLAG_FIFO);
    kel_system_timer_init(4096);
    kel_timer_t beat = kel_timer_create("beat", heartbeat, &beats, 50, KEL_TIMER_PERIODIC);
    kel_timer_t alarm = kel_timer_create("alarm", ring_alarm, NULL, 180, KEL_TIMER_ONE_SHOT);
    expect(beat != NULL && alarm != NULL, "no timers");
    if (beat == NULL || alarm == NULL)
        return;
    say("main", "starting a 50 ms heartbeat and a 180 ms alarm");
    kel_timer_start(beat);
    kel_timer_start(alarm);
    expect(kel_sem_take(alarm_rang, KEL_WAIT_FOREVER) == KEL_OK, "the alarm never rang");
    kel_timer_stop(beat);
    say("main", "alarm heard, heartbeat stopped");
    /* Safe even while the alarm's function is still returning on the timer
     * thread: the timer service frees the record once it is done with it. */
    kel_timer_delete(beat);
    kel_timer_delete(alarm);
    kel_sem_delete(alarm_rang);
}

int main(void)
{
    start_tick = kel_tick_get();
    printf("kel tour: threads, IPC, a channel, devices and timers on the hosted kernel\n\n");

    printf("-- message queue and mailbox\n");
    scene_queue_and_mailbox();
    printf("\n-- mutex and event\n");
    scene_mutex_and_event();
    printf("\n-- channel\n");
    scene_channel();
    printf("\n-- devices\n");
    scene_devices();
    printf("\n-- software timers\n");
    scene_timers();

    printf("\ntour over after %u ms%s\n", (unsigned)(kel_tick_get() - start_tick),
           problems ? ", with problems" : "");
    return problems ? 1 : 0;
}
