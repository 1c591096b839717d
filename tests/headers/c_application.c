/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A C99 application of libkel: it links every export by name and, where a
 * call needs no kernel, calls through the C ABI to see arguments and results
 * arrive intact (narrow and variadic arguments, pointers, sizes).
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <kel.h>
#include <keldevice.h>

#include "kel_exports.h"

static int failures;

static void check(int ok, const char *what)
{
    if (!ok) {
        printf("FAILED: %s\n", what);
        ++failures;
    }
}

int main(void)
{
    char text[32];
    size_t i;
    void *block;
    char *copy;

    for (i = 0; i < kel_export_count; ++i)
        check(kel_exports[i].function != NULL, kel_exports[i].name);

    check(kel_snprintf(text, sizeof text, "%s-%d-%c", "kel", -7, 'x') == 8, "kel_snprintf count");
    check(strcmp(text, "kel--7-x") == 0, "kel_snprintf text");
    check(kel_strlen(text) == 8, "kel_strlen");
    check(kel_strncmp("kelsim", "kel", 3) == 0, "kel_strncmp");

    block = kel_malloc_align(100, 64);
    check(block != NULL && ((uintptr_t)block & 63u) == 0, "kel_malloc_align alignment");
    kel_free_align(block);

    copy = kel_strdup(text);
    check(copy != NULL && copy != text && strcmp(copy, text) == 0, "kel_strdup");
    kel_free(copy);

    if (failures != 0)
        return 1;
    printf("C application: %u exports linked, calls through the C ABI intact\n",
           (unsigned)kel_export_count);
    return 0;
}
