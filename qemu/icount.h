/* SPDX-License-Identifier: Apache-2.0 */
/*
 * How the hosted kernel, as ARM code under qemu-arm, and kel-run's
 * instruction counter (qemu/icount_plugin.c, a qemu plugin on the host)
 * talk: a system call that no kernel knows (qemu answers it with ENOSYS),
 * which the counter sees on its way in, and one slot per host thread in
 * the guest's own memory, which the counter writes through qemu's mapping
 * of it. Only the thread that owns a slot runs while the counter writes it
 * (qemu runs each guest thread on a host thread of its own, and calls the
 * counter there), so neither side needs atomics.
 */
#ifndef KEL_QEMU_ICOUNT_H
#define KEL_QEMU_ICOUNT_H

#include <stdint.h>

#define KEL_ICOUNT_CALL_NR 0x7ef

enum {
    /* a2 = the slot's guest address: the counter counts the calling
     * thread's instructions into it from now on, and says so in `bound` */
    KEL_ICOUNT_BIND = 1,
    /* a2 = first address, a3 = the address past the end: code where the
     * thread may be stopped when its budget is spent (see `deadline`) */
    KEL_ICOUNT_STOPPABLE = 2,
    /* a2, a3 the same: code whose instructions are not counted */
    KEL_ICOUNT_UNCOUNTED = 3,
    /* every uncounted range is named: code translated from now on can be
     * sorted as it is translated */
    KEL_ICOUNT_NAMED = 4
};

#define KEL_ICOUNT_BOUND 0x6b656c31u /* "kel1" */

struct kel_icount_slot {
    /* Guest instructions this thread has executed since it was bound,
     * outside the code named uncounted, in whole translation blocks: a
     * block's instructions are counted as it begins, conditional ones
     * whether or not their condition holds. */
    uint64_t count;
    /* When `count` reaches it in stoppable code, the counter raises
     * `signal` on the thread once and sets it to UINT64_MAX; the guest's
     * handler runs before the next block. UINT64_MAX: never. */
    uint64_t deadline;
    uint32_t bound;  /* KEL_ICOUNT_BOUND once bound; the guest clears it */
    uint32_t signal; /* the host signal number to raise, 0 for none */
};

/* The same bytes on both sides: 32-bit ARM aligns 64-bit words to 8 too. */
typedef char kel_icount_slot_is_24_bytes[sizeof(struct kel_icount_slot) == 24 ? 1 : -1];

#endif
