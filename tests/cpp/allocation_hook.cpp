// SPDX-License-Identifier: Apache-2.0
// Linked with --wrap for kel_malloc, kel_free and the timer calls: every one
// that the tests' own code makes (kel.hpp is inline, so the layer's calls are
// among them) comes here.
#include <atomic>
#include <mutex>

#include "cpp_support.h"

extern "C" {
// Under --wrap the linker binds the `__real_` names to the wrapped functions themselves. A wrapper
// passes a call on through them, since the plain name would lead back to the wrapper and recurse.
void *__real_kel_malloc(kel_size_t nbytes);
void __real_kel_free(void *block);
kel_err_t __real_kel_timer_start(kel_timer_t timer);
kel_err_t __real_kel_timer_stop(kel_timer_t timer);
kel_err_t __real_kel_timer_control(kel_timer_t timer, int cmd, void *arg);
kel_timer_t __real_kel_timer_create(const char *name, void (*timeout)(void *parameter), void *parameter,
                                    kel_tick_t time, kel_uint8_t flag);
}

namespace {
// Counts the requests passed on to the allocator; a refused one is not among them.
std::atomic<std::size_t> made{0};
std::atomic<bool> refuse_next_allocation{false};
std::mutex freed_lock;
std::vector<void *> freed;

struct refusal {
    // Set last and taken first, so a call that finds it set also sees the `answer` stored before
    // it.
    std::atomic<bool> armed{false};
    kel_err_t answer = KEL_OK;
};
// Indexed by `timer_call`: start is 0, stop 1, control 2. A further enumerator needs a further
// slot.
refusal timer_refusals[3];
std::atomic<bool> refuse_next_create{false};

// True, with the answer, when the next call of `which` is to be refused.
bool refused(cpp_test::timer_call which, kel_err_t &answer)
{
    refusal &r = timer_refusals[static_cast<int>(which)];
    // The exchange tests and clears in one step, so of two threads calling at once just one is
    // refused. `answer` stays as it was when nothing is armed.
    if (!r.armed.exchange(false))
        return false;
    answer = r.answer;
    return true;
}
}  // namespace

extern "C" void *__wrap_kel_malloc(kel_size_t nbytes)
{
    if (refuse_next_allocation.exchange(false))
        return nullptr;
    ++made;
    return __real_kel_malloc(nbytes);
}

extern "C" void __wrap_kel_free(void *block)
{
    {
        std::lock_guard<std::mutex> g(freed_lock);
        // Recorded before the block is given back: once freed, its address could be handed out and
        // freed again by another thread ahead of this entry.
        freed.push_back(block);
    }
    __real_kel_free(block);
}

extern "C" kel_err_t __wrap_kel_timer_start(kel_timer_t timer)
{
    kel_err_t answer = KEL_OK;
    return refused(cpp_test::timer_call::start, answer) ? answer : __real_kel_timer_start(timer);
}

extern "C" kel_err_t __wrap_kel_timer_stop(kel_timer_t timer)
{
    kel_err_t answer = KEL_OK;
    return refused(cpp_test::timer_call::stop, answer) ? answer : __real_kel_timer_stop(timer);
}

extern "C" kel_err_t __wrap_kel_timer_control(kel_timer_t timer, int cmd, void *arg)
{
    kel_err_t answer = KEL_OK;
    return refused(cpp_test::timer_call::control, answer) ? answer : __real_kel_timer_control(timer, cmd, arg);
}

extern "C" kel_timer_t __wrap_kel_timer_create(const char *name, void (*timeout)(void *parameter), void *parameter,
                                              kel_tick_t time, kel_uint8_t flag)
{
    if (refuse_next_create.exchange(false))
        return nullptr;
    return __real_kel_timer_create(name, timeout, parameter, time, flag);
}

namespace cpp_test {
std::size_t allocations() { return made.load(); }
void reset_allocations()
{
    // The count and the list are cleared in two steps, so no other thread should be allocating or
    // freeing meanwhile. Armed refusals stay armed.
    made = 0;
    std::lock_guard<std::mutex> g(freed_lock);
    freed.clear();
}
void fail_next_allocation() { refuse_next_allocation = true; }
std::vector<void *> frees()
{
    std::lock_guard<std::mutex> g(freed_lock);
    return freed;
}
void refuse_next_timer_create() { refuse_next_create = true; }
void refuse_next(timer_call which, kel_err_t answer)
{
    refusal &r = timer_refusals[static_cast<int>(which)];
    r.answer = answer;
    r.armed = true;
}
}  // namespace cpp_test
