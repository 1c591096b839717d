/* SPDX-License-Identifier: Apache-2.0 */
/**
 * @file kelsim.h
 * @brief The hosted kernel's test interface: status codes, virtual time and
 * settling, the scheduler and its seeds, the timeline, the trace of gate
 * calls, scripted answers and injected creation failures.
 *
 * libkelsim is the kel kernel simulated on POSIX threads, so that kel
 * applications and tests run unchanged on a Linux host. An application only
 * links it beside libkel; this header is for tests and tools that want to
 * steer the simulation. docs/hosted-kernel.md tells what every kernel call
 * does there.
 *
 * Unless a function says otherwise, it may be called from any host thread,
 * a kel thread or one the kernel did not start, and it waits only for the
 * kernel's own lock. None of them is a kernel call: the calling thread's
 * error number stays as it was.
 */
#ifndef KELSIM_H
#define KELSIM_H

#include <stdint.h>

#include "keldef.h"

#ifdef __cplusplus
extern "C" {
#endif

/**
 * @defgroup kelsim_status Hosted kernel statuses
 * @brief The statuses the hosted kernel answers (0 is success).
 *
 * Negative, so they never collide with the library's own #KEL_FAILED (1)
 * and #KEL_BAD_HANDLE (8). A failed call also records its status as the
 * calling thread's error number.
 * @{
 */
/** Generic failure: an unknown or deleted kernel handle, or a descriptor, id,
 *  name or token that names nothing, or a host call that failed. */
#define KELSIM_ERROR    (-1)
/** A timed wait ran out, or a call with timeout 0 would have blocked. */
#define KELSIM_ETIMEOUT (-2)
/** Mailbox or queue full (calls without a timeout); semaphore count at its maximum. */
#define KELSIM_EFULL    (-3)
/** Nothing to receive; the core calls and channels answer #KELSIM_ETIMEOUT instead. */
#define KELSIM_EEMPTY   (-4)
/** Out of memory: an injected creation failure, or the host refused a thread. */
#define KELSIM_ENOMEM   (-5)
/** A call number the kernel does not implement. */
#define KELSIM_ENOSYS   (-6)
/** Object in a state that forbids the call, for instance a mutex released
 *  by a thread that does not hold it. */
#define KELSIM_EBUSY    (-7)
/** Device or host failure. */
#define KELSIM_EIO      (-8)
/** The object was deleted while the caller waited on it. */
#define KELSIM_EINTR    (-9)
/** An argument the kernel cannot accept. */
#define KELSIM_EINVAL   (-10)
/** @} */

/**
 * @defgroup kelsim_time Time and settling
 * @brief Real or virtual time, the tick, and waiting for the kel threads to block.
 *
 * Real time (the default): the tick counts 1000 per second from the host's
 * monotonic clock. Virtual time: the tick, every timed wait and every kernel
 * timer move only inside kelsim_advance(). The kernel is settled when every
 * kel thread has ended or is blocked in a kernel wait that cannot end now.
 * @{
 */

/**
 * @brief Chooses virtual (non-zero @p on) or real time (0) for this process.
 *
 * The choice must come before the first kernel call, which fixes the clock:
 * after it, asking for the other clock prints one line on stderr and changes
 * nothing (asking for the clock in use says nothing).
 * @param on non-zero for virtual time, 0 for real time.
 * @blocks No.
 */
void       kelsim_use_virtual_time(int on);

/**
 * @brief Tells which clock is in use.
 * @return 1 in virtual time, 0 in real time.
 * @blocks No.
 */
int        kelsim_virtual_time(void);

/**
 * @brief Makes the tick read @p tick now, in either clock.
 *
 * It may be called at any time, for instance with a value near 0xFFFFFFFF
 * to exercise wrap-around. Pending waits and kernel timers keep their
 * remaining ticks.
 * @param tick the value the tick reads from now on.
 * @blocks No.
 */
void       kelsim_set_tick(kel_tick_t tick);

/**
 * @brief The tick the clock shows now, virtual or real.
 * @return The current tick; it wraps modulo 2^32.
 * @blocks No.
 */
kel_tick_t kelsim_tick(void);

/**
 * @defgroup kelsim_progress Statuses of the calls that wait for progress
 * @brief What kelsim_advance(), kelsim_settle() and kelsim_run_until()
 *        answer.
 * @{
 */
/** Time moved, the kernel settled, or the predicate held. */
#define KELSIM_OK        0
/** kelsim_run_until(): @c max_ticks passed and the predicate never held. */
#define KELSIM_LIMIT     1
/** A kel thread held the CPU past the settle limit, with or without kernel
 *  calls, or was named polling (once, on stderr); until it gives the CPU
 *  up these calls answer this after a moment instead of the whole limit. */
#define KELSIM_SPINNING  2
/** Settled, but mutex owners and waiters wait on each other in a cycle
 *  through a timed wait, which lasts until that wait runs out (a cycle
 *  without a time limit ends the run the moment it closes). */
#define KELSIM_DEADLOCK  3
/** A bad argument (a null predicate), or an advance refused while another
 *  thread's advance is under way. */
#define KELSIM_INVALID   4
/** Exit status of a process the kernel ended with a verdict. */
#define KELSIM_EXIT_STUCK 3
/** Exit status of a process the kernel ended because a kel thread ran
 *  past the end of its stack (the report names the thread). */
#define KELSIM_EXIT_STACK 4
/** Exit status of a run that reached its bound (KELSIM_UNTIL, `kel-run
 *  --until`): the clock got to the tick set, with timed events still to
 *  come; the thread dump is its last word. */
#define KELSIM_EXIT_UNTIL 5
/** @} */

/**
 * @brief Moves virtual time forward by @p ticks, one deadline at a time.
 *
 * At each deadline on the way it expires the kernel timers due, wakes the
 * timed waiters whose deadline has come, and settles; when no deadline is
 * left before the target the tick jumps to it. In real time it moves nothing
 * and only settles, as kelsim_settle() does. A settle that gives up (see
 * kelsim_set_settle_limit_ms()) stops the advance where it is.
 * @param ticks how far to move the tick.
 * @return #KELSIM_OK; #KELSIM_SPINNING when a settle on the way gave up (the
 *         advance stopped there); #KELSIM_DEADLOCK when it got to the target
 *         with mutex owners and waiters in a cycle; #KELSIM_INVALID when it
 *         was refused.
 * @blocks Until every kel thread it woke has blocked again or ended.
 * @threads One at a time: an advance while another thread's advance is under
 *          way prints one line on stderr and returns at once, moving nothing.
 *          A timed wait of the advancing thread itself can never end. Under
 *          the single-CPU scheduler a kel thread that calls it lends the CPU
 *          out meanwhile.
 */
int        kelsim_advance(kel_tick_t ticks);

/**
 * @brief Waits until every kel thread is blocked in the kernel or has ended,
 *        without moving time.
 *
 * Settled means: no kel thread runs or is ready, and no host thread is
 * inside a kernel call or about to go on with one (its wait is over).
 * @return #KELSIM_OK; #KELSIM_SPINNING when the settle limit passed first
 *         (a line on stderr then names the thread under the single-CPU
 *         scheduler, or says how many still run under the parallel one);
 *         #KELSIM_DEADLOCK when settled with mutex owners and waiters in a
 *         cycle.
 * @blocks Until the kernel is settled, or until the settle limit has passed.
 * @threads Any; under the single-CPU scheduler a kel thread that calls it
 *          lends the CPU out meanwhile.
 */
int        kelsim_settle(void);

/**
 * @brief Advances virtual time until @p predicate holds, at most
 *        @p max_ticks.
 *
 * The predicate is asked first, then after each step, with the kernel
 * settled; a step goes to the next timed event (a kernel-timer expiry, a
 * timed wait's deadline) or to the limit. In real time it settles and asks
 * once per tick of real time instead.
 * @param predicate asked with @p ctx; non-zero when what the caller waits for holds.
 * @param ctx passed to @p predicate.
 * @param max_ticks how far time may move.
 * @return #KELSIM_OK when the predicate held, #KELSIM_LIMIT when
 *         @p max_ticks passed first; #KELSIM_DEADLOCK, at once, when the
 *         predicate does not hold and mutex owners and waiters are in a
 *         cycle (as kelsim_settle() or a step's kelsim_advance() found);
 *         #KELSIM_SPINNING as kelsim_advance() answers it; #KELSIM_INVALID
 *         for a null @p predicate (with one line on stderr).
 * @blocks As kelsim_advance().
 */
int        kelsim_run_until(int (*predicate)(void *ctx), void *ctx, kel_tick_t max_ticks);

/**
 * @brief Sets how much real time a settle, or a step of an advance, waits
 *        for the kel threads before it gives up.
 *
 * A kel thread blocked outside the kernel or spinning never settles; the
 * limit turns that hang into a message on stderr (under the single-CPU
 * scheduler it names the thread that holds the CPU; under the parallel one
 * it counts the threads still running). In virtual time, under the
 * single-CPU scheduler only, the same limit tells of a host thread (a
 * test's own) that has waited that long in a kernel call while no kel
 * thread could run: only another host thread can end such a wait, usually
 * by an advance nobody makes. It says so once, on stderr, and goes on
 * waiting.
 * @param ms the limit in milliseconds of real time; 60000 until set.
 * @blocks No.
 */
void       kelsim_set_settle_limit_ms(unsigned ms);

/** @} */

/**
 * @defgroup kelsim_sched Scheduling
 * @brief The two schedulers of kel threads, and seeds that explore other
 *        schedules.
 *
 * Each process uses one scheduler; the start of the first kel thread fixes it
 * for the rest of the process.
 * @{
 */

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
 * @brief Chooses the scheduler for this process.
 *
 * The environment variable KELSIM_SCHED=single|parallel chooses it at
 * start-up instead. The start of the first kel thread fixes the choice for
 * the rest of the process.
 * @param mode #KELSIM_SCHED_SINGLE, #KELSIM_SCHED_PARALLEL or #KELSIM_SCHED_DEFAULT.
 * @return 0 (also for asking, once fixed, for the scheduler in use); -1 for
 *         an unknown mode, or (after a line on stderr) for a change once a
 *         kel thread has started, which then changes nothing.
 * @blocks No.
 */
int kelsim_set_scheduler(int mode);

/**
 * @brief Tells which scheduler is in use now, or which one the first kel
 *        thread will get.
 * @return #KELSIM_SCHED_SINGLE or #KELSIM_SCHED_PARALLEL.
 * @blocks No.
 */
int kelsim_scheduler(void);

/** Under the single-CPU scheduler, one host thread carries every kel thread,
 *  each a fiber with a stack of its own, and the CPU changes hands by a
 *  register switch. errno is each kel thread's own; whatever else the host
 *  keeps per thread (thread_local, the floating-point environment) is shared
 *  by them all, and a kel thread blocked in a host call holds every other up. */
#define KELSIM_CARRIER_FIBER   1
/** Each kel thread is a host thread of its own, named after it: what a
 *  debugger needs to list them, and what the parallel scheduler always uses. */
#define KELSIM_CARRIER_THREAD  2
/** Fibers under the single-CPU scheduler, host threads under the parallel one. */
#define KELSIM_CARRIER_DEFAULT 0

/**
 * @brief Chooses what carries kel threads for this process.
 *
 * The environment variable KELSIM_CARRIER=fiber|thread chooses it at start-up
 * instead. The schedule is the same with either. The start of the first kel
 * thread fixes the choice for the rest of the process; fibers chosen for a
 * run under the parallel scheduler are refused then with a line on stderr,
 * and host threads carry its kel threads.
 * @param carrier #KELSIM_CARRIER_FIBER, #KELSIM_CARRIER_THREAD or #KELSIM_CARRIER_DEFAULT.
 * @return 0 (also for asking, once fixed, for the carrier in use); -1 for an
 *         unknown carrier, or (after a line on stderr) for a change once a
 *         kel thread has started, which then changes nothing.
 * @blocks No.
 */
int kelsim_set_carrier(int carrier);

/**
 * @brief Chooses what a kel thread's computation costs in virtual time.
 *
 * The environment variable KELSIM_COMPUTE chooses it at start-up instead.
 * "none" (the default): computation takes no time. "per-call:US": every
 * kernel call of an application thread costs US microseconds (0.001 to
 * 1000000), the same on every run. "cpu:SCALE": the thread's host CPU time
 * since its last call, times SCALE (0.001 to 1000), which no two runs
 * share. In virtual time only; what falls due while time is charged (a
 * timer, a timed wait) readies its thread at once, and a more urgent one
 * takes the CPU at the end of the call.
 * @param model the model, as KELSIM_COMPUTE writes it.
 * @return 0; -1 (after a line on stderr) for a model it cannot take, which
 *         then changes nothing.
 * @blocks No.
 */
int kelsim_set_compute(const char *model);

/**
 * @brief Tells what carries kel threads now, or what will carry the first.
 * @return #KELSIM_CARRIER_FIBER or #KELSIM_CARRIER_THREAD.
 * @blocks No.
 */
int kelsim_carrier(void);

/**
 * @brief Makes the single-CPU scheduler depart from its plain order as
 *        @p seed says.
 *
 * The seed chooses which of several equally urgent ready threads runs, and
 * a switch to an equally urgent ready thread at a kernel call where the
 * plain order would go on (as a preemptive kernel's tick could). A more
 * urgent ready thread still always runs first. The same seed, with the same
 * program and input, replays the same run. KELSIM_SEED=n (decimal or 0x
 * hexadecimal; a leading 0 is not octal) sets one at start-up. Under the
 * parallel scheduler a seed has no effect.
 * @param seed any value; each gives its own sequence of choices.
 * @blocks No.
 */
void kelsim_set_seed(uint64_t seed);

/**
 * @brief Back to the plain order: no seed.
 * @blocks No.
 */
void kelsim_clear_seed(void);

/**
 * @brief Runs @p body once per seed, @p first_seed upwards, until a run fails.
 *
 * Each run is a child process that starts from this process's state with
 * that seed set; a run fails when @p body answers non-zero or the child
 * dies. Call it before any kel thread has started, with the single-CPU
 * scheduler chosen (virtual time). When KELSIM_SEED is set in the
 * environment it runs @p body once, in this process, with that seed: the way
 * to replay a failing seed under a debugger. A child writes nothing to this
 * process's timeline.
 * @param body the test: 0 when the run went right.
 * @param ctx passed to @p body.
 * @param first_seed the first seed to try.
 * @param seeds how many seeds to try.
 * @param failing_seed where the failing seed goes (may be NULL).
 * @return 1 when a seed failed (it is also named on stderr, with how to
 *         replay it), 0 when every run went right, -1 when the runs cannot
 *         be made (a null @p body, kel threads exist already, the parallel
 *         scheduler, or the host refused a process).
 * @blocks Until the last run has ended.
 * @threads A thread the kernel did not start, typically the test's main thread.
 */
int kelsim_explore(int (*body)(void *ctx), void *ctx, uint64_t first_seed, uint32_t seeds,
                   uint64_t *failing_seed);

/** @} */

/**
 * @defgroup kelsim_timeline Timeline
 * @brief A file of the run for trace viewers.
 * @{
 */

/**
 * @brief Writes the run from now on to @p path as Chrome trace-event JSON.
 *
 * Perfetto (ui.perfetto.dev) and chrome://tracing open the file: a track per
 * kel thread, named after it, with spans for running, ready and blocked
 * (naming the call and handle it waits on); a track per other host thread
 * that enters the kernel, with its calls and its waits; an instant for each
 * kernel call with its name, words and answer; kernel-timer expiries on the
 * "kernel" track and the timer service's sweeps (when software timers fire)
 * on its own track. In virtual time 1 ms of the file is 1 tick, and events
 * within a tick are spread 1 us apart in the order they happened; in real
 * time timestamps are microseconds. KELSIM_TRACE=path opens one at start-up
 * (%p in the path is replaced by the process id, %% by one %; a path that
 * cannot be written stops the program with exit status 2). A
 * timeline already open is closed first. A write that fails later (a full
 * disk) is told once on stderr, by the run's writes or the close, and
 * nothing more goes to the file; the exit status stays the program's.
 * scripts/timeline_svg.py draws a file as an SVG picture.
 * @param path the file to write; it is created or emptied.
 * @return 0, or -1 when @p path is null or the file cannot be written.
 * @blocks Only while the host opens the file.
 */
int kelsim_timeline_open(const char *path);

/**
 * @brief Bounds the size of timeline files, so that a run that runs away
 *        cannot fill a disk.
 *
 * Once a file has passed @p bytes (looked at every 64 events), a last event
 * "timeline cut" on the "kernel" track, the end of the spans in progress and
 * the closing go in, one line on stderr says so, and nothing more is written;
 * the run goes on. So a file never grows past @p bytes by more than 64
 * events and one span end per thread. The bound is 256 MiB
 * (268435456 bytes) until this is called; KELSIM_TRACE_LIMIT=bytes sets it
 * at start-up (anything but a decimal count of 1 or more stops the program
 * with exit status 2).
 * @param bytes the bound; 0 leaves it as it is.
 * @blocks No.
 */
void kelsim_timeline_limit(uint64_t bytes);

/**
 * @brief Completes and closes the timeline file; process exit does it too.
 *
 * Without an open timeline it does nothing.
 * @blocks Only while the host writes the file.
 */
void kelsim_timeline_close(void);

/** @} */

/**
 * @defgroup kelsim_trace Trace, scripts and injected failures
 * @brief A record of gate calls, and answers given without the kernel.
 *
 * Calls are recorded in the order they return, so a call that blocks appears
 * after the calls made while it waited, and a take that a release satisfied
 * appears after that release. Scripted and failed calls are recorded too.
 * @{
 */

/** One gate call as the trace recorded it. */
struct kelsim_call
{
    long      nr;       /**< the call number */
    int       nargs;    /**< how many argument words the caller passed (at most 7) */
    uintptr_t args[7];  /**< the argument words; those past @c nargs are 0 */
    uintptr_t result;   /**< the answer the caller got */
};

/**
 * @brief Starts (non-zero @p on) or stops (0) recording gate calls; either
 *        way it clears the trace.
 * @param on non-zero to record, 0 to stop.
 * @blocks No.
 */
void   kelsim_trace_enable(int on);

/**
 * @brief How many calls the trace holds.
 * @return The number of entries, 0 when nothing was recorded.
 * @blocks No.
 */
size_t kelsim_trace_count(void);

/**
 * @brief Copies entry @p index of the trace (0 is the oldest) into @p out.
 * @param index which entry, below kelsim_trace_count().
 * @param out where the entry goes.
 * @return 0; -1 for a null @p out or an @p index past the end (@p out is not
 *         written).
 * @blocks No.
 */
int    kelsim_trace_get(size_t index, struct kelsim_call *out);

/**
 * @brief Empties the trace; recording goes on if it was on.
 * @blocks No.
 */
void   kelsim_trace_clear(void);

/**
 * @brief Answers the next @p times calls of @p nr with @p answer, without
 *        reaching the simulated kernel.
 *
 * Any number may be scripted, unregistered ones included. Several scripts
 * for one number are used in the order they were given. A scripted answer
 * leaves the caller's error number as it was.
 * @param nr the call number.
 * @param answer the word those calls answer.
 * @param times how many calls; -1 for every call until kelsim_script_clear().
 *        0 or below -1 adds nothing.
 * @blocks No.
 */
void kelsim_script(long nr, uintptr_t answer, int times);

/**
 * @brief Drops every script; later calls reach the kernel again.
 * @blocks No.
 */
void kelsim_script_clear(void);

/**
 * @brief Makes the next creating call of number @p create_nr fail as if the
 *        kernel had no room.
 *
 * The creating calls are the sem, mutex, event, mailbox, queue, thread and
 * timer creates and the channel open. The failing call answers 0 (a handle
 * call) or #KELSIM_ENOMEM (channel open), and sets the caller's error number
 * to #KELSIM_ENOMEM. Each call queues one more failure; a script for the
 * same number takes precedence.
 * @param create_nr the creating call's number; any other number is ignored.
 * @blocks No.
 */
void kelsim_fail_next_create(long create_nr);

/** @} */

/**
 * @defgroup kelsim_report Thread dump and verdicts
 * @brief What the kernel says about its threads when asked, or when nothing
 *        can happen any more.
 *
 * The report begins with one line, "kelsim: thread dump" (a dump) or
 * "kelsim: deadlock: ..." / "kelsim: nothing can happen any more: ..." (a
 * verdict; "kelsim: the run reached its bound: ..." at KELSIM_UNTIL), then
 * the tick and the clock ("  at tick 12 (virtual time)"), then one line per
 * kel and host thread (every host thread, those outside the kernel too):
 * its name, priority, state,
 * the call it waits in, the object (family, name, handle) and, for a mutex,
 * its owner. A cycle of mutex owners and waiters is named as
 * "deadlock: A -> m1 -> B -> m2 -> A" (threads and mutexes by name). SIGQUIT
 * sent to the process prints the same dump on stderr in any mode, from the
 * moment libkelsim is loaded, and the program goes on: libkelsim blocks
 * SIGQUIT in the application's threads and takes it on a thread of its own,
 * so that no call of the application is cut short (unless the application
 * handles or ignores SIGQUIT itself; docs/hosted-kernel.md, "The thread
 * dump").
 * @{
 */

/**
 * @brief Writes the thread dump to @p fd.
 *
 * It never ends the program: a reader that has gone loses the dump, and no
 * SIGPIPE comes of it.
 * @param fd an open file descriptor.
 * @blocks For the kernel lock and the write.
 */
void kelsim_dump(int fd);

/** What kelsim_on_verdict() installs: gets the report text. */
typedef void (*kelsim_verdict_fn)(const char *report, void *ctx);

/**
 * @brief Sets what a verdict does before the process ends.
 *
 * In any clock, a thread that begins a wait without a time limit for a
 * mutex and so closes a cycle of such waits is a deadlock at once. In
 * virtual time the kernel also proves that nothing can happen any more when
 * every kel thread and every host thread of the process (counted from its
 * creation) waits in a kernel call, none of them can run, no interval timer
 * is armed, and no timed event is pending (free-running time) or nobody is
 * left to advance (explicit time). It then calls @p fn with the report and
 * ends the process with #KELSIM_EXIT_STUCK. A run that reaches its bound
 * (KELSIM_UNTIL) calls @p fn with the dump too, and ends with
 * #KELSIM_EXIT_UNTIL.
 *
 * @p fn runs with the kernel unlocked, on a thread of the kernel's own (on
 * the thread whose wait closed a cycle, for a deadlock; on the advancing
 * one, for a bound reached in kelsim_advance), while every stuck thread
 * stays where it is; it may take its time (write a test framework's report,
 * say), and the process ends once it returns.
 * @param fn called with the report; NULL restores the default, which prints
 *           the report on stderr.
 * @param ctx passed to @p fn.
 * @blocks No.
 */
void kelsim_on_verdict(kelsim_verdict_fn fn, void *ctx);

/** @} */

#ifdef __cplusplus
}
#endif

#endif /* KELSIM_H */
