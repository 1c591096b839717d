/* SPDX-License-Identifier: Apache-2.0 */
/* threads_app: five kel threads, each blocked in a call of its own, while
 * the main thread holds the mutex the writer waits for. Once they all wait
 * (in virtual time the main thread's delay ends only then) the main thread
 * calls all_waiting(), where a debugger stops to look at them, and ends. */
#include <stdio.h>

#include <kel.h>

static kel_mutex_t log_lock;
static kel_sem_t go;
static kel_mq_t lines;
static kel_mailbox_t mail;

static void writer(void *parameter)
{
    volatile int lines_pending = 3;
    (void)parameter;
    if (kel_mutex_take(log_lock, KEL_WAIT_FOREVER) == KEL_OK)
        lines_pending = 0;
    (void)lines_pending;
}

static void reader(void *parameter)
{
    char line[16];
    (void)parameter;
    kel_mq_recv(lines, line, sizeof line, KEL_WAIT_FOREVER);
}

static void waiter(void *parameter)
{
    (void)parameter;
    kel_sem_take(go, KEL_WAIT_FOREVER);
}

static void postman(void *parameter)
{
    kel_ubase_t letter = 0;
    (void)parameter;
    kel_mb_recv(mail, &letter, KEL_WAIT_FOREVER);
}

static void sleeper(void *parameter)
{
    (void)parameter;
    kel_thread_mdelay(60000);
}

/* Where the debugger stops: every other thread waits. */
void all_waiting(void);
void all_waiting(void)
{
    printf("threads_app: all five wait\n");
    fflush(stdout);
}

static int start(const char *name, void (*entry)(void *), kel_uint8_t priority)
{
    kel_thread_t t = kel_thread_create(name, entry, NULL, 8192, priority, 10);
    return t != NULL && kel_thread_startup(t) == KEL_OK;
}

int main(void)
{
    log_lock = kel_mutex_create("log", KEL_IPC_FLAG_PRIO);
    go = kel_sem_create("go", 0, KEL_IPC_FLAG_FIFO);
    lines = kel_mq_create("lines", 16, 4, KEL_IPC_FLAG_FIFO);
    mail = kel_mb_create("mail", 4, KEL_IPC_FLAG_FIFO);
    if (log_lock == NULL || go == NULL || lines == NULL || mail == NULL ||
        kel_mutex_take(log_lock, KEL_WAIT_FOREVER) != KEL_OK) {
        fprintf(stderr, "threads_app: no objects\n");
        return 100;
    }
    if (!start("writer", writer, 8) || !start("reader", reader, 9) || !start("waiter", waiter, 10) ||
        !start("postman", postman, 11) || !start("sleeper", sleeper, 12)) {
        fprintf(stderr, "threads_app: a thread did not start\n");
        return 101;
    }
    kel_thread_mdelay(10);
    all_waiting();
    return 0;
}
