/* SPDX-License-Identifier: Apache-2.0 */
// The places where the library can meet a failure from below, counted and
// failed one at a time:
//   - allocations: the library's malloc, calloc and realloc calls, caught by
//     the linker's --wrap;
//   - kernel creations: every creating kernel call, failed through the
//     hosted kernel's injected failures (the gate entry is wrapped too, so
//     the exact n-th creation is the one that fails);
//   - socket-pair calls: the C library's socket calls that socketpair makes,
//     through the socket hooks.
// Besides failing, the hooks keep books: which allocations and which kernel
// objects are still alive, so that a run can tell what it leaves behind.
// Nothing here allocates through the wrapped allocator.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sweep {

enum class kind { allocation, kernel_creation, socket_call };
constexpr int kind_count = 3;
const char *kind_name(kind k);

// Counting starts with begin(); the `index`-th point of `k` (from 0) then
// fails, once. An index of -1 fails nothing.
void begin(kind k, int index);
// Stops counting and failing; the books stay open.
void stop_counting();

// Points of each kind met since begin().
int points_seen(kind k);

// What failed ("malloc(8)", "socket", ...) when the planned failure
// happened since the last call of this function, so that the step that just
// ran is the one that met it; null otherwise.
const char *failure_met();
// True when the planned failure happened at all since begin().
bool failure_happened();

// Where each point was met: the step running at the time and what it was.
void set_step(const char *name);
struct point_record {
    kind k;
    const char *step;
    char what[40];
};
size_t recorded_points();
const point_record &recorded_point(size_t i);

// The books. Allocations made through the wrapped allocator and not freed;
// kernel objects created and not deleted, by kernel call number of their
// creation.
size_t live_allocations();
int live_kernel_objects(long create_nr);

}  // namespace sweep
