// SPDX-License-Identifier: Apache-2.0
// Counting semaphores.
#include <cstdint>

#include "objects/ipc.h"

namespace kelsim {

namespace {

// Keeps a count of free units: a take waits until there is one and removes it, a release adds one
// and wakes a taker. The release proper is semaphore_release_locked, which sem_release wraps with
// the lock and the error report. The count changes only under the kernel lock.
struct semaphore : ipc_object {
    uint32_t count;
    semaphore(const char *name, uint32_t value) : ipc_object(name), count(value) {}
};

registry<semaphore> &semaphores() { return leaked<registry<semaphore>>(); }

uintptr_t sem_create(const uintptr_t *args)
{
    auto s = std::make_shared<semaphore>(arg<const char *>(args, 0), arg<uint32_t>(args, 1));
    auto lk = lock_kernel();
    return semaphores().add(std::move(s));
}

uintptr_t sem_delete(const uintptr_t *args) { return delete_ipc_object(semaphores(), args[0]); }

uintptr_t sem_take(const uintptr_t *args)
{
    auto lk = lock_kernel();
    semaphore *s = semaphores().peek(args[0]);
    if (s == nullptr)
        return fail(KELSIM_ERROR);
    // s is a bare pointer used again after the wait, when a delete may have unlisted the
    // semaphore, so the pin comes first.
    const object_pin pinned{*s};
    if (int32_t status = wait_on(lk, *s, arg<int32_t>(args, 1), [&] { return s->count > 0; }))
        return fail(status);
    // Can't wrap below zero: a wait that ends with status 0 has seen count > 0.
    --s->count;
    return answer(0);
}

uintptr_t sem_release(const uintptr_t *args)
{
    auto lk = lock_kernel();
    if (int32_t status = semaphore_release_locked(args[0]))
        return fail(status);
    return answer(0);
}

registrar sem_calls{
    {_NRSYS_sem_create, sem_create},
    {_NRSYS_sem_delete, sem_delete},
    {_NRSYS_sem_take, sem_take},
    {_NRSYS_sem_release, sem_release},
};

describer sem_objects{{_NRSYS_sem_take}, [](uintptr_t handle, object_view &out) {
                         return describe_ipc_object(semaphores(), handle, "semaphore", out);
                     }};

}  // namespace

bool semaphore_exists_locked(uintptr_t handle) { return semaphores().peek(handle) != nullptr; }

// The caller holds the kernel lock and gets the plain status back, to report in its own way.
int32_t semaphore_release_locked(uintptr_t handle)
{
    semaphore *s = semaphores().peek(handle);
    if (s == nullptr)
        return KELSIM_ERROR;
    // One more would wrap the count to 0 and lose every unit.
    if (s->count == UINT32_MAX)
        return KELSIM_EFULL;
    ++s->count;
    // One more unit serves one more taker.
    wake_one(s->changed);
    return 0;
}

}  // namespace kelsim
