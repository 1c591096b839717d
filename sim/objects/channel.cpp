// SPDX-License-Identifier: Apache-2.0
// Channels: named message passing between threads of the process.
//
// Every message gets a fresh token in its `sender` field when it is queued;
// a sender that waits for the answer is listed under that token until a
// reply arrives, its timeout runs out or the channel goes away, so a reply
// finds its sender by the token and a stale token finds nobody. Only the
// 16-byte record is copied: the buffer it points at stays the sender's.
#include <condition_variable>
#include <deque>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kel.h"
#include "core/calls.h"
#include "core/kernel.h"
#include "core/describe.h"

namespace kelsim {
namespace {

struct reply_slot {
    bool done = false;
    kel_channel_msg answer{};
};

struct channel {
    std::string name;
    int opens = 0;
    bool gone = false;  // its last descriptor was closed: waiters leave with KELSIM_EINTR
    std::deque<kel_channel_msg> queue;
    std::map<void *, reply_slot *> awaiting;  // token -> the slot of a sender blocked for its reply
    std::condition_variable cv;
};

struct channels {
    std::map<std::string, std::shared_ptr<channel>> by_name;
    std::vector<std::shared_ptr<channel>> by_fd;  // a null entry is a free descriptor
};

// All of it under the kernel lock.
channels &state() { return leaked<channels>(); }

std::shared_ptr<channel> lookup(int fd)
{
    channels &s = state();
    if (fd < 0 || static_cast<size_t>(fd) >= s.by_fd.size())
        return nullptr;
    return s.by_fd[static_cast<size_t>(fd)];
}

void *fresh_token() { return reinterpret_cast<void *>(new_handle()); }

// The deadline of a wait, so that a waiter woken for someone else's message
// keeps its original limit when it waits again.
struct deadline {
    int32_t timeout;
    kel_tick_t start;
    int32_t left() const
    {
        if (timeout <= 0)
            return timeout;
        uint32_t spent = current_tick_locked() - start;
        return spent >= static_cast<uint32_t>(timeout) ? 0 : timeout - static_cast<int32_t>(spent);
    }
};

// What every call on a descriptor starts with: its record arguments (the
// word indexes in `records`) must not be null, and, under the kernel lock,
// `fd` must name an open channel. When either is not so, `refused` holds the
// answer.
struct on_channel {
    kernel_lock lk;
    std::shared_ptr<channel> ch;
    uintptr_t refused = 0;
};

on_channel begin(const uintptr_t *args, std::initializer_list<int> records)
{
    for (int i : records)
        if (arg<kel_channel_msg *>(args, i) == nullptr)
            return {kernel_lock{}, nullptr, fail(KELSIM_EINVAL)};
    on_channel c{lock_kernel(), nullptr, 0};
    c.ch = lookup(arg<int>(args, 0));
    if (c.ch == nullptr)
        c.refused = fail(KELSIM_ERROR);
    return c;
}

uintptr_t channel_open(const uintptr_t *args)
{
    const char *name = arg<const char *>(args, 0);
    int flags = arg<int>(args, 1);
    if (name == nullptr || name[0] == '\0')
        return fail(KELSIM_EINVAL);
    kernel_lock lk = lock_kernel();
    channels &s = state();
    std::shared_ptr<channel> ch;
    auto found = s.by_name.find(name);
    if (found != s.by_name.end())
        ch = found->second;
    else if (flags & KEL_CHANNEL_FLAG_CREATE) {
        ch = std::make_shared<channel>();
        ch->name = name;
        s.by_name.emplace(name, ch);
    } else
        return fail(KELSIM_ERROR);
    ++ch->opens;
    size_t fd = 0;
    while (fd < s.by_fd.size() && s.by_fd[fd] != nullptr)
        ++fd;
    if (fd == s.by_fd.size())
        s.by_fd.push_back(ch);
    else
        s.by_fd[fd] = ch;
    return answer(static_cast<int>(fd));
}

uintptr_t channel_close(const uintptr_t *args)
{
    on_channel c = begin(args, {});
    if (c.refused)
        return c.refused;
    std::shared_ptr<channel> &ch = c.ch;
    state().by_fd[static_cast<size_t>(arg<int>(args, 0))] = nullptr;
    if (--ch->opens == 0) {
        ch->gone = true;
        ch->queue.clear();
        state().by_name.erase(ch->name);
        wake(ch->cv);
    }
    return answer(0);
}

uintptr_t channel_send(const uintptr_t *args)
{
    on_channel c = begin(args, {1});
    if (c.refused)
        return c.refused;
    std::shared_ptr<channel> &ch = c.ch;
    kel_channel_msg copy = *arg<kel_channel_msg *>(args, 1);
    copy.sender = fresh_token();
    ch->queue.push_back(copy);
    wake(ch->cv);
    return answer(0);
}

uintptr_t channel_send_recv_timeout(const uintptr_t *args)
{
    on_channel c = begin(args, {1, 2});
    if (c.refused)
        return c.refused;
    std::shared_ptr<channel> &ch = c.ch;
    kel_channel_msg *ret = arg<kel_channel_msg *>(args, 2);
    const int32_t timeout = arg<int32_t>(args, 3);
    kel_channel_msg copy = *arg<kel_channel_msg *>(args, 1);
    void *token = copy.sender = fresh_token();
    reply_slot slot;
    ch->queue.push_back(copy);
    ch->awaiting.emplace(token, &slot);
    wake(ch->cv);

    bool answered = wait_for(c.lk, ch->cv, timeout, [&] { return slot.done || ch->gone; });
    ch->awaiting.erase(token);
    // A reply that came before the channel went away completed the exchange:
    // it is the answer, however late this sender runs again.
    if (answered && slot.done) {
        *ret = slot.answer;
        return answer(0);
    }
    if (ch->gone)
        return fail(KELSIM_EINTR);
    // Withdraw a request nobody has picked up, so no receiver works for a
    // sender that has given up.
    for (auto it = ch->queue.begin(); it != ch->queue.end(); ++it)
        if (it->sender == token) {
            ch->queue.erase(it);
            break;
        }
    return fail(KELSIM_ETIMEOUT);
}

uintptr_t channel_reply(const uintptr_t *args)
{
    on_channel c = begin(args, {1});
    if (c.refused)
        return c.refused;
    std::shared_ptr<channel> &ch = c.ch;
    const kel_channel_msg *msg = arg<kel_channel_msg *>(args, 1);
    auto waiting = ch->awaiting.find(msg->sender);
    if (waiting == ch->awaiting.end())
        return fail(KELSIM_ERROR);
    waiting->second->answer = *msg;
    waiting->second->done = true;
    ch->awaiting.erase(waiting);
    wake(ch->cv);
    return answer(0);
}

uintptr_t channel_recv_timeout(const uintptr_t *args)
{
    on_channel c = begin(args, {1});
    if (c.refused)
        return c.refused;
    std::shared_ptr<channel> &ch = c.ch;
    kel_channel_msg *out = arg<kel_channel_msg *>(args, 1);
    deadline limit{arg<int32_t>(args, 2), current_tick_locked()};
    // Several receivers may wake for one message; the ones that lose the race wait on.
    for (;;) {
        if (!wait_for(c.lk, ch->cv, limit.left(), [&] { return !ch->queue.empty() || ch->gone; }))
            return fail(KELSIM_ETIMEOUT);
        if (ch->gone)
            return fail(KELSIM_EINTR);
        if (!ch->queue.empty())
            break;
    }
    *out = ch->queue.front();
    ch->queue.pop_front();
    return answer(0);
}

registrar channel_calls{
    {_NRSYS_channel_open, channel_open},
    {_NRSYS_channel_close, channel_close},
    {_NRSYS_channel_send, channel_send},
    {_NRSYS_channel_send_recv_timeout, channel_send_recv_timeout},
    {_NRSYS_channel_reply, channel_reply},
    {_NRSYS_channel_recv_timeout, channel_recv_timeout},
};

// A channel's call names it by descriptor.
describer channel_objects{{_NRSYS_channel_send_recv_timeout, _NRSYS_channel_recv_timeout},
                          [](uintptr_t fd, object_view &out) {
                              out.family = "channel";
                              const std::shared_ptr<channel> ch = lookup(static_cast<int>(fd));
                              if (ch == nullptr)
                                  return false;
                              out.name = ch->name;
                              return true;
                          }};

}  // namespace
}  // namespace kelsim
