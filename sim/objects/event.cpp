// SPDX-License-Identifier: Apache-2.0
// 32-bit event sets.
#include "keldef.h"
#include "objects/ipc.h"

namespace kelsim {

namespace {

// Sent bits stay set until a receive with the clear flag takes them, so a send with no waiter is
// kept, while sending the same bit twice before that counts once.
struct event_object : ipc_object {
    uint32_t bits = 0;
    using ipc_object::ipc_object;
};

registry<event_object> &events() { return leaked<registry<event_object>>(); }

uintptr_t event_create(const uintptr_t *args)
{
    auto e = std::make_shared<event_object>(arg<const char *>(args, 0));
    auto lk = lock_kernel();
    return events().add(std::move(e));
}

uintptr_t event_delete(const uintptr_t *args) { return delete_ipc_object(events(), args[0]); }

uintptr_t event_send(const uintptr_t *args)
{
    auto lk = lock_kernel();
    std::shared_ptr<event_object> e = events().find(args[0]);
    if (e == nullptr)
        return fail(KELSIM_ERROR);
    e->bits |= arg<uint32_t>(args, 1);
    wake(e->changed);
    return answer(0);
}

uintptr_t event_recv(const uintptr_t *args)
{
    const uint32_t set = arg<uint32_t>(args, 1);
    const uint32_t opt = arg<uint32_t>(args, 2);
    const int32_t timeout = arg<int32_t>(args, 3);
    auto *recved = arg<kel_uint32_t *>(args, 4);

    auto lk = lock_kernel();
    // This share keeps the object alive through the wait, even after a delete has unlisted it.
    std::shared_ptr<event_object> e = events().find(args[0]);
    if (e == nullptr)
        return fail(KELSIM_ERROR);
    const bool all = (opt & KEL_EVENT_FLAG_AND) != 0;
    const bool any = (opt & KEL_EVENT_FLAG_OR) != 0;
    // The equality test refuses both AND and OR together as well as neither.
    if (set == 0 || all == any || (opt & ~uint32_t{KEL_EVENT_FLAG_AND | KEL_EVENT_FLAG_OR | KEL_EVENT_FLAG_CLEAR}) != 0)
        return fail(KELSIM_EINVAL);

    // With bits 0x2 and set 0x6, OR is satisfied but AND waits for 0x4 too.
    auto satisfied = [&] { return all ? (e->bits & set) == set : (e->bits & set) != 0; };
    // A timeout or delete returns here, leaving the bits and the caller's result word untouched.
    if (int32_t status = wait_on(lk, *e, timeout, satisfied))
        return fail(status);
    // Taken before clearing, under the same lock as the test. With bits 0xB and set 0x6, an OR
    // receive gets 0x2, and clearing leaves 0x9.
    const uint32_t got = e->bits & set;
    if (opt & KEL_EVENT_FLAG_CLEAR)
        e->bits &= ~got;
    if (recved != nullptr)
        *recved = got;
    return answer(0);
}

registrar event_calls{
    {_NRSYS_event_create, event_create},
    {_NRSYS_event_delete, event_delete},
    {_NRSYS_event_send, event_send},
    {_NRSYS_event_recv, event_recv},
};

describer event_objects{{_NRSYS_event_recv}, [](uintptr_t handle, object_view &out) {
                           return describe_ipc_object(events(), handle, "event", out);
                       }};

}  // namespace

}  // namespace kelsim
