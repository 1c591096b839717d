// SPDX-License-Identifier: Apache-2.0
// An example application (examples/tour, examples/station) in virtual time
// under the single-CPU scheduler, for its golden copy: its main(), built as
// app_main(), runs as a kel thread below the application's own threads, as
// a host main thread would, and this thread moves time one tick at a time
// until the application is over. Its output and exit status are the
// application's.
#include <atomic>
#include <cstdio>

#include "kel.h"
#include "kelsim.h"

extern "C" int app_main(void);

namespace {

int app_status = -1;
std::atomic<bool> app_over{false};

void run_app(void *)
{
    app_status = app_main();
    app_over = true;
}

}  // namespace

int main()
{
    kelsim_use_virtual_time(1);
    kelsim_set_scheduler(KELSIM_SCHED_SINGLE);
    kel_thread_t t = kel_thread_create("main", run_app, nullptr, 64 * 1024, 200, 10);
    if (t == nullptr || kel_thread_startup(t) != 0) {
        std::fprintf(stderr, "golden_app: the application's thread did not start\n");
        return 2;
    }
    kelsim_settle();
    // An application that never ends is a failure, not a hang: each takes
    // about a second of its own time.
    for (int tick = 0; !app_over && tick < 100000; ++tick)
        kelsim_advance(1);
    if (!app_over) {
        std::fprintf(stderr, "golden_app: the application had not ended after 100000 ticks\n");
        return 2;
    }
    return app_status;
}
