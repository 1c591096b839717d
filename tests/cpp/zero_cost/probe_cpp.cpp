// SPDX-License-Identifier: Apache-2.0
// The same functions as probe_c.c, written with kel::mutex and the
// standard lock helpers. A kel::mutex is its C handle, so a reference to
// one arrives as the handle's address.
#include <chrono>
#include <mutex>

#include <kel.hpp>

extern "C" {

void probe_work(void);

void probe_lock(kel::mutex &m) { m.lock(); }

void probe_unlock(kel::mutex &m) { m.unlock(); }

int probe_try_lock_for(kel::mutex &m) { return m.try_lock_for(std::chrono::milliseconds(10)); }

void probe_lock_guard(kel::mutex &m)
{
    std::lock_guard<kel::mutex> guard(m);
    probe_work();
}

}  // extern "C"
