/* SPDX-License-Identifier: Apache-2.0 */
// What the environment set at start-up, for the parts that act on it later.
#pragma once

#include <cstdint>

namespace kelsim {

// The seed KELSIM_SEED gave, if it gave one.
bool environment_seed(uint64_t &seed);

}  // namespace kelsim
