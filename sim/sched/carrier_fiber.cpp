// SPDX-License-Identifier: Apache-2.0
// Fibers as carriers, under the single-CPU scheduler: one host thread, "the
// CPU thread", runs every kel thread, each on a stack of its own, and a
// handoff is a register switch (sched/fiber_switch.h) with no host system
// call. Only one kel thread runs at a time anyway; with a host thread each,
// every handoff was two host threads meeting in the host kernel.
//
// The CPU thread runs a loop of its own whenever no fiber can: it sleeps
// until a turn is handed from outside (a test's main thread, the timer
// thread) or a parked fiber's real-time deadline comes. A fiber that parks
// switches straight to the next one handed a turn, else to that loop.
//
// Nearly every turn is handed on the CPU thread itself, by the kel thread
// that gives the CPU up: its run queue and the fibers' states are that
// thread's alone and take no lock. Other host threads post their turns to
// an inbox under the carrier's lock, which the CPU thread empties into the
// run queue whenever it looks for the next fiber (the order of the queue
// is no schedule: the scheduler decides who holds the CPU, and a fiber
// handed a turn that is not its own parks again).
//
// What the host keeps per thread is the CPU thread's, shared by every kel
// thread, except what is switched with each fiber: errno, and the kernel's
// own current record. So a thread_local in a kel thread is one for all kel
// threads, and a kel thread that blocks in the host holds every other up,
// unless the call is one the kernel takes (core/host_calls.h): a worker
// thread makes that one for it.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <vector>

#include "core/carrier.h"
#include "core/host_threads.h"
#include "core/idle.h"
#include "core/kernel.h"
#include "core/lock.h"
#include "sched/fiber_switch.h"

#if defined(__SANITIZE_ADDRESS__)
#define KELSIM_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELSIM_FIBER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define KELSIM_FIBER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KELSIM_FIBER_TSAN 1
#endif
#endif

#ifdef KELSIM_FIBER_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>
#endif
#ifdef KELSIM_FIBER_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace kelsim {

namespace {

struct fiber {
    std::shared_ptr<thread_record> record;  // none for the CPU thread's loop
    void (*body)(thread_record &me) = nullptr;
    void *sp = nullptr;
    int saved_errno = 0;
    // On the CPU thread only:
    bool queued = false;        // in the run queue
    bool timed = false;         // parked until `deadline` at the latest
    bool timed_out = false;
    bool waits_change = false;  // parked until the kernel's change is told
    carrier_clock::time_point deadline{};
    bool done = false;
#ifdef KELSIM_FIBER_ASAN
    const void *asan_bottom = nullptr;
    size_t asan_size = 0;
#endif
#ifdef KELSIM_FIBER_TSAN
    void *tsan = nullptr;
#endif
};

class fiber_carrier_impl final : public carrier {
public:
    bool start_locked(const std::shared_ptr<thread_record> &t, void (*body)(thread_record &)) override
    {
        if (!cpu_thread_started_ && !start_cpu_thread())
            return false;
        // It runs on the stack its creation mapped (core/stack.h).
        void *base = nullptr;
        size_t size = 0;
        fiber_extent(t->stack, base, size);
        auto *f = new fiber;
        f->record = t;
        f->body = body;
        f->sp = fiber_first_frame(base, size, boot, f);
#ifdef KELSIM_FIBER_ASAN
        f->asan_bottom = base;
        f->asan_size = size;
        // What a parked fiber's frames point to is still in use, as a
        // blocked host thread's would be.
        __lsan_register_root_region(base, size);
#endif
#ifdef KELSIM_FIBER_TSAN
        f->tsan = __tsan_create_fiber(0);
#endif
        t->debug.fiber = 1;
        t->debug.saved_sp = &f->sp;
        {
            // Other host threads read it under the lock (hand).
            std::lock_guard<std::mutex> g(m_);
            t->carried = f;
        }
        // It runs up to its first wait for the CPU like a new host thread.
        hand(*t);
        return true;
    }

    void park_locked(std::unique_lock<std::mutex> &lk, thread_record &me) override
    {
        park(lk, me, nullptr, false);
    }

    bool park_until_locked(std::unique_lock<std::mutex> &lk, thread_record &me,
                           carrier_clock::time_point deadline) override
    {
        return park(lk, me, &deadline, false);
    }

    void hand_locked(thread_record &t) override { hand(t); }
    void hand_unlocked(thread_record &t) override { hand(t); }
    bool hand_may_be_outrun() const override { return !on_cpu_thread; }

    bool wait_changed_until_locked(std::unique_lock<std::mutex> &lk, thread_record &me,
                                   carrier_clock::time_point limit) override
    {
        return park(lk, me, &limit, true);
    }

    void wait_changed_locked(std::unique_lock<std::mutex> &lk, thread_record &me) override
    {
        park(lk, me, nullptr, true);
    }

    void changed() override
    {
        if (on_cpu_thread) {
            wake_change_waiters();
            return;
        }
        std::lock_guard<std::mutex> g(m_);
        changed_posted_ = true;
        post_locked();
    }

    const char *name() const override { return "fiber"; }

private:
    // What other host threads hand over, under the carrier's lock (below
    // the kernel lock). `mail_` says there is some, so that the CPU thread
    // looks without the lock.
    std::mutex m_;
    std::condition_variable loop_wakes_;
    std::vector<fiber *> inbox_;
    bool changed_posted_ = false;
    bool loop_sleeps_ = false;
    std::atomic<bool> mail_{false};
    bool cpu_thread_started_ = false;  // under the kernel lock
    static thread_local bool on_cpu_thread;
    // A fiber that parks passes the kernel lock on to the fiber it resumes,
    // as a kernel's lock goes with the CPU, rather than each letting go and
    // taking it again: `lock_passed_` says the switch brought it. Not under
    // the thread sanitizer, to which every fiber is a thread of its own, and
    // a lock taken on one and let go on another a fault.
#ifdef KELSIM_FIBER_TSAN
    static constexpr bool pass_lock = false;
#else
    static constexpr bool pass_lock = true;
#endif
    bool lock_passed_ = false;  // on the CPU thread
    // On the CPU thread only:
    std::deque<fiber *> run_;
    std::vector<fiber *> timed_;           // may hold fibers no longer timed
    std::vector<fiber *> change_waiters_;  // may hold fibers no longer waiting
    std::vector<fiber *> dead_;
    fiber loop_;
    thread_record *loop_record_ = nullptr;
    fiber *current_ = nullptr;
    fiber *switched_from_ = nullptr;
    int32_t cpu_tid_ = 0;

    static void boot(void *arg);
    static void *cpu_thread_main(void *self);

    bool start_cpu_thread()
    {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t host;
        // Kel threads run on it, so it takes signals as theirs would.
        const int rc = create_kernel_thread(&host, &attr, cpu_thread_main, this, false);
        pthread_attr_destroy(&attr);
        cpu_thread_started_ = rc == 0;
        return cpu_thread_started_;
    }

    void hand(thread_record &t)
    {
        if (on_cpu_thread) {
            // Only this thread lets a fiber go (reap).
            if (auto *f = static_cast<fiber *>(t.carried))
                runnable(*f);
            return;
        }
        std::lock_guard<std::mutex> g(m_);
        if (auto *f = static_cast<fiber *>(t.carried)) {
            inbox_.push_back(f);
            post_locked();
        }
    }

    // Carrier's lock held: the CPU thread takes up what was posted.
    void post_locked()
    {
        mail_.store(true, std::memory_order_release);
        if (loop_sleeps_)
            loop_wakes_.notify_one();
    }

    // On the CPU thread.
    void collect()
    {
        if (!mail_.load(std::memory_order_acquire))
            return;
        std::lock_guard<std::mutex> g(m_);
        collect_locked();
    }

    void collect_locked()
    {
        mail_.store(false, std::memory_order_relaxed);
        for (fiber *f : inbox_)
            runnable(*f);
        inbox_.clear();
        if (changed_posted_) {
            changed_posted_ = false;
            wake_change_waiters();
        }
    }

    void wake_change_waiters()
    {
        if (change_waiters_.empty())
            return;
        for (fiber *f : change_waiters_)
            if (f->waits_change)
                runnable(*f);
        change_waiters_.clear();
    }

    // On the CPU thread.
    void runnable(fiber &f)
    {
        f.timed = false;
        f.waits_change = false;
        if (f.queued || f.done)
            return;
        f.queued = true;
        run_.push_back(&f);
    }

    // On the CPU thread: an ended fiber leaves every list before its
    // stack and record go.
    void forget(fiber &f)
    {
        const auto drop = [&f](auto &list) { list.erase(std::remove(list.begin(), list.end(), &f), list.end()); };
        drop(run_);
        drop(timed_);
        drop(change_waiters_);
        f.queued = f.timed = f.waits_change = false;
    }

    // The parked fibers whose deadline has come run.
    void expire()
    {
        if (timed_.empty())
            return;
        const auto now = carrier_clock::now();
        size_t kept = 0;
        for (fiber *f : timed_) {
            if (!f->timed)
                continue;
            if (f->deadline <= now) {
                f->timed_out = true;
                runnable(*f);
                continue;
            }
            timed_[kept++] = f;
        }
        timed_.resize(kept);
    }

    bool park(std::unique_lock<std::mutex> &lk, thread_record &me, const carrier_clock::time_point *deadline,
              bool for_change)
    {
        auto *f = static_cast<fiber *>(me.carried);
        collect();
        f->timed_out = false;
        if (!f->queued) {
            if (deadline != nullptr) {
                f->timed = true;
                f->deadline = *deadline;
                timed_.push_back(f);
            }
            if (for_change) {
                f->waits_change = true;
                change_waiters_.push_back(f);
            }
        }
        // A turn handed to `f` from now on queues it: it runs once it has
        // left, on this same host thread.
        fiber *n = &next();
        if (n == f || !pass_lock) {
            lk.unlock();
            if (n != f)
                switch_to(*f, *n);
            lk.lock();
            return !f->timed_out;
        }
        std::mutex &kernel = *lk.release();
        lock_passed_ = true;
        switch_to(*f, *n);
        if (lock_passed_) {
            lock_passed_ = false;
            lk = std::unique_lock<std::mutex>(kernel, std::adopt_lock);
        } else {
            lk = std::unique_lock<std::mutex>(kernel);
        }
        return !f->timed_out;
    }

    // A fiber resumed where it does not want the kernel lock (its start,
    // the loop) lets go of one the switch brought.
    void drop_passed_lock()
    {
        if (!lock_passed_)
            return;
        lock_passed_ = false;
        kernel_mutex().unlock();
    }

    // The next fiber handed a turn, else the loop.
    fiber &next()
    {
        collect();
        expire();
        if (run_.empty())
            return loop_;
        fiber *n = run_.front();
        run_.pop_front();
        n->queued = false;
        return *n;
    }

    // Leaves `f` (a fiber that parks, or ends) for whoever runs next.
    void switch_on(fiber &f)
    {
        if (f.done)
            dead_.push_back(&f);
        fiber *n = &next();
        if (n != &f)
            switch_to(f, *n);
    }

    void switch_to(fiber &from, fiber &to)
    {
        from.saved_errno = host_errno();
        switched_from_ = &from;
        current_ = &to;
        // A debugger takes a parked fiber's registers from its saved stack
        // pointer, the running one's from the host thread.
        if (from.record != nullptr)
            from.record->debug.fiber = 1;
        if (to.record != nullptr)
            to.record->debug.fiber = 2;
#ifdef KELSIM_FIBER_ASAN
        void *fake_stack = nullptr;
        __sanitizer_start_switch_fiber(from.done ? nullptr : &fake_stack, to.asan_bottom, to.asan_size);
#endif
#ifdef KELSIM_FIBER_TSAN
        __tsan_switch_to_fiber(to.tsan, 0);
#endif
        kelsim_fiber_switch(&from.sp, to.sp);
        // Back on `from`.
#ifdef KELSIM_FIBER_ASAN
        __sanitizer_finish_switch_fiber(fake_stack, &switched_from_->asan_bottom, &switched_from_->asan_size);
#endif
        resumed(from);
    }

    void resumed(fiber &f)
    {
        host_errno() = f.saved_errno;
        detail::current_record = f.record != nullptr ? f.record.get() : loop_record_;
        if (dead_.empty())
            return;
        // An ended fiber's record may wait, as it goes, for a host thread
        // that waits for the kernel lock.
        if (lock_passed_) {
            kernel_mutex().unlock();
            reap();
            kernel_mutex().lock();
        } else {
            reap();
        }
    }

    // Ended fibers' stacks go once another fiber runs.
    void reap()
    {
        if (dead_.empty())
            return;
        std::vector<fiber *> dead;
        dead.swap(dead_);
        {
            // Nothing posted for them outlives them.
            std::lock_guard<std::mutex> g(m_);
            for (fiber *f : dead) {
                f->record->carried = nullptr;
                f->record->debug.saved_sp = nullptr;
                inbox_.erase(std::remove(inbox_.begin(), inbox_.end(), f), inbox_.end());
            }
        }
        for (fiber *f : dead) {
#ifdef KELSIM_FIBER_TSAN
            __tsan_destroy_fiber(f->tsan);
#endif
#ifdef KELSIM_FIBER_ASAN
            void *base = nullptr;
            size_t size = 0;
            fiber_extent(f->record->stack, base, size);
            __lsan_unregister_root_region(base, size);
#endif
            stack_unmap(f->record->stack);
            delete f;
        }
    }

    void loop()
    {
        // The kernel lock, while a switch brought it or the jump took it:
        // a jump that readied a fiber passes it on to that fiber.
        kernel_lock lk;
        for (;;) {
            fiber *n = &next();
            if (n != &loop_) {
                if (lk.owns_lock()) {
                    if (pass_lock) {
                        lk.release();
                        lock_passed_ = true;
                    } else {
                        lk.unlock();
                    }
                }
                switch_to(loop_, *n);
                if (lock_passed_) {
                    lock_passed_ = false;
                    lk = kernel_lock(kernel_mutex(), std::adopt_lock);
                }
                continue;
            }
            // Free-running time moves on here when nothing can run, without
            // waking the idle watch's host thread and waiting for it: the
            // same jump from the same state.
            if (!lk.owns_lock())
                lk = lock_kernel();
            const bool jumped = jump_if_idle_locked(lk);
            if (!jumped)
                poke_idle_watch_locked();
            if (jumped || !run_.empty())
                continue;
            lk.unlock();
            std::unique_lock<std::mutex> g(m_);
            collect_locked();
            if (!run_.empty())
                continue;
            loop_sleeps_ = true;
            carrier_clock::time_point earliest{};
            for (const fiber *f : timed_)
                if (f->timed && (earliest == carrier_clock::time_point{} || f->deadline < earliest))
                    earliest = f->deadline;
            if (earliest == carrier_clock::time_point{})
                loop_wakes_.wait(g);
            else
                loop_wakes_.wait_until(g, earliest);
            loop_sleeps_ = false;
        }
    }
};

thread_local bool fiber_carrier_impl::on_cpu_thread = false;

fiber_carrier_impl &the_fiber_carrier() { return leaked<fiber_carrier_impl>(); }

void fiber_carrier_impl::boot(void *arg)
{
    auto *f = static_cast<fiber *>(arg);
    fiber_carrier_impl &c = the_fiber_carrier();
#ifdef KELSIM_FIBER_ASAN
    __sanitizer_finish_switch_fiber(nullptr, &c.switched_from_->asan_bottom, &c.switched_from_->asan_size);
#endif
    host_errno() = 0;
    detail::current_record = f->record.get();
    f->record->debug.host_tid = c.cpu_tid_;
    c.drop_passed_lock();
    c.reap();
    f->body(*f->record);
    f->done = true;
    c.forget(*f);
    // The record goes with the stack, once another fiber runs.
    c.switch_on(*f);
    std::abort();  // an ended fiber is never resumed
}

void *fiber_carrier_impl::cpu_thread_main(void *self)
{
    pthread_setname_np(pthread_self(), "kelsim-cpu");
    on_cpu_thread = true;
    become_internal_thread();
    carries_fibers();
    // Every fiber's overflow is reported on this thread's signal stack.
    install_fault_stack();
    auto *c = static_cast<fiber_carrier_impl *>(self);
    c->cpu_tid_ = static_cast<int32_t>(syscall(SYS_gettid));
    c->loop_record_ = self_if_any();
    c->current_ = &c->loop_;
#ifdef KELSIM_FIBER_TSAN
    c->loop_.tsan = __tsan_get_current_fiber();
#endif
    c->loop();
    return nullptr;
}

}  // namespace

carrier &fiber_carrier() { return the_fiber_carrier(); }

}  // namespace kelsim
