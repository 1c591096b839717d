/* SPDX-License-Identifier: Apache-2.0 */
/*
 * One kel thread on a stack of a given size, doing one of:
 *   recurse SIZE DEPTH  recurses until its frames reach DEPTH bytes below
 *                       where it began (an overflow when DEPTH > SIZE);
 *   use SIZE BYTES      fills a buffer of BYTES on its stack, once, and
 *                       prints what it did: its high-water mark is then
 *                       BYTES and a few frames;
 * and the main thread waits for it and prints "done".
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kel.h"

static kel_sem_t finished;
static unsigned long depth_wanted, bytes_used;
static const char *start_of_frames;

/* Each level's frame holds a buffer the compiler cannot drop. */
static __attribute__((noinline)) unsigned long recurse(unsigned level)
{
    volatile char frame[256];
    frame[0] = (char)level;
    frame[sizeof frame - 1] = (char)level;
    if ((unsigned long)(start_of_frames - (const char *)frame) >= depth_wanted)
        return frame[0];
    return recurse(level + 1) + frame[sizeof frame - 1];
}

static __attribute__((noinline)) void fill(unsigned long bytes)
{
    volatile char *buffer = __builtin_alloca(bytes);
    for (unsigned long i = 0; i < bytes; ++i)
        buffer[i] = (char)i;
}

static void recurser(void *unused)
{
    (void)unused;
    char here;
    start_of_frames = &here;
    printf("went %lu levels deep\n", recurse(0) > 0 ? 1UL : 0UL);
    kel_sem_release(finished);
}

static void user(void *unused)
{
    (void)unused;
    fill(bytes_used);
    printf("used %lu bytes\n", bytes_used);
    kel_sem_release(finished);
}

int main(int argc, char **argv)
{
    if (argc != 4 || (strcmp(argv[1], "recurse") != 0 && strcmp(argv[1], "use") != 0)) {
        fprintf(stderr, "usage: stack_probe recurse|use SIZE BYTES\n");
        return 2;
    }
    const int recursing = strcmp(argv[1], "recurse") == 0;
    const unsigned long size = strtoul(argv[2], NULL, 0);
    depth_wanted = bytes_used = strtoul(argv[3], NULL, 0);
    finished = kel_sem_create("finished", 0, 0);
    kel_thread_t t = kel_thread_create(recursing ? "deep" : "writer", recursing ? recurser : user, NULL,
                                       (kel_uint32_t)size, 10, 10);
    if (t == NULL) {
        printf("refused\n");
        return 1;
    }
    if (kel_thread_startup(t) != KEL_OK)
        return 1;
    kel_sem_take(finished, KEL_WAIT_FOREVER);
    printf("done\n");
    return 0;
}
