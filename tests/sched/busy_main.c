/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Real time, the single-CPU scheduler: kel threads (32 by default) loop on
 * 1 ms delays, so that one of them is nearly always ready; the main
 * thread's five 100 ms delays must each end within the given ticks of
 * their 100 (2 by default), however busy the kel threads are.
 *
 *   busy_main [ticks [threads]]
 */
#include <stdio.h>
#include <stdlib.h>

#include "kel.h"

static void busy(void *unused)
{
    (void)unused;
    for (;;)
        kel_thread_mdelay(1);
}

int main(int argc, char **argv)
{
    const unsigned allowed = argc > 1 ? (unsigned)atoi(argv[1]) : 2;
    const int threads = argc > 2 ? atoi(argv[2]) : 32;
    for (int i = 0; i < threads; ++i) {
        char name[12];
        snprintf(name, sizeof name, "busy%d", i);
        kel_thread_t t = kel_thread_create(name, busy, NULL, 16384, 10, 10);
        if (t == NULL || kel_thread_startup(t) != KEL_OK)
            return 1;
    }
    unsigned worst = 0;
    for (int i = 0; i < 5; ++i) {
        const kel_tick_t before = kel_tick_get();
        kel_thread_mdelay(100);
        const unsigned took = (unsigned)(kel_tick_get() - before);
        printf("delay %d: %u ticks\n", i + 1, took);
        if (took > worst)
            worst = took;
    }
    if (worst > 100 + allowed) {
        printf("FAIL: a 100 ms delay took %u ticks\n", worst);
        return 1;
    }
    printf("ok\n");
    return 0;
}
