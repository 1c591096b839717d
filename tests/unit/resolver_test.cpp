// SPDX-License-Identifier: Apache-2.0
// getaddrinfo and freeaddrinfo through the scripted kernel: the one
// resolver block the kernel fills, and who owns it afterwards.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

#include "scripted_kernel.h"
#include "sys/kel_syscall.h"

namespace {

using kt::W;

// The address record lies directly behind the addrinfo in one allocation, so a single free
// releases both.
constexpr size_t kBlockSize = sizeof(struct addrinfo) + sizeof(struct sockaddr_in);

// Named arrays have a fixed address, which lets the test check that the very same pointers reach
// the kernel.
char kHost[] = "kel.example";
char kService[] = "80";
struct addrinfo kHint;
// A marker that is compared but not followed. Unlike null, it distinguishes a result pointer left
// alone from one that was cleared.
struct addrinfo *const kUntouched = reinterpret_cast<struct addrinfo *>(uintptr_t{0x0DDBA11});

// What the kernel found in the block when it was entered.
struct Seen {
    std::vector<uintptr_t> args;
    uintptr_t ai_addr = 0;
};

// Answers getaddrinfo with `status`; on success it fills the block as a
// kernel would.
Seen *kernel_answers(int status)
{
    // The handler captures nothing and runs after this function has returned, so its state must be
    // static. It is shared by all calls, hence the clearing before each use.
    static Seen seen;
    static int answer;
    seen = {};
    answer = status;
    kt::on(_NRSYS_getaddrinfo, [](const kt::Call &c) -> uintptr_t {
        seen.args = c.args;
        auto *info = reinterpret_cast<struct addrinfo *>(c.args.at(3));
        // Read before the handler writes anything, so this is what the library itself put there.
        // The handler leaves ai_addr alone for the same reason.
        seen.ai_addr = W(info->ai_addr);
        if (answer == 0) {
            info->ai_family = AF_INET;
            info->ai_addrlen = sizeof(struct sockaddr_in);
            info->ai_canonname = nullptr;
            info->ai_next = nullptr;
        }
        return W(answer);
    });
    return &seen;
}

using Resolver = kt::ScriptedKernelTest;

TEST_F(Resolver, KernelFillsOneBlockWhoseAddressPointsBehindTheRecord)
{
    Seen *seen = kernel_answers(0);
    kt::log_allocs(true);
    struct addrinfo *res = kUntouched;
    EXPECT_EQ(getaddrinfo(kHost, kService, &kHint, &res), 0);

    const auto log = kt::alloc_log();
    ASSERT_EQ(log.allocated.size(), 1u);
    void *block = log.allocated[0].first;
    EXPECT_EQ(log.allocated[0].second, kBlockSize);
    EXPECT_TRUE(log.freed.empty());
    // The fourth argument is the allocated block, not the address of the caller's res.
    EXPECT_EQ(seen->args, (std::vector<uintptr_t>{W(kHost), W(kService), W(&kHint), W(block)}));
    EXPECT_EQ(seen->ai_addr, W(block) + sizeof(struct addrinfo));
    EXPECT_EQ(res, block);
    EXPECT_EQ(W(res->ai_addr), W(block) + sizeof(struct addrinfo));

    // Whatever the kernel or the caller left in the links, only the block
    // itself is released.
    res->ai_next = reinterpret_cast<struct addrinfo *>(uintptr_t{0x10});
    // Neither address came from the allocator, so following the links would not leave the block as
    // the sole entry in the freed list.
    res->ai_canonname = reinterpret_cast<char *>(uintptr_t{0x20});
    freeaddrinfo(res);
    EXPECT_EQ(kt::alloc_log().freed, std::vector<void *>{block});
    // Still one call after freeaddrinfo: releasing is done without the kernel.
    EXPECT_EQ(kt::call_count(), 1u);
}

TEST_F(Resolver, NullArgumentsReachTheKernelUnchanged)
{
    Seen *seen = kernel_answers(0);
    struct addrinfo *res = kUntouched;
    // Fatal on failure, because res would still hold the marker when it is freed below.
    ASSERT_EQ(getaddrinfo(nullptr, nullptr, nullptr, &res), 0);
    ASSERT_EQ(seen->args.size(), 4u);
    EXPECT_EQ(seen->args[0], 0u);
    EXPECT_EQ(seen->args[1], 0u);
    EXPECT_EQ(seen->args[2], 0u);
    freeaddrinfo(res);
}

TEST_F(Resolver, KernelFailureIsReturnedAndLeavesNothingAllocated)
{
    // Positive, negative and largest int values all have to come back untranslated.
    for (int status : {EAI_NONAME, EAI_AGAIN, 1, -1, 0x7FFFFFFF}) {
        SCOPED_TRACE(status);
        // Handler and log are set up again after the reset, so the single allocation expected
        // below belongs to this round.
        kt::reset();
        kernel_answers(status);
        kt::log_allocs(true);
        struct addrinfo *res = kUntouched;
        EXPECT_EQ(getaddrinfo(kHost, kService, &kHint, &res), status);
        EXPECT_EQ(res, kUntouched);
        const auto log = kt::alloc_log();
        ASSERT_EQ(log.allocated.size(), 1u);
        EXPECT_EQ(log.freed, std::vector<void *>{log.allocated[0].first});
    }
}

// The block is obtained before the kernel is entered, so EAI_MEMORY here is the library's own
// answer.
TEST_F(Resolver, WithoutMemoryReportsItAndNeverAsksTheKernel)
{
    kt::fail_next_allocs(1);
    struct addrinfo *res = kUntouched;
    EXPECT_EQ(getaddrinfo(kHost, kService, &kHint, &res), EAI_MEMORY);
    EXPECT_EQ(res, kUntouched);
    EXPECT_EQ(kt::call_count(), 0u);
    EXPECT_EQ(kt::failed_allocs(), 1);
}

TEST_F(Resolver, FreeOfNullDoesNothing)
{
    kt::log_allocs(true);
    freeaddrinfo(nullptr);
    EXPECT_TRUE(kt::alloc_log().freed.empty());
    EXPECT_EQ(kt::call_count(), 0u);
}

}  // namespace
