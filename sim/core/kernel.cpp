// SPDX-License-Identifier: Apache-2.0
// The calling thread's error number and the handles of kernel objects. (The
// big kernel lock lives in core/lock.cpp, blocking and settling in
// core/wait.cpp.)
#include <atomic>

#include "core/kernel.h"
#include "core/thread_record.h"

namespace kelsim {

void set_errno(int32_t status) { self().error = status; }

int32_t get_errno() { return self().error; }

uintptr_t new_handle()
{
    // Spaced like object addresses, and far from small integers a caller
    // might pass by mistake. 2^28 handles before the 32-bit space wraps.
    static std::atomic<uint32_t> next{0x10000};
    return next.fetch_add(0x10, std::memory_order_relaxed);
}

}  // namespace kelsim
