// Mutexes that their owner may take again; held until every take is matched
// by a release.
#include "sim_ipc.h"
#include "sim_threads.h"

namespace kelsim {

namespace {

struct mutex_object : ipc_object {
    uintptr_t owner = 0;  // thread handle, 0 when free
    uint32_t depth = 0;
    using ipc_object::ipc_object;
};

registry<mutex_object> &mutexes() { return leaked<registry<mutex_object>>(); }

uintptr_t mutex_create(const uintptr_t *args)
{
    auto m = std::make_shared<mutex_object>(arg<const char *>(args, 0));
    auto lk = lock_kernel();
    return mutexes().add(std::move(m));
}

uintptr_t mutex_delete(const uintptr_t *args) { return delete_ipc_object(mutexes(), args[0]); }

uintptr_t mutex_take(const uintptr_t *args)
{
    auto lk = lock_kernel();
    // The shared_ptr keeps the object alive during the wait, even if the registry drops its own
    // reference.
    std::shared_ptr<mutex_object> m = mutexes().find(args[0]);
    if (m == nullptr)
        return fail(KELSIM_ERROR);
    const uintptr_t self = current_thread_locked();
    // The owner passes this test at once, so taking again does not block. On a nonzero status
    // owner and depth stay untouched.
    if (int32_t status = wait_on(lk, *m, arg<int32_t>(args, 1), [&] { return m->owner == 0 || m->owner == self; }))
        return fail(status);
    m->owner = self;
    ++m->depth;
    return answer(0);
}

uintptr_t mutex_release(const uintptr_t *args)
{
    auto lk = lock_kernel();
    std::shared_ptr<mutex_object> m = mutexes().find(args[0]);
    if (m == nullptr)
        return fail(KELSIM_ERROR);
    // Refusing a free mutex also keeps the unsigned depth from wrapping below zero.
    if (m->owner == 0 || m->owner != current_thread_locked())
        return fail(KELSIM_EBUSY);
    // Waiters can proceed only once owner is 0, so only the last release wakes them: after two
    // takes, the first release leaves depth 1 and wakes nobody, the second frees the mutex.
    if (--m->depth == 0) {
        m->owner = 0;
        wake(m->changed);
    }
    return answer(0);
}

registrar mutex_calls{
    {_NRSYS_mutex_create, mutex_create},
    {_NRSYS_mutex_delete, mutex_delete},
    {_NRSYS_mutex_take, mutex_take},
    {_NRSYS_mutex_release, mutex_release},
};

}  // namespace

}  // namespace kelsim
