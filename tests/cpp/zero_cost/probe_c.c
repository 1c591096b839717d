/* SPDX-License-Identifier: Apache-2.0 */
/* The C calls that kel::mutex stands for, written by hand. */
#include <kel.h>

void probe_work(void);

void probe_lock(kel_mutex_t m) { kel_mutex_take(m, KEL_WAIT_FOREVER); }

void probe_unlock(kel_mutex_t m) { kel_mutex_release(m); }

int probe_try_lock_for(kel_mutex_t m) { return kel_mutex_take(m, 10) == KEL_OK; }

void probe_lock_guard(kel_mutex_t m)
{
    kel_mutex_take(m, KEL_WAIT_FOREVER);
    probe_work();
    kel_mutex_release(m);
}
