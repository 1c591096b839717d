// SPDX-License-Identifier: Apache-2.0
// The timer service under load on the hosted kernel in real time, next to
// three peers doing the same work in the same run:
//   - 10,000 periodic timers of 100 ms for 5 s,
//   - 1,000 periodic timers of 10 ms for 5 s.
// The peers, each one thread:
//   timerfd_restart   one timerfd per timer on epoll, each timer started
//                     again from its fire time (kel's periodic rule);
//   timerfd_periodic  one interval timerfd per timer on epoll;
//   bare_loop         a sorted list of deadlines and a sleep to the first,
//                     no kernel objects at all: the floor;
//   bare_loop_kernel_calls  the same, and per fire the three hosted-kernel
//                     calls kel's sweep makes per fire: what they cost.
// Each fire counts itself and notes how late it came. Reported per run:
//   delivered  fires delivered / ideal fires (the ideal counts each timer's
//              whole periods between its start and the end of the run: in
//              ticks for kel, in microseconds for the peers; a timer
//              restarted from its fire time can only fall behind it)
//   cpu_us_per_1000_fires  process CPU (user + system, getrusage) per 1,000 fires
//              (kel: outside the traced second)
//   kernel_calls_per_1000_fires  (kel only) gate calls the hosted kernel
//              saw per 1,000 fires, traced for one second mid-run
//   late_p50_us, late_p99_us  fire time minus deadline; a kel deadline is the
//              start of its tick, a peer's the exact expiry
// Run with --benchmark_filter=... to pick one load; each takes 5 s.
#include <benchmark/benchmark.h>

#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include "kel.h"
#include "kelsim.h"

namespace {

constexpr int64_t kRunMs = 5000;

int64_t now_us()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

double cpu_us()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// Fire records, written by one thread at a time (the service thread, or the
// epoll loop), read after the run.
struct Recorder {
    std::vector<int32_t> lateness_us;
    std::atomic<size_t> fires{0};
    std::atomic<bool> open{true};

    explicit Recorder(size_t capacity) : lateness_us(capacity) {}

    void fire(int64_t late_us)
    {
        if (!open.load(std::memory_order_relaxed))
            return;
        const size_t i = fires.fetch_add(1, std::memory_order_relaxed);
        if (i < lateness_us.size())
            lateness_us[i] = static_cast<int32_t>(late_us);
    }
};

// `uncounted_fires` were made while CPU was not being counted.
void report(benchmark::State &state, Recorder &rec, double ideal, double cpu, size_t uncounted_fires = 0)
{
    const size_t fires = rec.fires.load();
    std::vector<int32_t> late(rec.lateness_us.begin(),
                              rec.lateness_us.begin() + static_cast<long>(std::min(fires, rec.lateness_us.size())));
    std::sort(late.begin(), late.end());
    auto pct = [&](double p) { return late.empty() ? 0.0 : double(late[size_t(p * double(late.size() - 1))]); };
    state.counters["fires"] = double(fires);
    state.counters["ideal"] = ideal;
    state.counters["delivered"] = ideal > 0 ? double(fires) / ideal : 0;
    const size_t counted = fires - std::min(fires, uncounted_fires);
    state.counters["cpu_us_per_1000_fires"] = counted ? cpu / double(counted) * 1000.0 : 0;
    state.counters["late_p50_us"] = pct(0.50);
    state.counters["late_p99_us"] = pct(0.99);
}

// ---- The kel service ----
// Where tick k begins on the monotonic clock: the hosted kernel's tick
// counts whole milliseconds, so the moment it turns is caught once.
struct TickClock {
    kel_tick_t tick0;
    int64_t us0;

    static TickClock calibrate()
    {
        const kel_tick_t t = kel_tick_get();
        kel_tick_t now;
        while ((now = kel_tick_get()) == t) {
        }
        return {now, now_us()};
    }
    int64_t start_of(kel_tick_t tick) const { return us0 + int64_t(int32_t(tick - tick0)) * 1000; }
};

struct KelTimer {
    kel_timer timer;
    Recorder *rec;
    const TickClock *clock;
};

void kel_fired(void *parameter)
{
    auto *k = static_cast<KelTimer *>(parameter);
    k->rec->fire(now_us() - k->clock->start_of(k->timer.timeout_tick));
}

void kel_service(benchmark::State &state)
{
    const int count = int(state.range(0));
    const kel_tick_t period = kel_tick_t(state.range(1));
    static const bool up = [] {
        kel_system_timer_init(0);
        return true;
    }();
    (void)up;
    for (auto _ : state) {
        const TickClock clock = TickClock::calibrate();
        Recorder rec(size_t(count) * size_t(kRunMs / period + 2));
        std::vector<KelTimer> timers(static_cast<size_t>(count));
        std::vector<kel_tick_t> started(static_cast<size_t>(count));
        const double cpu0 = cpu_us();
        const int64_t begin = now_us();
        for (int i = 0; i < count; ++i) {
            timers[i].rec = &rec;
            timers[i].clock = &clock;
            kel_timer_init(&timers[i].timer, "load", kel_fired, &timers[i], period, KEL_TIMER_PERIODIC);
            started[i] = kel_tick_get();
            kel_timer_start(&timers[i].timer);
        }
        // Kernel calls are traced for one second in the middle of the run
        // (a whole run's trace would not fit in memory).
        const auto at = [&](int64_t ms) {
            return std::chrono::steady_clock::time_point(std::chrono::microseconds(begin + ms * 1000));
        };
        // Recording the trace costs CPU the service does not spend, so the
        // CPU figure leaves that second out, and the fires made in it.
        std::this_thread::sleep_until(at(kRunMs / 2 - 500));
        const double cpu_before_trace = cpu_us();
        kelsim_trace_enable(1);
        const size_t traced_from = rec.fires.load();
        std::this_thread::sleep_until(at(kRunMs / 2 + 500));
        const size_t traced_calls = kelsim_trace_count();
        const size_t traced_fires = rec.fires.load() - traced_from;
        kelsim_trace_enable(0);
        const double cpu_after_trace = cpu_us();
        std::this_thread::sleep_until(at(kRunMs));
        rec.open = false;
        const kel_tick_t end = kel_tick_get();
        const double cpu = cpu_us() - cpu0 - (cpu_after_trace - cpu_before_trace);
        for (auto &t : timers)
            kel_timer_stop(&t.timer);
        // Whole periods in ticks: a timer is due when the tick has moved on
        // by its time, whatever the fraction of a tick at its start.
        double ideal = 0;
        for (kel_tick_t s : started)
            ideal += double(kel_tick_t(end - s) / period);
        report(state, rec, ideal, cpu, traced_fires);
        state.counters["kernel_calls_per_1000_fires"] =
            traced_fires ? double(traced_calls) / double(traced_fires) * 1000.0 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(2 * period));  // let a sweep in progress finish
    }
}

// ---- The peers ----
timespec to_timespec(int64_t us) { return timespec{time_t(us / 1000000), long(us % 1000000) * 1000}; }

// One thread, one timerfd per timer, epoll. `restart`: each fire sets its
// timer again to one period from the fire time; otherwise the timerfd
// repeats on its own interval.
void timerfd_loop(benchmark::State &state, bool restart)
{
    const int count = int(state.range(0));
    const int64_t period_us = state.range(1) * 1000;
    for (auto _ : state) {
        Recorder rec(size_t(count) * size_t(kRunMs * 1000 / period_us + 2));
        const int ep = epoll_create1(0);
        std::vector<int> fds(static_cast<size_t>(count));
        std::vector<int64_t> started(static_cast<size_t>(count)), next_due(static_cast<size_t>(count));
        const double cpu0 = cpu_us();
        for (int i = 0; i < count; ++i) {
            fds[i] = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK);
            if (fds[i] < 0) {
                state.SkipWithError("timerfd_create failed (descriptor limit?)");
                return;
            }
            started[i] = now_us();
            next_due[i] = started[i] + period_us;
            itimerspec its{};
            if (!restart)
                its.it_interval = to_timespec(period_us);
            its.it_value = to_timespec(next_due[i]);
            timerfd_settime(fds[i], TFD_TIMER_ABSTIME, &its, nullptr);
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u32 = uint32_t(i);
            epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
        }
        const int64_t end = started[0] + kRunMs * 1000;
        std::vector<epoll_event> events(1024);
        for (;;) {
            const int64_t left_ms = (end - now_us()) / 1000;
            if (left_ms < 0)
                break;
            const int n = epoll_wait(ep, events.data(), int(events.size()), int(left_ms) + 1);
            for (int e = 0; e < n; ++e) {
                const uint32_t i = events[e].data.u32;
                uint64_t expirations = 0;
                if (read(fds[i], &expirations, sizeof expirations) != sizeof expirations)
                    continue;
                const int64_t t = now_us();
                if (restart) {
                    rec.fire(t - next_due[i]);
                    next_due[i] = t + period_us;
                    itimerspec its{};
                    its.it_value = to_timespec(period_us);
                    timerfd_settime(fds[i], 0, &its, nullptr);
                    continue;
                }
                for (uint64_t x = 0; x < expirations; ++x) {
                    rec.fire(t - next_due[i]);
                    next_due[i] += period_us;
                }
            }
        }
        rec.open = false;
        const double cpu = cpu_us() - cpu0;
        for (int fd : fds)
            close(fd);
        close(ep);
        double ideal = 0;
        for (int64_t s : started)
            ideal += double((end - s) / period_us);
        report(state, rec, ideal, cpu);
    }
}

void timerfd_restart(benchmark::State &state) { timerfd_loop(state, true); }
void timerfd_periodic(benchmark::State &state) { timerfd_loop(state, false); }

// One thread, a list of deadlines kept sorted, a sleep until the first; a
// fired timer goes back in one period after its fire time. `with_calls`:
// each fire also makes the kernel calls kel's sweep makes for it (let the
// list lock go, take it back, read the tick), to show what those cost.
void sorted_list_loop(benchmark::State &state, bool with_calls)
{
    const int count = int(state.range(0));
    const int64_t period_us = state.range(1) * 1000;
    struct Entry {
        int64_t due;
        int timer;
    };
    for (auto _ : state) {
        Recorder rec(size_t(count) * size_t(kRunMs * 1000 / period_us + 2));
        std::list<Entry> list;
        std::vector<int64_t> started(static_cast<size_t>(count));
        const kel_mutex_t lock = with_calls ? kel_mutex_create("load", KEL_IPC_FLAG_FIFO) : nullptr;
        if (lock != nullptr)
            kel_mutex_take(lock, KEL_WAIT_FOREVER);
        const double cpu0 = cpu_us();
        // Into place from the back: with one period for all, a restart
        // goes last.
        const auto insert = [&](Entry e) {
            auto it = list.end();
            while (it != list.begin() && std::prev(it)->due > e.due)
                --it;
            list.insert(it, e);
        };
        for (int i = 0; i < count; ++i) {
            started[i] = now_us();
            insert({started[i] + period_us, i});
        }
        const int64_t end = started[0] + kRunMs * 1000;
        while (!list.empty() && list.front().due < end) {
            const timespec ts = to_timespec(list.front().due);
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
            }
            int64_t t = now_us();
            while (!list.empty() && list.front().due <= t) {
                const Entry e = list.front();
                list.pop_front();
                if (lock != nullptr) {
                    kel_mutex_release(lock);
                    kel_mutex_take(lock, KEL_WAIT_FOREVER);
                    benchmark::DoNotOptimize(kel_tick_get());
                }
                rec.fire(t - e.due);
                insert({t + period_us, e.timer});
                t = now_us();
            }
        }
        const timespec ts = to_timespec(end);
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
        rec.open = false;
        const double cpu = cpu_us() - cpu0;
        double ideal = 0;
        for (int64_t s : started)
            ideal += double((end - s) / period_us);
        report(state, rec, ideal, cpu);
        if (lock != nullptr) {
            kel_mutex_release(lock);
            kel_mutex_delete(lock);
        }
    }
}

void bare_loop(benchmark::State &state) { sorted_list_loop(state, false); }
void bare_loop_kernel_calls(benchmark::State &state) { sorted_list_loop(state, true); }

void loads(benchmark::internal::Benchmark *b)
{
    b->Args({10000, 100})->Args({1000, 10})->ArgNames({"timers", "period_ms"});
    b->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(kel_service)->Apply(loads);
BENCHMARK(timerfd_restart)->Apply(loads);
BENCHMARK(timerfd_periodic)->Apply(loads);
BENCHMARK(bare_loop)->Apply(loads);
BENCHMARK(bare_loop_kernel_calls)->Apply(loads);

}  // namespace

BENCHMARK_MAIN();
