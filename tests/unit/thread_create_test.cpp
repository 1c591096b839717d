// SPDX-License-Identifier: Apache-2.0
// Thread creation through the scripted kernel: the creation block the
// kernel reads, the start context's ownership, and the hand-over of the
// caller's entry through the trampoline to the platform's thread start.
#include <algorithm>
#include <thread>
#include <vector>

#include "kel.h"
#include "scripted_kernel.h"
#include "sys/kel_syscall.h"

namespace {

using kt::W;

constexpr size_t kBlockWords = 6;
using Block = std::vector<uintptr_t>;

char kName[] = "worker";
constexpr uintptr_t kHigh = (uintptr_t{0x7F} << 16) << 16;
const auto kThread = reinterpret_cast<kel_thread_t>(kHigh | 0x7EAD0000u);
int g_parameter;

// What the caller's entry saw when it ran.
struct EntrySeen {
    int runs = 0;
    void *parameter = nullptr;
    bool context_already_freed = false;
};
EntrySeen g_entry;
void *g_context;

void caller_entry(void *parameter)
{
    ++g_entry.runs;
    g_entry.parameter = parameter;
    const auto freed = kt::alloc_log().freed;
    g_entry.context_already_freed = std::find(freed.begin(), freed.end(), g_context) != freed.end();
}

// Answers the create call with kThread after copying the block it points
// at: the block is the caller's local and is gone once the call returns.
Block *watch_create()
{
    static Block seen;
    seen.clear();
    kt::on(_NRSYS_thread_create, [](const kt::Call &c) -> uintptr_t {
        if (c.args.size() == 1) {
            const auto *block = reinterpret_cast<const uintptr_t *>(c.args[0]);
            seen.assign(block, block + kBlockWords);
        }
        return W(kThread);
    });
    return &seen;
}

class ThreadCreate : public kt::ScriptedKernelTest {
protected:
    void SetUp() override
    {
        kt::ScriptedKernelTest::SetUp();
        g_entry = {};
        g_context = nullptr;
    }
};

class ThreadCreatePriority : public ThreadCreate, public ::testing::WithParamInterface<kel_uint8_t> {};

TEST_P(ThreadCreatePriority, BlockHoldsTheTrampolineAndItsContextNeverTheCallersEntry)
{
    const kel_uint8_t priority = GetParam();
    Block *block = watch_create();
    kt::log_allocs(true);

    EXPECT_EQ(kel_thread_create(kName, caller_entry, &g_parameter, 0x80000000u, priority, 0xFFFFFFFFu), kThread);

    const auto log = kt::alloc_log();
    ASSERT_EQ(log.allocated.size(), 1u);
    void *context = log.allocated[0].first;
    EXPECT_GE(log.allocated[0].second, 2 * sizeof(void *));  // entry and parameter, at least
    EXPECT_TRUE(log.freed.empty());
    ASSERT_EQ(kt::call_count(), 1u);
    ASSERT_EQ(block->size(), kBlockWords);
    const Block &w = *block;
    EXPECT_EQ(w[0], W(kName));
    EXPECT_NE(w[1], W(&caller_entry));
    EXPECT_NE(w[1], 0u);
    EXPECT_EQ(w[2], W(context));
    EXPECT_NE(w[2], W(&g_parameter));
    EXPECT_EQ(w[3], 0x80000000u);
    EXPECT_EQ(w[4], uintptr_t{priority});  // upper 24 bits clear
    EXPECT_EQ(w[5], 0xFFFFFFFFu);
    // The thread never starts here: deleting it drops the context.
    kt::answer(0);
    EXPECT_EQ(kel_thread_delete(kThread), KEL_OK);
    EXPECT_EQ(kt::alloc_log().freed, std::vector<void *>{context});
}

INSTANTIATE_TEST_SUITE_P(Priorities, ThreadCreatePriority, ::testing::Values(0, 1, 0x80, 0xFF));

TEST_F(ThreadCreate, WithoutMemoryForTheContextReturnsNullAndNeverAsksTheKernel)
{
    kt::fail_next_allocs(1);
    EXPECT_EQ(kel_thread_create(kName, caller_entry, &g_parameter, 4096, 10, 20), nullptr);
    EXPECT_EQ(kt::call_count(), 0u);
    EXPECT_EQ(kt::failed_allocs(), 1);
}

TEST_F(ThreadCreate, RefusedByTheKernelReleasesExactlyItsOneContext)
{
    kt::log_allocs(true);
    kt::answer(0);
    EXPECT_EQ(kel_thread_create(kName, caller_entry, &g_parameter, 4096, 10, 20), nullptr);
    EXPECT_EQ(kt::call_count(), 1u);
    const auto log = kt::alloc_log();
    ASSERT_EQ(log.allocated.size(), 1u);
    EXPECT_EQ(log.freed, std::vector<void *>{log.allocated[0].first});
    EXPECT_EQ(g_entry.runs, 0);
}

// The refused creation's context is taken out of the list of untaken ones,
// where a thread made earlier and not yet started still has its own: that
// one stays, and the earlier thread starts with it.
TEST_F(ThreadCreate, ARefusedCreationLeavesAnEarlierThreadsContextForItsStart)
{
    Block *block = watch_create();
    kt::log_allocs(true);
    ASSERT_EQ(kel_thread_create(kName, caller_entry, &g_parameter, 4096, 10, 20), kThread);
    g_context = reinterpret_cast<void *>((*block)[2]);
    const auto start = reinterpret_cast<void (*)(void *)>((*block)[1]);
    kt::on(_NRSYS_thread_create, [](const kt::Call &) { return uintptr_t{0}; });
    int other_parameter = 0;
    EXPECT_EQ(kel_thread_create("refused", caller_entry, &other_parameter, 4096, 10, 20), nullptr);
    const auto refused = kt::alloc_log();
    ASSERT_EQ(refused.allocated.size(), 2u);
    EXPECT_EQ(refused.freed, std::vector<void *>{refused.allocated[1].first});

    kt::answer(0);
    EXPECT_EQ(kel_thread_startup(kThread), KEL_OK);
    std::thread thread(start, g_context);
    thread.join();
    EXPECT_EQ(g_entry.runs, 1);
    EXPECT_EQ(g_entry.parameter, &g_parameter);
    EXPECT_EQ(kt::alloc_log().freed, (std::vector<void *>{refused.allocated[1].first, g_context}));
}

TEST_F(ThreadCreate, NullEntryIsRefusedWithoutAllocatingOrAskingTheKernel)
{
    kt::log_allocs(true);
    EXPECT_EQ(kel_thread_create(kName, nullptr, &g_parameter, 4096, 10, 20), nullptr);
    EXPECT_EQ(kt::call_count(), 0u);
    EXPECT_TRUE(kt::alloc_log().allocated.empty());
}

// A thread that never runs never takes its context: the delete that ends it
// frees it, exactly once, whether the thread was never started or its start
// was refused; a delete the kernel refuses keeps it for the thread.
TEST_F(ThreadCreate, ThreadDeletedBeforeItRanFreesItsContextOnce)
{
    const struct {
        const char *what;
        std::vector<uintptr_t> startup_answers;  // each a kel_thread_startup before the delete
    } cases[] = {
        {"never started", {}},
        {"start refused", {W(-12)}},
        {"start refused twice", {W(-12), W(-1)}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        kt::reset();
        Block *block = watch_create();
        kt::log_allocs(true);
        ASSERT_EQ(kel_thread_create(kName, caller_entry, &g_parameter, 4096, 10, 20), kThread);
        void *context = reinterpret_cast<void *>((*block)[2]);
        for (uintptr_t a : c.startup_answers) {
            kt::answer(a);
            EXPECT_EQ(kel_thread_startup(kThread), static_cast<kel_err_t>(a));
        }
        EXPECT_TRUE(kt::alloc_log().freed.empty());

        kt::answer(W(-1));  // the kernel keeps the thread: so does the library its context
        EXPECT_EQ(kel_thread_delete(kThread), -1);
        EXPECT_TRUE(kt::alloc_log().freed.empty());
        kt::answer(0);
        EXPECT_EQ(kel_thread_delete(kThread), KEL_OK);
        EXPECT_EQ(kt::alloc_log().freed, std::vector<void *>{context});
        kt::answer(W(-1));
        EXPECT_EQ(kel_thread_delete(kThread), -1);  // gone: nothing more to free
        EXPECT_EQ(kt::alloc_log().freed.size(), 1u);
        EXPECT_EQ(g_entry.runs, 0);
    }
}

// Once started, the context is the new thread's: a delete that comes before
// the thread has run leaves it to the thread, which frees it as it starts.
TEST_F(ThreadCreate, DeleteOfAStartedThreadLeavesTheContextToTheThread)
{
    Block *block = watch_create();
    kt::log_allocs(true);
    ASSERT_EQ(kel_thread_create(kName, caller_entry, &g_parameter, 4096, 10, 20), kThread);
    g_context = reinterpret_cast<void *>((*block)[2]);
    kt::answers({0, 0});
    EXPECT_EQ(kel_thread_startup(kThread), KEL_OK);
    EXPECT_EQ(kel_thread_delete(kThread), KEL_OK);
    EXPECT_TRUE(kt::alloc_log().freed.empty());

    const auto start = reinterpret_cast<void (*)(void *)>((*block)[1]);
    std::thread thread(start, g_context);
    thread.join();
    EXPECT_EQ(g_entry.runs, 1);
    EXPECT_EQ(kt::alloc_log().freed, std::vector<void *>{g_context});
}

// A thread that starts while a delete of it is under way (a start and a
// delete of one thread at once, which callers must avoid) runs its entry,
// and its context is freed once, by whichever of the two comes last.
TEST_F(ThreadCreate, AThreadStartingDuringItsDeleteFreesItsContextOnce)
{
    Block *block = watch_create();
    kt::log_allocs(true);
    ASSERT_EQ(kel_thread_create(kName, caller_entry, &g_parameter, 4096, 10, 20), kThread);
    g_context = reinterpret_cast<void *>((*block)[2]);
    for (uintptr_t answer : {W(-1), W(0)}) {
        SCOPED_TRACE(static_cast<int>(answer));
        g_entry = {};
        kt::on(_NRSYS_thread_delete, [&](const kt::Call &) {
            std::thread thread(reinterpret_cast<void (*)(void *)>((*block)[1]), g_context);
            thread.join();
            return answer;
        });
        EXPECT_EQ(kel_thread_delete(kThread), static_cast<kel_err_t>(answer));
        EXPECT_EQ(g_entry.runs, 1);
        EXPECT_EQ(kt::alloc_log().freed, std::vector<void *>{g_context});
        EXPECT_FALSE(g_entry.context_already_freed);  // the delete held it: freed after the entry began
        // Gone from the list either way: a later delete frees nothing.
        kt::on(_NRSYS_thread_delete, [](const kt::Call &) { return uintptr_t{0}; });
        EXPECT_EQ(kel_thread_delete(kThread), KEL_OK);
        EXPECT_EQ(kt::alloc_log().freed.size(), 1u);
        if (answer == W(-1)) {  // again, for the other answer
            kt::reset();
            block = watch_create();
            kt::log_allocs(true);
            ASSERT_EQ(kel_thread_create(kName, caller_entry, &g_parameter, 4096, 10, 20), kThread);
            g_context = reinterpret_cast<void *>((*block)[2]);
        }
    }
}

TEST_F(ThreadCreate, StartedThreadRunsTheEntryThroughThePlatformAfterReleasingTheContext)
{
    Block *block = watch_create();
    kt::log_allocs(true);
    ASSERT_EQ(kel_thread_create(kName, caller_entry, &g_parameter, 4096, 10, 20), kThread);
    ASSERT_EQ(block->size(), kBlockWords);
    g_context = reinterpret_cast<void *>((*block)[2]);
    EXPECT_EQ(g_entry.runs, 0);  // nothing runs before the kernel starts the thread

    // The kernel starts the new thread at word 1 with word 2 as its argument.
    const auto start = reinterpret_cast<void (*)(void *)>((*block)[1]);
    std::thread thread(start, g_context);
    thread.join();

    EXPECT_EQ(g_entry.runs, 1);
    EXPECT_EQ(g_entry.parameter, &g_parameter);
    EXPECT_TRUE(g_entry.context_already_freed);
    const auto runs = kt::thread_runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].entry, &caller_entry);
    EXPECT_EQ(runs[0].parameter, &g_parameter);
    EXPECT_EQ(kt::alloc_log().freed, std::vector<void *>{g_context});
}

}  // namespace
