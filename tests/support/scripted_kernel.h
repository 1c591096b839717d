/* SPDX-License-Identifier: Apache-2.0 */
// The scripted test kernel: stands behind the hosted gate in unit tests. It
// records every gate call with its argument words, answers what a test
// queued (0 when nothing is queued) or what a per-call handler computes, and
// lets a test make the C library's allocator fail or log what it hands out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <vector>

#include <gtest/gtest.h>

namespace kt {

struct Call {
    long nr = 0;
    std::vector<uintptr_t> args;
    bool operator==(const Call &o) const { return nr == o.nr && args == o.args; }
};
void PrintTo(const Call &c, std::ostream *os);

// Forms an argument word the way the gate does: pointers as addresses,
// integers as their 32-bit pattern (narrow unsigned values zero-extended).
template <class T>
uintptr_t W(T v)
{
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<uintptr_t>(v);
    else if constexpr (std::is_null_pointer_v<T>)
        return 0;
    else
        return static_cast<uintptr_t>(static_cast<uint32_t>(v));
}

// A call as a test expects it: Call{nr, {W(a), W(b), ...}}.
template <class... A>
Call call(long nr, A... a)
{
    return Call{nr, {W(a)...}};
}

using Handler = std::function<uintptr_t(const Call &)>;

void reset();                                  // forget calls, answers, handlers, allocator settings
void answer(uintptr_t word);                   // queue an answer for the next call without a handler
void answers(std::initializer_list<uintptr_t> words);
void on(long nr, Handler h);                   // every call of nr is answered by h (it may read memory)
std::vector<Call> calls();
size_t call_count();

// Allocator control, for mallocs and callocs (reallocs included) of the code under test.
void fail_next_allocs(int n, int skip = 0);    // after `skip` successful ones, the next n fail
struct AllocLog {
    std::vector<std::pair<void *, size_t>> allocated;  // address, size (failed ones not listed)
    std::vector<void *> freed;                           // null frees not listed
};
void log_allocs(bool on);                      // start (clearing) or stop the log
AllocLog alloc_log();
int  failed_allocs();                          // allocations refused since reset

// What the platform's thread start was asked to run.
struct ThreadRun {
    void (*entry)(void *);
    void *parameter;
};
std::vector<ThreadRun> thread_runs();

// Base fixture: a clean scripted kernel for every test.
class ScriptedKernelTest : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
};

}  // namespace kt
