/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A test in explicit virtual time waits on its own thread for time that
 * nobody advances: only an advance could end the wait, and no other host
 * thread exists to make one. The kernel must say so and end the process
 * with its report, not hang.
 */
#include <stdio.h>

#include "kel.h"
#include "kelsim.h"

int main(void)
{
    kelsim_use_virtual_time(1);
    kel_sem_t later = kel_sem_create("later", 0, 0);
    if (later == NULL)
        return 1;
    kel_err_t rc = kel_sem_take(later, 100);
    printf("the wait ended (%d)?\n", (int)rc);
    return 0;
}
