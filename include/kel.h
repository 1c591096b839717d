/* SPDX-License-Identifier: Apache-2.0 */
/**
 * @file kel.h
 * @brief The native interface: threads and the tick, processes, typed IPC
 * handles, channels, timers, devices, memory, text and assertions.
 *
 * Every kernel service is one function around one kernel call: the kernel's
 * answer comes back unchanged. Nothing here sets errno. Unless a function
 * says otherwise, it may be called from any thread, including a timer
 * function, and it reads what its pointer arguments point to only during
 * the call.
 */
#ifndef KEL_KEL_H
#define KEL_KEL_H

#include <stdarg.h>
#include <stddef.h>
#include <sys/types.h>

#include "keldef.h"

#ifdef __cplusplus
extern "C" {
#endif

/**
 * @defgroup kel_thread Threads, ticks and scheduling
 * @brief Kernel threads, the tick, delays and the kernel's critical section.
 *
 * Thread handles are the kernel's: a zero or stale handle goes to the kernel
 * unchanged, and the answer comes back unchanged. The meaning of a thread's
 * name, stack size, priority and time slice is the kernel's.
 * @{
 */

/**
 * @brief The kernel's current tick: 1000 per second, wrapping modulo 2^32.
 * @blocks No.
 */
KEL_API kel_tick_t   kel_tick_get(void);

/**
 * @brief Converts milliseconds to ticks, rounding a part tick up.
 * @return #KEL_TICK_MAX for every negative @p ms (#KEL_WAIT_FOREVER included);
 *         otherwise the tick count, equal to @p ms at 1000 ticks per second.
 * @blocks No: a computation, no kernel call.
 */
KEL_API kel_tick_t   kel_tick_from_millisecond(kel_int32_t ms);

/**
 * @brief Delays the calling thread by @p ms milliseconds.
 * @return The kernel's status, passed through (hosted kernel: always 0; 0 or
 *         fewer milliseconds return at once).
 * @blocks For @p ms milliseconds; nothing wakes the thread early.
 */
KEL_API kel_err_t    kel_thread_mdelay(kel_int32_t ms);

/**
 * @brief Looks a thread up by name.
 * @return The thread's handle; null when there is none (hosted kernel: exact
 *         match of the whole name, the oldest of several; null for a null name).
 * @blocks No.
 */
KEL_API kel_thread_t kel_thread_find(char *name);

/**
 * @brief Creates a thread that, once started, runs `entry(parameter)`.
 *
 * The new thread starts in the library's trampoline, which hands @p entry and
 * @p parameter to the C library's thread runtime; the kernel never sees
 * them. The thread runs nothing until kel_thread_startup().
 * @param name        thread name, passed to the kernel
 * @param entry       the thread's function
 * @param parameter   its argument, passed as it is
 * @param stack_size  stack size in bytes
 * @param priority    priority (the kernel's scale)
 * @param tick        time slice in ticks
 * @return The new thread's handle; null for a null @p entry or when the
 *         start context cannot be allocated (neither makes a kernel call),
 *         or when the kernel refuses (hosted kernel: only when it has no
 *         room).
 * @memory The library allocates a small start context with kel_malloc(); the
 *         new thread frees it as it starts, or this call frees it on failure,
 *         or kel_thread_delete() frees it for a thread that never ran (never
 *         started, or its start refused).
 * @blocks No.
 */
KEL_API kel_thread_t kel_thread_create(const char *name, void (*entry)(void *parameter),
                                       void *parameter, kel_uint32_t stack_size,
                                       kel_uint8_t priority, kel_uint32_t tick);

/**
 * @brief Starts a thread made by kel_thread_create().
 *
 * A start the kernel refuses leaves the thread as it was made: start it
 * again, or delete it (which frees its start context).
 * @return The kernel's status, passed through (hosted kernel: 0;
 *         `KELSIM_EBUSY` when already started, `KELSIM_ENOMEM` when the host
 *         refuses a thread, `KELSIM_ERROR` for an unknown handle).
 * @blocks No.
 */
KEL_API kel_err_t    kel_thread_startup(kel_thread_t thread);

/**
 * @brief The calling thread's handle.
 * @blocks No.
 */
KEL_API kel_thread_t kel_thread_self(void);

/**
 * @brief Deletes a thread.
 * @return The kernel's status, passed through (hosted kernel: 0, or
 *         `KELSIM_ERROR` for an unknown handle). As on the board, the
 *         deleted thread never runs its own code again: on the hosted
 *         kernel one that is ready or blocked ends at once, one running on
 *         its own host thread at its next kernel call, and a thread deleting
 *         itself in this call.
 * @memory When the kernel answers 0 for a thread that never ran, its start
 *         context is freed; a started thread frees its own.
 * @blocks No.
 */
KEL_API kel_err_t    kel_thread_delete(kel_thread_t thread);

/**
 * @brief Enters the kernel's critical section; nothing is reported.
 *
 * Pair every call with kel_exit_critical() on the same thread. On the hosted
 * kernel the section is a process-wide lock that its holder may take again;
 * it serialises only the threads that take it.
 * @blocks While another thread holds the section (hosted kernel).
 */
KEL_API void         kel_enter_critical(void);

/**
 * @brief Leaves the kernel's critical section; nothing is reported (a thread
 *        that does not hold it changes nothing on the hosted kernel).
 * @blocks No.
 */
KEL_API void         kel_exit_critical(void);

/** @} */

/**
 * @defgroup kel_process Processes, signals, shared memory, cache and error number
 * @brief Process-level kernel services, one kernel call each.
 *
 * Nothing is tested: ids, pointers and sizes go to the kernel unchanged, and
 * whatever it answers, negative values included, comes back unchanged. The
 * meaning of keys, ids, flags, signals, options and selectors is the kernel's.
 * @{
 */

/**
 * @brief Gets the shared-memory segment of @p key, making one of @p size
 *        bytes when @p create is non-zero and none exists.
 * @return The segment's id; otherwise the kernel's status, passed through
 *         (hosted kernel: `KELSIM_ERROR` when there is none and @p create is
 *         0; `KELSIM_EINVAL` when the segment is smaller than @p size, or
 *         @p size is 0 for a new one; `KELSIM_ENOMEM`).
 * @blocks No.
 */
KEL_API int       lwp_shmget(size_t key, size_t size, int create);

/**
 * @brief Removes segment @p id; attaches stay usable until detached.
 * @return The kernel's status, passed through (hosted kernel: 0 or `KELSIM_ERROR`).
 * @blocks No.
 */
KEL_API int       lwp_shmrm(int id);

/**
 * @brief Attaches segment @p id, at @p shm_vaddr if the kernel honours it.
 * @return The address of the attach; null on failure (hosted kernel: the
 *         address is the host's choice, the hint is not honoured; the error
 *         number tells why it failed).
 * @memory The mapping stays until lwp_shmdt() of the returned address.
 * @blocks No.
 */
KEL_API void     *lwp_shmat(int id, void *shm_vaddr);

/**
 * @brief Detaches the segment attached at @p shm_vaddr.
 * @return The kernel's status, passed through (hosted kernel: 0 or `KELSIM_ERROR`).
 * @blocks No.
 */
KEL_API int       lwp_shmdt(void *shm_vaddr);

/**
 * @brief Runs the program @p filename as a new process with @p argc
 *        arguments from @p argv and the environment @p envp.
 * @return The new process's id; otherwise the kernel's status, passed
 *         through (hosted kernel: `KELSIM_EINVAL` for a null name, a negative
 *         @p argc or a null @p argv with arguments; `KELSIM_EIO` when the
 *         program cannot be started).
 * @blocks No: the caller does not wait for the program (see waitpid()).
 */
KEL_API int       exec(char *filename, int argc, char **argv, char **envp);

/**
 * @brief Sends signal @p sig to process @p pid.
 * @return The kernel's status, passed through (hosted kernel: 0 or `KELSIM_ERROR`).
 * @blocks No.
 */
KEL_API int       lwp_kill(pid_t pid, int sig);

/**
 * @brief Sends signal @p sig to thread @p tid.
 * @return The kernel's status, passed through (hosted kernel: 0 or
 *         `KELSIM_ERROR`; @p tid is a thread of this process).
 * @blocks No.
 */
KEL_API int       lwp_tkill(int tid, int sig);

/**
 * @brief Waits for process @p pid; its status is stored through @p status.
 *
 * A kernel call of the library's own that stands in for the C library's
 * function of this name in every program linked with libkel.
 * @return The process id; otherwise the kernel's answer, passed through
 *         (hosted kernel: 0 with `WNOHANG` while the child runs,
 *         `KELSIM_ERROR` when there is no such child; the status is the exit
 *         code, or 128 plus the signal that ended it).
 * @blocks Until the process ends, unless @p options say not to wait.
 */
KEL_API pid_t     waitpid(pid_t pid, int *status, int options);

/**
 * @brief The kernel's error number for the calling thread.
 * @return The kernel's error number, passed through (hosted kernel: the
 *         status of the thread's last failed kernel call, 0 if none; reading
 *         it does not reset it).
 * @blocks No.
 */
KEL_API kel_err_t kel_get_errno(void);

/**
 * @brief Flushes the caches selected by @p cache over @p size bytes from @p addr.
 * @return The kernel's status, passed through (hosted kernel: always 0).
 * @blocks No.
 */
KEL_API int       cacheflush(void *addr, int size, int cache);

/** @} */

/**
 * @defgroup kel_ipc Typed IPC handles
 * @brief Semaphores, mutexes, events, mailboxes and message queues.
 *
 * Each family has `_create` (a heap record, null on failure), `_init` (the
 * caller's record), `_delete`, `_detach` and its own operations. Every call
 * but `_create` and `_init` first checks the handle and answers
 * #KEL_BAD_HANDLE, with no kernel call and the record untouched, when it is
 * null, empty (`data` null: zero-filled, detached, or a failed `_init`) or of
 * another family; `_init` checks only for null.
 *
 * @par Ownership
 * A `_create` record belongs to the caller until `_delete` answers #KEL_OK;
 * then it is freed and must not be used again. `_detach` is for `_init`
 * records: on #KEL_OK it empties the record (`type` 0, `data` null) and the
 * storage stays the caller's. The kernel object is the kernel's. `_init` on a
 * record that holds an object overwrites it without deleting that object.
 *
 * @par Statuses
 * Beyond the handle check every answer is the kernel's status, passed
 * through. On the hosted kernel: `KELSIM_ETIMEOUT` when a timed wait runs out
 * (or a timeout of 0 would block), `KELSIM_EINTR` when the object is deleted
 * while the caller waits, `KELSIM_ERROR` for a kernel handle that is gone.
 * The `flag` of a create call is the order in which the kernel serves
 * waiting threads, #KEL_IPC_FLAG_FIFO or #KEL_IPC_FLAG_PRIO (the hosted
 * kernel accepts both and ignores them).
 *
 * @par Threads
 * Any thread. Deleting or detaching a handle while another thread still
 * uses it is the caller's to avoid: the check and the kernel call are not
 * atomic together.
 * @{
 */

/** @name Semaphores
 * @{ */

/**
 * @brief Creates a counting semaphore with count @p value.
 * @return A semaphore handle; null when the record cannot be allocated (no
 *         kernel call) or the kernel creates nothing (the record is freed).
 * @memory The record comes from malloc(); release it with kel_sem_delete().
 * @blocks No.
 */
KEL_API kel_sem_t kel_sem_create(const char *name, kel_uint32_t value, kel_uint8_t flag);

/**
 * @brief Creates a counting semaphore with count @p value into the caller's record @p sem.
 * @return #KEL_OK; #KEL_BAD_HANDLE for a null @p sem (no kernel call);
 *         #KEL_FAILED when the kernel creates nothing (the record is left
 *         empty, its `type` unchanged).
 * @blocks No.
 */
KEL_API kel_err_t kel_sem_init(kel_sem_t sem, const char *name, kel_uint32_t value, kel_uint8_t flag);

/**
 * @brief Deletes the semaphore and frees a record from kel_sem_create().
 * @return #KEL_OK (record freed); #KEL_BAD_HANDLE; otherwise the kernel's
 *         status, passed through, with record and object kept.
 * @blocks No; threads waiting on it wake with the kernel's status.
 */
KEL_API kel_err_t kel_sem_delete(kel_sem_t sem);

/**
 * @brief Deletes the semaphore and empties a record from kel_sem_init().
 * @return #KEL_OK (record emptied); #KEL_BAD_HANDLE; otherwise the kernel's
 *         status, passed through, with record and object kept.
 * @memory Nothing is freed: on a record from kel_sem_create() the heap
 *         record stays allocated and empty.
 * @blocks No; threads waiting on it wake with the kernel's status.
 */
KEL_API kel_err_t kel_sem_detach(kel_sem_t sem);

/**
 * @brief Takes one count, waiting for one as @p time says.
 * @return #KEL_OK when taken; #KEL_BAD_HANDLE; otherwise the kernel's status,
 *         passed through (hosted kernel: `KELSIM_ETIMEOUT`, `KELSIM_EINTR`,
 *         `KELSIM_ERROR`).
 * @blocks Up to @p time ticks: #KEL_WAIT_FOREVER without limit, 0 not at all.
 */
KEL_API kel_err_t kel_sem_take(kel_sem_t sem, kel_int32_t time);

/**
 * @brief Adds one count, waking a waiter.
 * @return #KEL_OK; #KEL_BAD_HANDLE; otherwise the kernel's status, passed
 *         through (hosted kernel: `KELSIM_EFULL` at count 0xFFFFFFFF).
 * @blocks No.
 */
KEL_API kel_err_t kel_sem_release(kel_sem_t sem);

/** @} */

/** @name Mutexes
 * @{ */

/**
 * @brief Creates a mutex.
 * @return A mutex handle; null when the record cannot be allocated (no kernel
 *         call) or the kernel creates nothing (the record is freed).
 * @memory The record comes from malloc(); release it with kel_mutex_delete().
 * @blocks No.
 */
KEL_API kel_mutex_t kel_mutex_create(const char *name, kel_uint8_t flag);

/**
 * @brief Creates a mutex into the caller's record @p mutex.
 * @return #KEL_OK; #KEL_BAD_HANDLE for a null @p mutex (no kernel call);
 *         #KEL_FAILED when the kernel creates nothing (the record is left
 *         empty, its `type` unchanged).
 * @blocks No.
 */
KEL_API kel_err_t   kel_mutex_init(kel_mutex_t mutex, const char *name, kel_uint8_t flag);

/**
 * @brief Deletes the mutex and frees a record from kel_mutex_create(); the hosted
 *        kernel deletes a held mutex too.
 * @return #KEL_OK (record freed); #KEL_BAD_HANDLE; otherwise the kernel's
 *         status, passed through, with record and object kept.
 * @blocks No; threads waiting on it wake with the kernel's status.
 */
KEL_API kel_err_t   kel_mutex_delete(kel_mutex_t mutex);

/**
 * @brief Deletes the mutex and empties a record from kel_mutex_init(); the hosted
 *        kernel deletes a held mutex too.
 * @return #KEL_OK (record emptied); #KEL_BAD_HANDLE; otherwise the kernel's
 *         status, passed through, with record and object kept.
 * @memory Nothing is freed: on a record from kel_mutex_create() the heap
 *         record stays allocated and empty.
 * @blocks No; threads waiting on it wake with the kernel's status.
 */
KEL_API kel_err_t   kel_mutex_detach(kel_mutex_t mutex);

/**
 * @brief Takes the mutex for the calling thread, waiting as @p time says.
 *
 * Whether its owner may take it again is the kernel's; the hosted kernel lets
 * it, and the mutex stays held until every take is matched by a release.
 * The timer service relies on that.
 * @return #KEL_OK when taken; #KEL_BAD_HANDLE; otherwise the kernel's status,
 *         passed through (hosted kernel: `KELSIM_ETIMEOUT`, `KELSIM_EINTR`,
 *         `KELSIM_ERROR`).
 * @blocks Up to @p time ticks while another thread holds it.
 */
KEL_API kel_err_t   kel_mutex_take(kel_mutex_t mutex, kel_int32_t time);

/**
 * @brief Undoes one take by the owner; the last one frees the mutex.
 * @return #KEL_OK; #KEL_BAD_HANDLE; otherwise the kernel's status, passed
 *         through (hosted kernel: `KELSIM_EBUSY` when the caller does not hold it).
 * @blocks No.
 * @threads The owner.
 */
KEL_API kel_err_t   kel_mutex_release(kel_mutex_t mutex);

/** @} */

/** @name Events
 * @{ */

/**
 * @brief Creates an event set of 32 bits, all clear.
 * @return An event handle; null when the record cannot be allocated (no
 *         kernel call) or the kernel creates nothing (the record is freed).
 * @memory The record comes from malloc(); release it with kel_event_delete().
 * @blocks No.
 */
KEL_API kel_event_t kel_event_create(const char *name, kel_uint8_t flag);

/**
 * @brief Creates an event set into the caller's record @p event.
 * @return #KEL_OK; #KEL_BAD_HANDLE for a null @p event (no kernel call);
 *         #KEL_FAILED when the kernel creates nothing (the record is left
 *         empty, its `type` unchanged).
 * @blocks No.
 */
KEL_API kel_err_t   kel_event_init(kel_event_t event, const char *name, kel_uint8_t flag);

/**
 * @brief Deletes the event set and frees a record from kel_event_create().
 * @return #KEL_OK (record freed); #KEL_BAD_HANDLE; otherwise the kernel's
 *         status, passed through, with record and object kept.
 * @blocks No; threads waiting on it wake with the kernel's status.
 */
KEL_API kel_err_t   kel_event_delete(kel_event_t event);

/**
 * @brief Deletes the event set and empties a record from kel_event_init().
 * @return #KEL_OK (record emptied); #KEL_BAD_HANDLE; otherwise the kernel's
 *         status, passed through, with record and object kept.
 * @memory Nothing is freed: on a record from kel_event_create() the heap
 *         record stays allocated and empty.
 * @blocks No; threads waiting on it wake with the kernel's status.
 */
KEL_API kel_err_t   kel_event_detach(kel_event_t event);

/**
 * @brief Sets the bits of @p set and wakes the receivers they satisfy.
 * @return #KEL_OK; #KEL_BAD_HANDLE; otherwise the kernel's status, passed through.
 * @blocks No.
 */
KEL_API kel_err_t   kel_event_send(kel_event_t event, kel_uint32_t set);

/**
 * @brief Waits until the bits of @p set satisfy @p opt.
 *
 * @p opt is #KEL_EVENT_FLAG_AND (every bit of @p set) or #KEL_EVENT_FLAG_OR
 * (any bit of it), either with #KEL_EVENT_FLAG_CLEAR or without; with CLEAR
 * the received bits are cleared on return.
 * @param recved  receives the matching bits on success (the kernel writes it
 *                during the call; the hosted kernel accepts null and leaves
 *                it alone on failure)
 * @return #KEL_OK; #KEL_BAD_HANDLE; otherwise the kernel's status, passed
 *         through (hosted kernel: `KELSIM_ETIMEOUT`, `KELSIM_EINTR`,
 *         `KELSIM_ERROR`; `KELSIM_EINVAL` for @p set 0 or a bad option).
 * @blocks Up to @p timeout ticks.
 */
KEL_API kel_err_t   kel_event_recv(kel_event_t event, kel_uint32_t set, kel_uint8_t opt,
                                   kel_int32_t timeout, kel_uint32_t *recved);

/** @} */

/** @name Mailboxes
 * @{ */

/**
 * @brief Creates a mailbox of @p size one-word slots.
 * @return A mailbox handle; null when the record cannot be allocated (no
 *         kernel call) or the kernel creates nothing (the record is freed;
 *         hosted kernel: for @p size 0).
 * @memory The record comes from malloc(); release it with kel_mb_delete().
 *         The slots are the kernel's.
 * @blocks No.
 */
KEL_API kel_mailbox_t kel_mb_create(const char *name, kel_size_t size, kel_uint8_t flag);

/**
 * @brief Creates a mailbox of @p size slots into the caller's record @p mb.
 * @param msgpool  never read: the kernel keeps the slots, as for kel_mb_create()
 * @return #KEL_OK; #KEL_BAD_HANDLE for a null @p mb (no kernel call);
 *         #KEL_FAILED when the kernel creates nothing (the record is left
 *         empty, its `type` unchanged).
 * @blocks No.
 */
KEL_API kel_err_t     kel_mb_init(kel_mailbox_t mb, const char *name, void *msgpool,
                                  kel_size_t size, kel_uint8_t flag);

/**
 * @brief Deletes the mailbox and its messages and frees a record from kel_mb_create().
 * @return #KEL_OK (record freed); #KEL_BAD_HANDLE; otherwise the kernel's
 *         status, passed through, with record and object kept.
 * @blocks No; waiting senders and receivers wake with the kernel's status.
 */
KEL_API kel_err_t     kel_mb_delete(kel_mailbox_t mb);

/**
 * @brief Deletes the mailbox and its messages and empties a record from kel_mb_init().
 * @return #KEL_OK (record emptied); #KEL_BAD_HANDLE; otherwise the kernel's
 *         status, passed through, with record and object kept.
 * @memory Nothing is freed: on a record from kel_mb_create() the heap record
 *         stays allocated and empty.
 * @blocks No; waiting senders and receivers wake with the kernel's status.
 */
KEL_API kel_err_t     kel_mb_detach(kel_mailbox_t mb);

/**
 * @brief Appends @p value without waiting.
 * @return #KEL_OK; #KEL_BAD_HANDLE; otherwise the kernel's status, passed
 *         through (hosted kernel: `KELSIM_EFULL` when every slot is taken).
 * @blocks No.
 */
KEL_API kel_err_t     kel_mb_send(kel_mailbox_t mb, kel_ubase_t value);

/**
 * @brief Appends @p value, waiting for a free slot as @p timeout says.
 * @return #KEL_OK; #KEL_BAD_HANDLE; otherwise the kernel's status, passed
 *         through (hosted kernel: `KELSIM_ETIMEOUT`, 0 ticks included;
 *         `KELSIM_EINTR`, `KELSIM_ERROR`).
 * @blocks Up to @p timeout ticks while the mailbox is full.
 */
KEL_API kel_err_t     kel_mb_send_wait(kel_mailbox_t mb, kel_ubase_t value, kel_int32_t timeout);

/**
 * @brief Takes the oldest message into @p value, waiting for one as @p timeout says.
 * @return #KEL_OK; #KEL_BAD_HANDLE; otherwise the kernel's status, passed
 *         through (hosted kernel: `KELSIM_ETIMEOUT`, `KELSIM_EINTR`,
 *         `KELSIM_ERROR`; `KELSIM_EINVAL` for a null @p value).
 * @blocks Up to @p timeout ticks while the mailbox is empty.
 */
KEL_API kel_err_t     kel_mb_recv(kel_mailbox_t mb, kel_ubase_t *value, kel_int32_t timeout);

/** @} */

/** @name Message queues
 * @{ */

/**
 * @brief Creates a queue of at most @p max_msgs messages of at most @p msg_size bytes.
 * @return A queue handle; null when the record cannot be allocated (no kernel
 *         call) or the kernel creates nothing (the record is freed; hosted
 *         kernel: for a size or count of 0).
 * @memory The record comes from malloc(); release it with kel_mq_delete().
 *         The messages are the kernel's.
 * @blocks No.
 */
KEL_API kel_mq_t  kel_mq_create(const char *name, kel_size_t msg_size, kel_size_t max_msgs,
                                kel_uint8_t flag);

/**
 * @brief Creates into the caller's record @p mq a queue of as many messages
 *        as @p pool_size bytes would hold (`pool_size / msg_size`).
 * @param msgpool  never read: the kernel keeps the messages, as for kel_mq_create()
 * @return #KEL_OK; #KEL_BAD_HANDLE for a null @p mq; #KEL_FAILED for a
 *         @p msg_size of 0 (no kernel call, record untouched) or when the
 *         kernel creates nothing (the record is left empty, its `type`
 *         unchanged).
 * @blocks No.
 */
KEL_API kel_err_t kel_mq_init(kel_mq_t mq, const char *name, void *msgpool, kel_size_t msg_size,
                              kel_size_t pool_size, kel_uint8_t flag);

/**
 * @brief Deletes the queue and its messages and frees a record from kel_mq_create().
 * @return #KEL_OK (record freed); #KEL_BAD_HANDLE; otherwise the kernel's
 *         status, passed through, with record and object kept.
 * @blocks No; waiting receivers wake with the kernel's status.
 */
KEL_API kel_err_t kel_mq_delete(kel_mq_t mq);

/**
 * @brief Deletes the queue and its messages and empties a record from kel_mq_init().
 * @return #KEL_OK (record emptied); #KEL_BAD_HANDLE; otherwise the kernel's
 *         status, passed through, with record and object kept.
 * @memory Nothing is freed: on a record from kel_mq_create() the heap record
 *         stays allocated and empty.
 * @blocks No; waiting receivers wake with the kernel's status.
 */
KEL_API kel_err_t kel_mq_detach(kel_mq_t mq);

/**
 * @brief Appends a copy of @p size bytes from @p buffer without waiting.
 * @return #KEL_OK; #KEL_BAD_HANDLE; otherwise the kernel's status, passed
 *         through (hosted kernel: `KELSIM_EFULL`; `KELSIM_EINVAL` when
 *         @p size exceeds the message size, or @p buffer is null with a
 *         non-zero @p size).
 * @memory The kernel copies the bytes during the call.
 * @blocks No.
 */
KEL_API kel_err_t kel_mq_send(kel_mq_t mq, const void *buffer, kel_size_t size);

/**
 * @brief As kel_mq_send(), but the message goes to the front: the next receive gets it.
 * @return As kel_mq_send().
 * @blocks No.
 */
KEL_API kel_err_t kel_mq_urgent(kel_mq_t mq, const void *buffer, kel_size_t size);

/**
 * @brief Takes the first message into @p buffer, waiting for one as @p timeout says.
 * @return #KEL_OK (hosted kernel: at most @p size bytes are copied, the rest
 *         of a longer message is dropped, and the length is not reported);
 *         #KEL_BAD_HANDLE; otherwise the kernel's status, passed through
 *         (hosted kernel: `KELSIM_ETIMEOUT`, `KELSIM_EINTR`, `KELSIM_ERROR`,
 *         `KELSIM_EINVAL` for a null @p buffer).
 * @blocks Up to @p timeout ticks while the queue is empty.
 */
KEL_API kel_err_t kel_mq_recv(kel_mq_t mq, void *buffer, kel_size_t size, kel_int32_t timeout);

/** @} */

/** @} */

/**
 * @defgroup kel_channel Channels
 * @brief The kernel's message channels, opened by name; one kernel call each.
 *
 * The library never reads or writes a message record: the kernel reads the
 * record it is sent and fills the one it receives into during the call.
 * Descriptors, queued messages and waiting senders are the kernel's; the
 * meaning of `flags`, of the message `type` and of `sender` is the kernel's.
 *
 * On the hosted kernel a channel carries the records of the threads of one
 * process: the kernel copies the record only, so a buffer that `u.b.buf`
 * points to stays the sender's and must stay valid until the receiver is done
 * with it (for a request, until the reply). Every received message carries a
 * token in `sender` by which kel_channel_reply() finds a waiting sender. Calls
 * on a descriptor that is not open answer `KELSIM_ERROR`, and with a null
 * record `KELSIM_EINVAL`.
 * @{
 */

/** @brief A buffer and its length. */
struct chbuf
{
    void  *buf;     /**< the buffer (offset 8 of a message) */
    size_t length;  /**< its length in bytes (offset 12 of a message) */
};

/** @brief A channel message (16 bytes), laid out as the kernel reads it. */
struct kel_channel_msg
{
    void *sender;  /**< the message's sender; opaque to the library (offset 0) */
    int   type;    /**< the message's kind, agreed between the kernel and applications (offset 4) */
    /** The payload (offset 8): a buffer or one datum. */
    union
    {
        struct chbuf b;  /**< a buffer and its length */
        void        *d;  /**< one datum in place of a buffer; overlays b.buf */
    } u;
};
typedef struct kel_channel_msg  kel_channel_msg;    /**< see struct kel_channel_msg */
typedef struct kel_channel_msg *kel_channel_msg_t;  /**< pointer to a channel message */

/**
 * @brief Opens the channel @p name.
 * @param flags  #KEL_CHANNEL_FLAG_CREATE makes the channel when none of that
 *               name exists (the hosted kernel ignores the other bits)
 * @return A descriptor (hosted kernel: the smallest free number, 0 or more);
 *         otherwise the kernel's failure value, passed through (hosted kernel:
 *         `KELSIM_ERROR` for no such channel without #KEL_CHANNEL_FLAG_CREATE,
 *         `KELSIM_EINVAL` for a null or empty name, `KELSIM_ENOMEM`).
 * @blocks No.
 */
KEL_API int       kel_channel_open(const char *name, int flags);

/**
 * @brief Closes descriptor @p fd.
 * @return The kernel's status, passed through (hosted kernel: 0; closing the
 *         last descriptor removes the channel and its messages, and threads
 *         waiting on it wake with `KELSIM_EINTR`, except a sender whose reply
 *         had arrived already).
 * @blocks No.
 */
KEL_API kel_err_t kel_channel_close(int fd);

/**
 * @brief Sends @p data without waiting for an answer.
 * @return The kernel's status, passed through (hosted kernel: 0).
 * @blocks No on the hosted kernel (its queue has no limit).
 */
KEL_API kel_err_t kel_channel_send(int fd, kel_channel_msg_t data);

/**
 * @brief Sends @p data and waits without limit for the answer in @p data_ret.
 * @return The kernel's status, passed through (hosted kernel: 0 once
 *         @p data_ret holds the reply; `KELSIM_EINTR` when the channel goes
 *         before the reply arrives).
 * @blocks Until the reply comes.
 */
KEL_API kel_err_t kel_channel_send_recv(int fd, kel_channel_msg_t data, kel_channel_msg_t data_ret);

/**
 * @brief Sends @p data and waits up to @p time ticks for the answer in @p data_ret.
 * @return The kernel's status, passed through (hosted kernel: 0 once
 *         @p data_ret holds the reply; `KELSIM_ETIMEOUT`, the request
 *         withdrawn if nobody took it; `KELSIM_EINTR` when the channel goes
 *         before the reply arrives).
 * @blocks Up to @p time ticks for the whole exchange.
 */
KEL_API kel_err_t kel_channel_send_recv_timeout(int fd, kel_channel_msg_t data,
                                                kel_channel_msg_t data_ret, kel_int32_t time);

/**
 * @brief Answers the request whose sender is named in `data->sender`.
 * @return The kernel's status, passed through (hosted kernel: 0;
 *         `KELSIM_ERROR` when no sender waits under that token).
 * @blocks No.
 */
KEL_API kel_err_t kel_channel_reply(int fd, kel_channel_msg_t data);

/**
 * @brief Receives the oldest message into @p data, waiting without limit.
 * @return The kernel's status, passed through (hosted kernel: 0;
 *         `KELSIM_EINTR` when the channel goes).
 * @blocks Until a message comes.
 */
KEL_API kel_err_t kel_channel_recv(int fd, kel_channel_msg_t data);

/**
 * @brief Receives the oldest message into @p data, waiting up to @p time ticks.
 * @return The kernel's status, passed through (hosted kernel: 0;
 *         `KELSIM_ETIMEOUT`; `KELSIM_EINTR` when the channel goes).
 * @blocks Up to @p time ticks.
 */
KEL_API kel_err_t kel_channel_recv_timeout(int fd, kel_channel_msg_t data, kel_int32_t time);

/**
 * @brief Receives the oldest message into @p data if one is there.
 * @return The kernel's status, passed through (hosted kernel: 0, or
 *         `KELSIM_ETIMEOUT` at once when none is queued).
 * @blocks No.
 */
KEL_API kel_err_t kel_channel_peek(int fd, kel_channel_msg_t data);

/** @} */

/// @cond KEL_LAYOUT_CHECKS
#if UINTPTR_MAX == 0xFFFFFFFFu
KEL_STATIC_ASSERT(chbuf_size,       sizeof(struct chbuf) == 8);
KEL_STATIC_ASSERT(channel_msg_size, sizeof(struct kel_channel_msg) == 16);
KEL_STATIC_ASSERT(channel_sender,   offsetof(struct kel_channel_msg, sender) == 0);
KEL_STATIC_ASSERT(channel_type,     offsetof(struct kel_channel_msg, type) == 4);
KEL_STATIC_ASSERT(channel_u,        offsetof(struct kel_channel_msg, u) == 8);
KEL_STATIC_ASSERT(channel_buf,      offsetof(struct kel_channel_msg, u.b.buf) == 8);
KEL_STATIC_ASSERT(channel_length,   offsetof(struct kel_channel_msg, u.b.length) == 12);
KEL_STATIC_ASSERT(channel_d,        offsetof(struct kel_channel_msg, u.d) == 8);
#endif
/// @endcond

/**
 * @defgroup kel_timer Software timers
 * @brief Timers kept in the process: one ordered list, one kernel timer and
 *        the timer service thread that fires them.
 *
 * kel_system_timer_init() brings the service up and must run before any
 * timer is started. A started timer fires when the tick reaches its
 * deadline: the service calls its function with its parameter on the service
 * thread "u_timer" (or on whichever thread runs kel_soft_timer_check()), with
 * the list lock released. A timer function may call every timer operation,
 * on its own timer too, and may block, which delays the timers due after it.
 * A periodic timer is started again after its function returns, so its
 * period counts from that restart.
 *
 * @par Threads and locking
 * Any thread. Start, stop, detach, delete and the one-shot/periodic
 * commands of kel_timer_control() take the list lock, so they wait while
 * another thread holds it (a sweep between two functions, another timer
 * call), never for a timer function. Operations on one timer from several
 * threads keep the list sound; set-up of a started timer, and any use of a
 * deleted one, are the caller's to avoid. Nothing checks for a null timer.
 * Before kel_system_timer_init() has made the lock, kel_timer_start()
 * answers #KEL_BAD_HANDLE and the other calls work without the lock.
 *
 * @par Memory
 * Timer records are the caller's (kel_timer_init()) or come from malloc()
 * (kel_timer_create()). While many timers are started (over a hundred)
 * the library also keeps a search index of the list in one block of the C
 * library's heap, about 16 bytes per started timer on the target, freed
 * again when the list gets short; when memory for it cannot be had, starts
 * search the list without it, with the same result.
 * @{
 */

/**
 * @brief Sets up a timer in the caller's storage.
 *
 * Stores @p timeout, @p parameter and @p time, stores @p flag with
 * #KEL_TIMER_ACTIVE cleared, sets the deadline to 0 and makes the link point
 * to itself without unlinking it: the record must not be in the timer list
 * (a started timer). @p name is stored nowhere.
 * @param time  ticks from each start to the deadline; below 0x7FFFFFFF
 * @param flag  #KEL_TIMER_PERIODIC or #KEL_TIMER_ONE_SHOT
 * @memory @p timer stays the caller's; take it down with kel_timer_detach().
 * @blocks No.
 */
KEL_API void        kel_timer_init(kel_timer_t timer, const char *name,
                                   void (*timeout)(void *parameter), void *parameter,
                                   kel_tick_t time, kel_uint8_t flag);

/**
 * @brief Sets up a timer in a new heap record, as kel_timer_init() does.
 * @return The timer; null for a null @p timeout (nothing is allocated) and
 *         when malloc() fails.
 * @memory The record comes from malloc(); release it with kel_timer_delete().
 * @blocks No.
 */
KEL_API kel_timer_t kel_timer_create(const char *name, void (*timeout)(void *parameter),
                                     void *parameter, kel_tick_t time, kel_uint8_t flag);

/**
 * @brief Takes a timer out of the list; its flags and fields stay as they are.
 *
 * Called from the timer's own function, the service leaves the timer alone
 * afterwards: a periodic timer is not started again.
 * @return #KEL_OK, always.
 * @memory Nothing is freed; the storage is the caller's again.
 * @blocks For the list lock.
 */
KEL_API kel_err_t   kel_timer_detach(kel_timer_t timer);

/**
 * @brief Takes a timer from kel_timer_create() out of the list and frees it.
 *
 * Called from the timer's own function, the record is freed once the service
 * is done with it.
 * @return #KEL_OK, always.
 * @memory The record is freed; the pointer must not be used again.
 * @blocks For the list lock.
 */
KEL_API kel_err_t   kel_timer_delete(kel_timer_t timer);

/**
 * @brief Starts (or restarts) a timer: its deadline is the tick now plus its time.
 *
 * A started timer is moved to its new place. Timers with one deadline fire
 * in the order they were started. The kernel timer is then armed for the
 * earliest deadline in the list; when that is this timer's and it has passed
 * already (a time of 0 on a busy system), the service wakes at once.
 * @return #KEL_OK; #KEL_BAD_HANDLE, with nothing changed, before
 *         kel_system_timer_init() has made the list lock (or when making it
 *         failed).
 * @memory The list points into the record until the timer is stopped,
 *         detached, deleted or has fired.
 * @blocks For the list lock.
 */
KEL_API kel_err_t   kel_timer_start(kel_timer_t timer);

/**
 * @brief Stops a started timer.
 *
 * Once this answers #KEL_OK the service does not start the timer again, even
 * when its function is running at that moment.
 * @return #KEL_OK, with the timer out of the list and #KEL_TIMER_ACTIVE
 *         clear; -1 when the timer is not active (never started, stopped,
 *         or a one-shot that has fired).
 * @blocks For the list lock, when the timer is active.
 */
KEL_API kel_err_t   kel_timer_stop(kel_timer_t timer);

/**
 * @brief Reads or changes a timer's time, mode, function or parameter.
 *
 * A new time counts from the next start; a started timer keeps its deadline.
 * @param cmd  one of the KEL_TIMER_SET_... and KEL_TIMER_GET_... commands;
 *             any other value does nothing
 * @param arg  as the command says; read or written during the call
 * @return #KEL_OK; -1, with nothing changed, for a null @p arg to
 *         #KEL_TIMER_SET_TIME, #KEL_TIMER_GET_TIME, #KEL_TIMER_GET_FUNC and
 *         #KEL_TIMER_GET_PARAMETER, and for a null function to
 *         #KEL_TIMER_SET_FUNC (which the service would call).
 * @blocks For the list lock, for #KEL_TIMER_SET_ONESHOT and #KEL_TIMER_SET_PERIODIC.
 */
KEL_API kel_err_t   kel_timer_control(kel_timer_t timer, int cmd, void *arg);

/**
 * @brief Brings the timer service up, and adds one service thread per call.
 *
 * The first call makes the wake-up semaphore "u_timer", the list lock
 * "utm_mutex" and the kernel timer "u_timer"; one that cannot be made is
 * tried again by the next call (the kernel timer needs the semaphore).
 * Timers started while there was no kernel timer get their wake-up once a
 * later call makes it.
 * Every call creates and starts one more service thread "u_timer" (priority
 * 2, time slice 10 ticks); one the kernel will not start is deleted again.
 * A later call leaves timers already in the list untouched. Nothing is
 * reported.
 * @param timer_stack_size  the service thread's stack in bytes; raised to at
 *                          least 4096
 * @memory The service's objects live for the rest of the process; nothing
 *         deletes them, and a service thread runs until its wait fails.
 * @blocks Only for the list lock, when a later call arms the new kernel
 *         timer for timers already started.
 * @threads Any thread, but not concurrently with itself. Call it before the
 *          first kel_timer_start(), which answers #KEL_BAD_HANDLE until then.
 */
KEL_API void        kel_system_timer_init(kel_uint32_t timer_stack_size);

/**
 * @brief The sweep: fires every timer that is due, earliest first.
 *
 * Each due timer is taken out of the list and its function called on this
 * thread with the lock released; a periodic timer still active afterwards is
 * started again. One sweep fires a timer at most once. The kernel timer is
 * then armed for the earliest timer left. The service thread runs this on
 * every wake-up; before kel_system_timer_init() it returns at once.
 * @blocks For the list lock, and for as long as the timer functions run.
 */
KEL_API void        kel_soft_timer_check(void);

/** @} */

/**
 * @defgroup kel_device Devices
 * @brief Devices known to the kernel by name; one kernel call each.
 *
 * A #kel_device_t is a record's address or the handle that
 * kel_device_find() answered; the library never reads or writes a device
 * record and checks nothing. What each call does, and what its answers mean,
 * is the kernel's. On the hosted kernel the record's #kel_device_ops run on
 * the calling thread, with no kernel lock held, so each call blocks for as
 * long as the driver's operation does; a record that was never registered
 * answers `KELSIM_ERROR` (0 bytes for read and write).
 * @{
 */

/**
 * @brief Initialises the device.
 * @return The kernel's status, passed through (hosted kernel: the driver's `init` answer).
 * @blocks For as long as the driver's operation does.
 */
KEL_API kel_err_t    kel_device_init(kel_device_t dev);

/**
 * @brief Makes the caller's record @p dev known under @p name, with @p flags.
 * @return The kernel's status, passed through (hosted kernel: 0;
 *         `KELSIM_EBUSY` for a name or record already registered;
 *         `KELSIM_EINVAL` for a null record or a null or empty name).
 * @memory The record stays the caller's and must stay valid while the kernel
 *         knows it: on the hosted kernel for the rest of the process.
 * @blocks No.
 */
KEL_API kel_err_t    kel_device_register(kel_device_t dev, const char *name, kel_uint16_t flags);

/**
 * @brief Passes command @p cmd and its argument to the device.
 * @return The kernel's status, passed through (hosted kernel: the driver's
 *         `control` answer; `KELSIM_ENOSYS` when it has none).
 * @blocks For as long as the driver's operation does.
 */
KEL_API kel_err_t    kel_device_control(kel_device_t dev, int cmd, void *arg);

/**
 * @brief Looks a device up by name.
 * @return Its handle (hosted kernel: the registered record's address); null
 *         when there is none.
 * @blocks No.
 */
KEL_API kel_device_t kel_device_find(const char *name);

/**
 * @brief Opens the device with flags @p oflag.
 * @return The kernel's status, passed through (hosted kernel: 0, or the
 *         driver's `open` answer; `KELSIM_EBUSY` when it is open 255 times).
 * @blocks For as long as the driver's operation does.
 */
KEL_API kel_err_t    kel_device_open(kel_device_t dev, kel_uint16_t oflag);

/**
 * @brief Closes one opening of the device.
 * @return The kernel's status, passed through (hosted kernel: 0, or the
 *         driver's `close` answer; `KELSIM_ERROR` when it is not open).
 * @blocks For as long as the driver's operation does.
 */
KEL_API kel_err_t    kel_device_close(kel_device_t dev);

/**
 * @brief Reads up to @p size bytes at position @p pos into @p buffer.
 * @return The byte count the kernel answers (hosted kernel: the driver's).
 * @blocks For as long as the driver's operation does.
 */
KEL_API kel_size_t   kel_device_read(kel_device_t dev, kel_off_t pos, void *buffer, kel_size_t size);

/**
 * @brief Writes @p size bytes from @p buffer at position @p pos.
 * @return The byte count the kernel answers (hosted kernel: the driver's).
 * @blocks For as long as the driver's operation does.
 */
KEL_API kel_size_t   kel_device_write(kel_device_t dev, kel_off_t pos, const void *buffer,
                                      kel_size_t size);

/** @} */

/**
 * @defgroup kel_memory Memory
 * @brief The C library's allocator under the native names, and aligned blocks.
 *
 * Blocks from kel_malloc(), kel_calloc() and kel_realloc() are C library heap
 * blocks: free them with kel_free() or free(). A block from
 * kel_malloc_align() is released only with kel_free_align(). Any thread; no
 * call blocks beyond the C library's allocator.
 * @{
 */

/** @brief malloc(): a block of @p nbytes bytes, or null. */
KEL_API void *kel_malloc(kel_size_t nbytes);

/** @brief free(): releases a block of the C library's heap; null does nothing. */
KEL_API void  kel_free(void *ptr);

/** @brief realloc(): resizes a block of the C library's heap; null on failure, the block then kept. */
KEL_API void *kel_realloc(void *ptr, kel_size_t nbytes);

/** @brief calloc(): a zero-filled block of @p count times @p size bytes, or null. */
KEL_API void *kel_calloc(kel_size_t count, kel_size_t size);

/**
 * @brief A block of at least @p size bytes at a multiple of @p align.
 *
 * The alignment is rounded up to a multiple of the pointer size (4 on the
 * target). The block costs one kel_malloc() of the rounded size plus one
 * alignment unit; the word below the returned address leads back to it.
 * @return The aligned address; null when kel_malloc() fails, and without
 *         allocating for an alignment of 0, one that is not a power of two
 *         after rounding, or a size and alignment whose total overflows
 *         32 bits.
 * @memory The caller's until kel_free_align(); never pass it to kel_free()
 *         or kel_realloc().
 * @blocks Only as the C library's allocator does.
 */
KEL_API void *kel_malloc_align(kel_size_t size, kel_size_t align);

/**
 * @brief Releases a block from kel_malloc_align(); null does nothing.
 * @memory Frees the one allocation behind the block. Any other pointer is
 *         outside the contract.
 * @blocks Only as the C library's allocator does.
 */
KEL_API void  kel_free_align(void *ptr);

/** @} */

/**
 * @defgroup kel_text Text, formatted output and assertions
 * @brief The C library's string, memory and formatting functions under the
 *        native names; console output and the assertion handler.
 *
 * Each string, memory and buffer-formatting function passes its arguments to
 * the C library function of the same name and returns its result, with the
 * C library's contract (the format language included). No state; any thread;
 * nothing blocks beyond writing to standard output.
 * @{
 */

/**
 * @brief strdup(): a copy of @p s on the C library's heap, or null.
 * @memory The caller's; release it with kel_free() or free().
 */
KEL_API char        *kel_strdup(const char *s);
/** @brief strstr(): the first occurrence of @p s2 in @p s1, or null. */
KEL_API char        *kel_strstr(const char *s1, const char *s2);
/** @brief strcmp(): negative, 0 or positive as @p cs sorts before, with or after @p ct. */
KEL_API kel_int32_t  kel_strcmp(const char *cs, const char *ct);
/** @brief strlen(): the length of @p src. */
KEL_API kel_size_t   kel_strlen(const char *src);
/** @brief strncmp(): strcmp() over at most @p count characters. */
KEL_API kel_int32_t  kel_strncmp(const char *cs, const char *ct, kel_ubase_t count);
/** @brief strncpy(): copies at most @p n characters, padding with NULs; returns @p dest. */
KEL_API char        *kel_strncpy(char *dest, const char *src, kel_ubase_t n);
/**
 * @brief strcasecmp(), with the result unsigned.
 * @return 0 for strings equal but for case; an order that the C library
 *         reports as negative comes back as 0x80000000 or above.
 */
KEL_API kel_uint32_t kel_strcasecmp(const char *a, const char *b);
/** @brief memset(): fills @p n bytes at @p src with @p c; returns @p src. */
KEL_API void        *kel_memset(void *src, int c, kel_ubase_t n);
/** @brief memcpy(): copies @p n bytes between blocks that do not overlap; returns @p dest. */
KEL_API void        *kel_memcpy(void *dest, const void *src, kel_ubase_t n);
/** @brief memcmp(): compares @p count bytes. */
KEL_API kel_int32_t  kel_memcmp(const void *cs, const void *ct, kel_ubase_t count);
/** @brief memmove(): copies @p n bytes, the blocks may overlap; returns @p dest. */
KEL_API void        *kel_memmove(void *dest, const void *src, kel_ubase_t n);

/**
 * @brief vsnprintf() over the variable arguments: at most @p size bytes, NUL included.
 * @return The C library's count, even when it exceeds @p size; negative on an error.
 */
KEL_API kel_int32_t kel_snprintf(char *buf, kel_size_t size, const char *format, ...) KEL_PRINTF(3, 4);
/**
 * @brief vsprintf() over the variable arguments, without a bound: @p buf must hold the whole text.
 * @return The C library's count.
 */
KEL_API kel_int32_t kel_sprintf(char *buf, const char *format, ...) KEL_PRINTF(2, 3);
/**
 * @brief vsnprintf(): at most @p size bytes, NUL included.
 * @return The C library's count, even when it exceeds @p size; negative on an error.
 */
KEL_API kel_int32_t kel_vsnprintf(char *buf, kel_size_t size, const char *fmt, va_list args);

/**
 * @brief Formats and writes at most 80 characters to standard output.
 *
 * A longer text is cut without notice; no newline is added; an empty text or
 * a formatting error writes nothing. The formatted text is written as data,
 * so a `%` in it is not read again. Uses 81 bytes of the caller's stack and
 * no heap.
 * @blocks Only while standard output does.
 * @threads Any thread; how the lines of concurrent calls interleave is the
 *          C library's.
 */
KEL_API void        kel_kprintf(const char *fmt, ...) KEL_PRINTF(1, 2);

/**
 * @brief Reports a failed assertion and ends the process; never returns.
 *
 * Writes `UserAPP: (<ex_string>) assertion failed at function:<func>, line
 * number:<line> ` and a newline to standard output, then calls `exit(-1)`
 * (exit status 255). Usually reached through #KEL_ASSERT.
 * @blocks Only while standard output does; then the process ends.
 */
KEL_API void        kel_assert_handler(const char *ex_string, const char *func,
                                       kel_size_t line) KEL_NORETURN;

/**
 * @brief Reports a failed expression with its text, the enclosing function
 *        and the line through kel_assert_handler(), which ends the process.
 *
 * @p EX is evaluated once, also in builds with NDEBUG.
 */
#define KEL_ASSERT(EX)                                              \
    do {                                                            \
        if (!(EX))                                                  \
            kel_assert_handler(#EX, __func__, (kel_size_t)__LINE__); \
    } while (0)

/** @} */

#ifdef __cplusplus
}
#endif

#endif /* KEL_KEL_H */
