// SPDX-License-Identifier: Apache-2.0
// The IPC types on the hosted kernel: what each one does, how its waits end
// in virtual time, the standard lock helpers on kel::mutex, sharing with C
// code, moves and failed creations.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "cpp_support.h"

namespace {

using namespace std::chrono_literals;
using cpp_test::VirtualTime;

class CppIpc : public VirtualTime {};

// ---- What each type does ----

TEST_F(CppIpc, SemaphoreCountsReleasesAndAcquires)
{
    kel::semaphore s(2, "counts");
    ASSERT_TRUE(s);
    EXPECT_TRUE(s.try_acquire());
    EXPECT_TRUE(s.acquire());
    EXPECT_FALSE(s.try_acquire());
    EXPECT_TRUE(s.release(3));
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(s.try_acquire_for(0ms)) << i;
    EXPECT_FALSE(s.try_acquire());
}

TEST_F(CppIpc, EventWaitsAnswerAndClearWhatTheyReceive)
{
    kel::event e("bits");
    ASSERT_TRUE(e);
    EXPECT_TRUE(e.send(0x5));
    EXPECT_EQ(e.wait_any(0x6, 0ms), 0x4u);  // only the present bit, cleared
    EXPECT_EQ(e.wait_any(0x4, 0ms), std::nullopt);
    EXPECT_EQ(e.wait_all(0x3, 0ms), std::nullopt);  // 0x1 alone is not all
    EXPECT_TRUE(e.send(0x2));
    EXPECT_EQ(e.wait_all(0x3), 0x3u);
    EXPECT_EQ(e.wait_any(0x3, 0ms), std::nullopt);
}

TEST_F(CppIpc, MailboxKeepsOrderAndRefusesWhenFull)
{
    kel::mailbox mb(2);
    ASSERT_TRUE(mb);
    EXPECT_TRUE(mb.send(7));
    EXPECT_TRUE(mb.send_for(0xFFFFFFFFu, 1ms));
    EXPECT_FALSE(mb.send(9));
    EXPECT_FALSE(mb.send_for(9, 0ms));
    EXPECT_EQ(mb.receive_for(0ms), 7u);
    EXPECT_EQ(mb.receive_for(kel::forever), 0xFFFFFFFFu);
    EXPECT_EQ(mb.receive_for(0ms), std::nullopt);
}

struct reading {
    char sensor;  // padding follows
    std::int32_t value;
    double scale;
};

TEST_F(CppIpc, MessageQueueCopiesValuesAndPutsUrgentOnesFirst)
{
    kel::message_queue<reading> q(3, "readings");
    ASSERT_TRUE(q);
    EXPECT_TRUE(q.send({'a', 1, 0.5}));
    EXPECT_TRUE(q.send({'b', -2, 1e300}));
    EXPECT_TRUE(q.send_urgent({'u', 3, -0.25}));
    EXPECT_FALSE(q.send({'x', 0, 0}));  // full
    const char order[] = {'u', 'a', 'b'};
    const std::int32_t values[] = {3, 1, -2};
    const double scales[] = {-0.25, 0.5, 1e300};
    for (int i = 0; i < 3; ++i) {
        const std::optional<reading> r = q.receive_for(0ms);
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(r->sensor, order[i]);
        EXPECT_EQ(r->value, values[i]);
        EXPECT_EQ(r->scale, scales[i]);
    }
    EXPECT_FALSE(q.receive_for(0ms));
}

TEST_F(CppIpc, CompletionReleasesOneWait)
{
    kel::completion c;
    ASSERT_TRUE(c);
    std::atomic<bool> released{false};
    kel::thread waiter("waiter", [&] { released = c.wait(); });
    kelsim_settle();
    EXPECT_FALSE(released);
    c.done();
    kelsim_settle();
    EXPECT_TRUE(released);
    EXPECT_FALSE(c.wait_for(0ms));  // the done was taken
}

TEST_F(CppIpc, MutexLetsItsOwnerInAgainAndKeepsOthersOut)
{
    kel::mutex m("owned");
    ASSERT_TRUE(m);
    m.lock();
    EXPECT_TRUE(m.try_lock());  // the owner again
    std::atomic<int> other{-1};
    auto attempt = [&] {
        kel::thread t("other", [&] { other = m.try_lock() ? 1 : 0; });
        kelsim_settle();
        return other.exchange(-1);
    };
    EXPECT_EQ(attempt(), 0);
    m.unlock();
    EXPECT_EQ(attempt(), 0);  // still held once
    m.unlock();
    EXPECT_EQ(attempt(), 1);  // and that thread ended holding it
}

// lock() cannot say that its take was refused; a waiter that went on as if
// it held a mutex destroyed under it would be silent, so a debug build says
// so in one line and stops.
TEST_F(CppIpc, AMutexDestroyedUnderALockWaiterStopsTheWaiterLoudly)
{
    EXPECT_DEATH(
        {
            std::optional<kel::mutex> m(std::in_place, "doomed");
            m->lock();
            kel::thread waiter("waiter", [&m] { m->lock(); });
            kelsim_settle();
            m.reset();
            kelsim_settle();
            waiter.join();
        },
        "^kel::mutex::lock: [^\n]*\n");  // one line; qemu adds one of its own
}

// Any answer but KEL_OK leaves the mutex untaken, whatever its sign: the
// library's own refusals are positive, a moved-from mutex's among them.
TEST_F(CppIpc, EveryRefusedLockStopsTheCallerLoudly)
{
    for (const kel_err_t refusal : cpp_test::refusals)
        EXPECT_DEATH(
            {
                kel::mutex m("refused");
                kelsim_script(_NRSYS_mutex_take, static_cast<uintptr_t>(refusal), 1);
                m.lock();
            },
            "^kel::mutex::lock: [^\n]*\n")
            << "refused with " << refusal;
    EXPECT_DEATH(
        {
            kel::mutex m("moved");
            kel::mutex taker(std::move(m));
            m.lock();  // NOLINT(bugprone-use-after-move): the misuse under test
        },
        "^kel::mutex::lock: [^\n]*\n");
}

// ---- The standard lock helpers ----

TEST_F(CppIpc, StandardLockHelpersTakeAndReleaseTheMutex)
{
    kel::mutex a("a"), b("b");
    kelsim_trace_enable(1);
    {
        std::lock_guard<kel::mutex> guard(a);
        std::unique_lock<kel::mutex> timed(b, 5ms);
        EXPECT_TRUE(timed.owns_lock());
        timed.unlock();
        EXPECT_TRUE(timed.try_lock_until(kel::clock::now() + 1ms));
    }
    {
        std::scoped_lock both(a, b);
    }
    EXPECT_EQ(cpp_test::calls_of(_NRSYS_mutex_take), cpp_test::calls_of(_NRSYS_mutex_release));

    // Every take was matched: another thread gets both at once.
    std::atomic<bool> got{false};
    kel::thread other("other", [&] {
        std::unique_lock<kel::mutex> la(a, std::try_to_lock), lb(b, std::try_to_lock);
        got = la.owns_lock() && lb.owns_lock();
    });
    other.join();
    EXPECT_TRUE(got);
}

// Two threads that take the same two mutexes in opposite orders through
// std::scoped_lock never deadlock: the helper backs off with try_lock.
TEST_F(CppIpc, ScopedLockTakesTwoMutexesInEitherOrder)
{
    kel::mutex a("a"), b("b");
    int shared = 0;
    auto worker = [&](kel::mutex &first, kel::mutex &second) {
        return [&] {
            for (int i = 0; i < 500; ++i) {
                std::scoped_lock both(first, second);
                ++shared;
            }
        };
    };
    kel::thread one("one", worker(a, b)), two("two", worker(b, a));
    EXPECT_TRUE(one.join());
    EXPECT_TRUE(two.join());
    EXPECT_EQ(shared, 1000);
}

TEST_F(CppIpc, TimedLockWaitsForItsTicksThenGivesUp)
{
    kel::mutex m;
    m.lock();
    std::atomic<int> outcome{-1};
    kel::thread waiter("waiter", [&] {
        std::unique_lock<kel::mutex> l(m, 3ms);
        outcome = l.owns_lock();
    });
    kelsim_settle();
    kelsim_advance(2);
    EXPECT_EQ(outcome, -1);
    kelsim_advance(1);
    EXPECT_EQ(outcome, 0);
    m.unlock();
}

// ---- Waits in virtual time, for every type that waits ----

// One object that nobody satisfies until the test says so, with the wait
// that blocks on it.
struct blocked_wait {
    const char *what;
    std::function<bool(kel::timeout)> wait;
    std::function<void()> satisfy;
};

class CppWaits : public VirtualTime {
protected:
    void SetUp() override
    {
        VirtualTime::SetUp();
        ASSERT_TRUE(full.send(1));
        holder = kel::thread("holder", [this] {
            std::lock_guard<kel::mutex> g(held);
            release_holder.acquire();
        });
        kelsim_settle();
    }

    void TearDown() override
    {
        release_holder.release();
        VirtualTime::TearDown();
    }

    std::vector<blocked_wait> waits()
    {
        return {
            {"semaphore", [this](kel::timeout t) { return sem.try_acquire_for(t); }, [this] { sem.release(); }},
            {"mutex",
             [this](kel::timeout t) {
                 const bool got = held.try_lock_for(t);
                 if (got)
                     held.unlock();
                 return got;
             },
             [this] { release_holder.release(); }},
            {"event", [this](kel::timeout t) { return ev.wait_any(0x10, t).has_value(); }, [this] { ev.send(0x10); }},
            {"mailbox receive", [this](kel::timeout t) { return empty.receive_for(t).has_value(); },
             [this] { empty.send(5); }},
            {"mailbox send", [this](kel::timeout t) { return full.send_for(2, t); },
             [this] { (void)full.receive_for(0ms); }},
            {"queue", [this](kel::timeout t) { return q.receive_for(t).has_value(); }, [this] { q.send(4); }},
            {"completion", [this](kel::timeout t) { return done.wait_for(t); }, [this] { done.done(); }},
        };
    }

    kel::semaphore sem{0};
    kel::mutex held;
    kel::semaphore release_holder{0};
    kel::event ev;
    kel::mailbox empty{1}, full{1};
    kel::message_queue<int> q{1};
    kel::completion done;
    kel::thread holder;
};

// A wait of d on a kel thread: returns once the thread has blocked.
struct waiting_thread {
    std::atomic<int> outcome{-1};  // -1 while it waits
    kel::thread thread;

    waiting_thread(const blocked_wait &w, kel::timeout t)
        : thread("waiter", [this, &w, t] { outcome = w.wait(t) ? 1 : 0; })
    {
        kelsim_settle();
    }
};

TEST_F(CppWaits, TimedWaitsEndOnTheirLastTick)
{
    for (const blocked_wait &w : waits()) {
        waiting_thread waiter(w, 4500us);  // five ticks
        kelsim_advance(4);
        EXPECT_EQ(waiter.outcome, -1) << w.what;
        kelsim_advance(1);
        EXPECT_EQ(waiter.outcome, 0) << w.what;
    }
}

TEST_F(CppWaits, ZeroAndNegativeWaitsReturnAtOnce)
{
    for (const blocked_wait &w : waits()) {
        EXPECT_FALSE(w.wait(0ms)) << w.what;
        EXPECT_FALSE(w.wait(-1s)) << w.what;
    }
}

TEST_F(CppWaits, ForeverWaitsUntilSatisfied)
{
    for (const blocked_wait &w : waits()) {
        waiting_thread waiter(w, kel::forever);
        kelsim_advance(0x7FFFFFFF);
        EXPECT_EQ(waiter.outcome, -1) << w.what;
        w.satisfy();
        kelsim_settle();
        EXPECT_EQ(waiter.outcome, 1) << w.what;
    }
}

// ---- Sharing one object with C code ----

TEST_F(CppIpc, NativeHandlesAreTheCRecords)
{
    kel::mailbox mb(4);
    EXPECT_EQ(kel_mb_send(mb.native_handle(), 42), KEL_OK);
    EXPECT_EQ(mb.receive_for(0ms), 42u);

    kel::mutex m;
    ASSERT_EQ(kel_mutex_take(m.native_handle(), 0), KEL_OK);
    std::atomic<int> other{-1};
    kel::thread t("other", [&] { other = m.try_lock(); });
    t.join();
    EXPECT_EQ(other, 0);
    m.unlock();

    kel::completion c;
    kel_completion_done(c.native_handle());
    EXPECT_TRUE(c.wait_for(0ms));
}

// ---- Moves and failed creations, for every IPC type ----

// How each type is made, and one operation that needs its kernel object.
struct ipc_kind {
    const char *what;
    long create_nr;  // the creating call, for injected failures
    std::function<bool(bool fail)> make_and_use;
};

template <class T, class Make, class Use>
ipc_kind kind(const char *what, long nr, Make make, Use use)
{
    return {what, nr, [nr, make, use](bool fail) {
                if (fail)
                    kelsim_fail_next_create(nr);
                T object = make();
                if (static_cast<bool>(object) == fail)
                    return false;
                return use(object) != fail;
            }};
}

std::vector<ipc_kind> ipc_kinds()
{
    return {
        kind<kel::mutex>("mutex", _NRSYS_mutex_create, [] { return kel::mutex("m"); },
                         [](kel::mutex &m) { return m.try_lock(); }),
        kind<kel::semaphore>("semaphore", _NRSYS_sem_create, [] { return kel::semaphore(1); },
                             [](kel::semaphore &s) { return s.try_acquire(); }),
        kind<kel::event>("event", _NRSYS_event_create, [] { return kel::event(); },
                         [](kel::event &e) { return e.send(1); }),
        kind<kel::mailbox>("mailbox", _NRSYS_mb_create, [] { return kel::mailbox(1); },
                           [](kel::mailbox &mb) { return mb.send(1); }),
        kind<kel::message_queue<int>>("queue", _NRSYS_mq_create, [] { return kel::message_queue<int>(1); },
                                      [](kel::message_queue<int> &q) { return q.send(1); }),
        kind<kel::completion>("completion", _NRSYS_event_create, [] { return kel::completion(); },
                              [](kel::completion &c) {
                                  c.done();
                                  return c.wait_for(0ms);
                              }),
    };
}

TEST_F(CppIpc, FailedCreationsTestFalseAndRefuseEveryOperation)
{
    for (const ipc_kind &k : ipc_kinds()) {
        EXPECT_TRUE(k.make_and_use(false)) << k.what;
        EXPECT_TRUE(k.make_and_use(true)) << k.what;
    }
}

TEST_F(CppIpc, CreationsTheKernelCannotMakeTestFalse)
{
    EXPECT_FALSE(kel::mailbox(0));
    EXPECT_FALSE(kel::message_queue<int>(0));
    kelsim_trace_enable(1);
    // Its bytes would not fit the kernel's 32-bit size: never asked for.
    EXPECT_FALSE(kel::message_queue<std::int64_t>(0x20000000u));
    EXPECT_EQ(cpp_test::calls_of(_NRSYS_mq_create), 0u);
}

// A move hands the kernel object over whole: no kernel call, the source
// empty and refusing operations without reaching the kernel. A move onto a
// live object deletes the object that it held.
template <class T, class Use>
void check_moves(const char *what, T first, T second, long delete_nr, Use use)
{
    SCOPED_TRACE(what);
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    kelsim_trace_enable(1);
    T moved(std::move(first));
    EXPECT_EQ(kelsim_trace_count(), 0u);
    EXPECT_FALSE(first);
    EXPECT_FALSE(use(first));
    EXPECT_EQ(kelsim_trace_count(), 0u);
    EXPECT_TRUE(use(moved));

    kelsim_trace_enable(1);
    second = std::move(moved);
    EXPECT_EQ(cpp_test::calls_of(delete_nr), 1u);
    EXPECT_FALSE(moved);
    EXPECT_TRUE(use(second));
    kelsim_trace_enable(0);
}

TEST_F(CppIpc, MovesLeaveTheSourceEmpty)
{
    check_moves("mutex", kel::mutex(), kel::mutex(), _NRSYS_mutex_delete, [](kel::mutex &m) { return m.try_lock(); });
    check_moves("semaphore", kel::semaphore(5), kel::semaphore(0), _NRSYS_sem_delete,
                [](kel::semaphore &s) { return s.try_acquire(); });
    check_moves("event", kel::event(), kel::event(), _NRSYS_event_delete, [](kel::event &e) { return e.send(2); });
    check_moves("mailbox", kel::mailbox(3), kel::mailbox(3), _NRSYS_mb_delete,
                [](kel::mailbox &mb) { return mb.send(3); });
    check_moves("queue", kel::message_queue<int>(3), kel::message_queue<int>(3), _NRSYS_mq_delete,
                [](kel::message_queue<int> &q) { return q.send(3); });
    check_moves("completion", kel::completion(), kel::completion(), _NRSYS_event_delete, [](kel::completion &c) {
        c.done();
        return c.wait_for(0ms);
    });
}

TEST_F(CppIpc, DestructionDeletesTheKernelObject)
{
    kelsim_trace_enable(1);
    {
        kel::mutex m;
        kel::semaphore s(0);
        kel::event e;
        kel::mailbox mb(1);
        kel::message_queue<char> q(1);
        kel::completion c;
    }
    for (long nr : {_NRSYS_mutex_delete, _NRSYS_sem_delete, _NRSYS_mb_delete, _NRSYS_mq_delete})
        EXPECT_EQ(cpp_test::calls_of(nr), 1u) << nr;
    EXPECT_EQ(cpp_test::calls_of(_NRSYS_event_delete), 2u);  // the event's and the completion's
}

}  // namespace
