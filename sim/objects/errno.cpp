// SPDX-License-Identifier: Apache-2.0
// The calling thread's error number: the status of its last failed call.
#include "core/kernel.h"

namespace kelsim {

namespace {

uintptr_t get_errno_call(const uintptr_t *) { return answer(get_errno()); }

registrar errno_calls{
    {_NRSYS_kel_get_errno, get_errno_call},
};

}  // namespace

}  // namespace kelsim
