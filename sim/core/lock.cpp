// SPDX-License-Identifier: Apache-2.0
#include "core/lock.h"

#include "core/kernel.h"
#include "core/thread_record.h"

namespace kelsim {

kernel_lock::~kernel_lock()
{
    if (!owns_lock())
        return;
    thread_record *me = self_if_any();
    if (me != nullptr && me->gate_calls > 0) {
        // release() gives up ownership without unlocking, so the base destructor, which runs after
        // this body, leaves the mutex locked. The flag then records that this thread still holds
        // it.
        release();
        me->kept_for_the_gate = true;
    }
}

kernel_lock lock_kernel()
{
    thread_record *me = self_if_any();
    if (me != nullptr && me->kept_for_the_gate) {
        me->kept_for_the_gate = false;
        // This thread already holds the mutex, and std::mutex is not recursive: it must be
        // adopted, never locked again.
        return kernel_lock(kernel_mutex(), std::adopt_lock);
    }
    return kernel_lock(kernel_mutex());
}

void begin_gate_call() { ++self().gate_calls; }

std::unique_lock<std::mutex> end_gate_call()
{
    thread_record &me = self();
    --me.gate_calls;
    if (me.kept_for_the_gate) {
        me.kept_for_the_gate = false;
        return std::unique_lock<std::mutex>(kernel_mutex(), std::adopt_lock);
    }
    return std::unique_lock<std::mutex>(kernel_mutex());
}

}  // namespace kelsim
