// SPDX-License-Identifier: Apache-2.0
// The kernel's critical section: one process-wide lock that its holder may
// take again, held until every enter is matched by an exit. On a host it can
// only serialise the threads that take it; it does not stop the others,
// except under the single-CPU scheduler, which switches nowhere but at a
// block while a kel thread holds it.
#include "core/kernel.h"
#include "core/describe.h"
#include "objects/threads.h"

namespace kelsim {

namespace {

struct critical_section {
    uintptr_t owner = 0;
    uint32_t depth = 0;
    std::condition_variable released;
};

critical_section &critical() { return leaked<critical_section>(); }

void mark_critical_locked(bool held) { self().in_critical = held; }

uintptr_t enter_critical(const uintptr_t *)
{
    auto lk = lock_kernel();
    critical_section &c = critical();
    const uintptr_t self = current_thread_locked();
    wait_for(lk, c.released, -1, [&] { return c.owner == 0 || c.owner == self; });
    c.owner = self;
    if (++c.depth == 1)
        mark_critical_locked(true);
    return answer(0);
}

uintptr_t exit_critical(const uintptr_t *)
{
    auto lk = lock_kernel();
    critical_section &c = critical();
    if (c.owner == 0 || c.owner != current_thread_locked())
        return fail(KELSIM_EBUSY);
    if (--c.depth == 0) {
        c.owner = 0;
        mark_critical_locked(false);
        wake(c.released);
    }
    return answer(0);
}

registrar critical_calls{
    {_NRSYS_enter_critical, enter_critical},
    {_NRSYS_exit_critical, exit_critical},
};

describer critical_objects{{_NRSYS_enter_critical}, [](uintptr_t, object_view &out) {
                              out.family = "critical section";
                              out.owner = critical().owner;
                              return true;
                          }};

}  // namespace

}  // namespace kelsim
