// SPDX-License-Identifier: Apache-2.0
// Shared memory through libkel on the hosted kernel: segments found by key,
// attaches that share their bytes, and removal that waits for the last
// detach. Each test uses keys of its own.
#include <cstring>

#include <gtest/gtest.h>

#include "kel.h"
#include "kelsim.h"

namespace {

// Follows segments through get, attach, detach and remove, and checks what each step leaves
// visible to the others. An id comes from a key, an address from an id; detach takes the address
// and remove takes the id. The tests write through one attach and read through another, then
// repeat a step to show that it now fails. Each removes the segments it created, so no key stays
// taken.
TEST(Shm, TwoAttachesShareOneZeroFilledSegment)
{
    int id = lwp_shmget(1001, 100, 1);
    ASSERT_GE(id, 0);
    EXPECT_EQ(lwp_shmget(1001, 100, 0), id) << "found by key";
    EXPECT_EQ(lwp_shmget(1001, 40, 1), id) << "an existing segment is found, not made again";

    auto *a = static_cast<unsigned char *>(lwp_shmat(id, nullptr));
    auto *b = static_cast<unsigned char *>(lwp_shmat(id, nullptr));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(a[i], 0) << "byte " << i;
    std::strcpy(reinterpret_cast<char *>(a), "written through a");
    EXPECT_STREQ(reinterpret_cast<char *>(b), "written through a");
    b[99] = 7;
    EXPECT_EQ(a[99], 7);

    EXPECT_EQ(lwp_shmdt(a), 0);
    EXPECT_EQ(b[99], 7) << "the other attach stays";
    EXPECT_EQ(lwp_shmdt(b), 0);
    EXPECT_LT(lwp_shmdt(b), 0) << "already detached";
    EXPECT_EQ(lwp_shmrm(id), 0);
}

TEST(Shm, LookupsThatFindNothing)
{
    EXPECT_LT(lwp_shmget(1101, 64, 0), 0) << "no segment and no create flag";
    EXPECT_EQ(kel_get_errno(), KELSIM_ERROR);
    EXPECT_EQ(lwp_shmget(1102, 0, 1), KELSIM_EINVAL) << "an empty segment";
    int id = lwp_shmget(1103, 64, 1);
    ASSERT_GE(id, 0);
    // One byte more than the 64 it was created with; asking for less than the segment's size is
    // accepted in the test above.
    EXPECT_EQ(lwp_shmget(1103, 65, 0), KELSIM_EINVAL) << "larger than the segment";
    EXPECT_EQ(lwp_shmat(id + 1000, nullptr), nullptr);
    EXPECT_LT(lwp_shmrm(id + 1000), 0);
    int local = 0;
    // A valid address that no attach returned, so detach has to look it up and not just accept any
    // pointer.
    EXPECT_LT(lwp_shmdt(&local), 0) << "not an attach address";
    EXPECT_EQ(lwp_shmrm(id), 0);
}

TEST(Shm, RemovalWhileAttachedWaitsForTheLastDetach)
{
    int id = lwp_shmget(1201, 32, 1);
    ASSERT_GE(id, 0);
    auto *p = static_cast<char *>(lwp_shmat(id, nullptr));
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(lwp_shmrm(id), 0);

    // Gone for everyone new, still usable by whoever holds it.
    EXPECT_LT(lwp_shmget(1201, 32, 0), 0);
    EXPECT_EQ(lwp_shmat(id, nullptr), nullptr);
    EXPECT_LT(lwp_shmrm(id), 0);
    std::strcpy(p, "still here");
    EXPECT_STREQ(p, "still here");
    EXPECT_EQ(lwp_shmdt(p), 0);

    int fresh = lwp_shmget(1201, 32, 1);
    ASSERT_GE(fresh, 0);
    // The old id must not come back for the new segment, or a holder of the stale id would reach
    // memory that is not its own.
    EXPECT_NE(fresh, id);
    auto *q = static_cast<char *>(lwp_shmat(fresh, nullptr));
    ASSERT_NE(q, nullptr);
    // The old segment began with "still here", so a zero first byte shows that its contents were
    // not carried over.
    EXPECT_EQ(q[0], 0) << "the key's new segment starts empty";
    EXPECT_EQ(lwp_shmdt(q), 0);
    EXPECT_EQ(lwp_shmrm(fresh), 0);
}

}  // namespace
