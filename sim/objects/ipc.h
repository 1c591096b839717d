/* SPDX-License-Identifier: Apache-2.0 */
// What the kernel's IPC objects share: a name, the deleted mark that wakes
// every waiter with KELSIM_EINTR, and one condition variable that each change
// of the object's state wakes.
#pragma once

#include <memory>
#include <string>

#include "core/kernel.h"
#include "core/describe.h"

namespace kelsim {

struct ipc_object {
    std::string name;
    bool deleted = false;
    std::condition_variable changed;
    // Calls that may block on it holding it by a plain pointer (a share of
    // their own is two atomic operations on every call, see object_pin); a
    // delete leaves the object to the last of them to free.
    int pinned = 0;
    std::shared_ptr<ipc_object> kept_for_pins;

    explicit ipc_object(const char *n) : name(n != nullptr ? n : "") {}
};

// Keeps an object that a call found by registry::peek alive while the call
// blocks on it, under the kernel lock, as a share of it would.
class object_pin {
public:
    explicit object_pin(ipc_object &object) : object_(object) { ++object_.pinned; }
    ~object_pin()
    {
        if (--object_.pinned > 0)
            return;
        const std::shared_ptr<ipc_object> last = std::move(object_.kept_for_pins);  // frees a deleted one
    }
    object_pin(const object_pin &) = delete;
    object_pin &operator=(const object_pin &) = delete;

private:
    ipc_object &object_;
};

// Unlists the object and wakes its waiters, who then answer KELSIM_EINTR.
template <class T>
uintptr_t delete_ipc_object(registry<T> &objects, uintptr_t handle)
{
    auto lk = lock_kernel();
    std::shared_ptr<T> object = objects.remove(handle);
    if (object == nullptr)
        return fail(KELSIM_ERROR);
    object->deleted = true;
    if (object->pinned > 0)
        object->kept_for_pins = object;
    wake(object->changed);
    return answer(0);
}

// Blocks until `ready()` holds or the object is deleted; the status to answer
// when the wait did not end in `ready()`, else 0.
template <class T, class Ready>
int32_t wait_on(kernel_lock &lk, T &object, int32_t timeout_ticks, Ready ready)
{
    const bool held = wait_for(lk, object.changed, timeout_ticks, [&] { return object.deleted || ready(); });
    if (object.deleted)
        return KELSIM_EINTR;
    return held ? 0 : KELSIM_ETIMEOUT;
}

// What a report says of the object `handle` of the family `objects`.
template <class T>
bool describe_ipc_object(const registry<T> &objects, uintptr_t handle, const char *family, object_view &out)
{
    out.family = family;
    const T *object = objects.peek(handle);
    if (object == nullptr)
        return false;
    out.name = object->name;
    return true;
}

// For the kernel timers, which release a semaphore on expiry (objects/sem.cpp).
bool semaphore_exists_locked(uintptr_t handle);
int32_t semaphore_release_locked(uintptr_t handle);

}  // namespace kelsim
