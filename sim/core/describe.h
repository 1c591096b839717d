/* SPDX-License-Identifier: Apache-2.0 */
// What the handle a blocking call waits on names, for whatever speaks of
// the kernel's threads: the reports, the deadlock search. Each service that
// blocks registers one `describer` for its calls, beside its registrar.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

namespace kelsim {

// An object a thread waits on, as a report names it.
struct object_view {
    const char *family = nullptr;  // "semaphore", "mutex", ...
    std::string name;
    uintptr_t owner = 0;  // a mutex's owning thread, 0 when free
};

// Fills `out` for `handle` and answers false for a handle that names
// nothing (any more).
using describe_fn = bool (*)(uintptr_t handle, object_view &out);
struct describer {
    describer(std::initializer_list<long> calls, describe_fn describe);
};

// The describer of the objects call `nr` waits on, or nullptr.
describe_fn describer_of(long nr);

}  // namespace kelsim
