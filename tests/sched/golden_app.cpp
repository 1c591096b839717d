// SPDX-License-Identifier: Apache-2.0
// The tour (examples/tour) in virtual time under the single-CPU scheduler,
// for its golden copy: its main() runs as a kel thread below the tour's own
// threads, as a host main thread would, and this thread moves time one tick
// at a time until the tour is over. Its output and exit status are the
// tour's.
#include <atomic>
#include <cstdio>

#include "kel.h"
#include "kelsim.h"

extern "C" int tour_main(void);

namespace {

int tour_status = -1;
std::atomic<bool> tour_over{false};

void run_tour(void *)
{
    tour_status = tour_main();
    tour_over = true;
}

}  // namespace

int main()
{
    kelsim_use_virtual_time(1);
    kelsim_set_scheduler(KELSIM_SCHED_SINGLE);
    kel_thread_t t = kel_thread_create("main", run_tour, nullptr, 64 * 1024, 200, 10);
    if (t == nullptr || kel_thread_startup(t) != 0) {
        std::fprintf(stderr, "golden_tour: the tour's thread did not start\n");
        return 2;
    }
    kelsim_settle();
    // A tour that never ends is a failure, not a hang: it takes well under
    // a second of its own time.
    for (int tick = 0; !tour_over && tick < 100000; ++tick)
        kelsim_advance(1);
    if (!tour_over) {
        std::fprintf(stderr, "golden_tour: the tour had not ended after 100000 ticks\n");
        return 2;
    }
    return tour_status;
}
