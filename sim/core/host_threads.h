/* SPDX-License-Identifier: Apache-2.0 */
// Every host thread of the application counts from its creation, not from
// its first kernel call: libkelsim's pthread_create (the one the program,
// its std::thread and its C library bind to) counts the thread before it
// runs, so that a thread which has not called the kernel yet, or never
// will, holds the clock in virtual time and keeps a verdict back while it
// runs. The process's first thread counts from the moment libkelsim is
// loaded. A thread that ends no longer counts.
#pragma once

#include <pthread.h>

namespace kelsim {

// Starts a thread of the kernel's own (a kel thread, the idle watch, the
// timer thread, the dump's reader): it is not one of the application's host
// threads. With `no_signals` it takes no signal either: an application's
// handler that enters the kernel there would find the lock held by the very
// thread it interrupted.
int create_kernel_thread(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg,
                         bool no_signals);

// Under the single-CPU scheduler only one kel thread runs at a time: the
// host threads that carry them, and the idle watch that hands the CPU on
// in free-running time, are kept on one core (`attr` of a thread about to
// be made), so that no handoff waits for a wake-up on another core. The
// core is the one the first such thread was made on, or else the first
// the process may use, within the process's allowed set.
void keep_on_the_single_cpu_core(pthread_attr_t &attr);

// Host threads made and not yet running: counted among those the kernel
// knows (known_host_threads) from before pthread_create returns.
int unborn_host_threads();
// The calling thread's record is made and counted: it no longer counts as
// unborn, where it still did.
void host_thread_counted();

}  // namespace kelsim
