// SPDX-License-Identifier: Apache-2.0
// Starting a timer into a list of 10, 1,000 and 100,000 started timers, for
// the latest, the earliest and a random deadline. Four measurements of the
// same work, in one run so that their ratios mean something:
//   library_start  kel_timer_start itself, on the hosted kernel in virtual
//                  time (frozen tick): lock, tick, unlink, search, link,
//                  re-arm;
//   library_search the library's unlink and place search with its index
//                  (kel_timer_index.h) on a list of the benchmark's own;
//   head_walk      the plain walk from the head that the ordering is
//                  defined by, on a list of the same records;
//   binary_heap    a binary heap of the same deadlines that knows where
//                  each timer stands: take the timer out, put it back in.
// Run with --benchmark_format=json for scripts/plot_timer_start.py.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "kel.h"
#include "kel_timer_index.h"
#include "kel_timer_list.h"
#include "kelservice.h"
#include "kelsim.h"

namespace {

enum Shape { latest, earliest, random_deadline };
const char *const kShapeNames[] = {"latest", "earliest", "random"};

constexpr kel_tick_t kBig = 1u << 30;  // earliest deadlines count down from here
constexpr kel_tick_t kRandomSpan = 1u << 24;

void nothing(void *) {}

// Which record to start next, and with which time, so that its deadline is
// the latest, the earliest or a random one: the same sequence for every
// variant. The tick never moves, so a deadline is tick + time.
class Workload {
public:
    Workload(Shape shape, size_t n) : shape_(shape), n_(n), rng_(12345) {}

    // The times of the initial fill, in list order.
    std::vector<kel_tick_t> initial_times()
    {
        std::vector<kel_tick_t> t(n_);
        for (size_t i = 0; i < n_; ++i)
            t[i] = shape_ == latest ? kel_tick_t(i + 1) : shape_ == earliest ? kBig + kel_tick_t(i) : 0;
        if (shape_ == random_deadline) {
            std::uniform_int_distribution<kel_tick_t> d(1, kRandomSpan);
            for (auto &v : t)
                v = d(rng_);
            std::sort(t.begin(), t.end());
        }
        return t;
    }

    struct Step {
        size_t index;
        kel_tick_t time;
    };

    // The first record moves behind the last; the last moves in front of
    // the first; a random record moves to a random place.
    Step next()
    {
        ++k_;
        switch (shape_) {
        case latest: return {(k_ - 1) % n_, kel_tick_t(n_ + k_)};
        case earliest: return {(n_ - k_ % n_) % n_, kBig - kel_tick_t(k_)};
        default: {
            std::uniform_int_distribution<size_t> pick(0, n_ - 1);
            std::uniform_int_distribution<kel_tick_t> d(1, kRandomSpan);
            const size_t i = pick(rng_);
            return {i, d(rng_)};
        }
        }
    }

private:
    Shape shape_;
    size_t n_;
    std::mt19937 rng_;
    size_t k_ = 0;
};

// A list of the benchmark's own, for the two search variants.
struct LocalList {
    kel_list_t head[1];
    std::vector<kel_timer> timers;
    kel_tick_t tick = 1000;

    explicit LocalList(const std::vector<kel_tick_t> &times) : timers(times.size())
    {
        kel_list_init(head);
        for (size_t i = 0; i < times.size(); ++i) {
            kel_timer_init(&timers[i], "bench", nothing, nullptr, times[i], 0);
            timers[i].timeout_tick = tick + times[i];
            kel_list_insert_before(head, &timers[i].row[0]);  // times are in order already
        }
    }
};

// The walk from the head, as the ordering is defined.
kel_list_t *head_walk_place(kel_list_t *head, kel_tick_t d)
{
    kel_list_t *place = head;
    while (place != head->prev) {
        const kel_tick_t t = kel::timer_list::deadline_of(place->next);
        if (t != d && kel_tick_t(t - d) <= 0x7FFFFFFEu)
            break;
        place = place->next;
    }
    return place;
}

void head_walk(benchmark::State &state)
{
    const auto shape = static_cast<Shape>(state.range(0));
    const auto n = static_cast<size_t>(state.range(1));
    Workload work(shape, n);
    LocalList list(work.initial_times());
    for (auto _ : state) {
        const Workload::Step s = work.next();
        kel_timer &t = list.timers[s.index];
        kel_list_remove(&t.row[0]);
        t.timeout_tick = list.tick + s.time;
        kel_list_insert_after(head_walk_place(list.head, t.timeout_tick), &t.row[0]);
        benchmark::DoNotOptimize(t.row[0].prev);
    }
    state.SetLabel(kShapeNames[shape]);
}

void library_search(benchmark::State &state)
{
    const auto shape = static_cast<Shape>(state.range(0));
    const auto n = static_cast<size_t>(state.range(1));
    Workload work(shape, n);
    const std::vector<kel_tick_t> times = work.initial_times();
    LocalList list({});
    list.timers.resize(n);
    kel::timer_list::deadline_index index;
    for (size_t i = 0; i < n; ++i) {
        kel_timer &t = list.timers[i];
        kel_timer_init(&t, "bench", nothing, nullptr, times[i], 0);
        t.timeout_tick = list.tick + times[i];
        index.link(list.head, &t, t.timeout_tick);
    }
    for (auto _ : state) {
        const Workload::Step s = work.next();
        kel_timer &t = list.timers[s.index];
        const kel_tick_t deadline = list.tick + s.time;
        index.unlinking(list.head, &t, &deadline);
        kel_list_remove(&t.row[0]);
        t.timeout_tick = deadline;
        index.link(list.head, &t, t.timeout_tick);
        benchmark::DoNotOptimize(t.row[0].prev);
    }
    state.counters["indexed"] = index.in_use();
    index.forget();
    state.SetLabel(kShapeNames[shape]);
}

// A binary heap of (deadline, start number) pairs, earliest first, with
// each timer's position kept so that it can be taken out from anywhere.
class IndexedHeap {
public:
    explicit IndexedHeap(size_t n) : pos_(n, kNone) {}

    void put(size_t timer, kel_tick_t deadline)
    {
        take(timer);
        heap_.push_back({deadline, ++serial_, timer});
        pos_[timer] = heap_.size() - 1;
        up(heap_.size() - 1);
    }

    void take(size_t timer)
    {
        const size_t i = pos_[timer];
        if (i == kNone)
            return;
        pos_[timer] = kNone;
        const Entry last = heap_.back();
        heap_.pop_back();
        if (i == heap_.size())
            return;
        heap_[i] = last;
        pos_[last.timer] = i;
        up(i);
        down(pos_[last.timer]);
    }

    size_t first() const { return heap_.front().timer; }

private:
    struct Entry {
        kel_tick_t deadline;
        uint64_t serial;  // equal deadlines in start order
        size_t timer;
    };
    static constexpr size_t kNone = ~size_t{0};

    static bool before(const Entry &a, const Entry &b)
    {
        return a.deadline != b.deadline ? a.deadline < b.deadline : a.serial < b.serial;
    }
    void swap_at(size_t a, size_t b)
    {
        std::swap(heap_[a], heap_[b]);
        pos_[heap_[a].timer] = a;
        pos_[heap_[b].timer] = b;
    }
    void up(size_t i)
    {
        while (i > 0 && before(heap_[i], heap_[(i - 1) / 2])) {
            swap_at(i, (i - 1) / 2);
            i = (i - 1) / 2;
        }
    }
    void down(size_t i)
    {
        for (;;) {
            size_t m = i;
            for (size_t c = 2 * i + 1; c <= 2 * i + 2 && c < heap_.size(); ++c)
                if (before(heap_[c], heap_[m]))
                    m = c;
            if (m == i)
                return;
            swap_at(i, m);
            i = m;
        }
    }

    std::vector<Entry> heap_;
    std::vector<size_t> pos_;
    uint64_t serial_ = 0;
};

void binary_heap(benchmark::State &state)
{
    const auto shape = static_cast<Shape>(state.range(0));
    const auto n = static_cast<size_t>(state.range(1));
    Workload work(shape, n);
    const std::vector<kel_tick_t> times = work.initial_times();
    const kel_tick_t tick = 1000;
    IndexedHeap heap(n);
    for (size_t i = 0; i < n; ++i)
        heap.put(i, tick + times[i]);
    for (auto _ : state) {
        const Workload::Step s = work.next();
        heap.put(s.index, tick + s.time);
        benchmark::DoNotOptimize(heap.first());
    }
    state.SetLabel(kShapeNames[shape]);
}

void library_start(benchmark::State &state)
{
    static const bool up = [] {
        kelsim_use_virtual_time(1);
        kel_system_timer_init(0);
        return true;
    }();
    (void)up;
    const auto shape = static_cast<Shape>(state.range(0));
    const auto n = static_cast<size_t>(state.range(1));
    Workload work(shape, n);
    const std::vector<kel_tick_t> times = work.initial_times();
    std::vector<kel_timer> timers(n);
    for (size_t i = 0; i < n; ++i) {
        kel_timer_init(&timers[i], "bench", nothing, nullptr, times[i], 0);
        kel_timer_start(&timers[i]);  // in order: each goes last
    }
    for (auto _ : state) {
        const Workload::Step s = work.next();
        kel_tick_t time = s.time;
        kel_timer_control(&timers[s.index], KEL_TIMER_SET_TIME, &time);
        kel_timer_start(&timers[s.index]);
    }
    for (auto &t : timers)
        kel_timer_stop(&t);
    state.SetLabel(kShapeNames[shape]);
}

void shapes_and_sizes(benchmark::internal::Benchmark *b)
{
    for (int shape : {latest, earliest, random_deadline})
        for (int n : {10, 1000, 100000})
            b->Args({shape, n});
    b->ArgNames({"shape", "timers"});
}

BENCHMARK(library_start)->Apply(shapes_and_sizes);
BENCHMARK(library_search)->Apply(shapes_and_sizes);
BENCHMARK(head_walk)->Apply(shapes_and_sizes);
BENCHMARK(binary_heap)->Apply(shapes_and_sizes);

}  // namespace

BENCHMARK_MAIN();
