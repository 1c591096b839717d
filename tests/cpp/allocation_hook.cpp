// SPDX-License-Identifier: Apache-2.0
// Linked with --wrap=kel_malloc: every kel_malloc that the tests' own code
// makes (kel.hpp is inline, so the layer's calls are among them) comes here.
#include <atomic>

#include "cpp_support.h"

extern "C" void *__real_kel_malloc(kel_size_t nbytes);

namespace {
std::atomic<std::size_t> made{0};
std::atomic<bool> refuse_next{false};
}  // namespace

extern "C" void *__wrap_kel_malloc(kel_size_t nbytes)
{
    if (refuse_next.exchange(false))
        return nullptr;
    ++made;
    return __real_kel_malloc(nbytes);
}

namespace cpp_test {
std::size_t allocations() { return made.load(); }
void reset_allocations() { made = 0; }
void fail_next_allocation() { refuse_next = true; }
}  // namespace cpp_test
