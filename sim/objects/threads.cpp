// SPDX-License-Identifier: Apache-2.0
// Threads: creation from the library's creation block, start-up on the
// carrier in force (core/carrier.h), self, find, delete, delay; and the C
// library's thread start.
//
// Each runs on a stack of the size its block asks for (core/stack.h),
// mapped at its creation, so that a size the host cannot give is refused
// there. A deleted kel thread never runs its own code again: one the kernel
// holds (ready, blocked) leaves at once, one running on its host thread at
// its next kernel call; a thread deleting itself ends in the call.
#include <pthread.h>

#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kel_gate_entry.h"
#include "kel_thread_block.h"
#include "core/carrier.h"
#include "core/compute.h"
#include "core/debug_table.h"
#include "core/idle.h"
#include "core/kernel.h"
#include "core/scheduler.h"
#include "objects/threads.h"

namespace kelsim {

namespace {

// Priorities run from 0 (most urgent) to 255; larger words mean the least.
constexpr uint32_t least_urgent = 255;

registry<thread_record> &threads() { return leaked<registry<thread_record>>(); }

// The high-water marks of the threads that ended, for the end of the run.
struct stack_ledger {
    std::mutex lock;  // taken after the kernel lock, never before it
    bool kept = false;
    std::vector<std::string> lines;
};

stack_ledger &ledger() { return leaked<stack_ledger>(); }

void print_stacks()
{
    std::string out = "kelsim: stack high-water marks at the end of the run:\n";
    // A thread that exits inside the kernel holds the lock for good: its
    // live threads go unreported rather than the exit hanging. The ledger
    // is read under the kernel lock too: a thread ending meanwhile moves
    // from the records to the ledger under it, and would be in neither.
    std::unique_lock<std::mutex> lk(kernel_mutex(), std::defer_lock);
    for (int tries = 0; tries < 200 && !lk.try_lock(); ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
        std::lock_guard<std::mutex> hold(ledger().lock);
        for (const std::string &l : ledger().lines)
            out += "  " + l + "\n";
    }
    if (lk.owns_lock())
        for_each_record([&](const thread_record &t) {
            if (t.kel && t.stack.asked != 0)
                out += "  " + t.name + ": " + stack_use_text(t.stack) + "\n";
        });
    std::fputs(out.c_str(), stderr);
}

// A kel thread's life on its carrier.
void run_kel_thread(thread_record &me)
{
    // A delete ends the thread here, from its next kernel call (the gate's
    // end_if_deleted), with no lock held and nothing of the kernel's on
    // the frames it drops.
    std::jmp_buf deleted;
    me.end_of_life = &deleted;
    if (setjmp(deleted) == 0) {
        bool may_run;
        {
            auto lk = lock_kernel();
            // Under the lock: a dump reads where its frames begin.
            stack_enter(me.stack);
            sched().first_turn_locked(lk, me);
            may_run = !me.deleted.load(std::memory_order_relaxed);
            plan_preemption_locked(me);
        }
        if (may_run) {
            note_own_code_resumes(me);
            me.entry(me.parameter);
        }
    }
    me.end_of_life = nullptr;
    // Its computation ends with its entry, before it waits for the lock.
    note_call_start(me);

    auto lk = lock_kernel();
    charge_thread_end_locked(me);
    sched().exit_locked(me);
    me.kel = false;
    kel_thread_ends(me);
    // From here on no report looks at its stack: the carrier releases it.
    stack_leave(me.stack);
    {
        std::lock_guard<std::mutex> hold(ledger().lock);
        if (ledger().kept)
            ledger().lines.push_back(me.name + ": " + stack_use_text(me.stack));
    }
    // The kernel reclaims a thread whose entry returned, unless a delete
    // already did.
    if (threads().peek(me.handle) == &me)
        threads().remove(me.handle);
}

uintptr_t thread_create(const uintptr_t *args)
{
    const auto *block = arg<const kel::thread_block *>(args, 0);
    if (block == nullptr)
        return refuse(KELSIM_EINVAL);
    auto t = std::make_shared<thread_record>();
    const char *name = reinterpret_cast<const char *>(block->name);
    t->name = name != nullptr ? name : "";
    t->entry = reinterpret_cast<void (*)(void *)>(block->entry);
    t->parameter = reinterpret_cast<void *>(block->parameter);
    // Clamped on the whole word: a 64-bit word cut to 32 bits first could
    // turn the least urgent into the most.
    t->base_priority = t->priority =
        block->priority > least_urgent ? least_urgent : static_cast<uint32_t>(block->priority);
    t->time_slice = static_cast<uint32_t>(block->tick);
    if (t->entry == nullptr)
        return refuse(KELSIM_EINVAL);
    // Mapped here, outside the lock, so that a size the host cannot give
    // is refused by the creation, where the application looks for it.
    if (!stack_map(t->stack, static_cast<size_t>(block->stack_size), name))
        return refuse(KELSIM_ENOMEM);

    auto lk = lock_kernel();
    t->handle = threads().add(t);
    list_record(*t);
    return t->handle;
}

uintptr_t thread_startup(const uintptr_t *args)
{
    auto lk = lock_kernel();
    std::shared_ptr<thread_record> t = threads().find(args[0]);
    if (t == nullptr)
        return fail(KELSIM_ERROR);
    if (t->state != thread_state::created)
        return fail(KELSIM_EBUSY);

    t->kel = true;
    sched_freeze_mode_locked();
    start_kernel_threads_locked();
    sched().admit_locked(*t);
    if (!kel_carrier().start_locked(t, run_kel_thread)) {
        sched().start_failed_locked(*t);
        t->kel = false;
        return fail(KELSIM_ENOMEM);
    }
    return answer(0);
}

uintptr_t thread_self(const uintptr_t *)
{
    auto lk = lock_kernel();
    return current_thread_locked();
}

uintptr_t thread_find(const uintptr_t *args)
{
    const char *name = arg<const char *>(args, 0);
    if (name == nullptr)
        return answer(0);
    auto lk = lock_kernel();
    uintptr_t found = 0;
    // Handles grow with creation, so the oldest thread of that name wins.
    threads().for_each([&](uintptr_t handle, const std::shared_ptr<thread_record> &t) {
        if (found == 0 && t->name == name)
            found = handle;
    });
    return found;
}

uintptr_t thread_delete(const uintptr_t *args)
{
    auto lk = lock_kernel();
    const std::shared_ptr<thread_record> t = threads().remove(args[0]);
    if (t == nullptr)
        return fail(KELSIM_ERROR);
    // A kel thread stops as on the board; a host thread the kernel did not
    // start is the application's own, and is only unlisted.
    if (t->kel && !t->deleted.exchange(true))
        sched().delete_locked(*t);
    return answer(0);
}

registrar thread_calls{
    {_NRSYS_thread_create, thread_create},
    {_NRSYS_thread_delete, thread_delete},
    {_NRSYS_thread_startup, thread_startup},
    {_NRSYS_thread_self, thread_self},
    {_NRSYS_kel_thread_find, thread_find},
};

}  // namespace

void report_stacks_at_exit()
{
    {
        std::lock_guard<std::mutex> hold(ledger().lock);
        if (ledger().kept)
            return;
        ledger().kept = true;
    }
    std::atexit(print_stacks);
}

uintptr_t current_thread_locked()
{
    thread_record &me = self();
    if (me.handle == 0) {
        char host_name[16] = "";
        pthread_getname_np(pthread_self(), host_name, sizeof host_name);
        me.name = host_name;
        me.handle = threads().add(self_shared());
        debug_refresh(me);
    }
    return me.handle;
}

thread_record *scheduled_thread_locked(uintptr_t handle)
{
    thread_record *t = threads().peek(handle);
    thread_record *me = self_if_any();
    if (t == nullptr && me != nullptr && me->handle == handle)
        t = me;  // deleted, but still running
    return t != nullptr && t->scheduled && t->kel ? t : nullptr;
}

}  // namespace kelsim

extern "C" int __pthread_init_run(void (*entry)(void *), void *parameter)
{
    entry(parameter);
    return 0;
}
