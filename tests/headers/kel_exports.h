/* SPDX-License-Identifier: Apache-2.0 */
/* Every function that libkel.so exports, named from C. */
#ifndef KEL_TESTS_KEL_EXPORTS_H
#define KEL_TESTS_KEL_EXPORTS_H

#include <stddef.h>

/* The one function pointer type that every other converts to without a
 * cast-function-type warning. */
typedef void (*kel_any_function)(void);

struct kel_export
{
    const char      *name;
    kel_any_function function;
};

extern const struct kel_export kel_exports[];
extern const size_t kel_export_count;

#endif
