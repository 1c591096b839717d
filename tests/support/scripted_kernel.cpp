// SPDX-License-Identifier: Apache-2.0
#include "scripted_kernel.h"

#include <atomic>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <ostream>

#include "kel_gate_entry.h"

extern "C" {
// With the linker's --wrap option these names reach the C library's own allocator. The wrappers
// below must call them, since a plain malloc here would lead back into __wrap_malloc.
void *__real_malloc(size_t);
void *__real_calloc(size_t, size_t);
void *__real_realloc(void *, size_t);
void  __real_free(void *);
}

namespace kt {
namespace {

// Every field below is read and written with lock held.
struct State {
    std::recursive_mutex lock;
    std::vector<Call> calls;
    std::deque<uintptr_t> answers;
    std::map<long, Handler> handlers;
    std::vector<ThreadRun> runs;
};

State &state()
{
    static State *s = new State;  // never destroyed: gate calls may come from late threads
    return *s;
}

// Allocator state is kept in plain atomics and fixed arrays: the wrappers
// must not allocate themselves.
std::atomic<int> skip_allocs{0};
// Refusals still to hand out. Racing threads can push it below zero, which counts as none.
std::atomic<int> fail_allocs{0};
std::atomic<int> refused{0};
std::atomic<bool> logging{false};
std::mutex log_lock;
constexpr size_t kLogMax = 4096;
// Entries beyond kLogMax are dropped without notice. Both arrays and their counts are guarded by
// log_lock.
std::pair<void *, size_t> log_alloc[kLogMax];
void *log_free[kLogMax];
size_t n_alloc = 0, n_free = 0;

bool refuse_this_one()
{
    if (fail_allocs.load() <= 0)
        return false;
    // Skips are used up only while failures are armed. After fail_next_allocs(1, 2) two
    // allocations pass, the third is refused and the fourth passes.
    if (skip_allocs.load() > 0) {
        --skip_allocs;
        return false;
    }
    // Two threads may both get here on the last refusal; the old value lets just one of them take
    // it.
    if (fail_allocs.fetch_sub(1) > 0) {
        ++refused;
        return true;
    }
    return false;
}

void note_alloc(void *p, size_t n)
{
    if (!p || !logging.load())
        return;
    std::lock_guard<std::mutex> g(log_lock);
    if (n_alloc < kLogMax)
        log_alloc[n_alloc++] = {p, n};
}

// Frees go to their own list, so the order between an allocation and a free is not kept.
void note_free(void *p)
{
    if (!p || !logging.load())
        return;
    std::lock_guard<std::mutex> g(log_lock);
    if (n_free < kLogMax)
        log_free[n_free++] = p;
}

}  // namespace

void PrintTo(const Call &c, std::ostream *os)
{
    *os << "call " << c.nr << "(";
    for (size_t i = 0; i < c.args.size(); ++i)
        *os << (i ? ", " : "") << "0x" << std::hex << c.args[i] << std::dec;
    *os << ")";
}

void reset()
{
    State &s = state();
    {
        std::lock_guard<std::recursive_mutex> g(s.lock);
        s.calls.clear();
        s.answers.clear();
        s.handlers.clear();
        s.runs.clear();
    }
    // Failures are disarmed before the skip count is cleared, so no allocation in between is
    // refused early.
    fail_allocs = 0;
    skip_allocs = 0;
    refused = 0;
    logging = false;
    std::lock_guard<std::mutex> g(log_lock);
    n_alloc = n_free = 0;
}

void answer(uintptr_t word)
{
    std::lock_guard<std::recursive_mutex> g(state().lock);
    state().answers.push_back(word);
}

void answers(std::initializer_list<uintptr_t> words)
{
    for (uintptr_t w : words)
        answer(w);
}

void on(long nr, Handler h)
{
    std::lock_guard<std::recursive_mutex> g(state().lock);
    // Replaces any earlier handler for nr.
    state().handlers[nr] = std::move(h);
}

std::vector<Call> calls()
{
    std::lock_guard<std::recursive_mutex> g(state().lock);
    return state().calls;
}

size_t call_count()
{
    std::lock_guard<std::recursive_mutex> g(state().lock);
    return state().calls.size();
}

void fail_next_allocs(int n, int skip)
{
    // The skip count goes in first: once failures are armed, another thread's allocation may act
    // on both.
    skip_allocs = skip;
    fail_allocs = n;
}

void log_allocs(bool on)
{
    std::lock_guard<std::mutex> g(log_lock);
    // Stopping keeps the entries, so alloc_log can still be read afterwards.
    if (on)
        n_alloc = n_free = 0;
    logging = on;
}

AllocLog alloc_log()
{
    std::lock_guard<std::mutex> g(log_lock);
    AllocLog l;
    l.allocated.assign(log_alloc, log_alloc + n_alloc);
    l.freed.assign(log_free, log_free + n_free);
    return l;
}

int failed_allocs() { return refused.load(); }

std::vector<ThreadRun> thread_runs()
{
    std::lock_guard<std::recursive_mutex> g(state().lock);
    return state().runs;
}

}  // namespace kt

// A handler wins over the queue and leaves it untouched. With answers 7 and 9 queued and a handler
// on call 3 alone, calls 1, 3, 1, 1 return 7, the handler's result, 9 and 0.
extern "C" uintptr_t kel_hosted_syscall(long nr, int nargs, const uintptr_t *args)
{
    kt::State &s = kt::state();
    // The words are copied, so the record outlives the caller's array; memory that they point to
    // is not copied.
    kt::Call c{nr, std::vector<uintptr_t>(args, args + nargs)};
    kt::Handler h;
    uintptr_t queued = 0;
    bool have_handler = false;
    {
        std::lock_guard<std::recursive_mutex> g(s.lock);
        s.calls.push_back(c);
        auto it = s.handlers.find(nr);
        if (it != s.handlers.end()) {
            // A copy, so the running handler survives being replaced or reset meanwhile.
            h = it->second;
            have_handler = true;
        } else if (!s.answers.empty()) {
            queued = s.answers.front();
            s.answers.pop_front();
        }
    }
    // The handler runs unlocked: it may block, or enter the gate itself.
    return have_handler ? h(c) : queued;
}

// Runs entry on the calling thread and returns only when it has finished, so an entry that waits
// for its starter would hang.
extern "C" int __pthread_init_run(void (*entry)(void *), void *parameter)
{
    {
        std::lock_guard<std::recursive_mutex> g(kt::state().lock);
        kt::state().runs.push_back({entry, parameter});
    }
    entry(parameter);
    return 0;
}

extern "C" void *__wrap_malloc(size_t n)
{
    if (kt::refuse_this_one())
        return nullptr;
    void *p = __real_malloc(n);
    kt::note_alloc(p, n);
    return p;
}

extern "C" void *__wrap_calloc(size_t count, size_t size)
{
    if (kt::refuse_this_one())
        return nullptr;
    void *p = __real_calloc(count, size);
    // The product cannot have wrapped when it is logged: calloc returns null on overflow, and null
    // is not noted.
    kt::note_alloc(p, count * size);
    return p;
}

extern "C" void *__wrap_realloc(void *old, size_t n)
{
    // A refusal leaves the old block allocated and unlogged, as a failed realloc does.
    if (kt::refuse_this_one())
        return nullptr;
    void *p = __real_realloc(old, n);
    // Success is logged as a free and an allocation, even if the block stayed in place.
    if (p) {
        kt::note_free(old);
        kt::note_alloc(p, n);
    }
    return p;
}

extern "C" void __wrap_free(void *p)
{
    kt::note_free(p);
    __real_free(p);
}
