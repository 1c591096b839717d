/* SPDX-License-Identifier: Apache-2.0 */
/* On kel::sim alone: the simulated kernel runs in real time unless told
 * otherwise, so a 30 ms delay takes at least 30 ticks, and the tick the
 * simulation shows is libkel's. */
#include <stdio.h>

#include <kel.h>
#include <kelsim.h>

int main(void)
{
    kel_tick_t start = kel_tick_get();
    if (kelsim_virtual_time()) {
        fprintf(stderr, "sim_app: virtual time without being asked for\n");
        return 1;
    }
    kel_thread_mdelay(30);
    kel_tick_t waited = kel_tick_get() - start;
    if (waited < 30 || kelsim_tick() - start < waited) {
        fprintf(stderr, "sim_app: the tick moved %u in a 30 ms delay\n", (unsigned)waited);
        return 1;
    }
    printf("sim_app: real time\n");
    return 0;
}
