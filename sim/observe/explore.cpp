// SPDX-License-Identifier: Apache-2.0
// Schedule exploration: a test body run once per seed, each run in a child
// process of its own, so that every seed starts from the same kernel state
// and the run that fails can be replayed from a fresh start.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "settings/env.h"
#include "core/host.h"
#include "core/carrier.h"
#include "core/scheduler.h"
#include "observe/timeline.h"

using namespace kelsim;

namespace {

// Exit statuses of a child: its body's verdict.
constexpr int body_passed = 0;
constexpr int body_failed = 1;

void report(uint64_t seed, const char *how)
{
    std::fprintf(stderr, "kelsim: seed %" PRIu64 " fails (%s); replay it with KELSIM_SEED=%" PRIu64 "\n", seed, how,
                 seed);
}

// Runs one seed in a child; true when the run went right.
bool run_seed(int (*body)(void *), void *ctx, uint64_t seed, bool &could_run)
{
    std::fflush(nullptr);  // nothing buffered is written twice
    const pid_t child = fork();
    if (child < 0) {
        could_run = false;
        return false;
    }
    if (child == 0) {
        timeline_forget_in_child();
        kelsim_set_seed(seed);
        const int verdict = body(ctx) == 0 ? body_passed : body_failed;
        std::fflush(nullptr);
        // The threads that ended are joined (a thread sanitizer counts one
        // left unjoined as a leak and fails the child for it).
        join_ended_threads();
        // Straight out: kel threads may still be blocked, and the test
        // framework's exit handlers belong to the parent.
        _exit(verdict);
    }
    int status = 0;
    while (host::libc().waitpid(child, &status, 0) < 0)
        if (errno != EINTR) {
            could_run = false;
            return false;
        }
    if (WIFEXITED(status) && WEXITSTATUS(status) == body_passed)
        return true;
    char how[64];
    if (WIFSIGNALED(status))
        std::snprintf(how, sizeof how, "the run died of signal %d", WTERMSIG(status));
    else
        std::snprintf(how, sizeof how, "the body answered a failure");
    report(seed, how);
    return false;
}

}  // namespace

extern "C" int kelsim_explore(int (*body)(void *ctx), void *ctx, uint64_t first_seed, uint32_t seeds,
                              uint64_t *failing_seed)
{
    if (body == nullptr)
        return -1;
    uint64_t replayed;
    if (environment_seed(replayed)) {
        // KELSIM_SEED already set the seed at start-up: this is the replay.
        if (body(ctx) == 0)
            return 0;
        if (failing_seed != nullptr)
            *failing_seed = replayed;
        std::fprintf(stderr, "kelsim: seed %" PRIu64 " fails again (replayed from KELSIM_SEED)\n", replayed);
        return 1;
    }
    if (sched_mode_fixed() || !single_cpu()) {
        std::fprintf(stderr, "kelsim_explore: %s\n",
                     sched_mode_fixed() ? "kel threads have started already; explore before the first one"
                                        : "schedules are explored under the single-CPU scheduler only");
        return -1;
    }
    for (uint32_t i = 0; i < seeds; ++i) {
        const uint64_t seed = first_seed + i;
        bool could_run = true;
        if (run_seed(body, ctx, seed, could_run))
            continue;
        if (!could_run) {
            std::perror("kelsim_explore: fork");
            return -1;
        }
        if (failing_seed != nullptr)
            *failing_seed = seed;
        return 1;
    }
    return 0;
}
