/* SPDX-License-Identifier: Apache-2.0 */
/*
 * kelsim_run_until with a null predicate: the kernel refuses it with one
 * line, moves no time and the program goes on.
 */
#include <stdio.h>

#include "kel.h"
#include "kelsim.h"

int main(void)
{
    int status;
    kel_tick_t before;

    kelsim_use_virtual_time(1);
    before = kelsim_tick();
    status = kelsim_run_until(NULL, NULL, 100);
    printf("status %d (%s), %lu ticks passed\n", status, status == KELSIM_INVALID ? "KELSIM_INVALID" : "?",
           (unsigned long)(kelsim_tick() - before));
    return status == KELSIM_INVALID ? 0 : 1;
}
