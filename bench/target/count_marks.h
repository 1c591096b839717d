/* SPDX-License-Identifier: Apache-2.0 */
/*
 * How a program under the instruction counter talks to it: a system call
 * that no kernel knows (qemu answers it with ENOSYS), which the counter sees
 * on its way in. The first argument says what the call means.
 */
#ifndef KEL_COUNT_MARKS_H
#define KEL_COUNT_MARKS_H

#define KEL_COUNT_MARK_NR 0x7ee

enum {
    KEL_COUNT_RANGE = 1, /* range id, first address, address past the end: code to count */
    KEL_COUNT_BEGIN = 2, /* scenario position: counting starts from zero */
    KEL_COUNT_END = 3    /* scenario position, kernel calls the program answered since the
                            begin: counting stops, the counts are written */
};

/* The ranges a program names: the library measured, and the code it is
 * weighed against (peers, and the callers of the C and C++ calls). */
enum { KEL_COUNT_LIBKEL = 0, KEL_COUNT_PEERS = 1, KEL_COUNT_RANGES = 2 };

#endif
