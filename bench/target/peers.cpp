// SPDX-License-Identifier: Apache-2.0
// The peers the library's counts are weighed against (peers.h).
#include "peers.h"

#include <unistd.h>

#include "sys/kel_syscall.h"

namespace {

// The timer list's order: `listed` is later than `d` by 1 to half the range.
inline bool later(uint32_t listed, uint32_t d) { return uint32_t(listed - d - 1u) < 0x7FFFFFFEu; }

// The tests run in order, so a null handle is rejected before it is read, and `data`, which the
// callers pass on to the kernel, is known to be non-null.
inline bool usable(const kel_user_ipc *h, kel_object_class_type c)
{
    return h != nullptr && h->data != nullptr && h->type == static_cast<int>(c);
}

// Works the same on an empty list: there `p` is the head and `p->next` is the head too, so both of
// its links end up at `n`.
inline void link_after(peer_node *p, peer_node *n)
{
    n->next = p->next;
    n->prev = p;
    // Must come before `p->next` is overwritten, as the old successor is reached through it.
    p->next->prev = n;
    p->next = n;
}

}  // namespace

// An empty list is a head linked to itself, so linking and unlinking need no null checks. The
// head's deadline is left unset, and both walks stop at the head before comparing it.
PEER_API void peer_list_init(peer_node *head) { head->next = head->prev = head; }

// Passes each node that is not later than `n`, equal ones included, which keeps ties in insertion
// order. With 10, 20, 20, 30 in the list, a new 20 passes three nodes and lands before 30.
PEER_API void peer_list_insert_head_walk(peer_node *head, peer_node *n)
{
    peer_node *p = head;
    while (p->next != head && !later(p->next->deadline, n->deadline))
        p = p->next;
    link_after(p, n);
}

// Finds the same place as the head walk from the other end, stepping back only over strictly later
// nodes. A new 20 in 10, 20, 20, 30 passes just the 30 and goes after the second 20.
PEER_API void peer_list_insert_tail_walk(peer_node *head, peer_node *n)
{
    peer_node *p = head->prev;
    while (p != head && later(p->deadline, n->deadline))
        p = p->prev;
    link_after(p, n);
}

PEER_API void peer_list_unlink(peer_node *n)
{
    n->next->prev = n->prev;
    n->prev->next = n->next;
    // Linked to itself, the node can be unlinked again without touching the list it left.
    n->next = n->prev = n;
}

// Expects at least one node, since on an empty list `head->next` is the head itself. The node
// comes out before its deadline changes, so the walk never meets it.
PEER_API void peer_list_refire(peer_node *head, uint32_t period, uint32_t now)
{
    peer_node *n = head->next;
    peer_list_unlink(n);
    // The sum may wrap: 0xFFFFFFF0 + 0x20 gives 0x10, which `later` still places after 0xFFFFFFF8.
    n->deadline = now + period;
    peer_list_insert_tail_walk(head, n);
}

// The caller provides room in `keys` for one more entry. Later parents move down into the hole and
// the deadline is written once at the end: adding 5 to 10, 30, 20 moves 30 to slot 3 and 10 to
// slot 1, giving 5, 10, 20, 30.
PEER_API void peer_heap_insert(peer_heap *h, uint32_t deadline)
{
    size_t i = h->count++;
    uint32_t *const k = h->keys;
    while (i > 0) {
        const size_t parent = (i - 1) / 2;
        // An equal parent also ends the climb, so ties cost no further moves.
        if (!later(k[parent], deadline))
            break;
        k[i] = k[parent];
        i = parent;
    }
    k[i] = deadline;
}

// ---- Kernel calls made directly, after the library's handle check ----
#define PEER_OP(name, cls, nr, params, args)                                  \
    PEER_API kel_err_t peer_##name params                                     \
    {                                                                         \
        if (!usable(h, cls))                                                  \
            return KEL_BAD_HANDLE;                                            \
        return kel_err_t(syscall args);                                       \
    }
// Each parameter list must call its handle `h`, because the macro body checks that name.
PEER_OP(mutex_take, KEL_Object_Class_Mutex, _NRSYS_mutex_take, (kel_mutex_t h, kel_int32_t t),
        (_NRSYS_mutex_take, h->data, t))
PEER_OP(mutex_release, KEL_Object_Class_Mutex, _NRSYS_mutex_release, (kel_mutex_t h), (_NRSYS_mutex_release, h->data))
PEER_OP(sem_take, KEL_Object_Class_Semaphore, _NRSYS_sem_take, (kel_sem_t h, kel_int32_t t),
        (_NRSYS_sem_take, h->data, t))
PEER_OP(sem_release, KEL_Object_Class_Semaphore, _NRSYS_sem_release, (kel_sem_t h), (_NRSYS_sem_release, h->data))
PEER_OP(event_send, KEL_Object_Class_Event, _NRSYS_event_send, (kel_event_t h, kel_uint32_t set),
        (_NRSYS_event_send, h->data, set))
PEER_OP(event_recv, KEL_Object_Class_Event, _NRSYS_event_recv,
        (kel_event_t h, kel_uint32_t set, kel_uint8_t opt, kel_int32_t timeout, kel_uint32_t *recved),
        (_NRSYS_event_recv, h->data, set, unsigned(opt), timeout, recved))
PEER_OP(mb_send, KEL_Object_Class_MailBox, _NRSYS_mb_send, (kel_mailbox_t h, kel_ubase_t v), (_NRSYS_mb_send, h->data, v))
PEER_OP(mb_recv, KEL_Object_Class_MailBox, _NRSYS_mb_recv, (kel_mailbox_t h, kel_ubase_t *v, kel_int32_t t),
        (_NRSYS_mb_recv, h->data, v, t))
PEER_OP(mq_send, KEL_Object_Class_MessageQueue, _NRSYS_mq_send, (kel_mq_t h, const void *b, kel_size_t n),
        (_NRSYS_mq_send, h->data, b, n))
PEER_OP(mq_recv, KEL_Object_Class_MessageQueue, _NRSYS_mq_recv, (kel_mq_t h, void *b, kel_size_t n, kel_int32_t t),
        (_NRSYS_mq_recv, h->data, b, n, t))
#undef PEER_OP

// Channels and the tick check nothing before the kernel call.
PEER_API kel_err_t peer_channel_send(int fd, kel_channel_msg_t data)
{ return kel_err_t(syscall(_NRSYS_channel_send, fd, data)); }
// The kernel call takes a timeout, fixed here to waiting forever.
PEER_API kel_err_t peer_channel_recv(int fd, kel_channel_msg_t data)
{ return kel_err_t(syscall(_NRSYS_channel_recv_timeout, fd, data, KEL_WAIT_FOREVER)); }
PEER_API kel_tick_t peer_tick_get(void) { return kel_tick_t(syscall(_NRSYS_kel_tick_get)); }

// ---- Callers ----
PEER_API void c_mutex_lock(kel_mutex_t h) { kel_mutex_take(h, KEL_WAIT_FOREVER); }
PEER_API void cxx_mutex_lock(kel::mutex &m) { m.lock(); }
PEER_API void c_mutex_unlock(kel_mutex_t h) { kel_mutex_release(h); }
PEER_API void cxx_mutex_unlock(kel::mutex &m) { m.unlock(); }
// A zero timeout stands for trying without waiting, and the comparison turns every error into
// false.
PEER_API bool c_mutex_try_lock(kel_mutex_t h) { return kel_mutex_take(h, 0) == KEL_OK; }
PEER_API bool cxx_mutex_try_lock(kel::mutex &m) { return m.try_lock(); }
PEER_API bool c_sem_acquire(kel_sem_t h) { return kel_sem_take(h, KEL_WAIT_FOREVER) == KEL_OK; }
PEER_API bool cxx_sem_acquire(kel::semaphore &s) { return s.acquire(); }
PEER_API bool c_sem_try_acquire(kel_sem_t h) { return kel_sem_take(h, 0) == KEL_OK; }
PEER_API bool cxx_sem_try_acquire(kel::semaphore &s) { return s.try_acquire(); }
PEER_API bool c_event_send(kel_event_t h, kel_uint32_t bits) { return kel_event_send(h, bits) == KEL_OK; }
PEER_API bool cxx_event_send(kel::event &e, kel_uint32_t bits) { return e.send(bits); }
PEER_API bool c_mb_send(kel_mailbox_t h, kel_uint32_t word) { return kel_mb_send(h, word) == KEL_OK; }
PEER_API bool cxx_mb_send(kel::mailbox &mb, kel_uint32_t word) { return mb.send(word); }
// `sizeof` on a reference gives the size of the referred type, so four bytes are sent.
PEER_API bool c_mq_send(kel_mq_t h, const uint32_t &message)
{ return kel_mq_send(h, &message, sizeof message) == KEL_OK; }
PEER_API bool cxx_mq_send(kel::message_queue<uint32_t> &q, const uint32_t &message) { return q.send(message); }
