// SPDX-License-Identifier: Apache-2.0
// Mailboxes: bounded FIFOs of one-word messages.
#include <deque>

#include "objects/ipc.h"

namespace kelsim {

namespace {

// Passes single words from senders to receivers, oldest first. Both send calls append through post
// and mb_recv takes from the front, under the kernel lock. A full mailbox fails mb_send at once
// but makes mb_send_wait wait, as an empty one does mb_recv. Senders and receivers wait on the
// same object, so each change to slots is followed by a wake.
struct mailbox : ipc_object {
    std::deque<kel_ubase_t> slots;  // grows on demand: a huge capacity costs nothing up front
    uint32_t capacity;
    mailbox(const char *name, uint32_t size) : ipc_object(name), capacity(size) {}
    bool full() const { return slots.size() >= capacity; }
};

registry<mailbox> &mailboxes() { return leaked<registry<mailbox>>(); }

uintptr_t mb_create(const uintptr_t *args)
{
    const uint32_t size = arg<uint32_t>(args, 1);
    // With capacity 0, full() would hold from the start (0 >= 0) and no send could succeed.
    if (size == 0)
        return refuse(KELSIM_EINVAL);
    auto mb = std::make_shared<mailbox>(arg<const char *>(args, 0), size);
    auto lk = lock_kernel();
    return mailboxes().add(std::move(mb));
}

uintptr_t mb_delete(const uintptr_t *args) { return delete_ipc_object(mailboxes(), args[0]); }

// Doesn't test for room itself: the caller holds the kernel lock and has just seen full() false.
uintptr_t post(mailbox &mb, kel_ubase_t value)
{
    mb.slots.push_back(value);
    wake(mb.changed);
    return answer(0);
}

uintptr_t mb_send(const uintptr_t *args)
{
    auto lk = lock_kernel();
    std::shared_ptr<mailbox> mb = mailboxes().find(args[0]);
    if (mb == nullptr)
        return fail(KELSIM_ERROR);
    if (mb->full())
        return fail(KELSIM_EFULL);
    return post(*mb, arg<kel_ubase_t>(args, 1));
}

uintptr_t mb_send_wait(const uintptr_t *args)
{
    auto lk = lock_kernel();
    // The share keeps the mailbox alive through the wait, during which a delete may unlist it.
    std::shared_ptr<mailbox> mb = mailboxes().find(args[0]);
    if (mb == nullptr)
        return fail(KELSIM_ERROR);
    if (int32_t status = wait_on(lk, *mb, arg<int32_t>(args, 2), [&] { return !mb->full(); }))
        return fail(status);
    return post(*mb, arg<kel_ubase_t>(args, 1));
}

uintptr_t mb_recv(const uintptr_t *args)
{
    auto *value = arg<kel_ubase_t *>(args, 1);
    auto lk = lock_kernel();
    std::shared_ptr<mailbox> mb = mailboxes().find(args[0]);
    if (mb == nullptr)
        return fail(KELSIM_ERROR);
    // Tested before the wait, so a null pointer neither blocks the caller nor costs a message.
    if (value == nullptr)
        return fail(KELSIM_EINVAL);
    if (int32_t status = wait_on(lk, *mb, arg<int32_t>(args, 2), [&] { return !mb->slots.empty(); }))
        return fail(status);
    *value = mb->slots.front();
    mb->slots.pop_front();
    wake(mb->changed);  // a sender may be waiting for the slot
    return answer(0);
}

registrar mailbox_calls{
    {_NRSYS_mb_create, mb_create},
    {_NRSYS_mb_delete, mb_delete},
    {_NRSYS_mb_send, mb_send},
    {_NRSYS_mb_send_wait, mb_send_wait},
    {_NRSYS_mb_recv, mb_recv},
};

describer mailbox_objects{{_NRSYS_mb_send_wait, _NRSYS_mb_recv}, [](uintptr_t handle, object_view &out) {
                             return describe_ipc_object(mailboxes(), handle, "mailbox", out);
                         }};

}  // namespace

}  // namespace kelsim
