// SPDX-License-Identifier: Apache-2.0
// Sequences of timer operations on the real timer service (hosted kernel,
// virtual time), checked step by step against a model of what they must do:
// every fire at its deadline and in list order, nothing fired while stopped,
// one-shots once, periodic timers from each restart, the answers of stop and
// of the control reads, and after every step a sound list that holds exactly
// the timers the model holds, with their deadlines. Timer functions act on
// timers too: they stop, start, remove and reconfigure themselves and others.
//
// Built twice: with one service thread and with two (SERVICE_THREADS). Two
// service threads may sweep at one tick together (the re-arm before a sweep
// wakes the other thread when the first timer is due at once), and their
// timer functions then run side by side. So with two, functions act on
// their own timer only, the fires of one tick may come in any order, and
// timers restarted in one tick may stand in the list in any order among
// equal deadlines: the log is compared as a sorted list, and the timer list
// by its members, their deadlines and its order by deadline.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <tuple>
#include <vector>

#include "kel.h"
#include "kelservice.h"
#include "kelsim.h"

#ifndef SERVICE_THREADS
#define SERVICE_THREADS 1
#endif

extern "C" kel_list_t *_kel_timer_list_head(void);

namespace {

constexpr int slots = 6;  // timers the single steps work on, one by one
// A crowd of plain one-shot timers started and taken down in bulk, so that
// the list grows long enough for its search index, with deadlines close
// together or spread over more than half the tick range (a list that is not
// sorted, walked from its head).
constexpr int crowd = 150;
constexpr int all = slots + crowd;
constexpr bool one_sweep_at_a_time = SERVICE_THREADS == 1;
constexpr kel_tick_t half_range = 0x7FFFFFFEu;

bool reached(kel_tick_t now, kel_tick_t deadline) { return static_cast<kel_tick_t>(now - deadline) <= half_range; }
bool later(kel_tick_t listed, kel_tick_t d) { return listed != d && static_cast<kel_tick_t>(listed - d) <= half_range; }

[[noreturn]] void fail(const char *what, int a = 0, long long b = 0, long long c = 0)
{
    std::fprintf(stderr, "timer model mismatch: %s (%d, %lld, %lld)\n", what, a, b, c);
    std::abort();
}

enum class action : uint8_t { none, stop_self, start_self, start_other, stop_other, remove_self, oneshot_self, time_self };
constexpr int action_count = 8;

// What a timer function does besides writing the log; one per slot, and a
// timer's parameter names the slot whose context its function uses.
struct context {
    int slot;
    action act = action::none;
    int other = 0;
    kel_tick_t value = 1;
};
context contexts[all];

// One entry per fire and per answer of a stop made inside a function.
struct event {
    int what;  // 0: fired, 1: stop answered
    int ctx;
    int32_t value;
    kel_tick_t tick;
    auto key() const { return std::make_tuple(tick, what, ctx, value); }
    bool operator==(const event &o) const { return key() == o.key(); }
    bool operator<(const event &o) const { return key() < o.key(); }
};
std::vector<event> actual, expected;
std::mutex actual_lock;  // two service threads may log at once

void log_actual(const event &e)
{
    std::lock_guard<std::mutex> g(actual_lock);
    actual.push_back(e);
}

// ---- The real side ----
struct real_slot {
    bool exists = false;
    bool heap = false;
    kel_timer_t timer = nullptr;
    kel_timer storage;
};
real_slot real[all];

void fire_record(void *parameter);
void fire_act(void *parameter);

void real_remove(int i)
{
    real_slot &r = real[i];
    if (!r.exists)
        return;
    const kel_err_t e = r.heap ? kel_timer_delete(r.timer) : kel_timer_detach(r.timer);
    if (e != KEL_OK)
        fail("remove answered", i, e);
    r.exists = false;
    r.timer = nullptr;
}

void real_act(const context &c)
{
    const int self = c.slot;
    real_slot &r = real[self];
    switch (c.act) {
    case action::none:
        break;
    case action::stop_self:
    case action::stop_other: {
        const int target = c.act == action::stop_self ? self : c.other;
        if (real[target].exists)
            log_actual({1, c.slot, kel_timer_stop(real[target].timer), kel_tick_get()});
        break;
    }
    case action::start_self:
    case action::start_other: {
        const int target = c.act == action::start_self ? self : c.other;
        if (real[target].exists && kel_timer_start(real[target].timer) != KEL_OK)
            fail("start in a function refused", target);
        break;
    }
    case action::remove_self:
        real_remove(self);
        break;
    case action::oneshot_self:
        if (r.exists)
            kel_timer_control(r.timer, KEL_TIMER_SET_ONESHOT, nullptr);
        break;
    case action::time_self:
        if (r.exists) {
            kel_tick_t v = c.value;
            kel_timer_control(r.timer, KEL_TIMER_SET_TIME, &v);
        }
        break;
    }
}

void fire_record(void *parameter)
{
    const auto *c = static_cast<const context *>(parameter);
    log_actual({0, c->slot, 0, kel_tick_get()});
}

void fire_act(void *parameter)
{
    fire_record(parameter);
    real_act(*static_cast<const context *>(parameter));
}

// ---- The model ----
struct model_slot {
    bool exists = false;
    bool heap = false;
    bool active = false;
    bool periodic = false;
    kel_tick_t init = 0;
    kel_tick_t deadline = 0;
    bool acts = true;  // fire_act, else fire_record
    int ctx = 0;
};

struct model {
    model_slot s[all];
    std::vector<int> list;  // slots in list order
    kel_tick_t now = 0;
    int firing = -1;
    bool taken_down = false;

    bool listed(int i) const
    {
        for (int j : list)
            if (j == i)
                return true;
        return false;
    }
    void unlink(int i)
    {
        for (size_t k = 0; k < list.size(); ++k)
            if (list[k] == i) {
                list.erase(list.begin() + static_cast<long>(k));
                return;
            }
    }
    void link(int i, kel_tick_t at)
    {
        unlink(i);
        s[i].deadline = at + s[i].init;
        size_t k = 0;
        while (k < list.size() && !later(s[list[k]].deadline, s[i].deadline))
            ++k;
        list.insert(list.begin() + static_cast<long>(k), i);
        s[i].active = true;
    }
    int stop(int i)
    {
        if (!s[i].active)
            return -1;
        unlink(i);
        s[i].active = false;
        return 0;
    }
    void remove(int i)
    {
        unlink(i);
        s[i].exists = false;
        if (firing == i)
            taken_down = true;
    }
    void act(const context &c)
    {
        const int self = c.slot;
        switch (c.act) {
        case action::none:
            break;
        case action::stop_self:
        case action::stop_other: {
            const int target = c.act == action::stop_self ? self : c.other;
            if (s[target].exists)
                expected.push_back({1, c.slot, stop(target), now});
            break;
        }
        case action::start_self:
        case action::start_other: {
            const int target = c.act == action::start_self ? self : c.other;
            if (s[target].exists)
                link(target, now);
            break;
        }
        case action::remove_self:
            if (s[self].exists)
                remove(self);
            break;
        case action::oneshot_self:
            if (s[self].exists)
                s[self].periodic = false;
            break;
        case action::time_self:
            if (s[self].exists)
                s[self].init = c.value;
            break;
        }
    }
    // One wake-up of the service at `now`.
    void sweep()
    {
        while (!list.empty()) {
            const int i = list.front();
            if (!reached(now, s[i].deadline))
                break;
            list.erase(list.begin());
            firing = i;
            taken_down = false;
            const context &c = contexts[s[i].ctx];
            expected.push_back({0, c.slot, 0, now});
            if (s[i].acts)
                act(c);
            firing = -1;
            if (taken_down)
                continue;
            if (s[i].periodic && s[i].active)
                link(i, now);
            else if (!listed(i))
                s[i].active = false;
        }
    }
    void advance(kel_tick_t n)
    {
        const kel_tick_t target = now + n;
        while (!list.empty() && static_cast<kel_tick_t>(s[list.front()].deadline - now) <= target - now) {
            now = s[list.front()].deadline;
            sweep();
        }
        now = target;
    }
};
model m;

bool deadline_order(int a, int b) { return later(m.s[b].deadline, m.s[a].deadline); }

void check_list()
{
    std::vector<int> in_list;
    kel_list_t *head = _kel_timer_list_head();
    for (kel_list_t *n = head->next; n != head; n = n->next) {
        if (n->next->prev != n || n->prev->next != n)
            fail("list links broken", static_cast<int>(in_list.size()));
        if (in_list.size() > m.list.size())
            fail("list longer than the model's", static_cast<int>(in_list.size()));
        kel_timer *t = kel_list_entry(n, kel_timer, row);
        int i = 0;
        while (i < all && !(real[i].exists && real[i].timer == t))
            ++i;
        if (i == all)
            fail("list holds a timer no slot has", static_cast<int>(in_list.size()));
        if (t->timeout_tick != m.s[i].deadline)
            fail("deadline differs", i, t->timeout_tick, m.s[i].deadline);
        if (!in_list.empty() && later(m.s[in_list.back()].deadline, m.s[i].deadline))
            fail("list out of deadline order", i);
        in_list.push_back(i);
    }
    std::vector<int> want = m.list;
    if (!one_sweep_at_a_time) {
        // Among equal deadlines the order is open.
        auto by_deadline_then_slot = [](int a, int b) {
            return deadline_order(a, b) || (!deadline_order(b, a) && a < b);
        };
        std::sort(in_list.begin(), in_list.end(), by_deadline_then_slot);
        std::sort(want.begin(), want.end(), by_deadline_then_slot);
    }
    if (in_list != want)
        fail("list differs from the model's", static_cast<int>(in_list.size()), static_cast<long long>(want.size()));
    for (int i = 0; i < all; ++i) {
        if (real[i].exists != m.s[i].exists)
            fail("slot existence differs", i);
        if (real[i].exists && ((real[i].timer->parent.flag & KEL_TIMER_ACTIVE) != 0) != m.s[i].active)
            fail("active flag differs", i, real[i].timer->parent.flag);
    }
}

void check_events()
{
    if (!one_sweep_at_a_time) {
        std::sort(actual.begin(), actual.end());
        std::sort(expected.begin(), expected.end());
    }
    if (actual.size() != expected.size())
        fail("number of events differs", 0, static_cast<long long>(actual.size()),
             static_cast<long long>(expected.size()));
    for (size_t k = 0; k < actual.size(); ++k)
        if (!(actual[k] == expected[k])) {
            std::fprintf(stderr, "event %zu: %s of %d (%d) at %u, the model: %s of %d (%d) at %u\n", k,
                         actual[k].what ? "stop" : "fire", actual[k].ctx, actual[k].value, actual[k].tick,
                         expected[k].what ? "stop" : "fire", expected[k].ctx, expected[k].value, expected[k].tick);
            fail("event differs");
        }
}

void make(int i, bool heap, kel_tick_t time, bool periodic)
{
    const kel_uint8_t flag = periodic ? KEL_TIMER_PERIODIC : KEL_TIMER_ONE_SHOT;
    real_slot &r = real[i];
    if (heap) {
        r.timer = kel_timer_create("fuzz", fire_act, &contexts[i], time, flag);
        if (r.timer == nullptr)
            fail("create refused", i);
    } else {
        r.timer = &r.storage;
        kel_timer_init(r.timer, "fuzz", fire_act, &contexts[i], time, flag);
    }
    r.exists = true;
    r.heap = heap;
    m.s[i] = model_slot{};
    m.s[i].exists = true;
    m.s[i].heap = heap;
    m.s[i].periodic = periodic;
    m.s[i].init = time;
    m.s[i].ctx = i;
}

void set_time(int i, kel_tick_t time)
{
    kel_timer_control(real[i].timer, KEL_TIMER_SET_TIME, &time);
    m.s[i].init = time;
}

void control(int i, FuzzedDataProvider &in)
{
    kel_timer_t t = real[i].timer;
    model_slot &ms = m.s[i];
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0: {
        kel_tick_t v = in.ConsumeIntegralInRange<kel_tick_t>(1, 64);
        kel_timer_control(t, KEL_TIMER_SET_TIME, &v);
        ms.init = v;
        break;
    }
    case 1: {
        kel_tick_t v = 0;
        kel_timer_control(t, KEL_TIMER_GET_TIME, &v);
        if (v != ms.init)
            fail("GET_TIME differs", i, v, ms.init);
        break;
    }
    case 2:
        kel_timer_control(t, KEL_TIMER_SET_ONESHOT, nullptr);
        ms.periodic = false;
        break;
    case 3:
        kel_timer_control(t, KEL_TIMER_SET_PERIODIC, nullptr);
        ms.periodic = true;
        break;
    case 4: {
        void (*fn)(void *) = nullptr;
        kel_timer_control(t, KEL_TIMER_GET_FUNC, &fn);
        if (fn != (ms.acts ? fire_act : fire_record))
            fail("GET_FUNC differs", i);
        break;
    }
    case 5:
        ms.acts = in.ConsumeBool();
        kel_timer_control(t, KEL_TIMER_SET_FUNC, reinterpret_cast<void *>(ms.acts ? fire_act : fire_record));
        break;
    case 6: {
        void *p = nullptr;
        kel_timer_control(t, KEL_TIMER_GET_PARAMETER, &p);
        if (p != &contexts[ms.ctx])
            fail("GET_PARAMETER differs", i);
        break;
    }
    default:
        // With two sweeps a function may only act on its own timer.
        ms.ctx = one_sweep_at_a_time ? in.ConsumeIntegralInRange<int>(0, slots - 1) : i;
        kel_timer_control(t, KEL_TIMER_SET_PARAMETER, &contexts[ms.ctx]);
        break;
    }
}

// Starts the first n timers of the crowd (made where missing), every one
// with a time of its own: close together, or spread.
void crowd_start(FuzzedDataProvider &in)
{
    const int n = in.ConsumeIntegralInRange<int>(1, crowd);
    const bool spread = in.ConsumeBool();
    const kel_tick_t step = in.ConsumeIntegralInRange<kel_tick_t>(0, 7);
    const kel_tick_t seed = in.ConsumeIntegral<kel_tick_t>();
    for (int k = 0; k < n; ++k) {
        const int i = slots + k;
        // Up to 0x80000001, the last time the sweep does not take for a
        // deadline passed already: such a list need not be sorted.
        const kel_tick_t time = spread ? 1 + (seed + 0x9E3779B9u * static_cast<kel_tick_t>(k)) % 0x80000001u
                                       : 1 + (step * static_cast<kel_tick_t>(k) + seed) % 64;
        if (!real[i].exists)
            make(i, false, time, false);
        set_time(i, time);
        if (kel_timer_start(real[i].timer) != KEL_OK)
            fail("start refused", i);
        m.link(i, m.now);
    }
}

// Stops or removes every m-th timer of the crowd.
void crowd_take_down(FuzzedDataProvider &in)
{
    const int every = in.ConsumeIntegralInRange<int>(1, 8);
    const bool remove = in.ConsumeBool();
    for (int i = slots + in.ConsumeIntegralInRange<int>(0, every - 1); i < all; i += every) {
        if (!real[i].exists)
            continue;
        if (remove) {
            real_remove(i);
            m.remove(i);
        } else if (kel_timer_stop(real[i].timer) != m.stop(i)) {
            fail("stop answered", i);
        }
    }
}

void one_step(FuzzedDataProvider &in)
{
    const int op = in.ConsumeIntegralInRange<int>(0, 9);
    const int i = in.ConsumeIntegralInRange<int>(0, slots - 1);
    switch (op) {
    case 0:  // make (or remake after a remove)
        if (!real[i].exists)
            make(i, in.ConsumeBool(), in.ConsumeIntegralInRange<kel_tick_t>(1, 64), in.ConsumeBool());
        break;
    case 1:
        if (real[i].exists) {
            if (kel_timer_start(real[i].timer) != KEL_OK)
                fail("start refused", i);
            m.link(i, m.now);
        }
        break;
    case 2:
        if (real[i].exists) {
            const int got = kel_timer_stop(real[i].timer);
            const int want = m.stop(i);
            if (got != want)
                fail("stop answered", i, got, want);
        }
        break;
    case 3:
        if (real[i].exists)
            control(i, in);
        break;
    case 4:
        if (real[i].exists) {
            real_remove(i);
            m.remove(i);
        }
        break;
    case 5: {
        const kel_tick_t n = in.ConsumeIntegralInRange<kel_tick_t>(1, 80);
        kelsim_advance(n);
        m.advance(n);
        if (kel_tick_get() != m.now)
            fail("tick differs", 0, kel_tick_get(), m.now);
        break;
    }
    case 6: {
        context &c = contexts[i];
        c.act = static_cast<action>(in.ConsumeIntegralInRange<int>(0, action_count - 1));
        c.other = one_sweep_at_a_time ? in.ConsumeIntegralInRange<int>(0, slots - 1) : i;
        c.value = in.ConsumeIntegralInRange<kel_tick_t>(1, 64);
        break;
    }
    case 7:
        // Any thread may sweep; every due timer has fired already.
        kel_soft_timer_check();
        kelsim_settle();
        break;
    case 8:
        crowd_start(in);
        break;
    default:
        crowd_take_down(in);
        break;
    }
    check_events();
    check_list();
}

kel_tick_t start_tick(FuzzedDataProvider &in)
{
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: return kel_tick_get();
    case 1: return 0xFFFFFFFFu - in.ConsumeIntegralInRange<kel_tick_t>(0, 200);  // runs across the wrap
    case 2: return 0x7FFFFFFFu - in.ConsumeIntegralInRange<kel_tick_t>(0, 200);
    default: return in.ConsumeIntegral<kel_tick_t>();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    kelsim_use_virtual_time(1);
    for (int i = 0; i < SERVICE_THREADS; ++i)
        kel_system_timer_init(0);
    kelsim_settle();
    for (int i = 0; i < all; ++i)
        contexts[i].slot = i;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    kelsim_set_tick(start_tick(in));
    m = model{};
    m.now = kel_tick_get();
    for (context &c : contexts)
        c = context{c.slot};
    actual.clear();
    expected.clear();

    for (int n = 0; n < 64 && in.remaining_bytes() > 0; ++n)
        one_step(in);

    // Nothing may be left behind for the next input.
    for (int i = 0; i < all; ++i) {
        real_remove(i);
        m.remove(i);
    }
    kelsim_settle();
    check_list();
    if (!kel_list_isempty(_kel_timer_list_head()))
        fail("list not empty at the end");
    return 0;
}
