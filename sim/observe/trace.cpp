// SPDX-License-Identifier: Apache-2.0
// The trace of gate calls that tests read back, kept under the kernel lock.
#include "observe/trace.h"

#include <vector>

#include "core/kernel.h"

namespace kelsim {

namespace {

struct trace_state {
    std::vector<kelsim_call> calls;
};

trace_state &trace() { return leaked<trace_state>(); }

// Whether calls are traced: read on every call, without the state's guard.
bool tracing = false;

}  // namespace

void trace_call_locked(const kelsim_call &call)
{
    if (tracing)
        trace().calls.push_back(call);
}

}  // namespace kelsim

using namespace kelsim;

extern "C" {

void kelsim_trace_enable(int on)
{
    auto lk = lock_kernel();
    tracing = on != 0;
    trace().calls.clear();
}

size_t kelsim_trace_count(void)
{
    auto lk = lock_kernel();
    return trace().calls.size();
}

int kelsim_trace_get(size_t index, struct kelsim_call *out)
{
    auto lk = lock_kernel();
    if (out == nullptr || index >= trace().calls.size())
        return -1;
    *out = trace().calls[index];
    return 0;
}

void kelsim_trace_clear(void)
{
    auto lk = lock_kernel();
    trace().calls.clear();
}

}  // extern "C"
