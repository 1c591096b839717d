/* SPDX-License-Identifier: Apache-2.0 */
/**
 * @file keldevice.h
 * @brief Completions: one thread waits until another says that something is done.
 */
#ifndef KEL_KELDEVICE_H
#define KEL_KELDEVICE_H

#include "keldef.h"

#ifdef __cplusplus
extern "C" {
#endif

/**
 * @defgroup kel_completion Completions
 * @brief A record around one kernel event: kel_completion_done() sends bit
 *        0x1, kel_completion_wait() receives it (any bit, cleared on receipt).
 *
 * A completion lives in static or zero-filled storage and is set up lazily
 * by kel_completion_init(), which acts only on a record whose flag is 0. Set
 * it up once, before the record is shared; then any thread may wait and
 * signal. On the hosted kernel a done sent before the wait is remembered,
 * and one done releases one wait (several dones before a wait count once).
 *
 * A record whose event could not be made (or that was never set up) is
 * broken for good: waits answer #KEL_BAD_HANDLE at once and dones do
 * nothing.
 * @{
 */

#define KEL_COMPLETION_MAGIC 0x5A5A  /**< kel_completion::flag once set up */

/** @brief A completion (8 bytes), laid out by the application. */
struct kel_completion
{
    kel_uint32_t  flag;        /**< 0 until set up, then #KEL_COMPLETION_MAGIC */
    kel_user_ipc *wait_event;  /**< the event; null when it could not be created */
};

/**
 * @brief Sets up a zero-filled completion: creates its event "completion".
 *
 * Does nothing for a null pointer or a record whose flag is not 0 (set up
 * already, or not zero-filled). Nothing is reported.
 * @memory The event handle is allocated on the heap and owned by the record;
 *         nothing ever deletes it.
 * @blocks No.
 * @threads Not concurrently with any other use of the same record.
 */
KEL_API void      kel_completion_init(struct kel_completion *completion);

/**
 * @brief Waits up to @p timeout ticks for a done.
 * @param completion  a record that kel_completion_init() has seen; not null
 * @return #KEL_OK when a done came; #KEL_BAD_HANDLE at once for a broken or
 *         never set-up record; otherwise the kernel's status, passed through
 *         (hosted kernel: `KELSIM_ETIMEOUT`).
 * @blocks Up to @p timeout ticks: #KEL_WAIT_FOREVER without limit, 0 not at all.
 */
KEL_API kel_err_t kel_completion_wait(struct kel_completion *completion, kel_int32_t timeout);

/**
 * @brief Signals the completion, releasing a waiter; a failure is not reported.
 * @param completion  a record that kel_completion_init() has seen; not null
 * @blocks No.
 */
KEL_API void      kel_completion_done(struct kel_completion *completion);

/// @cond KEL_LAYOUT_CHECKS
#if UINTPTR_MAX == 0xFFFFFFFFu
KEL_STATIC_ASSERT(completion_size,  sizeof(struct kel_completion) == 8);
KEL_STATIC_ASSERT(completion_flag,  offsetof(struct kel_completion, flag) == 0);
KEL_STATIC_ASSERT(completion_event, offsetof(struct kel_completion, wait_event) == 4);
#endif
/// @endcond

/** @} */

#ifdef __cplusplus
}
#endif

#endif /* KEL_KELDEVICE_H */
