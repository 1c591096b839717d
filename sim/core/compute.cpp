// SPDX-License-Identifier: Apache-2.0
// The time model for computation (core/compute.h).
#include "core/compute.h"

#include <time.h>

#include <atomic>
#include <cinttypes>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/clock.h"
#include "core/kernel.h"

namespace kelsim {

namespace {

std::atomic<compute_model> model{compute_model::none};
double per_call_us = 0;
double cpu_scale = 0;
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

uint64_t thread_cpu_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

void choose_compute_model(compute_model m, double value)
{
    if (m == compute_model::per_call)
        per_call_us = value;
    else if (m == compute_model::host_cpu)
        cpu_scale = value;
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
    if (std::strncmp(text, "instructions:", 13) == 0)
        return "instruction counting is not built into this kernel (use none, per-call:<us> or cpu:<scale>)";
    return "unknown time model (use none, per-call:<us> or cpu:<scale>)";
}

compute_model current_compute_model() { return model.load(std::memory_order_relaxed); }

bool charging() { return current_compute_model() != compute_model::none && virtual_time(); }

void note_call_start(thread_record &me)
{
    if (current_compute_model() != compute_model::host_cpu || me.internal)
        return;
    // Its first call starts the count.
    const uint64_t now = thread_cpu_ns();
    if (me.cpu_seen_ns != 0 && now > me.cpu_seen_ns)
        me.cpu_pending_ns += now - me.cpu_seen_ns;
    me.cpu_seen_ns = now;
}

void charge_call_locked(thread_record &me)
{
    if (!charging() || me.internal)
        return;
    uint64_t ns = 0;
    if (current_compute_model() == compute_model::per_call) {
        ns = static_cast<uint64_t>(per_call_us * 1000.0 + 0.5);
    } else {
        ns = static_cast<uint64_t>(static_cast<double>(me.cpu_pending_ns) * cpu_scale);
        me.cpu_pending_ns = 0;
        me.cpu_seen_ns = thread_cpu_ns();
    }
    me.charged_ns += ns;
    total_charged_ns += ns;
    charge_virtual_time_locked(ns);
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
