/* SPDX-License-Identifier: Apache-2.0 */
// What the C++ layer's tests share: the hosted kernel on virtual time, the
// trace of gate calls, and kel's allocator as the layer sees it (counted,
// and made to fail on demand).
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

#include <gtest/gtest.h>

#include "kel.hpp"
#include "kelsim.h"
#include "sys/kel_syscall.h"

namespace cpp_test {

// Allocations the code under test made through kel_malloc since the last
// reset (the layer's own, not libkel's inside the library).
std::size_t allocations();
void reset_allocations();
// The next kel_malloc made by the code under test answers null.
void fail_next_allocation();
// The blocks the code under test gave back through kel_free since the last
// reset, in the order it did.
std::vector<void *> frees();

// The timer calls the layer makes, which run in libkel rather than in the
// kernel, so that the kernel's scripted answers cannot reach them: the next
// one of `which` answers `answer` without being made.
enum class timer_call { start, stop, control };
void refuse_next(timer_call which, kel_err_t answer);
// The next kel_timer_create answers null, as without memory for the record.
void refuse_next_timer_create();

// The library's own refusals and every status the kernel answers: positive
// and negative, so that a check for one sign only is caught.
inline constexpr kel_err_t refusals[] = {
    KEL_FAILED,      KEL_BAD_HANDLE, KELSIM_ERROR, KELSIM_ETIMEOUT, KELSIM_EFULL, KELSIM_EEMPTY,
    KELSIM_ENOMEM,   KELSIM_ENOSYS,  KELSIM_EBUSY, KELSIM_EIO,      KELSIM_EINTR, KELSIM_EINVAL,
};

// The gate calls of number `nr` recorded since the trace was last cleared.
inline std::vector<kelsim_call> calls(long nr)
{
    std::vector<kelsim_call> found;
    kelsim_call call{};
    for (std::size_t i = 0; i < kelsim_trace_count(); ++i)
        if (kelsim_trace_get(i, &call) == 0 && call.nr == nr)
            found.push_back(call);
    return found;
}

inline std::size_t calls_of(long nr) { return calls(nr).size(); }

// Counts how many of its copies are alive, so a test sees when a callable's
// captures are gone; a callable can check that its own are still there.
struct tracked {
    std::atomic<int> *alive;
    int canary = 0x5AFE;
    explicit tracked(std::atomic<int> *a) : alive(a) { ++*alive; }
    tracked(const tracked &other) : alive(other.alive) { ++*alive; }
    ~tracked()
    {
        canary = 0;
        --*alive;
    }
};

// A way to make the creation of a thread or timer fail.
struct creation_failure {
    const char *what;
    void (*inject)();
};
inline const creation_failure no_memory{"no memory", fail_next_allocation};
inline const creation_failure no_semaphore{"no semaphore", [] { kelsim_fail_next_create(_NRSYS_sem_create); }};
inline const creation_failure no_timer_record{"no timer record", refuse_next_timer_create};

// Virtual time is chosen before anything of a test, its fixture's members
// included, reaches the kernel.
class VirtualTime : public ::testing::Test {
protected:
    static void SetUpTestSuite() { kelsim_use_virtual_time(1); }
    void SetUp() override { reset_allocations(); }
    void TearDown() override { kelsim_settle(); }
};

}  // namespace cpp_test
