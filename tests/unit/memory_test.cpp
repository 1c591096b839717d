// SPDX-License-Identifier: Apache-2.0
// The allocator under the native names and the aligned blocks: what is asked
// of the C library's allocator, where the aligned address lands, the
// back-link word below it, and which requests make no allocation at all.
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "kel.h"
#include "scripted_kernel.h"

namespace {

// The back-link word is one pointer wide: 4 bytes on the target, 8 on a
// 64-bit host, and sizes and alignments round to it.
constexpr uintptr_t kLink = sizeof(void *);
constexpr bool kTarget32 = kLink == 4;

uintptr_t addr(const void *p) { return reinterpret_cast<uintptr_t>(p); }
uintptr_t round_to(uintptr_t n, uintptr_t unit) { return (n + unit - 1) / unit * unit; }
void *back_link(void *aligned) { return static_cast<void **>(aligned)[-1]; }

class MemoryTest : public kt::ScriptedKernelTest {};

TEST_F(MemoryTest, PlainHelpersAreTheAllocatorsOwnCalls)
{
    kt::log_allocs(true);
    void *m = kel_malloc(24);
    auto *c = static_cast<unsigned char *>(kel_calloc(3, 8));
    ASSERT_NE(m, nullptr);
    ASSERT_NE(c, nullptr);
    for (int i = 0; i < 24; ++i)
        EXPECT_EQ(c[i], 0) << "byte " << i;

    std::memcpy(m, "0123456789", 11);
    void *r = kel_realloc(m, 4000);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(static_cast<char *>(r), "0123456789");
    kel_free(r);
    kel_free(c);

    const kt::AllocLog log = kt::alloc_log();
    ASSERT_EQ(log.allocated.size(), 3u);
    EXPECT_EQ(log.allocated[0], std::make_pair(m, size_t{24}));
    EXPECT_EQ(log.allocated[1], std::make_pair(static_cast<void *>(c), size_t{24}));
    EXPECT_EQ(log.allocated[2], std::make_pair(r, size_t{4000}));
    // realloc releases the old block itself; then the two frees.
    EXPECT_EQ(log.freed, (std::vector<void *>{m, r, c}));

    // Failures come back as the allocator reports them; a failed realloc
    // leaves the old block alone.
    void *keep = kel_malloc(8);
    ASSERT_NE(keep, nullptr);
    kt::fail_next_allocs(3);
    EXPECT_EQ(kel_malloc(8), nullptr);
    EXPECT_EQ(kel_calloc(1, 8), nullptr);
    EXPECT_EQ(kel_realloc(keep, 16), nullptr);
    EXPECT_EQ(kt::failed_allocs(), 3);
    kel_free(keep);
}

// The smallest request: both the size and the alignment round up to one word,
// and an allocator address that is already word-aligned skips one whole unit.
TEST_F(MemoryTest, SmallBlockSkipsOneWordPastAnAlignedAllocation)
{
    kt::log_allocs(true);
    void *p = kel_malloc_align(10, 1);
    ASSERT_NE(p, nullptr);
    const kt::AllocLog log = kt::alloc_log();
    ASSERT_EQ(log.allocated.size(), 1u);
    void *start = log.allocated[0].first;
    EXPECT_EQ(log.allocated[0].second, kTarget32 ? 16u : 24u);
    ASSERT_EQ(addr(start) % kLink, 0u) << "the C library hands out word-aligned blocks";
    EXPECT_EQ(addr(p), addr(start) + kLink);
    EXPECT_EQ(*static_cast<void **>(start), start);
    kel_free_align(p);
}

struct AlignCase {
    kel_size_t align;
    uintptr_t rounded32;  // alignment in effect with 4-byte words, 0: refused
    uintptr_t rounded64;  // and with 8-byte words
};

// 0 in a column: the rounded alignment is zero or not a power of two, and
// the request makes no allocation.
const AlignCase kAlignCases[] = {
    {0, 0, 0},       {1, 4, 8},        {2, 4, 8},   {3, 4, 8},     {4, 4, 8},
    {5, 8, 8},       {7, 8, 8},        {8, 8, 8},   {9, 0, 16},    {12, 0, 16},
    {16, 16, 16},    {24, 0, 0},       {64, 64, 64}, {100, 0, 0},  {4096, 4096, 4096},
    {4097, 0, 0},
};
const kel_size_t kSizes[] = {0, 1, 3, 10, 100, 1000, 4097};

TEST_F(MemoryTest, AlignedBlockLayoutOverAlignmentsAndSizes)
{
    int already_aligned = 0, moved_up = 0;
    for (const AlignCase &c : kAlignCases) {
        const uintptr_t a = kTarget32 ? c.rounded32 : c.rounded64;
        for (kel_size_t size : kSizes) {
            SCOPED_TRACE(testing::Message() << "size " << size << ", align " << c.align);
            kt::log_allocs(true);
            void *p = kel_malloc_align(size, c.align);
            kt::AllocLog log = kt::alloc_log();
            if (a == 0) {
                EXPECT_EQ(p, nullptr);
                EXPECT_TRUE(log.allocated.empty());
                continue;
            }
            ASSERT_NE(p, nullptr);
            ASSERT_EQ(log.allocated.size(), 1u);
            const uintptr_t start = addr(log.allocated[0].first);
            const uintptr_t total = log.allocated[0].second;
            const uintptr_t rounded_size = round_to(size, kLink);
            EXPECT_EQ(total, rounded_size + a);

            // Where the address lands follows from the allocator's address.
            if (start % a == 0) {
                ++already_aligned;
                EXPECT_EQ(addr(p), start + a);
            } else {
                ++moved_up;
                EXPECT_EQ(addr(p), round_to(start, a));
            }
            EXPECT_EQ(addr(p) % a, 0u);
            EXPECT_LE(start, addr(p) - kLink) << "back-link inside the allocation";
            EXPECT_LE(addr(p) + rounded_size, start + total) << "caller's area inside the allocation";
            EXPECT_EQ(addr(back_link(p)), start);
            if (size > 0)
                std::memset(p, 0xA5, size);  // the whole requested area is the caller's

            kel_free_align(p);
            log = kt::alloc_log();
            EXPECT_EQ(log.freed, std::vector<void *>{reinterpret_cast<void *>(start)});
            EXPECT_EQ(log.allocated.size(), 1u) << "freeing allocates nothing";
        }
    }
    kt::log_allocs(false);
    // Word-sized alignments always meet an aligned allocator address, and a
    // page alignment practically never does: both placements were checked.
    EXPECT_GT(already_aligned, 0);
    EXPECT_GT(moved_up, 0);
}

TEST_F(MemoryTest, AllocatorFailureGivesNullAndWritesNothing)
{
    kt::log_allocs(true);
    kt::fail_next_allocs(1);
    EXPECT_EQ(kel_malloc_align(100, 64), nullptr);
    EXPECT_EQ(kt::failed_allocs(), 1);
    const kt::AllocLog log = kt::alloc_log();
    EXPECT_TRUE(log.allocated.empty());
    EXPECT_TRUE(log.freed.empty());
}

// Requests whose rounded size plus alignment do not fit in 32 bits never
// reach the allocator; the largest one that fits does. The allocator is
// told to refuse, so that the fitting case asks without taking 4 GiB.
TEST_F(MemoryTest, SizeOverflowIsRefusedBeforeAllocating)
{
    struct Case {
        kel_size_t size, align;
        bool reaches_allocator;
    };
    const kel_size_t largest = static_cast<kel_size_t>(0x100000000ull - 2 * kLink);
    const Case cases[] = {
        {largest, 1, true},              // rounded size + one word is exactly 2^32 - word
        {largest + 1, 1, false},         // rounds up one word further: 2^32
        {0xFFFFFFFFu, 4, false},         // the size alone rounds past 32 bits
        {0xFFFFFFF0u, 64, false},
        {0xFFFFFF00u, 0x80000000u, false},
        {16, 0x80000000u, true},
        {0, 0xFFFFFFFFu, false},         // the alignment rounds past 32 bits
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "size 0x" << c.size << ", align 0x" << c.align);
        kt::reset();
        kt::fail_next_allocs(1);
        EXPECT_EQ(kel_malloc_align(c.size, c.align), nullptr);
        EXPECT_EQ(kt::failed_allocs(), c.reaches_allocator ? 1 : 0);
    }
}

TEST_F(MemoryTest, FreeAlignOfNullDoesNothing)
{
    kt::log_allocs(true);
    kel_free_align(nullptr);
    const kt::AllocLog log = kt::alloc_log();
    EXPECT_TRUE(log.allocated.empty());
    EXPECT_TRUE(log.freed.empty());
}

}  // namespace
