// SPDX-License-Identifier: Apache-2.0
// The timer module against a reference model, on random sequences of set-up,
// start, stop, control, detach, delete and sweeps at ticks around the wrap,
// with timer functions that themselves stop, start, detach, delete and
// re-time timers and move the tick. After every step the library's list (its
// order and deadlines), every timer's flag byte and the sequence of fired
// timers must equal the model's.
//
// The model keeps its list as a vector and links a started timer where the
// plain walk from the head puts it, so the test also shows that the
// library's search from both ends gives the head walk's order.
//
// Sweeps come two ways: called directly, as an application thread may, at
// a tick moved on; or made by the service thread, woken at each expiry of
// the kernel timer as the tick moves on, where the model's service wakes at
// each first deadline. The same timers then fire in the same order only if
// the kernel timer is armed, when the service waits again, for the first
// deadline still ahead (or to expire at once for one that is due).
//
// Two sizes: ten timers, and six hundred that mostly stay listed, so that
// the list is long enough to be searched through its index; and the long
// one again with the index's memory refused now and then, where the search
// must give the same order without it. Now and then a time of more than half
// the tick range spreads the deadlines so far that the list is not sorted
// any more and must be walked from the head.
//
// Seeds are printed on failure; KEL_TIMER_MODEL_STEPS sets the steps per
// seed (the ARM build under the emulator runs fewer by default).
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>

#include "timer_fixture.h"

namespace {

using namespace timer_test;

constexpr int kSeedsPerTest = 25;
constexpr kel_tick_t kHalf = 0x7FFFFFFEu;
// Sweeps that fire something, at most, in one step of the service: a
// periodic timer of time 0 is due again at once, for ever.
constexpr int kSweepsPerStep = 40;

bool reached(kel_tick_t now, kel_tick_t deadline) { return kel_tick_t(now - deadline) <= kHalf; }

#if defined(__arm__)
constexpr long kDefaultSteps = 2000;  // under qemu-arm
#else
constexpr long kDefaultSteps = 5000;  // 8 tests x 25 seeds x 5000 = 1,000,000 steps
#endif

long steps_per_seed()
{
    if (const char *s = std::getenv("KEL_TIMER_MODEL_STEPS"))
        return std::max(1L, std::atol(s));
    return kDefaultSteps;
}

// What a timer's function does when it fires, besides logging its id.
enum class Act { nothing, stop, start, detach, remove, oneshot, periodic, set_time, advance_tick };
constexpr Act kActs[] = {Act::nothing, Act::nothing, Act::nothing, Act::stop,     Act::start,
                         Act::detach,  Act::remove,  Act::oneshot, Act::periodic, Act::set_time,
                         Act::advance_tick};

struct Action {
    Act act = Act::nothing;
    int target = 0;        // a slot, possibly the firing timer's own
    kel_tick_t value = 0;  // the new time, or how far the tick moves
};

// ---- The reference model ----
struct ModelTimer {
    bool live = false;
    kel_uint8_t flag = 0;
    kel_tick_t init = 0, deadline = 0;
    bool alt_func = false;  // logs id + 100 once its function was swapped
};

struct Model {
    std::vector<ModelTimer> timers;
    std::vector<int> list;
    kel_tick_t tick = 0;
    std::vector<int> fired;
    // The sweep in progress: it stops at its boundary, the first timer
    // linked since it began; when the boundary is taken out, the timer
    // that followed it takes its place.
    bool sweeping = false;
    int boundary = -1, firing = -1;
    bool taken_down = false;

    bool listed(int s) const { return std::find(list.begin(), list.end(), s) != list.end(); }

    void unlink(int s)
    {
        auto it = std::find(list.begin(), list.end(), s);
        if (it == list.end())
            return;
        if (sweeping && boundary == s)
            boundary = it + 1 == list.end() ? -1 : *(it + 1);
        list.erase(it);
    }

    static bool later(kel_tick_t listed_deadline, kel_tick_t d)
    {
        return listed_deadline != d && kel_tick_t(listed_deadline - d) <= kHalf;
    }

    // The plain walk from the head.
    void link(int s)
    {
        const kel_tick_t d = timers[s].deadline;
        size_t place = 0;
        while (place < list.size()) {
            const kel_tick_t t = timers[list[place]].deadline;
            if (t != d && kel_tick_t(t - d) <= kHalf)
                break;
            ++place;
        }
        list.insert(list.begin() + place, s);
        if (sweeping && (boundary < 0 || place < size_t(std::find(list.begin(), list.end(), boundary) - list.begin())))
            boundary = s;
    }

    void start(int s)
    {
        unlink(s);
        timers[s].deadline = tick + timers[s].init;
        link(s);
        timers[s].flag |= KEL_TIMER_ACTIVE;
    }

    int stop(int s)
    {
        if (!(timers[s].flag & KEL_TIMER_ACTIVE))
            return -1;
        unlink(s);
        timers[s].flag &= ~KEL_TIMER_ACTIVE;
        return 0;
    }

    void take_down(int s, bool deleted)
    {
        unlink(s);
        if (sweeping && firing == s)
            taken_down = true;
        if (deleted)
            timers[s].live = false;
    }
};

class TimerModel : public TimerTest, public ::testing::WithParamInterface<int> {
protected:
    // ---- The library side ----
    struct Slot {
        TimerModel *test;
        int id;
    };
    // The first half of the slots in caller storage, the rest on the heap.
    int n_slots = 10;
    bool is_heap(int slot) const { return slot >= n_slots / 2; }
    int start_share = 30;         // of every 100 steps, at least this many are starts
    bool refuse_index = false;    // starts and sweeps now and then find no memory
    long index_steps = 0;         // steps after which the list had an index
    std::vector<kel_timer> storage;
    std::vector<kel_timer_t> rec;
    std::vector<char> lib_live;
    std::vector<Slot> slots;
    std::vector<Action> actions;  // shared by both sides: plain data
    std::vector<int> lib_fired;
    Model model;
    std::mt19937 rng;
    long step = 0;

    static void lib_func(void *p)
    {
        auto *slot = static_cast<Slot *>(p);
        slot->test->lib_fired.push_back(slot->id);
        slot->test->lib_act(slot->id);
    }
    static void lib_alt_func(void *p)
    {
        auto *slot = static_cast<Slot *>(p);
        slot->test->lib_fired.push_back(slot->id + 100);
        slot->test->lib_act(slot->id);
    }

    void lib_act(int self)
    {
        const Action a = actions[self];
        const int s = a.target;
        if (a.act == Act::advance_tick) {
            tick += a.value;
            return;
        }
        if (a.act == Act::nothing || !lib_live[s])
            return;
        switch (a.act) {
        case Act::stop: lib_results.push_back(kel_timer_stop(rec[s])); break;
        case Act::start: lib_results.push_back(kel_timer_start(rec[s])); break;
        case Act::detach: lib_results.push_back(kel_timer_detach(rec[s])); break;
        case Act::remove:
            if (!is_heap(s))
                return;
            lib_results.push_back(kel_timer_delete(rec[s]));
            lib_live[s] = false;
            break;
        case Act::oneshot: kel_timer_control(rec[s], KEL_TIMER_SET_ONESHOT, nullptr); break;
        case Act::periodic: kel_timer_control(rec[s], KEL_TIMER_SET_PERIODIC, nullptr); break;
        case Act::set_time: {
            kel_tick_t v = a.value;
            kel_timer_control(rec[s], KEL_TIMER_SET_TIME, &v);
            break;
        }
        default: break;
        }
    }
    std::vector<int> lib_results, model_results;

    // ---- The model's sweep: the steps of the library's, on the model ----
    void model_act(int self)
    {
        const Action a = actions[self];
        const int s = a.target;
        Model &m = model;
        if (a.act == Act::advance_tick) {
            m.tick += a.value;
            return;
        }
        if (a.act == Act::nothing || !m.timers[s].live)
            return;
        switch (a.act) {
        case Act::stop: model_results.push_back(m.stop(s)); break;
        case Act::start:
            m.start(s);
            model_results.push_back(0);
            break;
        case Act::detach:
            m.take_down(s, false);
            model_results.push_back(0);
            break;
        case Act::remove:
            if (!is_heap(s))
                return;
            m.take_down(s, true);
            model_results.push_back(0);
            break;
        case Act::oneshot: m.timers[s].flag &= ~KEL_TIMER_PERIODIC; break;
        case Act::periodic: m.timers[s].flag |= KEL_TIMER_PERIODIC; break;
        case Act::set_time: m.timers[s].init = a.value; break;
        default: break;
        }
    }

    void model_sweep()
    {
        Model &m = model;
        m.sweeping = true;
        m.boundary = -1;
        while (!m.list.empty()) {
            const int s = m.list.front();
            if (kel_tick_t(m.tick - m.timers[s].deadline) > kHalf || s == m.boundary)
                break;
            m.unlink(s);
            m.firing = s;
            m.taken_down = false;
            m.fired.push_back(m.timers[s].alt_func ? s + 100 : s);
            model_act(s);
            m.firing = -1;
            if (m.taken_down || !m.timers[s].live)
                continue;
            ModelTimer &t = m.timers[s];
            if ((t.flag & KEL_TIMER_PERIODIC) && (t.flag & KEL_TIMER_ACTIVE))
                m.start(s);
            else if (!m.listed(s))
                t.flag &= ~KEL_TIMER_ACTIVE;
        }
        m.sweeping = false;
    }

    // ---- Steps ----
    Action random_action(int self)
    {
        std::uniform_int_distribution<int> act(0, std::size(kActs) - 1), slot(0, n_slots - 1), coin(0, 2);
        Action a;
        a.act = kActs[act(rng)];
        a.target = coin(rng) == 0 ? self : slot(rng);
        a.value = a.act == Act::advance_tick ? std::uniform_int_distribution<kel_tick_t>(0, 12)(rng)
                                             : random_time();
        return a;
    }

    kel_tick_t random_time()
    {
        // Mostly short, sometimes 0, now and then long enough to stay listed,
        // rarely more than half the tick range (a deadline that counts as
        // passed, or one so far off that the list is no longer sorted).
        switch (std::uniform_int_distribution<int>(0, 1999)(rng)) {
        case 0: return std::uniform_int_distribution<kel_tick_t>(0x7FFF0000u, 0x7FFFFFFFu)(rng);
        case 1:
        case 2:
        case 3: return std::uniform_int_distribution<kel_tick_t>(0x7FFFFF00u, 0xFFFFFFFFu)(rng);
        default: break;
        }
        switch (std::uniform_int_distribution<int>(0, 9)(rng)) {
        case 0: return 0;
        case 1: return std::uniform_int_distribution<kel_tick_t>(100, 5000)(rng);
        default: return std::uniform_int_distribution<kel_tick_t>(1, 40)(rng);
        }
    }

    void set_up_slot(int s)
    {
        const kel_tick_t time = random_time();
        const kel_uint8_t flag = static_cast<kel_uint8_t>(std::uniform_int_distribution<int>(0, 255)(rng));
        actions[s] = random_action(s);
        if (is_heap(s)) {
            rec[s] = kel_timer_create("model", lib_func, &slots[s], time, flag);
            ASSERT_NE(rec[s], nullptr);
        } else {
            kel_timer_init(rec[s], "model", lib_func, &slots[s], time, flag);
        }
        lib_live[s] = true;
        model.timers[s] = ModelTimer{true, static_cast<kel_uint8_t>(flag & ~KEL_TIMER_ACTIVE), time, 0, false};
    }

    void one_step()
    {
        std::uniform_int_distribution<int> slot_of(0, n_slots - 1);
        const int s = slot_of(rng);
        int op = std::uniform_int_distribution<int>(0, 99)(rng);
        if (op >= 68 && std::uniform_int_distribution<int>(30, 99)(rng) < start_share)
            op = 0;  // a start in place of a sweep
        Model &m = model;
        if (!m.timers[s].live) {
            set_up_slot(s);  // a deleted heap slot is created again
            return;
        }
        if (op < 30) {
            refuse_now_and_then();
            EXPECT_EQ(kel_timer_start(rec[s]), 0);
            kt::fail_next_allocs(0);
            m.start(s);
        } else if (op < 42) {
            EXPECT_EQ(kel_timer_stop(rec[s]), m.stop(s));
        } else if (op < 48) {
            EXPECT_EQ(kel_timer_detach(rec[s]), 0);
            m.take_down(s, false);
        } else if (op < 51 && is_heap(s)) {
            EXPECT_EQ(kel_timer_delete(rec[s]), 0);
            lib_live[s] = false;
            m.take_down(s, true);
        } else if (op < 56 && !is_heap(s) && !m.listed(s)) {
            set_up_slot(s);  // set-up is for a record that is not in the list
        } else if (op < 68) {
            control(s);
        } else {
            sweep();
        }
    }

    void control(int s)
    {
        ModelTimer &t = model.timers[s];
        const int cmd = std::uniform_int_distribution<int>(-1, 9)(rng);
        kel_tick_t v = random_time();
        void *arg = &v;
        void *word = nullptr;
        if (cmd == KEL_TIMER_GET_FUNC || cmd == KEL_TIMER_GET_PARAMETER)
            arg = &word;
        if (cmd == KEL_TIMER_SET_FUNC)
            arg = reinterpret_cast<void *>(t.alt_func ? &lib_func : &lib_alt_func);
        if (cmd == KEL_TIMER_SET_PARAMETER)
            arg = &slots[s];
        EXPECT_EQ(kel_timer_control(rec[s], cmd, arg), 0);
        switch (cmd) {
        case KEL_TIMER_SET_TIME: t.init = v; break;
        case KEL_TIMER_GET_TIME: EXPECT_EQ(v, t.init); break;
        case KEL_TIMER_SET_ONESHOT: t.flag &= ~KEL_TIMER_PERIODIC; break;
        case KEL_TIMER_SET_PERIODIC: t.flag |= KEL_TIMER_PERIODIC; break;
        case KEL_TIMER_GET_FUNC:
            EXPECT_EQ(word, reinterpret_cast<void *>(t.alt_func ? &lib_alt_func : &lib_func));
            break;
        case KEL_TIMER_SET_FUNC: t.alt_func = !t.alt_func; break;
        case KEL_TIMER_GET_PARAMETER: EXPECT_EQ(word, &slots[s]); break;
        default: break;
        }
    }

    void sweep()
    {
        // Mostly a few ticks on; sometimes a long jump.
        const bool jump = std::uniform_int_distribution<int>(0, 19)(rng) == 0;
        const kel_tick_t by = jump ? std::uniform_int_distribution<kel_tick_t>(100, 100000)(rng)
                                   : std::uniform_int_distribution<kel_tick_t>(0, 25)(rng);
        lib_fired.clear();
        model.fired.clear();
        lib_results.clear();
        model_results.clear();
        refuse_now_and_then();
        if (std::uniform_int_distribution<int>(0, 1)(rng) == 0) {
            tick += by;
            model.tick += by;
            kel_soft_timer_check();
            kt::fail_next_allocs(0);
            model_sweep();
        } else {
            service_sweeps(tick + by);
            kt::fail_next_allocs(0);
            model_service_sweeps(model.tick + by);
        }
        EXPECT_EQ(lib_fired, model.fired);
        EXPECT_EQ(lib_results, model_results);
        EXPECT_EQ(tick, model.tick);
    }

    // The tick moves on to `end`; at each expiry of the kernel timer on the
    // way (at once for one that has passed) the service thread wakes and
    // sweeps. A wake-up for a timer stopped since it was armed fires
    // nothing.
    void service_sweeps(kel_tick_t end)
    {
        for (int sweeps = 0; hw.armed && sweeps < kSweepsPerStep;) {
            const kel_tick_t wake = reached(tick, hw.due) ? tick : hw.due;
            if (!reached(end, wake))
                break;
            tick = wake;
            hw.armed = false;
            const size_t before = lib_fired.size();
            wakeups = 1;
            services.front()(nullptr);
            sweeps += lib_fired.size() > before;
        }
        if (!reached(tick, end))
            tick = end;
    }

    // The model's service wakes at each first deadline (at once for one
    // that is due) and sweeps.
    void model_service_sweeps(kel_tick_t end)
    {
        Model &m = model;
        for (int sweeps = 0; !m.list.empty() && sweeps < kSweepsPerStep; ++sweeps) {
            const kel_tick_t first = m.timers[m.list.front()].deadline;
            const kel_tick_t wake = reached(m.tick, first) ? m.tick : first;
            if (!reached(end, wake))
                break;
            m.tick = wake;
            model_sweep();
        }
        if (!reached(m.tick, end))
            m.tick = end;
    }

    // Every allocation of the next call is refused, at times.
    void refuse_now_and_then()
    {
        if (refuse_index && std::uniform_int_distribution<int>(0, 3)(rng) == 0)
            kt::fail_next_allocs(1 << 30);
    }

    // The library's list, flags and deadlines against the model's.
    void compare()
    {
        std::map<kel_timer *, int> slot_of;
        for (int s = 0; s < n_slots; ++s)
            if (lib_live[s])
                slot_of[rec[s]] = s;
        std::vector<int> lib_list;
        for (kel_timer *t : listed()) {
            auto it = slot_of.find(t);
            ASSERT_NE(it, slot_of.end()) << "a record that is no live timer is listed";
            lib_list.push_back(it->second);
        }
        ASSERT_EQ(lib_list, model.list);
        // The index holds at most four pointers' worth per listed timer
        // (16 bytes on the 32-bit target).
        const size_t index_bytes = _kel_timer_index_bytes();
        ASSERT_LE(index_bytes, 4 * sizeof(void *) * lib_list.size());
        index_steps += index_bytes > 0;
        for (int s = 0; s < n_slots; ++s) {
            ASSERT_EQ(lib_live[s], model.timers[s].live) << "slot " << s;
            if (!lib_live[s])
                continue;
            ASSERT_EQ(rec[s]->parent.flag, model.timers[s].flag) << "slot " << s;
            ASSERT_EQ(rec[s]->init_tick, model.timers[s].init) << "slot " << s;
            if (model.listed(s)) {
                ASSERT_EQ(rec[s]->timeout_tick, model.timers[s].deadline) << "slot " << s;
            }
            ASSERT_EQ(self_linked(*rec[s]), !model.listed(s)) << "slot " << s;
        }
    }

    void run_seed(uint32_t seed, long steps)
    {
        _kel_timer_forget_service();
        services.clear();
        bring_up_running();
        forget_calls();
        rng.seed(seed);
        // Start around the wrap of the tick, or around the half-range point.
        const kel_tick_t starts[] = {0xFFFFFF00u, 0x7FFFFF80u, 0u, static_cast<kel_tick_t>(rng())};
        model = Model{};
        model.timers.resize(size_t(n_slots));
        storage.assign(size_t(n_slots), kel_timer{});
        rec.assign(size_t(n_slots), nullptr);
        lib_live.assign(size_t(n_slots), 0);
        slots.assign(size_t(n_slots), Slot{});
        actions.assign(size_t(n_slots), Action{});
        tick = model.tick = starts[seed % 4];
        for (int s = 0; s < n_slots; ++s) {
            slots[s] = Slot{this, s};
            rec[s] = &storage[s];
            lib_live[s] = false;
            set_up_slot(s);
        }
        for (step = 0; step < steps && !HasFailure(); ++step) {
            one_step();
            if (!HasFailure())
                compare();
            if (step % 256 == 255)
                forget_calls();
        }
        for (int s = n_slots / 2; s < n_slots; ++s)
            if (lib_live[s])
                kel_timer_delete(rec[s]);
    }

    void run_seeds(int seeds, long steps)
    {
        for (int i = 0; i < seeds && !HasFailure(); ++i) {
            const uint32_t seed = static_cast<uint32_t>(GetParam() * seeds + i + 1);
            SCOPED_TRACE(::testing::Message() << "seed " << seed << " (KEL_TIMER_MODEL_STEPS=" << steps << ")");
            run_seed(seed, steps);
            if (HasFailure())
                ADD_FAILURE() << "first mismatch at step " << step << " of seed " << seed;
        }
    }
};

TEST_P(TimerModel, RandomSequencesMatchTheReferenceModel) { run_seeds(kSeedsPerTest, steps_per_seed()); }

// A long list, searched through its index most of the time.
TEST_P(TimerModel, LongListsMatchTheReferenceModel)
{
    n_slots = 600;
    start_share = 90;
    run_seeds(2, steps_per_seed() / 2);
    EXPECT_GT(index_steps, steps_per_seed() / 4);  // a quarter of all steps, the filling up included
}

// The same with the index's memory refused at a quarter of the starts and
// sweeps: the search without it gives the same order, and no start fails.
TEST_P(TimerModel, LongListsMatchTheReferenceModelWhenTheIndexCannotBeHad)
{
    n_slots = 600;
    start_share = 90;
    refuse_index = true;
    run_seeds(2, steps_per_seed() / 2);
}

INSTANTIATE_TEST_SUITE_P(SeedGroups, TimerModel, ::testing::Range(0, 8));

}  // namespace
