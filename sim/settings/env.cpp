// SPDX-License-Identifier: Apache-2.0
// The settings a run takes from its environment, read once when the hosted
// kernel is loaded. A value that cannot be used stops the program at once
// with a line naming the variable: a run that silently ignored a setting
// would not be the run that was asked for.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "settings/env.h"
#include "core/clock.h"
#include "core/compute.h"
#include "core/quote.h"
#include "core/idle.h"
#include "core/scheduler.h"
#include "objects/threads.h"

namespace kelsim {

namespace {

bool seed_given = false;
uint64_t given_seed = 0;

// The value is quoted and escaped: the message stays one line, whatever the
// environment holds, and nothing in it reaches the terminal as a command.
[[noreturn]] void refuse_setting(const char *variable, const char *value, const char *why)
{
    std::fprintf(stderr, "kelsim: %s=%s: %s\n", variable, quoted_value(value).c_str(), why);
    std::exit(2);
}

void read_time()
{
    const char *value = std::getenv("KELSIM_TIME");
    if (value == nullptr || std::strcmp(value, "real") == 0)
        return;
    if (std::strcmp(value, "virtual") != 0)
        refuse_setting("KELSIM_TIME", value, "unknown clock (use real or virtual)");
    kelsim_use_virtual_time(1);
    set_free_running();
}

void read_scheduler()
{
    const char *value = std::getenv("KELSIM_SCHED");
    if (value == nullptr)
        return;
    if (std::strcmp(value, "single") == 0)
        sched_choose_mode(KELSIM_SCHED_SINGLE);
    else if (std::strcmp(value, "parallel") == 0)
        sched_choose_mode(KELSIM_SCHED_PARALLEL);
    else
        refuse_setting("KELSIM_SCHED", value, "unknown scheduler (use single or parallel)");
}

void read_carrier()
{
    const char *value = std::getenv("KELSIM_CARRIER");
    if (value == nullptr)
        return;
    if (std::strcmp(value, "fiber") == 0)
        sched_choose_carrier(KELSIM_CARRIER_FIBER);
    else if (std::strcmp(value, "thread") == 0)
        sched_choose_carrier(KELSIM_CARRIER_THREAD);
    else
        refuse_setting("KELSIM_CARRIER", value, "unknown carrier (use fiber or thread)");
}

void read_seed()
{
    const char *value = std::getenv("KELSIM_SEED");
    if (value == nullptr)
        return;
    // Decimal, or hexadecimal with 0x; no sign, nothing after the digits. A
    // leading 0 is not octal: 010 is ten, as a reader of the seed expects.
    const bool hex = value[0] == '0' && (value[1] == 'x' || value[1] == 'X');
    const char *digits = hex ? value + 2 : value;
    char *end = nullptr;
    errno = 0;
    const unsigned long long seed = std::strtoull(digits, &end, hex ? 16 : 10);
    const unsigned char first = static_cast<unsigned char>(digits[0]);
    if (!(hex ? std::isxdigit(first) : std::isdigit(first)) || *end != '\0' || errno == ERANGE)
        refuse_setting("KELSIM_SEED", value, "not a number (a seed is 0 to 2^64-1, decimal or 0x hexadecimal)");
    sched_set_seed(true, seed);
    seed_given = true;
    given_seed = seed;
}

// The path with %p replaced by the process id and %% by one %, so that
// every process of a run (a ctest run, say) keeps a timeline of its own.
// Any other % stays as it is.
std::string expand_path(const char *path)
{
    std::string out;
    for (const char *p = path; *p != '\0'; ++p) {
        if (p[0] == '%' && p[1] == 'p') {
            out += std::to_string(static_cast<long>(::getpid()));
            ++p;
        } else if (p[0] == '%' && p[1] == '%') {
            out += '%';
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

// A count of 1 to `most`, decimal; what else it is makes `why`.
uint64_t read_count(const char *variable, const char *value, uint64_t most, const char *why)
{
    char *end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(value, &end, 10);
    if (!std::isdigit(static_cast<unsigned char>(value[0])) || *end != '\0' || errno == ERANGE || n == 0 || n > most)
        refuse_setting(variable, value, why);
    return n;
}

// The bound on a run: a tick of the clock, 1 to 2^32-1, after which the
// run ends with the dump.
void read_bound()
{
    const char *value = std::getenv("KELSIM_UNTIL");
    if (value == nullptr)
        return;
    set_run_bound(read_count("KELSIM_UNTIL", value, UINT32_MAX,
                             "not a tick to end the run at (1 to 4294967295 ticks after the start)"));
}

void read_timeline_limit()
{
    if (const char *limit = std::getenv("KELSIM_TRACE_LIMIT"))
        kelsim_timeline_limit(read_count("KELSIM_TRACE_LIMIT", limit, UINT64_MAX / 2,
                                         "not a size in bytes (1 or more, decimal)"));
}

void read_timeline()
{
    const char *value = std::getenv("KELSIM_TRACE");
    if (value == nullptr)
        return;
    if (value[0] == '\0')
        refuse_setting("KELSIM_TRACE", value, "no file named");

    if (kelsim_timeline_open(expand_path(value).c_str()) != 0)
        refuse_setting("KELSIM_TRACE", value, std::strerror(errno));
}

void read_compute()
{
    const char *value = std::getenv("KELSIM_COMPUTE");
    if (value == nullptr)
        return;
    compute_model model = compute_model::none;
    double figure = 0;
    if (const char *why = read_compute_model(value, model, figure))
        refuse_setting("KELSIM_COMPUTE", value, why);
    choose_compute_model(model, figure);
}

void read_stacks()
{
    const char *value = std::getenv("KELSIM_STACKS");
    if (value == nullptr)
        return;
    if (std::strcmp(value, "report") != 0)
        refuse_setting("KELSIM_STACKS", value, "unknown request (use report)");
    report_stacks_at_exit();
}

__attribute__((constructor)) void read_environment()
{
    read_stacks();
    read_compute();
    read_time();
    read_scheduler();
    read_carrier();
    read_seed();
    read_bound();
    read_timeline_limit();
    read_timeline();
}

}  // namespace

bool environment_seed(uint64_t &seed)
{
    seed = given_seed;
    return seed_given;
}

}  // namespace kelsim
