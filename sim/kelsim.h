/*
 * libkelsim: the kel kernel simulated on POSIX threads, so that kel
 * applications and tests run unchanged on a Linux host. An application only
 * links it beside libkel; this header is for tests and tools that want to
 * steer the simulation: virtual time, a trace of gate calls, scripted
 * answers and injected creation failures. Every call is documented in
 * docs/hosted-kernel.md.
 */
#ifndef KELSIM_H
#define KELSIM_H

#include <stdint.h>

#include "keldef.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Kernel status codes (0 is success). Negative, so they never collide with
 * the library's own KEL_FAILED (1) and KEL_BAD_HANDLE (8). */
#define KELSIM_ERROR    (-1)   /* generic failure, bad kernel handle */
#define KELSIM_ETIMEOUT (-2)   /* a timed wait ran out, or a no-wait call found nothing */
#define KELSIM_EFULL    (-3)   /* mailbox or queue full */
#define KELSIM_EEMPTY   (-4)   /* nothing to receive */
#define KELSIM_ENOMEM   (-5)   /* out of memory */
#define KELSIM_ENOSYS   (-6)   /* call number the kernel does not implement */
#define KELSIM_EBUSY    (-7)   /* object in use (for instance a mutex not owned by the caller) */
#define KELSIM_EIO      (-8)   /* device or host failure */
#define KELSIM_EINTR    (-9)   /* the object was deleted while the caller waited */
#define KELSIM_EINVAL   (-10)  /* argument the kernel cannot accept */

/* ---- Time ----
 * Real time (the default): the tick counts 1000 per second from a monotonic
 * clock. Virtual time: the tick, every timed wait and every kernel timer move
 * only when kelsim_advance is called. Choose before the first kernel call:
 * after it, asking for the other clock prints one line on stderr and changes
 * nothing. */
void       kelsim_use_virtual_time(int on);
int        kelsim_virtual_time(void);
/* The tick the clock shows now (virtual or real); the start value may be set
 * at any time, for instance near 0xFFFFFFFF to exercise wrap-around. */
void       kelsim_set_tick(kel_tick_t tick);
kel_tick_t kelsim_tick(void);
/* Virtual time only: moves the tick forward by `ticks`, one deadline at a
 * time, waking timed waiters and firing kernel timers on the way; returns
 * once every kel thread it woke has blocked again or ended. One thread at a
 * time: an advance while another is under way prints one line on stderr and
 * does nothing. */
void       kelsim_advance(kel_tick_t ticks);
/* Waits until every kel thread is blocked in the kernel (or has ended). */
void       kelsim_settle(void);
/* A settle (or advance) whose threads do not all block within this much real
 * time gives up with a message on stderr instead of hanging; default 60000. */
void       kelsim_set_settle_limit_ms(unsigned ms);

/* ---- Scheduling ---- */

/** Let the most urgent ready kel thread run, and only it: the CPU changes
 *  hands at kernel calls only (a call that blocks, delays, ends the thread
 *  or readies a more urgent thread). Priority 0 is the most urgent, 255 the
 *  least; equals run first come first served. */
#define KELSIM_SCHED_SINGLE   1
/** Run every kel thread as a free host thread, all at once. */
#define KELSIM_SCHED_PARALLEL 2
/** Single in virtual time, parallel in real time. */
#define KELSIM_SCHED_DEFAULT  0

/**
 * Chooses the scheduler for this process. The environment variable
 * KELSIM_SCHED=single|parallel chooses it at start-up instead. The start of
 * the first kel thread fixes the choice for the rest of the process.
 * @param mode KELSIM_SCHED_SINGLE, KELSIM_SCHED_PARALLEL or KELSIM_SCHED_DEFAULT.
 * @return 0; -1 for an unknown mode, or (after a line on stderr) for a
 *         change once a kel thread has started, which then changes nothing.
 */
int kelsim_set_scheduler(int mode);

/**
 * @return the scheduler in use now, or the one the first kel thread will
 *         get: KELSIM_SCHED_SINGLE or KELSIM_SCHED_PARALLEL.
 */
int kelsim_scheduler(void);

/**
 * Makes the single-CPU scheduler depart from its plain order as `seed`
 * says: which of several equally urgent ready threads runs, and a switch to
 * an equally urgent ready thread at a kernel call where the plain order
 * would go on (as a preemptive kernel's tick could). The same seed, with
 * the same program and input, replays the same run. KELSIM_SEED=n (decimal
 * or 0x hexadecimal) sets one at start-up.
 * @param seed any value; each gives its own sequence of choices.
 */
void kelsim_set_seed(uint64_t seed);

/** Back to the plain order: no seed. */
void kelsim_clear_seed(void);

/**
 * Runs `body` once per seed, `first_seed` upwards, each time in a child
 * process that starts from this process's state with that seed set, until a
 * run fails: `body` answers non-zero, or the child dies. Call it before any
 * kel thread has started, with the single-CPU scheduler chosen (virtual
 * time). When KELSIM_SEED is set in the environment it runs `body` once,
 * in this process, with that seed: the way to replay a failing seed under
 * a debugger.
 * @param body the test: 0 when the run went right.
 * @param ctx passed to `body`.
 * @param first_seed the first seed to try.
 * @param seeds how many seeds to try.
 * @param failing_seed where the failing seed goes (may be NULL).
 * @return 1 when a seed failed (it is also named on stderr, with how to
 *         replay it), 0 when every run went right, -1 when the runs cannot
 *         be made (kel threads exist already, the parallel scheduler, or the
 *         host refused a process).
 */
int kelsim_explore(int (*body)(void *ctx), void *ctx, uint64_t first_seed, uint32_t seeds,
                   uint64_t *failing_seed);

/* ---- Timeline ---- */

/**
 * Writes the run from now on to `path` as Chrome trace-event JSON, which
 * Perfetto (ui.perfetto.dev) and chrome://tracing open: a track per kel
 * thread, named after it, with spans for running, ready and blocked (naming
 * the call and handle it waits on); a track per other host thread that
 * enters the kernel, with its calls and its waits; an instant for each kernel call with its name, words
 * and answer; kernel-timer expiries on the "kernel" track and the timer
 * service's sweeps (when software timers fire) on its own track. In virtual
 * time 1 ms of the file is 1 tick, and events within a tick are spread 1 us
 * apart in the order they happened; in real time timestamps are
 * microseconds. KELSIM_TRACE=path opens one at start-up (a path that cannot
 * be written stops the program with exit status 2). A timeline already open
 * is closed first. scripts/timeline_svg.py draws a file as an SVG picture.
 * @param path the file to write; it is created or emptied.
 * @return 0, or -1 when the file cannot be written.
 */
int kelsim_timeline_open(const char *path);

/** Completes and closes the timeline file; process exit does it too. */
void kelsim_timeline_close(void);

/* ---- Trace of gate calls ---- */
struct kelsim_call
{
    long      nr;
    int       nargs;
    uintptr_t args[7];
    uintptr_t result;
};
void   kelsim_trace_enable(int on);   /* also clears the trace */
size_t kelsim_trace_count(void);
int    kelsim_trace_get(size_t index, struct kelsim_call *out);  /* 0 on success */
void   kelsim_trace_clear(void);

/* ---- Scripted answers ----
 * The next `times` calls of `nr` (-1: every call) are answered with `answer`
 * without reaching the simulated kernel. */
void kelsim_script(long nr, uintptr_t answer, int times);
void kelsim_script_clear(void);

/* ---- Injected failures ----
 * The next creating call of number `create_nr` (sem, mutex, event, mailbox,
 * queue, thread, timer create, channel open) fails as if the kernel had no
 * room: it answers 0 (a handle call) or KELSIM_ENOMEM (channel open). */
void kelsim_fail_next_create(long create_nr);

#ifdef __cplusplus
}
#endif

#endif /* KELSIM_H */
