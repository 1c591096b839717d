/* SPDX-License-Identifier: Apache-2.0 */
#include <kel.h>
#include <keldevice.h>
#include <kelservice.h>
#include <sys/kel_syscall.h>

/* The tick ms milliseconds from now, a partial tick rounded up. */
kel_tick_t kel_consumer_ticks(kel_int32_t ms)
{
    return kel_tick_get() + kel_tick_from_millisecond(ms);
}
