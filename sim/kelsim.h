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

/* ---- Scheduling ----
 * KELSIM_SCHED_SINGLE: one kel thread runs at a time, the most urgent ready
 * one (priority 0 first, arrival order among equals); the CPU changes hands
 * only at kernel calls. KELSIM_SCHED_PARALLEL: every kel thread is a free
 * host thread. KELSIM_SCHED_DEFAULT: single in virtual time, parallel in
 * real time. The environment variable KELSIM_SCHED=single|parallel chooses
 * at start-up. Choose before the first kel thread starts: answers 0, or -1
 * (and changes nothing) for an unknown mode or once kel threads exist. */
#define KELSIM_SCHED_DEFAULT  0
#define KELSIM_SCHED_SINGLE   1
#define KELSIM_SCHED_PARALLEL 2
int  kelsim_set_scheduler(int mode);
int  kelsim_scheduler(void);  /* the scheduler in use now: SINGLE or PARALLEL */
/* Schedule exploration (single-CPU scheduler only): with a seed, the
 * scheduler picks among equally urgent ready threads, and sometimes switches
 * to an equal at a kernel call, as the seed's pseudo-random sequence says.
 * The same seed replays the same run. KELSIM_SEED=n sets one at start-up. */
void kelsim_set_seed(uint64_t seed);
void kelsim_clear_seed(void);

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
