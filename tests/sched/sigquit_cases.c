/* SPDX-License-Identifier: Apache-2.0 */
/*
 * SIGQUIT and the thread dump, one case per run (the first argument names
 * it); each prints one line on success and answers 0:
 *   early        the dump comes before the first kernel call
 *   sleeps       sleeps of the application's threads are not cut short
 *   reader_gone  a dump into a pipe whose reader has gone ends nothing
 *   forked       a child made by fork that never used the kernel has
 *                SIGQUIT's default action
 *   own_handler  a handler the application installs after start-up runs,
 *                and no dump is printed
 * A signal that never comes fails the run by its alarm; nothing here waits
 * for the host's speed to be right, only for long enough.
 */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "kel.h"
#include "kelsim.h"

static void pause_ms(long ms)
{
    struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

/* Reads `fd` until `wanted` shows up; 0 when it did. */
static int read_until(int fd, const char *wanted)
{
    char text[16384] = "";
    size_t have = 0;
    while (strstr(text, wanted) == NULL && have < sizeof text - 1) {
        const ssize_t n = read(fd, text + have, sizeof text - 1 - have);
        if (n <= 0)
            return 1;
        have += (size_t)n;
        text[have] = '\0';
    }
    return strstr(text, wanted) == NULL;
}

static int early(void)
{
    int fds[2];
    if (pipe(fds) != 0)
        return 1;
    const int saved = dup(2);
    dup2(fds[1], 2);
    kill(getpid(), SIGQUIT);
    const int missed = read_until(fds[0], "kelsim: thread dump\n");
    dup2(saved, 2);
    if (missed)
        return 1;
    printf("dumped before the first kernel call\n");
    return 0;
}

/* Sends SIGQUIT to the process five times while the others sleep: the
 * host gives a signal for the process to a thread that lets it in, the main
 * thread first. */
static void *sender(void *unused)
{
    (void)unused;
    for (int i = 0; i < 5; ++i) {
        pause_ms(40);
        kill(getpid(), SIGQUIT);
    }
    return NULL;
}

static int sleeper_slept_whole = 1;

static void *sleeper(void *unused)
{
    (void)unused;
    for (int i = 0; i < 3; ++i)
        if (usleep(100000) != 0)
            sleeper_slept_whole = 0;
    return NULL;
}

static void kel_sleeper(void *done)
{
    kel_thread_mdelay(50);
    kel_sem_release((kel_sem_t)done);
}

static int sleeps(void)
{
    FILE *dumps = tmpfile();
    if (dumps == NULL)
        return 1;
    const int saved = dup(2);
    dup2(fileno(dumps), 2);
    /* A kel thread too, so that the kernel's own threads run. */
    kel_sem_t done = kel_sem_create("done", 0, KEL_IPC_FLAG_FIFO);
    kel_thread_t t = kel_thread_create("kel_sleeper", kel_sleeper, done, 16384, 10, 10);
    if (done == NULL || t == NULL || kel_thread_startup(t) != KEL_OK)
        return 1;
    pthread_t host, signals;
    if (pthread_create(&host, NULL, sleeper, NULL) != 0 || pthread_create(&signals, NULL, sender, NULL) != 0)
        return 1;
    const int main_slept_whole = usleep(300000) == 0;
    pthread_join(signals, NULL);
    pthread_join(host, NULL);
    kel_sem_take(done, KEL_WAIT_FOREVER);
    kel_sem_delete(done);
    pause_ms(200); /* the last dump written */
    fflush(stderr);
    dup2(saved, 2);
    char text[256] = "";
    rewind(dumps);
    const size_t n = fread(text, 1, sizeof text - 1, dumps);
    text[n] = '\0';
    if (!sleeper_slept_whole || !main_slept_whole) {
        printf("a sleep was cut short: host thread %d, main %d\n", sleeper_slept_whole, main_slept_whole);
        return 1;
    }
    if (strstr(text, "kelsim: thread dump\n") == NULL) {
        printf("no dump\n");
        return 1;
    }
    printf("every sleep slept its whole time\n");
    return 0;
}

static int reader_gone(void)
{
    int fds[2];
    if (pipe(fds) != 0)
        return 1;
    close(fds[0]);
    kelsim_dump(fds[1]);
    const int saved = dup(2);
    dup2(fds[1], 2);
    kill(getpid(), SIGQUIT);
    pause_ms(500); /* the dump written into the broken pipe meanwhile */
    dup2(saved, 2);
    printf("went on\n");
    return 0;
}

static int forked(void)
{
    const pid_t child = fork();
    if (child < 0)
        return 1;
    if (child == 0) {
        const struct rlimit no_core = {0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        /* qemu-user says how the child ended on stderr. */
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0)
            dup2(null, 2);
        kill(getpid(), SIGQUIT);
        pause_ms(5000);
        _exit(0);
    }
    int status = 0;
    /* wait4: libkel exports a waitpid of its own, which enters the kernel. */
    if (wait4(child, &status, 0, NULL) != child)
        return 1;
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGQUIT) {
        printf("the child ended with status 0x%x\n", (unsigned)status);
        return 1;
    }
    printf("the child died of SIGQUIT\n");
    return 0;
}

/* Atomic: the handler runs on whichever thread takes the signal. */
static atomic_int handled;

static void own(int sig)
{
    (void)sig;
    handled = 1;
}

static int own_handler(void)
{
    int fds[2];
    if (pipe(fds) != 0)
        return 1;
    const int saved = dup(2);
    dup2(fds[1], 2);
    signal(SIGQUIT, own);
    kill(getpid(), SIGQUIT);
    for (int i = 0; i < 1000 && !handled; ++i)
        pause_ms(5);
    pause_ms(100); /* a dump, had one been given */
    dup2(saved, 2);
    close(fds[1]);
    char text[64] = "";
    const ssize_t n = read(fds[0], text, sizeof text - 1);
    if (!handled || n > 0) {
        printf("handled %d, %zd bytes on stderr\n", (int)handled, n);
        return 1;
    }
    printf("the application's handler ran\n");
    return 0;
}

int main(int argc, char **argv)
{
    alarm(20);
    const char *which = argc > 1 ? argv[1] : "";
    if (strcmp(which, "early") == 0)
        return early();
    if (strcmp(which, "sleeps") == 0)
        return sleeps();
    if (strcmp(which, "reader_gone") == 0)
        return reader_gone();
    if (strcmp(which, "forked") == 0)
        return forked();
    if (strcmp(which, "own_handler") == 0)
        return own_handler();
    return 2;
}
