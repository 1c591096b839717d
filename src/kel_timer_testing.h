/* SPDX-License-Identifier: Apache-2.0 */
// The timer module's hooks for its unit tests: hidden in libkel.so, reachable
// from the static library the tests link. Not part of libkel's interface.
#pragma once

#include <stddef.h>

#include "kelservice.h"

#ifdef __cplusplus
extern "C" {
#endif

// The head of the list of started timers.
kel_list_t *_kel_timer_list_head(void);
// Back to the state at load, as if the service had never been brought up.
// The handle records go; the kernel objects are the (scripted) kernel's.
void _kel_timer_forget_service(void);
// The block the list's index holds (0: none), in bytes.
size_t _kel_timer_index_bytes(void);

#ifdef __cplusplus
}
#endif
