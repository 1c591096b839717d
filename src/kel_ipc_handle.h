/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Typed IPC handles, written once for all five families. A family is its
 * object class and its kernel create and delete calls; every operation first
 * checks the handle (not null, holding an object, of this family) and refuses
 * with KEL_BAD_HANDLE without entering the kernel.
 */
#ifndef KEL_IPC_HANDLE_H
#define KEL_IPC_HANDLE_H

#include <stdlib.h>

#include "kel_gate.h"
#include "keldef.h"

namespace kel {

// The handle check of every operation: not null, holding an object, of `type`.
inline bool ipc_usable(const kel_user_ipc *h, int type)
{
    return h != nullptr && h->data != nullptr && h->type == type;
}

// Deletes the kernel object of a record of `type` with call `delete_nr`; on
// the kernel's 0 the record is freed (a heap record, `detach` false) or
// emptied (the caller's own record, `detach` true). One out-of-line body for
// every family's delete and detach, none of which is a fast path.
kel_err_t ipc_end_object(kel_user_ipc *h, int type, int delete_nr, bool detach);

template <kel_object_class_type Class, int CreateNr, int DeleteNr>
struct ipc_family {
    static bool usable(const kel_user_ipc *h) { return ipc_usable(h, static_cast<int>(Class)); }

    // A heap record around a new kernel object; null when either refuses.
    template <class... A>
    static kel_user_ipc *create(A... args)
    {
        auto *h = static_cast<kel_user_ipc *>(malloc(sizeof(kel_user_ipc)));
        if (h == nullptr)
            return nullptr;
        h->data = kcall<void *>(CreateNr, args...);
        if (h->data == nullptr) {
            free(h);
            return nullptr;
        }
        h->type = static_cast<int>(Class);
        return h;
    }

    // Fills the caller's record; on refusal it is left empty with its type untouched.
    template <class... A>
    static kel_err_t init(kel_user_ipc *h, A... args)
    {
        if (h == nullptr)
            return KEL_BAD_HANDLE;
        h->data = kcall<void *>(CreateNr, args...);
        if (h->data == nullptr)
            return KEL_FAILED;
        h->type = static_cast<int>(Class);
        return KEL_OK;
    }

    // Only a kernel answer of 0 gives the record up; otherwise it stays usable.
    static kel_err_t remove(kel_user_ipc *h) { return ipc_end_object(h, static_cast<int>(Class), DeleteNr, false); }
    static kel_err_t detach(kel_user_ipc *h) { return ipc_end_object(h, static_cast<int>(Class), DeleteNr, true); }

    // Any other operation: the kernel's handle first, then the caller's arguments.
    template <class... A>
    static kel_err_t op(int nr, const kel_user_ipc *h, A... args)
    {
        if (!usable(h))
            return KEL_BAD_HANDLE;
        return kcall<kel_err_t>(nr, h->data, args...);
    }
};

using sem_family   = ipc_family<KEL_Object_Class_Semaphore, _NRSYS_sem_create, _NRSYS_sem_delete>;
using mutex_family = ipc_family<KEL_Object_Class_Mutex, _NRSYS_mutex_create, _NRSYS_mutex_delete>;
using event_family = ipc_family<KEL_Object_Class_Event, _NRSYS_event_create, _NRSYS_event_delete>;
using mb_family    = ipc_family<KEL_Object_Class_MailBox, _NRSYS_mb_create, _NRSYS_mb_delete>;
using mq_family    = ipc_family<KEL_Object_Class_MessageQueue, _NRSYS_mq_create, _NRSYS_mq_delete>;

}  // namespace kel

#endif /* KEL_IPC_HANDLE_H */
