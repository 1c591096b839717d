// SPDX-License-Identifier: Apache-2.0
// Every operation of every class answers its failure result for every
// refusal its call can meet: false for a bool, no value for an optional.
// The kernel's refusals are scripted at the gate; the timer calls, which
// run in libkel, are refused by the test's own wrappers around them.
#include <atomic>
#include <chrono>
#include <functional>
#include <vector>

#include "cpp_support.h"

namespace {

using namespace std::chrono_literals;
using cpp_test::refusals;
using cpp_test::VirtualTime;

// Makes the next call at one place answer a refusal, and tells whether it did.
struct refusal_point {
    // Only arms the refusal; nothing is answered until the operation makes its call.
    std::function<void(kel_err_t)> refuse;
    long nr = 0;  // the gate call, whose trace shows the refusal was met; 0 for none
};

refusal_point gate(long nr)
{
    // The status travels as the gate's unsigned result word, negative ones included, and the test
    // casts it back to `kel_err_t` to compare. The last argument limits the script to one call.
    return {[nr](kel_err_t answer) { kelsim_script(nr, static_cast<uintptr_t>(answer), 1); }, nr};
}

refusal_point library(cpp_test::timer_call which)
{
    // `nr` stays 0, because the wrapper answers without any gate call being made, and the test
    // then skips its look at the trace.
    return {[which](kel_err_t answer) { cpp_test::refuse_next(which, answer); }};
}

// One operation on an object made ready for it: it succeeds, unless the
// refusal armed right before it (`arm`) stops it.
using attempt = std::function<bool(const std::function<void()> &arm)>;

// One row of the table: an operation, the place where it is refused, and how to run it on a fresh
// object.
struct operation {
    const char *what;
    refusal_point point;
    attempt run;
    // Counts the refused call too: 1 when the first call is refused, 2 when one succeeds before
    // it.
    std::size_t calls_to_refusal = 1;  // gate calls of that number up to the refused one
};

template <class T>
bool got(const std::optional<T> &answer)
{
    // Tests for presence, not for the value, so a received 0 would still count as success.
    return answer.has_value();
}

class CppRefusals : public VirtualTime {
protected:
    static void SetUpTestSuite()
    {
        // This function hides the base's, so the base's has to be called by name, and first:
        // virtual time must be chosen before the timer service reaches the kernel.
        VirtualTime::SetUpTestSuite();
        kel::timer::start_service();
    }
};

std::vector<operation> operations()
{
    using cpp_test::timer_call;
    const auto mutex_take = gate(_NRSYS_mutex_take), sem_take = gate(_NRSYS_sem_take);
    const auto sem_release = gate(_NRSYS_sem_release), event_recv = gate(_NRSYS_event_recv);
    // Wraps a use of a timer as an `attempt`. The timer is made before `arm` runs, so its creation
    // cannot use up the refusal, and `use` is copied into the result, which outlives this call.
    const auto timer_ready = [](const std::function<bool(kel::timer &)> &use) {
        return [use](const std::function<void()> &arm) {
            kel::timer t("t", 10ms, [] {}, kel::timer::periodic);
            arm();
            return use(t);
        };
    };
    // Every row readies its object so that the operation would succeed at once, and calls `arm`
    // after that set-up. A semaphore to be acquired starts at 1, for example, and a queue to be
    // read already holds a 7. Arming earlier could let a set-up call meet the refusal instead.
    return {
        {"mutex try_lock", mutex_take, [](auto &arm) { kel::mutex m; arm(); return m.try_lock(); }},
        {"mutex try_lock_for", mutex_take, [](auto &arm) { kel::mutex m; arm(); return m.try_lock_for(5ms); }},
        {"mutex try_lock_for forever", mutex_take,
         [](auto &arm) { kel::mutex m; arm(); return m.try_lock_for(kel::forever); }},
        {"mutex try_lock_until kel::clock", mutex_take,
         [](auto &arm) { kel::mutex m; arm(); return m.try_lock_until(kel::clock::now() + 5ms); }},
        {"mutex try_lock_until steady_clock", mutex_take,
         [](auto &arm) { kel::mutex m; arm(); return m.try_lock_until(std::chrono::steady_clock::now() + 5s); }},

        {"semaphore acquire", sem_take, [](auto &arm) { kel::semaphore s(1); arm(); return s.acquire(); }},
        {"semaphore try_acquire", sem_take, [](auto &arm) { kel::semaphore s(1); arm(); return s.try_acquire(); }},
        {"semaphore try_acquire_for", sem_take,
         [](auto &arm) { kel::semaphore s(1); arm(); return s.try_acquire_for(5ms); }},
        {"semaphore try_acquire_until", sem_take,
         [](auto &arm) { kel::semaphore s(1); arm(); return s.try_acquire_until(kel::clock::now() + 5ms); }},
        {"semaphore release", sem_release, [](auto &arm) { kel::semaphore s(0); arm(); return s.release(); }},
        {"semaphore release of 3, the first refused", sem_release,
         [](auto &arm) { kel::semaphore s(0); arm(); return s.release(3); }},
        {"semaphore release of 3, the second refused",
         {[](kel_err_t answer) {
              // Two answers queued in order: the first release is told KEL_OK, the second is
              // refused. `release(3)` has to stop there, so the trace must show 2 calls and not 3.
              kelsim_script(_NRSYS_sem_release, KEL_OK, 1);
              kelsim_script(_NRSYS_sem_release, static_cast<uintptr_t>(answer), 1);
          },
          _NRSYS_sem_release},
         [](auto &arm) { kel::semaphore s(0); arm(); return s.release(3); },
         2},

        {"event send", gate(_NRSYS_event_send), [](auto &arm) { kel::event e; arm(); return e.send(1); }},
        {"event wait_any", event_recv,
         [](auto &arm) { kel::event e; e.send(3); arm(); return got(e.wait_any(1, 0ms)); }},
        {"event wait_all", event_recv,
         [](auto &arm) { kel::event e; e.send(3); arm(); return got(e.wait_all(3)); }},

        {"mailbox send", gate(_NRSYS_mb_send), [](auto &arm) { kel::mailbox mb(1); arm(); return mb.send(1); }},
        {"mailbox send_for", gate(_NRSYS_mb_send_wait),
         [](auto &arm) { kel::mailbox mb(1); arm(); return mb.send_for(1, 5ms); }},
        {"mailbox receive_for", gate(_NRSYS_mb_recv),
         [](auto &arm) { kel::mailbox mb(1); mb.send(7); arm(); return got(mb.receive_for(5ms)); }},

        {"queue send", gate(_NRSYS_mq_send),
         [](auto &arm) { kel::message_queue<int> q(1); arm(); return q.send(1); }},
        {"queue send_urgent", gate(_NRSYS_mq_urgent),
         [](auto &arm) { kel::message_queue<int> q(1); arm(); return q.send_urgent(1); }},
        {"queue receive_for", gate(_NRSYS_mq_recv),
         [](auto &arm) { kel::message_queue<int> q(1); q.send(7); arm(); return got(q.receive_for(kel::forever)); }},

        {"completion wait_for", event_recv,
         [](auto &arm) { kel::completion c; c.done(); arm(); return c.wait_for(5ms); }},
        {"completion wait", event_recv, [](auto &arm) { kel::completion c; c.done(); arm(); return c.wait(); }},

        {"thread join", sem_take,
         [](auto &arm) {
             kel::thread t("short", [] {});
             // Lets the short thread end before arming, so that the refused semaphore take is the
             // one `join` makes.
             kelsim_settle();
             arm();
             // Kept while the kernel settles, so that the row leaves no thread activity behind for
             // the next one.
             const bool joined = t.join();
             kelsim_settle();
             return joined;
         }},
        {"this_thread sleep_for", gate(_NRSYS_kel_thread_mdelay),
         [](auto &arm) {
             std::atomic<bool> slept{false};
             // The sleep needs a thread of its own, because the test's thread is the one that
             // advances virtual time. Arming happens on the sleeper too, right before the call it
             // is meant for.
             kel::thread sleeper("sleeper", [&] {
                 arm();
                 slept = kel::this_thread::sleep_for(1ms);
             });
             kelsim_settle();
             // 1ms is one tick, enough to end a sleep that was accepted; a refused one has
             // returned already.
             kelsim_advance(1);
             // The sleeper uses `slept` and `arm` by reference, so it must end before they go out
             // of scope.
             sleeper.join();
             return slept.load();
         }},

        {"timer start", library(timer_call::start), timer_ready([](kel::timer &t) { return t.start(); })},
        {"timer stop", library(timer_call::stop),
         [](auto &arm) {
             kel::timer t("t", 10ms, [] {}, kel::timer::periodic);
             // Started before arming, so the refusal meets a stop of a running timer.
             t.start();
             arm();
             return t.stop();
         }},
        {"timer set_period", library(timer_call::control),
         timer_ready([](kel::timer &t) { return t.set_period(5ms); })},
    };
}

TEST_F(CppRefusals, EveryOperationAnswersItsFailureForEveryRefusal)
{
    for (const operation &op : operations()) {
        // Run once with nothing armed: only if the operation succeeds here does a later false
        // point to the refusal as its cause.
        EXPECT_TRUE(op.run([] {})) << op.what << " fails unrefused";
        for (const kel_err_t refusal : refusals) {
            // Starts a fresh trace for this round, since the count checked below must cover this
            // run alone.
            kelsim_trace_enable(1);
            // The refusal is armed from inside `run`, at the moment the row chooses.
            const bool succeeded = op.run([&] { op.point.refuse(refusal); });
            EXPECT_FALSE(succeeded) << op.what << " refused with " << refusal;
            if (op.point.nr != 0) {
                const std::vector<kelsim_call> made = cpp_test::calls(op.point.nr);
                // An exact count shows that the refused call was reached and not retried after its
                // refusal. It also guards `back()` below, which needs at least one entry.
                ASSERT_EQ(made.size(), op.calls_to_refusal) << op.what << " refused with " << refusal;
                // The last call recorded must be the refused one, which shows that the failure
                // came from the scripted answer and not from an earlier step.
                EXPECT_EQ(static_cast<kel_err_t>(made.back().result), refusal) << op.what;
            }
            kelsim_trace_enable(0);
            // Drops scripted answers that no call took, for instance when an operation failed
            // before reaching its gate call; one left over would refuse a call in the next round.
            kelsim_script_clear();
        }
    }
}

}  // namespace
