/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Real time: the tick counts from the load, whatever the first kernel call
 * is. A delay of 100 ms made before anything reads the clock shows in the
 * first tick read: at least 100.
 */
#include <stdio.h>

#include "kel.h"

int main(void)
{
    kel_thread_mdelay(100);
    const kel_tick_t now = kel_tick_get();
    printf("tick %u after a 100 ms delay\n", (unsigned)now);
    return now >= 100 ? 0 : 1;
}
