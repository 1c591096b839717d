// Starting a timer into a list of 10, 1,000 and 100,000 started timers, for
// the latest, the earliest and a random deadline. Three measurements of the
// same work, in one run so that their ratios mean something:
//   library_start  kel_timer_start itself, on the hosted kernel in virtual
//                  time (frozen tick): lock, tick, search, link, re-arm;
//   library_search the library's place search alone (kel_timer_list.h),
//                  unlinking and linking on a list of the same records;
//   head_walk      the plain walk from the head that the ordering is
//                  defined by, on a list of the same records.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "kel.h"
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

template <kel_list_t *(*Place)(kel_list_t *, kel_tick_t)>
void search_on_local_list(benchmark::State &state)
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
        kel_list_insert_after(Place(list.head, t.timeout_tick), &t.row[0]);
        benchmark::DoNotOptimize(t.row[0].prev);
    }
    state.SetLabel(kShapeNames[shape]);
}

void head_walk(benchmark::State &state) { search_on_local_list<head_walk_place>(state); }
void library_search(benchmark::State &state) { search_on_local_list<kel::timer_list::place_for>(state); }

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

}  // namespace

BENCHMARK_MAIN();
