/* SPDX-License-Identifier: Apache-2.0 */
// What happens when no thread can run, in virtual time: in free-running
// time (KELSIM_TIME=virtual) the clock jumps to the next timed event; when
// nothing can ever happen again, the verdict ends the run.
#pragma once

#include "core/lock.h"

namespace kelsim {

// KELSIM_TIME=virtual: virtual time that moves by itself whenever no thread
// can run.
void set_free_running();
bool free_running();

// The watch over idleness (virtual time) and the dump's reader start with
// the first kel thread or the first wait (lock held): not before, so that
// a process that forks before it needs them forks with one thread.
void start_idle_watch();
void start_kernel_threads_locked();

// Told where the kernel may have become idle: the last running kel thread
// blocked or ended, a host thread began a wait (lock held).
void maybe_idle_locked();

// In free-running time with nothing able to run: the clock jumps to the
// next timed event, as the watch would (true), on the calling thread. The
// host thread that carries every fiber does it itself, and the run then
// needs no other host thread at all (lock held; let go only where the jump
// would pass the run's bound, which ends the run).
bool jump_if_idle_locked(kernel_lock &lk);
// The host thread that carries the fibers looks itself whenever it has no
// fiber to run: the idle watch is not woken from it, only by it, when it
// found nothing to jump to (lock held).
void carries_fibers();
void poke_idle_watch_locked();

// A thread begins or ends a kernel wait (lock held).
struct thread_record;
void wait_changed_locked(const thread_record &t, bool begins);

}  // namespace kelsim
