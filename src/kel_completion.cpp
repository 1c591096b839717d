// SPDX-License-Identifier: Apache-2.0
// Completions: one kernel event per record, bit 0x1 meaning "done".
#include "kel.h"
#include "keldevice.h"

namespace {
constexpr kel_uint32_t done_bit = 0x1;
// Any of the bits, cleared on receipt: one done releases one wait.
constexpr kel_uint8_t recv_any_and_clear = KEL_EVENT_FLAG_OR | KEL_EVENT_FLAG_CLEAR;
}  // namespace

// Acts only on a record whose flag is still 0, so a record is set up once.
// A record whose event cannot be made stays without one: its waits are then
// refused by the event handle check instead of blocking.
void kel_completion_init(struct kel_completion *completion)
{
    if (completion == nullptr || completion->flag != 0)
        return;
    completion->flag = KEL_COMPLETION_MAGIC;
    completion->wait_event = kel_event_create("completion", KEL_IPC_FLAG_FIFO);
}

kel_err_t kel_completion_wait(struct kel_completion *completion, kel_int32_t timeout)
{
    kel_uint32_t recved = 0;
    return kel_event_recv(completion->wait_event, done_bit, recv_any_and_clear, timeout, &recved);
}

void kel_completion_done(struct kel_completion *completion)
{
    kel_event_send(completion->wait_event, done_bit);
}
