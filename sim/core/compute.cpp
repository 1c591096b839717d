// SPDX-License-Identifier: Apache-2.0
// The time model for computation (core/compute.h).
#include "core/compute.h"

#include <atomic>
#include <cinttypes>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/clock.h"
#include "core/compute_meter.h"
#include "core/compute_preempt.h"
#include "core/kernel.h"
#include "core/lock.h"
#include "core/scheduler.h"

namespace kelsim {

namespace {

std::atomic<compute_model> model{compute_model::none};
double per_call_us = 0;
double cpu_scale = 0;
double instructions_per_us = 0;
uint64_t total_charged_ns = 0;  // lock held

// A decimal figure, no sign, from `least` to `most`, and nothing after it.
bool figure(const char *text, double least, double most, double &value)
{
    if (!std::isdigit(static_cast<unsigned char>(text[0])))
        return false;
    char *end = nullptr;
    errno = 0;
    value = std::strtod(text, &end);
    return *end == '\0' && errno == 0 && value >= least && value <= most;
}

bool measured(compute_model m) { return m == compute_model::host_cpu || m == compute_model::instructions; }

meter_kind meter_of(compute_model m)
{
    return m == compute_model::instructions ? meter_kind::instructions : meter_kind::host_cpu;
}

// What `me` computed, in virtual nanoseconds, since it was last charged.
uint64_t measured_ns(thread_record &me, compute_model m)
{
    if (m == compute_model::host_cpu) {
        const uint64_t ns = static_cast<uint64_t>(static_cast<double>(me.work_pending) * cpu_scale);
        me.work_pending = 0;
        return ns;
    }
    // From the thread's whole count, so that no rounding adds up: the same
    // instructions are the same time however the calls split them.
    me.work_pending = 0;
    const auto total_ns = static_cast<uint64_t>(static_cast<double>(me.work_total) * 1000.0 / instructions_per_us);
    const uint64_t ns = total_ns > me.work_charged_ns ? total_ns - me.work_charged_ns : 0;
    me.work_charged_ns += ns;
    return ns;
}

// `ns` of virtual time in `m`'s meter's units, at least 1.
uint64_t units_of(compute_model m, double ns)
{
    const double units = m == compute_model::host_cpu ? ns / cpu_scale : ns * instructions_per_us / 1000.0;
    return units >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(units) + 1;
}

// The virtual time `me` may compute before the next event falls due, or
// its time slice ends with an equal ready, in its meter's units; false
// when neither can happen (lock held).
bool budget_locked(const thread_record &me, compute_model m, uint64_t &budget)
{
    double ns = -1;
    uint64_t next;
    if (next_deadline_locked(next)) {
        const uint64_t now_us = virtual_now_us_locked();
        // A waiter woken stays listed with its deadline until it runs: past
        // one, the next tick is when anything else can fall due.
        uint64_t due_us = next * 1000;
        if (due_us <= now_us)
            due_us = (now_us / 1000 + 1) * 1000;
        ns = static_cast<double>(due_us - now_us) * 1000.0;
    }
    if (me.time_slice != 0 && sched().equal_ready_locked(me)) {
        const uint64_t slice = uint64_t{me.time_slice} * 1000000;
        const uint64_t used = me.charged_slice_used_ns + (me.charged_ns - me.charged_at_turn_ns);
        const double left = used < slice ? static_cast<double>(slice - used) : 0;
        if (ns < 0 || left < ns)
            ns = left;
    }
    if (ns < 0)
        return false;
    budget = units_of(m, ns);
    return true;
}

}  // namespace

void choose_compute_model(compute_model m, double value)
{
    if (m == compute_model::per_call)
        per_call_us = value;
    else if (m == compute_model::host_cpu)
        cpu_scale = value;
    else if (m == compute_model::instructions)
        instructions_per_us = value;
    if (measured(m))
        preempt_setup(meter_of(m));
    model.store(m, std::memory_order_relaxed);
}

const char *read_compute_model(const char *text, compute_model &m, double &value)
{
    value = 0;
    if (std::strcmp(text, "none") == 0) {
        m = compute_model::none;
        return nullptr;
    }
    if (std::strncmp(text, "per-call:", 9) == 0) {
        m = compute_model::per_call;
        return figure(text + 9, 0.001, 1000000, value)
                   ? nullptr
                   : "not a cost (per-call:<microseconds>, from 0.001 to 1000000, no sign)";
    }
    if (std::strncmp(text, "cpu:", 4) == 0) {
        m = compute_model::host_cpu;
        return figure(text + 4, 0.001, 1000, value) ? nullptr : "not a scale (cpu:<factor>, from 0.001 to 1000, no sign)";
    }
    if (std::strncmp(text, "instructions:", 13) == 0) {
        m = compute_model::instructions;
        if (!figure(text + 13, 0.001, 100000, value))
            return "not a rate (instructions:<per microsecond>, from 0.001 to 100000, no sign)";
        return meter_bind_instructions();
    }
    return "unknown time model (use none, per-call:<us>, cpu:<scale> or instructions:<per-us>)";
}

compute_model current_compute_model() { return model.load(std::memory_order_relaxed); }

bool charging() { return current_compute_model() != compute_model::none && virtual_time(); }

void note_call_start(thread_record &me)
{
    const compute_model m = current_compute_model();
    // A call a driver makes inside another is the kernel's own work.
    if (!measured(m) || me.internal || me.gate_calls > 0)
        return;
    const meter_kind kind = meter_of(m);
    meter_disarm(kind);
    const uint64_t now = meter_read(kind);
    // A host thread's first call starts its count; a kel thread's count
    // started with its entry.
    if (me.work_counted && now > me.work_seen) {
        me.work_pending += now - me.work_seen;
        me.work_total += now - me.work_seen;
    }
    me.work_seen = now;
    me.work_counted = true;
}

void charge_call_locked(thread_record &me)
{
    if (!charging() || me.internal)
        return;
    const compute_model m = current_compute_model();
    const uint64_t ns = m == compute_model::per_call ? static_cast<uint64_t>(per_call_us * 1000.0 + 0.5)
                                                     : measured_ns(me, m);
    me.charged_ns += ns;
    total_charged_ns += ns;
    charge_virtual_time_locked(ns);
}

void plan_preemption_locked(thread_record &me)
{
    me.preempt_budget = UINT64_MAX;
    const compute_model m = current_compute_model();
    uint64_t budget;
    if (measured(m) && me.kel && !me.internal && virtual_time() && preempting() && budget_locked(me, m, budget))
        me.preempt_budget = budget;
}

void note_own_code_resumes(thread_record &me)
{
    const compute_model m = current_compute_model();
    if (!measured(m) || me.internal || me.gate_calls > 0)
        return;
    const meter_kind kind = meter_of(m);
    me.work_seen = meter_read(kind);
    me.work_counted = true;
    if (me.preempt_budget != UINT64_MAX)
        meter_arm(kind, me.preempt_budget);
}

void charge_thread_end_locked(thread_record &me)
{
    if (measured(current_compute_model()))
        charge_call_locked(me);
}

void enter_kernel_for_preemption(thread_record &me)
{
    note_call_start(me);
    std::unique_lock<std::mutex> lk(kernel_mutex());
    charge_call_locked(me);
    sched().call_end_locked(lk, me);
    plan_preemption_locked(me);
    if (lk.owns_lock())
        lk.unlock();
    note_own_code_resumes(me);
}

std::string charged_text_locked(const thread_record &t)
{
    if (current_compute_model() == compute_model::none || t.charged_ns == 0)
        return "";
    char text[64];
    const double share = total_charged_ns != 0 ? 100.0 * static_cast<double>(t.charged_ns) / static_cast<double>(total_charged_ns) : 0;
    std::snprintf(text, sizeof text, "; charged %" PRIu64 ".%03" PRIu64 " ms (%.0f%%)", t.charged_ns / 1000000,
                  t.charged_ns / 1000 % 1000, share);
    return text;
}

}  // namespace kelsim

extern "C" int kelsim_set_compute(const char *model)
{
    using namespace kelsim;
    if (model == nullptr) {
        std::fprintf(stderr, "kelsim: kelsim_set_compute without a model is refused\n");
        return -1;
    }
    compute_model m = compute_model::none;
    double value = 0;
    if (const char *why = read_compute_model(model, m, value)) {
        std::fprintf(stderr, "kelsim: kelsim_set_compute(\"%s\"): %s\n", model, why);
        return -1;
    }
    auto lk = lock_kernel();
    choose_compute_model(m, value);
    return 0;
}
