/* SPDX-License-Identifier: Apache-2.0 */
// The big kernel lock: one std::mutex over all kernel state, so that a
// service reasons about its objects as if it ran alone.
//
// Inside a gate call the lock a service takes outlives the service: when the
// service's guard goes out of scope, the still-held lock passes to the gate,
// which records the call and only then lets go. Nothing another thread does
// can come between a call's last change of kernel state and its record, so
// records come in the order calls complete. A wait inside the call still
// releases the lock as usual.
#pragma once

#include <mutex>
#include <type_traits>

namespace kelsim {

// Constant-initialised and never destroyed (a std::mutex on POSIX threads
// has nothing to destroy), so it needs no guard on each use: detached kel
// threads may still hold it while the process exits.
inline std::mutex &kernel_mutex()
{
    static std::mutex m;
    return m;
}
static_assert(std::is_trivially_destructible<std::mutex>::value, "the kernel lock outlives every static destructor");

class kernel_lock : public std::unique_lock<std::mutex> {
public:
    using std::unique_lock<std::mutex>::unique_lock;
    kernel_lock() noexcept = default;
    kernel_lock(kernel_lock &&) noexcept = default;
    kernel_lock &operator=(kernel_lock &&) noexcept = default;
    // Inside a gate call, keeps a held lock for the gate instead of unlocking.
    ~kernel_lock();
};

// Takes the kernel lock, or takes back the one this thread's gate call kept.
kernel_lock lock_kernel();

// The gate's brackets around one call (calls nest when a driver's operation
// enters the kernel again). The end answers the kernel lock held, whether
// the service kept it or not; it unlocks for good when it goes out of scope.
void begin_gate_call();
std::unique_lock<std::mutex> end_gate_call();

}  // namespace kelsim
