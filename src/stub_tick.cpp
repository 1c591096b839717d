// SPDX-License-Identifier: Apache-2.0
// Milliseconds to ticks: a pure computation, no kernel call.
#include <stdint.h>

#include "kel.h"

namespace {

constexpr kel_tick_t tick_from_millisecond(kel_int32_t ms)
{
    if (ms < 0)
        return KEL_TICK_MAX;  // every negative wait, KEL_WAIT_FOREVER included, waits forever
    // Whole seconds, then the rest rounded up to a tick. Neither term nor
    // their sum exceeds ms, so nothing leaves the signed range.
    const kel_int32_t whole = KEL_TICK_PER_SECOND * (ms / 1000);
    const kel_int32_t rest = (KEL_TICK_PER_SECOND * (ms % 1000) + 999) / 1000;
    return static_cast<kel_tick_t>(whole + rest);
}

static_assert(tick_from_millisecond(INT32_MAX) == static_cast<kel_tick_t>(INT32_MAX),
              "the largest count converts without overflow");

}  // namespace

kel_tick_t kel_tick_from_millisecond(kel_int32_t ms) { return tick_from_millisecond(ms); }
