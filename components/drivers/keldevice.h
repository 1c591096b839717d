/*
 * Completions: one thread waits until another says that something is done.
 * A completion lives in static or zero-filled storage and is set up lazily
 * by kel_completion_init, which acts only on a record whose flag is 0.
 */
#ifndef KEL_KELDEVICE_H
#define KEL_KELDEVICE_H

#include "keldef.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KEL_COMPLETION_MAGIC 0x5A5A

struct kel_completion
{
    kel_uint32_t  flag;        /* 0 until initialised, then KEL_COMPLETION_MAGIC */
    kel_user_ipc *wait_event;  /* null when the event could not be created */
};

KEL_API void      kel_completion_init(struct kel_completion *completion);
KEL_API kel_err_t kel_completion_wait(struct kel_completion *completion, kel_int32_t timeout);
KEL_API void      kel_completion_done(struct kel_completion *completion);

#if UINTPTR_MAX == 0xFFFFFFFFu
KEL_STATIC_ASSERT(completion_size,  sizeof(struct kel_completion) == 8);
KEL_STATIC_ASSERT(completion_flag,  offsetof(struct kel_completion, flag) == 0);
KEL_STATIC_ASSERT(completion_event, offsetof(struct kel_completion, wait_event) == 4);
#endif

#ifdef __cplusplus
}
#endif

#endif /* KEL_KELDEVICE_H */
