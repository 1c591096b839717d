// SPDX-License-Identifier: Apache-2.0
// Message queues: bounded FIFOs of byte messages up to a fixed size, with
// urgent messages put in front.
#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

#include "objects/ipc.h"

namespace kelsim {

namespace {

// Carries byte messages of varying length from senders to receivers, who wait while there are
// none. mq_send and mq_urgent differ only in the end of the deque that mq_put adds to, and mq_recv
// takes from the front. Sending doesn't wait: a full queue is an error. Messages are copied in and
// out, so the queue keeps no pointer to a caller's buffer.
struct message_queue : ipc_object {
    std::deque<std::vector<unsigned char>> messages;
    uint32_t msg_size;
    uint32_t max_msgs;
    message_queue(const char *name, uint32_t size, uint32_t max) : ipc_object(name), msg_size(size), max_msgs(max) {}
};

registry<message_queue> &queues() { return leaked<registry<message_queue>>(); }

uintptr_t mq_create(const uintptr_t *args)
{
    const uint32_t msg_size = arg<uint32_t>(args, 1);
    const uint32_t max_msgs = arg<uint32_t>(args, 2);
    // With max_msgs 0 the queue would count as full while empty, and with msg_size 0 it could
    // carry only empty messages.
    if (msg_size == 0 || max_msgs == 0)
        return refuse(KELSIM_EINVAL);
    auto mq = std::make_shared<message_queue>(arg<const char *>(args, 0), msg_size, max_msgs);
    auto lk = lock_kernel();
    return queues().add(std::move(mq));
}

uintptr_t mq_delete(const uintptr_t *args) { return delete_ipc_object(queues(), args[0]); }

enum class placing { back, front };

uintptr_t mq_put(const uintptr_t *args, placing where)
{
    const auto *buffer = arg<const unsigned char *>(args, 1);
    const uint32_t size = arg<uint32_t>(args, 2);
    auto lk = lock_kernel();
    std::shared_ptr<message_queue> mq = queues().find(args[0]);
    if (mq == nullptr)
        return fail(KELSIM_ERROR);
    // With msg_size 8, a size of 8 passes and 9 is refused. A null buffer is fine for size 0: that
    // empty message still takes one of the max_msgs places.
    if (size > mq->msg_size || (buffer == nullptr && size != 0))
        return fail(KELSIM_EINVAL);
    if (mq->messages.size() >= mq->max_msgs)
        return fail(KELSIM_EFULL);
    std::vector<unsigned char> message(buffer, buffer + size);
    if (where == placing::front)
        mq->messages.push_front(std::move(message));
    else
        mq->messages.push_back(std::move(message));
    // Only receivers wait here, and one message serves one of them.
    wake_one(mq->changed);
    return answer(0);
}

uintptr_t mq_send(const uintptr_t *args) { return mq_put(args, placing::back); }
// Urgent messages overtake each other too: after a plain A, urgent B and then urgent C, the
// receiver gets C, B, A.
uintptr_t mq_urgent(const uintptr_t *args) { return mq_put(args, placing::front); }

uintptr_t mq_recv(const uintptr_t *args)
{
    auto *buffer = arg<unsigned char *>(args, 1);
    const uint32_t size = arg<uint32_t>(args, 2);
    auto lk = lock_kernel();
    std::shared_ptr<message_queue> mq = queues().find(args[0]);
    if (mq == nullptr)
        return fail(KELSIM_ERROR);
    if (buffer == nullptr && size != 0)
        return fail(KELSIM_EINVAL);
    if (int32_t status = wait_on(lk, *mq, arg<int32_t>(args, 3), [&] { return !mq->messages.empty(); }))
        return fail(status);
    // A reference into the deque, so the copy must be done before pop_front destroys the message.
    const std::vector<unsigned char> &message = mq->messages.front();
    // A short buffer gets the start of the message: of 12 bytes, a size of 8 receives the first 8,
    // and the pop drops the other 4.
    const size_t copied = std::min<size_t>(size, message.size());
    if (copied != 0)
        std::memcpy(buffer, message.data(), copied);
    mq->messages.pop_front();
    return answer(0);
}

registrar queue_calls{
    {_NRSYS_mq_create, mq_create},
    {_NRSYS_mq_delete, mq_delete},
    {_NRSYS_mq_send, mq_send},
    {_NRSYS_mq_urgent, mq_urgent},
    {_NRSYS_mq_recv, mq_recv},
};

describer queue_objects{{_NRSYS_mq_recv}, [](uintptr_t handle, object_view &out) {
                           return describe_ipc_object(queues(), handle, "message queue", out);
                       }};

}  // namespace

}  // namespace kelsim
