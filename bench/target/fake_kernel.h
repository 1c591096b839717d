/* SPDX-License-Identifier: Apache-2.0 */
// The kernel of the programs under the counter: the C library's syscall,
// which libkel.so built for the target calls as its gate, defined by the
// program itself and answering at once, so that the library's paths run as
// they do on the target and no kernel instruction is in the count. It also
// counts the calls it answers, and marks where a measure begins and ends.
#ifndef KEL_BENCH_FAKE_KERNEL_H
#define KEL_BENCH_FAKE_KERNEL_H

#include "kel.h"

namespace fake_kernel {

extern kel_tick_t tick;        // what a tick read answers
extern long handles[8];        // what creations answer; never read through
extern unsigned long calls;    // the calls answered since the last mark
// A counter mark (count_marks.h); a begin or an end also sets `calls` to 0.
long mark(long what, long a = 0, long b = 0, long c = 0);
// Runs the last thread the library made, as the kernel would start it, for
// one wake-up of the timer service counted as measure `id`: from the return
// of its semaphore take to its next take, the wait for the wake-up after,
// which fails and so ends the thread. Outside this every take succeeds.
void wake_service_once(int id);

}  // namespace fake_kernel

#endif
