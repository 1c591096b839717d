/* SPDX-License-Identifier: Apache-2.0 */
// The device registry, for the kernel's own devices: they are registered the
// same way an application registers its records.
#pragma once

#include <cstdint>

#include "keldef.h"

namespace kelsim::devices {

// Makes `dev` known under `name`; 0, or a negative KELSIM_* status.
kel_err_t add(kel_device_t dev, const char *name, kel_uint16_t flags);

}  // namespace kelsim::devices
