// SPDX-License-Identifier: Apache-2.0
// Thin kernel wrappers: typed IPC handles, processes, signals, shared memory,
// the error number, the tick and the delay. One kernel service, one line.
#include "kel.h"
#include "kel_divide.h"
#include "kel_gate.h"
#include "kel_ipc_handle.h"

using namespace kel;

// Not inlined: a tail call from each family's delete and detach.
__attribute__((noinline)) kel_err_t kel::ipc_end_object(kel_user_ipc *h, int type, int delete_nr, bool detach)
{
    // A second detach of the same record stops here, because the first left data null. A deleted
    // heap record is freed memory, so its handle must not be passed in again.
    if (!ipc_usable(h, type))
        return KEL_BAD_HANDLE;
    // The record is left untouched until the kernel has answered, since h->data is what names the
    // object in this call and in any retry.
    const kel_err_t r = kcall<kel_err_t>(delete_nr, h->data);
    // Both fields are still set on this path, so the caller can go on using the handle or try the
    // delete again. Freeing the record here would lose the handle of an object that still exists.
    if (r != KEL_OK)
        return r;
    // Nothing in the record tells a heap record from a caller's own, so callers must pair create
    // with delete and init with detach. The wrong pair would call free on memory that malloc did
    // not return, or leave a heap record allocated.
    if (detach) {
        h->type = KEL_Object_Class_Null;
        h->data = nullptr;
    } else
        free(h);
    return r;
}

// ---- Semaphores ----
kel_sem_t kel_sem_create(const char *name, kel_uint32_t value, kel_uint8_t flag)
{ return sem_family::create(name, value, flag); }
// The record must not hold a live object: init overwrites data without deleting what was there.
kel_err_t kel_sem_init(kel_sem_t sem, const char *name, kel_uint32_t value, kel_uint8_t flag)
{ return sem_family::init(sem, name, value, flag); }
kel_err_t kel_sem_delete(kel_sem_t sem) { return sem_family::remove(sem); }
kel_err_t kel_sem_detach(kel_sem_t sem) { return sem_family::detach(sem); }
// A time of -1 reaches the kernel as the word 0xFFFFFFFF, also on a 64-bit host, because to_word
// goes through uint32_t and does not sign-extend.
kel_err_t kel_sem_take(kel_sem_t sem, kel_int32_t time) { return sem_family::op(_NRSYS_sem_take, sem, time); }
kel_err_t kel_sem_release(kel_sem_t sem) { return sem_family::op(_NRSYS_sem_release, sem); }

// ---- Mutexes ----
kel_mutex_t kel_mutex_create(const char *name, kel_uint8_t flag) { return mutex_family::create(name, flag); }
kel_err_t kel_mutex_init(kel_mutex_t mutex, const char *name, kel_uint8_t flag)
{ return mutex_family::init(mutex, name, flag); }
kel_err_t kel_mutex_delete(kel_mutex_t mutex) { return mutex_family::remove(mutex); }
kel_err_t kel_mutex_detach(kel_mutex_t mutex) { return mutex_family::detach(mutex); }
kel_err_t kel_mutex_take(kel_mutex_t mutex, kel_int32_t time) { return mutex_family::op(_NRSYS_mutex_take, mutex, time); }
kel_err_t kel_mutex_release(kel_mutex_t mutex) { return mutex_family::op(_NRSYS_mutex_release, mutex); }

// ---- Events ----
kel_event_t kel_event_create(const char *name, kel_uint8_t flag) { return event_family::create(name, flag); }
kel_err_t kel_event_init(kel_event_t event, const char *name, kel_uint8_t flag)
{ return event_family::init(event, name, flag); }
kel_err_t kel_event_delete(kel_event_t event) { return event_family::remove(event); }
kel_err_t kel_event_detach(kel_event_t event) { return event_family::detach(event); }
// kel_completion_done lands here too. If its event could not be created, the null handle gets
// KEL_BAD_HANDLE, which that caller drops.
kel_err_t kel_event_send(kel_event_t event, kel_uint32_t set) { return event_family::op(_NRSYS_event_send, event, set); }
kel_err_t kel_event_recv(kel_event_t event, kel_uint32_t set, kel_uint8_t opt, kel_int32_t timeout,
                         kel_uint32_t *recved)
{ return event_family::op(_NRSYS_event_recv, event, set, opt, timeout, recved); }

// ---- Mailboxes ----
// The kernel keeps the slots in both forms; a caller's pool is never read.
kel_mailbox_t kel_mb_create(const char *name, kel_size_t size, kel_uint8_t flag)
{ return mb_family::create(name, size, flag); }
// The unnamed pool pointer is dropped, so it may be null; the kernel gets the same words as from
// kel_mb_create.
kel_err_t kel_mb_init(kel_mailbox_t mb, const char *name, void *, kel_size_t size, kel_uint8_t flag)
{ return mb_family::init(mb, name, size, flag); }
kel_err_t kel_mb_delete(kel_mailbox_t mb) { return mb_family::remove(mb); }
kel_err_t kel_mb_detach(kel_mailbox_t mb) { return mb_family::detach(mb); }
// The value travels as an integer word, so no more than its low 32 bits reach the kernel, even on
// a 64-bit host.
kel_err_t kel_mb_send(kel_mailbox_t mb, kel_ubase_t value) { return mb_family::op(_NRSYS_mb_send, mb, value); }
kel_err_t kel_mb_send_wait(kel_mailbox_t mb, kel_ubase_t value, kel_int32_t timeout)
{ return mb_family::op(_NRSYS_mb_send_wait, mb, value, timeout); }
kel_err_t kel_mb_recv(kel_mailbox_t mb, kel_ubase_t *value, kel_int32_t timeout)
{ return mb_family::op(_NRSYS_mb_recv, mb, value, timeout); }

// ---- Message queues ----
kel_mq_t kel_mq_create(const char *name, kel_size_t msg_size, kel_size_t max_msgs, kel_uint8_t flag)
{ return mq_family::create(name, msg_size, max_msgs, flag); }

// Asks for as many messages as the caller's pool would hold; the pool itself
// stays unused. A message size of 0 would divide by zero, so it is refused
// before the kernel is asked for anything and the record stays as it was.
kel_err_t kel_mq_init(kel_mq_t mq, const char *name, void *, kel_size_t msg_size, kel_size_t pool_size,
                      kel_uint8_t flag)
{
    // A null mq passes this test so that init can answer KEL_BAD_HANDLE for it, whatever the
    // message size.
    if (mq != nullptr && msg_size == 0)
        return KEL_FAILED;
    // The count is worked out before init checks mq, so a null mq with msg_size 0 would still
    // divide; the conditional passes 0 instead. The quotient rounds down: a pool of 100 bytes with
    // 12-byte messages asks for 8, and a pool smaller than one message asks for 0.
    return mq_family::init(mq, name, msg_size, mq ? divide(pool_size, msg_size) : 0u, flag);
}
kel_err_t kel_mq_delete(kel_mq_t mq) { return mq_family::remove(mq); }
kel_err_t kel_mq_detach(kel_mq_t mq) { return mq_family::detach(mq); }
kel_err_t kel_mq_send(kel_mq_t mq, const void *buffer, kel_size_t size)
{ return mq_family::op(_NRSYS_mq_send, mq, buffer, size); }
kel_err_t kel_mq_urgent(kel_mq_t mq, const void *buffer, kel_size_t size)
{ return mq_family::op(_NRSYS_mq_urgent, mq, buffer, size); }
kel_err_t kel_mq_recv(kel_mq_t mq, void *buffer, kel_size_t size, kel_int32_t timeout)
{ return mq_family::op(_NRSYS_mq_recv, mq, buffer, size, timeout); }

// ---- Processes, signals, shared memory, error number ----
int lwp_shmget(size_t key, size_t size, int create) { return kcall<int>(_NRSYS_shmget, key, size, create); }
int lwp_shmrm(int id) { return kcall<int>(_NRSYS_shmrm, id); }
// As a pointer result, the answer is taken whole and not cut to 32 bits, so a 64-bit host address
// survives.
void *lwp_shmat(int id, void *shm_vaddr) { return kcall<void *>(_NRSYS_shmat, id, shm_vaddr); }
int lwp_shmdt(void *shm_vaddr) { return kcall<int>(_NRSYS_shmdt, shm_vaddr); }
int exec(char *filename, int argc, char **argv, char **envp)
{ return kcall<int>(_NRSYS_exec, filename, argc, argv, envp); }
int lwp_kill(pid_t pid, int sig) { return kcall<int>(_NRSYS_kill, pid, sig); }
int lwp_tkill(int tid, int sig) { return kcall<int>(_NRSYS_tkill, tid, sig); }
// For example, waitpid(-1, nullptr, 0) sends the words 0xFFFFFFFF, 0 and 0, and an answer word of
// 0xFFFFFFFF comes back as -1.
pid_t waitpid(pid_t pid, int *status, int options) { return kcall<pid_t>(_NRSYS_waitpid, pid, status, options); }
kel_err_t kel_get_errno(void) { return kcall<kel_err_t>(_NRSYS_kel_get_errno); }

// ---- The tick and delays ----
kel_tick_t kel_tick_get(void) { return kcall<kel_tick_t>(_NRSYS_kel_tick_get); }
// Milliseconds go to the kernel as given; they are not converted here to the ticks that
// kel_tick_get counts.
kel_err_t kel_thread_mdelay(kel_int32_t ms) { return kcall<kel_err_t>(_NRSYS_kel_thread_mdelay, ms); }
