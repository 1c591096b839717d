// SPDX-License-Identifier: Apache-2.0
// The settings a run takes from its environment, read once when the hosted
// kernel is loaded. A value that cannot be used stops the program at once
// with a line naming the variable: a run that silently ignored a setting
// would not be the run that was asked for.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim_env.h"
#include "sim_sched.h"

namespace kelsim {

namespace {

bool seed_given = false;
uint64_t given_seed = 0;

[[noreturn]] void refuse_setting(const char *variable, const char *value, const char *why)
{
    std::fprintf(stderr, "kelsim: %s=%s: %s\n", variable, value, why);
    std::exit(2);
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

void read_seed()
{
    const char *value = std::getenv("KELSIM_SEED");
    if (value == nullptr)
        return;
    // Decimal, or hexadecimal with 0x; no sign, nothing after the digits.
    char *end = nullptr;
    errno = 0;
    const unsigned long long seed = std::strtoull(value, &end, 0);
    if (value[0] < '0' || value[0] > '9' || *end != '\0' || errno == ERANGE)
        refuse_setting("KELSIM_SEED", value, "not a number (a seed is 0 to 2^64-1, decimal or 0x hexadecimal)");
    sched_set_seed(true, seed);
    seed_given = true;
    given_seed = seed;
}

void read_timeline()
{
    const char *path = std::getenv("KELSIM_TRACE");
    if (path == nullptr)
        return;
    if (path[0] == '\0')
        refuse_setting("KELSIM_TRACE", path, "no file named");
    if (kelsim_timeline_open(path) != 0)
        refuse_setting("KELSIM_TRACE", path, std::strerror(errno));
}

__attribute__((constructor)) void read_environment()
{
    read_scheduler();
    read_seed();
    read_timeline();
}

}  // namespace

bool environment_seed(uint64_t &seed)
{
    seed = given_seed;
    return seed_given;
}

}  // namespace kelsim
