/* SPDX-License-Identifier: Apache-2.0 */
// What the timer unit tests share: a scripted kernel that answers the
// service's creates with fixed handles, a tick the test sets, a lock that
// never blocks (and counts how deeply it is held), and a walk over the
// library's timer list.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "kel.h"
#include "kel_timer_testing.h"
#include "kelservice.h"
#include "scripted_kernel.h"
#include "sys/kel_syscall.h"

namespace timer_test {

inline kel_timer *timer_of(kel_list_t *n) { return kel_list_entry(n, kel_timer, row); }

// The timers in the list, head to tail; fails the test if the links are
// not a sound circular list (every next's prev points back).
inline std::vector<kel_timer *> listed()
{
    std::vector<kel_timer *> out;
    kel_list_t *head = _kel_timer_list_head();
    if (head->next == nullptr)
        return out;
    size_t guard = 0;
    for (kel_list_t *n = head->next; n != head; n = n->next) {
        EXPECT_EQ(n->next->prev, n) << "broken link after node " << out.size();
        if (n->next->prev != n || ++guard > 1000000)
            break;
        out.push_back(timer_of(n));
    }
    EXPECT_EQ(head->next->prev, head);
    return out;
}

inline std::vector<kel_tick_t> deadlines()
{
    std::vector<kel_tick_t> out;
    for (kel_timer *t : listed())
        out.push_back(t->timeout_tick);
    return out;
}

inline bool self_linked(const kel_timer &t) { return t.row[0].next == &t.row[0] && t.row[0].prev == &t.row[0]; }

// Handles the scripted kernel hands out; non-zero and distinct.
inline const uintptr_t kSem = 0x5E3A0;
inline const uintptr_t kMutex = 0x3C7E0;
inline const uintptr_t kHwTimer = 0x71E40;
inline const uintptr_t kThread = 0x7EAD0;

inline std::string text_at(uintptr_t word) { return reinterpret_cast<const char *>(word); }

// A timer whose function logs its id and then runs the test's action.
struct Probe {
    kel_timer storage{};
    kel_timer_t t = &storage;  // or a record from kel_timer_create
    int id = 0;
    std::vector<int> *log = nullptr;
    std::function<void(Probe &)> action;
};

inline void probe_fired(void *parameter)
{
    auto &p = *static_cast<Probe *>(parameter);
    p.log->push_back(p.id);
    if (p.action)
        p.action(p);
}

class TimerTest : public kt::ScriptedKernelTest {
protected:
    void SetUp() override
    {
        kt::ScriptedKernelTest::SetUp();
        _kel_timer_forget_service();
        script_kernel();
    }

    void TearDown() override
    {
        drop_thread_contexts();
        _kel_timer_forget_service();
        kt::ScriptedKernelTest::TearDown();
    }

    // Every service object is created, the lock is always free, the tick
    // reads `tick`, and the kernel timer's count is recorded as it is set.
    void script_kernel()
    {
        kt::on(_NRSYS_kel_tick_get, [this](const kt::Call &) { return kt::W(tick); });
        kt::on(_NRSYS_sem_create, [](const kt::Call &) { return kSem; });
        kt::on(_NRSYS_mutex_create, [](const kt::Call &) { return kMutex; });
        kt::on(_NRSYS_timer_create, [](const kt::Call &) { return kHwTimer; });
        kt::on(_NRSYS_thread_create, [this](const kt::Call &c) {
            const auto *block = reinterpret_cast<const uintptr_t *>(c.args.at(0));
            thread_blocks.emplace_back(block, block + 6);
            return kThread;
        });
        kt::on(_NRSYS_sem_take, [this](const kt::Call &) {
            if (wakeups <= 0)
                return kt::W(KEL_FAILED);
            --wakeups;
            return kt::W(0);
        });
        kt::on(_NRSYS_timer_stop, [this](const kt::Call &c) {
            if (c.args.at(0) == kHwTimer)
                hw.armed = false;
            return uintptr_t{0};
        });
        kt::on(_NRSYS_timer_start, [this](const kt::Call &c) {
            if (c.args.at(0) == kHwTimer) {
                hw.armed = true;
                hw.due = tick + hw.count;
            }
            return uintptr_t{0};
        });
        kt::on(_NRSYS_mutex_take, [this](const kt::Call &) {
            ++lock_depth;
            return uintptr_t{0};
        });
        kt::on(_NRSYS_mutex_release, [this](const kt::Call &) {
            --lock_depth;
            return uintptr_t{0};
        });
        kt::on(_NRSYS_timer_control, [this](const kt::Call &c) {
            const kel_tick_t count = *reinterpret_cast<const kel_tick_t *>(c.args.at(2));
            armed_counts.push_back(count);
            if (c.args.at(0) == kHwTimer)
                hw.count = count;
            return uintptr_t{0};
        });
    }

    // ---- A running service: the kernel timer expires as the tick moves,
    // its expiry releases the semaphore, and the service threads take it.

    // Brings the service up and starts the threads it created, as the kernel
    // would: each runs until its semaphore take blocks (no release is
    // pending) or fails (there is no semaphore, and the thread ends).
    void bring_up_running()
    {
        kel_system_timer_init(0);
        while (!thread_blocks.empty()) {
            const size_t takes = calls_of({_NRSYS_sem_take}).size();
            run_service(wakeups);
            if (calls_of({_NRSYS_sem_take}).size() > takes)
                services.push_back(kt::thread_runs().back().entry);
        }
    }

    // Moves the tick on by `ticks`, expiring the kernel timer on the way and
    // letting a waiting service thread take each release.
    void advance(kel_tick_t ticks)
    {
        const kel_tick_t end = tick + ticks;
        while (hw.armed && static_cast<kel_tick_t>(hw.due - tick) <= static_cast<kel_tick_t>(end - tick)) {
            tick = hw.due;
            hw.armed = false;
            ++wakeups;
            for (auto entry : services)
                if (wakeups > 0)
                    entry(nullptr);  // takes what is pending, then blocks again
        }
        tick = end;
    }

    // Brings the service up and forgets the calls that made it. The service
    // thread never runs unless a test runs it, so it is run and ended here.
    void bring_up()
    {
        kel_system_timer_init(0);
        drop_thread_contexts();
        forget_calls();
    }

    // Each service thread not run yet runs now, as the kernel would start
    // it: with no wake-up to take, its wait fails and it ends, and its start
    // context is freed on the way.
    void drop_thread_contexts()
    {
        while (!thread_blocks.empty())
            run_service(0);
    }

    // Runs the last service thread created on this thread, as the kernel
    // would: at word 1 of its creation block with word 2 as the argument.
    // Its semaphore take returns 0 `n` times, then fails and ends it.
    void run_service(int n)
    {
        ASSERT_FALSE(thread_blocks.empty());
        const std::vector<uintptr_t> block = thread_blocks.back();
        thread_blocks.pop_back();
        wakeups = n;
        reinterpret_cast<void (*)(void *)>(block.at(1))(reinterpret_cast<void *>(block.at(2)));
    }

    // Drops the recorded calls but keeps the script.
    void forget_calls()
    {
        kt::reset();
        script_kernel();
        armed_counts.clear();
    }

    // The calls of the given numbers, in order.
    static std::vector<kt::Call> calls_of(std::initializer_list<long> nrs)
    {
        std::vector<kt::Call> out;
        for (const kt::Call &c : kt::calls())
            for (long nr : nrs)
                if (c.nr == nr)
                    out.push_back(c);
        return out;
    }

    static std::vector<kt::Call> kernel_timer_calls()
    {
        return calls_of({_NRSYS_timer_stop, _NRSYS_timer_control, _NRSYS_timer_start});
    }

    // The three calls of one re-arm for a count of n ticks.
    static std::vector<kt::Call> rearm_calls()
    {
        return {kt::call(_NRSYS_timer_stop, kHwTimer),
                kt::Call{_NRSYS_timer_control, {kHwTimer, KEL_TIMER_SET_TIME, 0}},
                kt::call(_NRSYS_timer_start, kHwTimer)};
    }

    // The calls' numbers and hardware-timer handles, with the control call's
    // pointer (an address on the library's stack) left out.
    static std::vector<kt::Call> without_addresses(std::vector<kt::Call> cs)
    {
        for (kt::Call &c : cs)
            if (c.nr == _NRSYS_timer_control && c.args.size() == 3)
                c.args[2] = 0;
        return cs;
    }

    // A probe set up with `time` and `flag`, in caller storage or on the heap.
    Probe &probe(int id, kel_tick_t time, kel_uint8_t flag = 0, bool on_heap = false)
    {
        probes.emplace_back();
        Probe &p = probes.back();
        p.id = id;
        p.log = &fired;
        if (on_heap)
            p.t = kel_timer_create("probe", probe_fired, &p, time, flag);
        else
            kel_timer_init(p.t, "probe", probe_fired, &p, time, flag);
        return p;
    }

    // Starts the probe with the tick reading `at`.
    Probe &start_at(Probe &p, kel_tick_t at)
    {
        tick = at;
        EXPECT_EQ(kel_timer_start(p.t), 0);
        return p;
    }

    std::deque<Probe> probes;
    std::vector<int> fired;
    kel_tick_t tick = 1000;
    int lock_depth = 0;
    int wakeups = 0;                                // semaphore takes left that succeed
    std::vector<std::vector<uintptr_t>> thread_blocks;  // every creation block the kernel saw
    std::vector<kel_tick_t> armed_counts;  // what each control call set
    struct {
        bool armed = false;
        kel_tick_t count = 0, due = 0;
    } hw;                                   // the kernel timer, as the kernel keeps it
    std::vector<void (*)(void *)> services;  // service threads that wait on the semaphore
};

}  // namespace timer_test
