// SPDX-License-Identifier: Apache-2.0
// Memory helpers: the C library's allocator under the native names, and
// aligned blocks that remember their allocation in the word just below the
// address handed out.
#include <stdint.h>
#include <stdlib.h>

#include "kel.h"

void *kel_malloc(kel_size_t nbytes) { return malloc(nbytes); }
void  kel_free(void *ptr) { free(ptr); }
void *kel_realloc(void *ptr, kel_size_t nbytes) { return realloc(ptr, nbytes); }
void *kel_calloc(kel_size_t count, kel_size_t size) { return calloc(count, size); }

namespace {

// The back-link below an aligned address is one pointer: 32 bits on the
// target, and wide enough for a host address elsewhere. Sizes and
// alignments are rounded to whole back-link words.
constexpr uintptr_t link_size = sizeof(void *);
constexpr uintptr_t link_mask = link_size - 1;
static_assert((link_size & link_mask) == 0, "the back-link word is a power of two wide");

constexpr uint64_t size_limit = UINT32_MAX;  // what kel_malloc can be asked for

constexpr uint64_t round_up(uint64_t n) { return (n + link_mask) & ~static_cast<uint64_t>(link_mask); }

constexpr bool is_power_of_two(uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

// The allocation an aligned block needs, or 0 when the request makes no
// block that keeps its invariants: a zero or non-power-of-two alignment, or
// a rounded size plus alignment that kel_malloc cannot be asked for.
struct aligned_request {
    uintptr_t align;
    kel_size_t total;
};

constexpr aligned_request plan(kel_size_t size, kel_size_t align)
{
    const uint64_t a = round_up(align);
    const uint64_t total = round_up(size) + a;
    if (!is_power_of_two(a) || total > size_limit)
        return {0, 0};
    return {static_cast<uintptr_t>(a), static_cast<kel_size_t>(total)};
}

}  // namespace

void *kel_malloc_align(kel_size_t size, kel_size_t align)
{
    const aligned_request req = plan(size, align);
    if (req.total == 0)
        return nullptr;

    void *ptr = kel_malloc(req.total);
    if (ptr == nullptr)
        return nullptr;

    const uintptr_t start = reinterpret_cast<uintptr_t>(ptr);
    const uintptr_t a_mask = req.align - 1;
    // An allocation that is already aligned skips one whole unit, so that
    // the back-link still lies inside it.
    const uintptr_t aligned = (start & a_mask) == 0 ? start + req.align : (start + a_mask) & ~a_mask;

    reinterpret_cast<void **>(aligned)[-1] = ptr;
    return reinterpret_cast<void *>(aligned);
}

void kel_free_align(void *ptr)
{
    if (ptr == nullptr)
        return;
    kel_free(static_cast<void **>(ptr)[-1]);
}
