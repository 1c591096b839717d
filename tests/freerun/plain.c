/* SPDX-License-Identifier: Apache-2.0 */
/* A program that does not use libkel, for kel-run to refuse. */
#include <stdio.h>

int main(void)
{
    puts("a plain program ran");
    return 0;
}
