// SPDX-License-Identifier: Apache-2.0
#include "sim_lock.h"

#include "sim_kernel.h"

namespace kelsim {

namespace {

thread_local int gate_calls_in_progress = 0;
thread_local bool kept_for_the_gate = false;

}  // namespace

std::mutex &kernel_mutex() { return leaked<std::mutex>(); }

kernel_lock::~kernel_lock()
{
    // release() lets go of the mutex without unlocking it, so inside a gate call it stays locked
    // by this thread. The next lock_kernel() or end_gate_call() here adopts it; locking it again
    // would deadlock.
    if (gate_calls_in_progress > 0 && owns_lock()) {
        release();
        kept_for_the_gate = true;
    }
}

kernel_lock lock_kernel()
{
    if (kept_for_the_gate) {
        kept_for_the_gate = false;
        return kernel_lock(kernel_mutex(), std::adopt_lock);
    }
    return kernel_lock(kernel_mutex());
}

void begin_gate_call() { ++gate_calls_in_progress; }

// The caller holds the mutex either way, and a plain unique_lock does unlock it when destroyed.
std::unique_lock<std::mutex> end_gate_call()
{
    --gate_calls_in_progress;
    if (kept_for_the_gate) {
        kept_for_the_gate = false;
        return std::unique_lock<std::mutex>(kernel_mutex(), std::adopt_lock);
    }
    return std::unique_lock<std::mutex>(kernel_mutex());
}

}  // namespace kelsim
