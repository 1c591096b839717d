// SPDX-License-Identifier: Apache-2.0
#include "core/held_signals.h"

#include <pthread.h>

#include <atomic>

namespace kelsim {

namespace {

std::atomic<bool> sigquit_held{false};

}  // namespace

void set_sigquit_held(bool held) { sigquit_held.store(held, std::memory_order_relaxed); }

sigset_t mask_for_a_new_program()
{
    sigset_t mask;
    sigemptyset(&mask);
    // A null new set makes this a pure read: the thread's own mask stays as it is.
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    // While the flag is clear, a SIGQUIT block the thread has is passed on.
    if (sigquit_held.load(std::memory_order_relaxed))
        sigdelset(&mask, SIGQUIT);
    return mask;
}

}  // namespace kelsim
