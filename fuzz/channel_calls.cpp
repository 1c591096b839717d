// SPDX-License-Identifier: Apache-2.0
// Sequences of channel and completion calls on the hosted kernel (virtual
// time). Channels are opened and closed by name, with and without the create
// flag, so that several descriptors name one channel and a closed number is
// used again; messages are sent, sent with a wait for the reply, received in
// every form and replied to, also on descriptors that are closed or made up,
// with null records and with made-up or spent reply tokens. Completions are
// set up, waited on and signalled through their own records, copies of them,
// records of any flag and records whose event was taken away. Calls that may
// block run on worker kel threads; time moves only when the input says so.
//
// The harness keeps a model of what the kernel must hold and checks every
// answer against it exactly: each message sent is received at most once,
// oldest first, intact, with a fresh token; a reply reaches the one sender
// waiting under its token; a wait that times out ends at its deadline tick;
// one done releases one wait or is remembered; and when the input ends,
// what is still queued is drained and checked, and no call is left blocked.
#include <fuzzer/FuzzedDataProvider.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <vector>

#include "kel.h"
#include "keldevice.h"
#include "kelsim.h"
#include "sys/kel_syscall.h"

namespace {

[[noreturn]] void fail(const char *what, long long a = 0, long long b = 0)
{
    std::fprintf(stderr, "channel fuzz: %s (%lld, %lld)\n", what, a, b);
    std::abort();
}

// ---- The calls ----
enum op {
    ch_send, ch_send_recv, ch_send_recv_forever, ch_reply, ch_recv, ch_recv_forever, ch_peek,
    c_wait, c_done, ops
};

struct call {
    op o = ch_send;
    int fd = -1;
    kel_channel_msg *data = nullptr;
    kel_channel_msg *ret = nullptr;
    kel_int32_t timeout = 0;
    kel_completion *comp = nullptr;
    // A worker's reply may be followed at once by a close, before the sender
    // it woke has run: the reply must stand.
    bool then_close = false;
    int close_fd = -1;
};

kel_int32_t effective_timeout(const call &c)
{
    switch (c.o) {
    case ch_send_recv_forever:
    case ch_recv_forever: return KEL_WAIT_FOREVER;
    case ch_peek: return 0;
    default: return c.timeout;
    }
}

kel_err_t perform(const call &c)
{
    switch (c.o) {
    case ch_send: return kel_channel_send(c.fd, c.data);
    case ch_send_recv: return kel_channel_send_recv_timeout(c.fd, c.data, c.ret, c.timeout);
    case ch_send_recv_forever: return kel_channel_send_recv(c.fd, c.data, c.ret);
    case ch_reply: return kel_channel_reply(c.fd, c.data);
    case ch_recv: return kel_channel_recv_timeout(c.fd, c.data, c.timeout);
    case ch_recv_forever: return kel_channel_recv(c.fd, c.data);
    case ch_peek: return kel_channel_peek(c.fd, c.data);
    case c_wait: return kel_completion_wait(c.comp, c.timeout);
    case c_done: kel_completion_done(c.comp); return 0;
    default: return -100;
    }
}

bool sends(op o) { return o == ch_send || o == ch_send_recv || o == ch_send_recv_forever || o == ch_reply; }

bool same_record(const kel_channel_msg &a, const kel_channel_msg &b)
{
    return a.sender == b.sender && a.type == b.type && a.u.b.buf == b.u.b.buf && a.u.b.length == b.u.b.length;
}

// ---- Workers: kel threads that make one call each when told ----
constexpr int workers = 3;
struct worker {
    kel_sem_t go = nullptr;
    std::atomic<bool> busy{false};
    call c;
    kel_channel_msg msg{};   // sent, or received into
    kel_channel_msg ret{};   // the reply received into
    kel_channel_msg sent{};  // `msg` as it was handed over, for a call that sends it
    kel_err_t result = 0;
    kel_err_t close_result = 0;
    kel_tick_t finished_at = 0;
};
worker crew[workers];

void worker_main(void *parameter)
{
    auto &w = *static_cast<worker *>(parameter);
    while (kel_sem_take(w.go, KEL_WAIT_FOREVER) == KEL_OK) {
        w.result = perform(w.c);
        if (w.c.then_close)
            w.close_result = kel_channel_close(w.c.close_fd);
        w.finished_at = kel_tick_get();
        w.busy.store(false);
    }
}

// ---- The model ----
constexpr int names = 3;
const char *const name_text[names] = {"fz.a", "fz.b", "fz.c"};

struct message {
    kel_channel_msg sent{};
    int inst = -1;
    enum { queued, taken, withdrawn, dropped } st = queued;
    int waiter = -1;  // the worker blocked for its reply, while it is
};
struct instance {
    int name = 0;
    int opens = 0;
    std::deque<int> queue;  // message indexes, oldest first
};
std::vector<message> msgs;
std::vector<instance> insts;
int live_inst[names] = {-1, -1, -1};
std::vector<int> fds;            // descriptor -> instance, -1 when free
std::map<void *, int> tokens;    // token -> message
std::vector<void *> token_list;  // the same tokens, to pick from

int inst_of(int fd)
{
    if (fd < 0 || static_cast<size_t>(fd) >= fds.size())
        return -1;
    return fds[static_cast<size_t>(fd)];
}

// A completion's event as the harness made it. Events are only emptied
// (detached) while an input runs, never freed, so every record may go on
// pointing at one.
struct cevent {
    kel_user_ipc *h = nullptr;
    bool live = false;
    bool pending = false;    // a done that no wait has taken yet
    kel_user_ipc stale{};    // a copy of `*h` from before its detach
};
constexpr int max_events = 24;
cevent events[max_events];
int n_events = 0;
constexpr int cslots = 4;
kel_completion crec[cslots];
kel_user_ipc *foreign = nullptr;  // a semaphore handle: of another class

struct expect {
    kel_err_t want = 0;
    kel_err_t alt = 0;       // an equally right answer (two faults at once)
    int msg = -1;            // the message the call receives, on success
    bool reply_set = false;  // the reply the call receives, on success
    kel_channel_msg reply{};
    bool tick_set = false;   // the tick it ends at
    kel_tick_t at = 0;
};
expect answer_is(kel_err_t want, kel_err_t alt) { expect e; e.want = want; e.alt = alt; return e; }
expect answer_is(kel_err_t want) { return answer_is(want, want); }

enum class ws { idle, blocked, must_finish };
enum class on { recv, send_recv, completion };
struct wmodel {
    ws st = ws::idle;
    on what = on::recv;
    int object = -1;  // instance or event
    int msg = -1;     // the request of a blocked send_recv
    bool timed = false;
    kel_tick_t deadline = 0;
    expect e;
    kel_err_t close_want = 0;
};
wmodel model[workers];

// A message or a done that releases exactly one of the waits blocked on
// `object` when it is made, whichever the scheduler picks.
struct release_one {
    bool active = false;
    on what = on::recv;
    int object = -1;
    int msg = -1;
    bool candidate[workers] = {};
    int taken = 0;
} group;

bool blocked_on(const wmodel &s, on what, int object)
{
    return s.st == ws::blocked && s.what == what && s.object == object;
}

void open_group(on what, int object, int msg)
{
    group = release_one{};
    group.active = true;
    group.what = what;
    group.object = object;
    group.msg = msg;
    for (int k = 0; k < workers; ++k)
        group.candidate[k] = blocked_on(model[k], what, object);
}

bool any_blocked_on(on what, int object)
{
    for (const wmodel &s : model)
        if (blocked_on(s, what, object))
            return true;
    return false;
}

// A message either goes to one blocked receiver or joins the queue.
void deliver(int m)
{
    const int in = msgs[static_cast<size_t>(m)].inst;
    if (any_blocked_on(on::recv, in))
        open_group(on::recv, in, m);
    else
        insts[static_cast<size_t>(in)].queue.push_back(m);
}

int new_message(const kel_channel_msg &sent, int in, int waiter)
{
    message m;
    m.sent = sent;
    m.inst = in;
    m.waiter = waiter;
    msgs.push_back(m);
    return static_cast<int>(msgs.size() - 1);
}

void must_finish(wmodel &s, expect e)
{
    s.st = ws::must_finish;
    s.e = e;
}

// Ends every wait on the object with KELSIM_EINTR (channel removed, event gone).
void interrupt_all(on what, int object)
{
    for (wmodel &s : model)
        if (s.st == ws::blocked && s.object == object &&
            (what == on::completion ? s.what == on::completion : s.what != on::completion)) {
            if (s.what == on::send_recv)
                msgs[static_cast<size_t>(s.msg)].waiter = -1;
            must_finish(s, answer_is(KELSIM_EINTR));
        }
}

// Checks a received record against the message it must be and learns its token.
void received(const kel_channel_msg &got, int m)
{
    message &x = msgs[static_cast<size_t>(m)];
    if (got.type != x.sent.type || got.u.b.buf != x.sent.u.b.buf || got.u.b.length != x.sent.u.b.length)
        fail("a message was received changed or out of order", got.type, x.sent.type);
    if (got.sender == nullptr || tokens.count(got.sender) != 0)
        fail("a received message's token is null or not fresh", reinterpret_cast<uintptr_t>(got.sender), m);
    tokens.emplace(got.sender, m);
    token_list.push_back(got.sender);
    x.st = message::taken;
}

void check(const char *who, const call &c, kel_err_t r, const expect &e, const kel_channel_msg *out,
           const kel_channel_msg *ret, kel_tick_t at)
{
    if (r != e.want && r != e.alt)
        fail(who, c.o * 1000 + r, e.want);
    if (r == 0 && e.msg >= 0)
        received(*out, e.msg);
    if (r == 0 && e.reply_set && !same_record(*ret, e.reply))
        fail("a reply arrived changed", c.o, ret->type);
    if (e.tick_set && at != e.at)
        fail("a timed wait ended at another tick than its deadline", at, e.at);
}

// ---- What a call must do, from the model; the model moves with it ----
struct outcome {
    bool blocks = false;
    expect e;
    on what = on::recv;
    int object = -1;
    int msg = -1;
    bool timed = false;
    kel_tick_t deadline = 0;
};

// What a completion record's event pointer names.
enum class target { refused, unknown, event };
target resolve(const kel_user_ipc *p, int &event)
{
    event = -1;
    if (p == nullptr || p->data == nullptr || p->type != static_cast<int>(KEL_Object_Class_Event))
        return target::refused;
    for (int i = 0; i < n_events; ++i)
        if (events[i].h == p && events[i].live) {
            event = i;
            return target::event;
        }
    return target::unknown;
}

outcome predict_completion(const call &c, kel_int32_t timeout)
{
    outcome o;
    int ev = -1;
    const target t = resolve(c.comp->wait_event, ev);
    if (c.o == c_done) {
        if (t == target::event) {
            if (any_blocked_on(on::completion, ev))
                open_group(on::completion, ev, -1);
            else
                events[ev].pending = true;
        }
        return o;
    }
    if (t == target::refused) {
        o.e = answer_is(KEL_BAD_HANDLE);
    } else if (t == target::unknown) {
        o.e = answer_is(KELSIM_ERROR);
    } else if (events[ev].pending) {
        events[ev].pending = false;
    } else if (timeout == 0) {
        o.e = answer_is(KELSIM_ETIMEOUT);
    } else {
        o.blocks = true;
        o.what = on::completion;
        o.object = ev;
    }
    return o;
}

outcome predict(const call &c, int runner)
{
    const kel_int32_t timeout = effective_timeout(c);
    if (c.o == c_wait || c.o == c_done) {
        outcome o = predict_completion(c, timeout);
        o.timed = timeout > 0;
        o.deadline = kel_tick_get() + static_cast<kel_tick_t>(timeout);
        return o;
    }
    outcome o;
    o.timed = timeout > 0;
    o.deadline = kel_tick_get() + static_cast<kel_tick_t>(timeout);
    const bool exchange = c.o == ch_send_recv || c.o == ch_send_recv_forever;
    const int in = inst_of(c.fd);
    if (c.data == nullptr || (exchange && c.ret == nullptr)) {
        // Which of two faults a call finds out first is the kernel's choice.
        o.e = answer_is(KELSIM_EINVAL, in < 0 ? KELSIM_ERROR : KELSIM_EINVAL);
        return o;
    }
    if (in < 0) {
        o.e = answer_is(KELSIM_ERROR);
        return o;
    }
    instance &i = insts[static_cast<size_t>(in)];
    switch (c.o) {
    case ch_send:
        deliver(new_message(*c.data, in, -1));
        return o;
    case ch_send_recv:
    case ch_send_recv_forever: {
        const int m = new_message(*c.data, in, runner);
        if (timeout == 0) {
            // Given up at once: withdrawn before any receiver could run.
            msgs[static_cast<size_t>(m)].st = message::withdrawn;
            msgs[static_cast<size_t>(m)].waiter = -1;
            o.e = answer_is(KELSIM_ETIMEOUT);
            return o;
        }
        deliver(m);
        o.blocks = true;
        o.what = on::send_recv;
        o.object = in;
        o.msg = m;
        return o;
    }
    case ch_reply: {
        auto t = tokens.find(c.data->sender);
        if (t != tokens.end()) {
            message &m = msgs[static_cast<size_t>(t->second)];
            if (m.inst == in && m.waiter >= 0) {
                wmodel &s = model[m.waiter];
                if (!blocked_on(s, on::send_recv, in) || s.msg != t->second)
                    fail("harness: a waiting sender is not blocked", m.waiter, t->second);
                expect e;
                e.reply_set = true;
                e.reply = *c.data;
                must_finish(s, e);
                m.waiter = -1;
                return o;
            }
        }
        o.e = answer_is(KELSIM_ERROR);
        return o;
    }
    default:  // the receiving forms
        if (!i.queue.empty()) {
            o.e.msg = i.queue.front();
            i.queue.pop_front();
            return o;
        }
        if (timeout == 0) {
            o.e = answer_is(KELSIM_ETIMEOUT);
            return o;
        }
        o.blocks = true;
        o.what = on::recv;
        o.object = in;
        return o;
    }
}

// ---- After the kernel has settled: every worker against the model ----
void reconcile()
{
    for (int k = 0; k < workers; ++k) {
        worker &w = crew[k];
        wmodel &s = model[k];
        if (w.busy.load()) {
            if (s.st != ws::blocked)
                fail("a call that must have ended is still blocked", w.c.o, s.e.want);
            continue;
        }
        if (s.st == ws::idle)
            continue;
        if (s.st == ws::blocked) {
            if (!group.active || !group.candidate[k])
                fail("a wait ended with nothing to end it", w.c.o, w.result);
            ++group.taken;
            expect e;
            e.msg = group.msg;
            s.e = e;
        }
        check("a worker's call answered otherwise", w.c, w.result, s.e, &w.msg, &w.ret, w.finished_at);
        if (sends(w.c.o) && w.c.data != nullptr && !same_record(w.msg, w.sent))
            fail("a record handed to the kernel was written", w.c.o);
        if (w.c.then_close && w.close_result != s.close_want)
            fail("a close after a reply answered otherwise", w.close_result, s.close_want);
        s = wmodel{};
    }
    if (group.active) {
        if (group.taken != 1)
            fail("a message or a done released other than exactly one wait", group.taken, group.object);
        group.active = false;
    }
}

void settle()
{
    kelsim_settle();
    reconcile();
}

// ---- Picking arguments ----
constexpr int chslots = 4;
int chslot[chslots] = {-1, -1, -1, -1};  // what the slot's last open answered
char payload[16];

int pick_fd(FuzzedDataProvider &in)
{
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0: return -1;
    case 1: return in.ConsumeBool() ? INT_MIN : INT_MAX;
    case 2: return static_cast<int>(fds.size()) + in.ConsumeIntegralInRange<int>(0, 2);
    case 3: return in.ConsumeIntegralInRange<int>(0, 7);
    default: return chslot[in.ConsumeIntegralInRange<int>(0, chslots - 1)];
    }
}

void *pick_token(FuzzedDataProvider &in)
{
    const int k = in.ConsumeIntegralInRange<int>(0, 5);
    if (k >= 2 && !token_list.empty())
        return token_list[in.ConsumeIntegralInRange<size_t>(0, token_list.size() - 1)];
    if (k == 1)
        return nullptr;
    // Above every handle the kernel will hand out in a run.
    return reinterpret_cast<void *>(static_cast<uintptr_t>(0xFFF00000u | in.ConsumeIntegral<uint16_t>()));
}

kel_channel_msg make_record(FuzzedDataProvider &in, bool reply)
{
    kel_channel_msg m{};
    m.sender = pick_token(in);
    // A sent message is known by its type; a reply's type is anything.
    m.type = reply ? in.ConsumeIntegral<int>() : static_cast<int>(msgs.size());
    if (in.ConsumeBool()) {
        m.u.d = reinterpret_cast<void *>(static_cast<uintptr_t>(in.ConsumeIntegral<uint32_t>()));
    } else {
        m.u.b.buf = &payload[in.ConsumeIntegralInRange<int>(0, sizeof payload - 1)];
        m.u.b.length = in.ConsumeIntegral<uint16_t>();
    }
    return m;
}

kel_int32_t pick_timeout(FuzzedDataProvider &in)
{
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: return 0;
    case 1: return KEL_WAIT_FOREVER;
    case 2: return -in.ConsumeIntegralInRange<kel_int32_t>(2, 1000);  // any negative waits without limit
    default: return in.ConsumeIntegralInRange<kel_int32_t>(1, 40);
    }
}

// What closing `fd` must answer; the model moves with it.
kel_err_t close_model(int fd)
{
    const int in = inst_of(fd);
    if (in < 0)
        return KELSIM_ERROR;
    fds[static_cast<size_t>(fd)] = -1;
    instance &i = insts[static_cast<size_t>(in)];
    if (--i.opens > 0)
        return 0;
    // The last descriptor: the channel goes, with what it held.
    for (int m : i.queue)
        msgs[static_cast<size_t>(m)].st = message::dropped;
    i.queue.clear();
    live_inst[i.name] = -1;
    interrupt_all(on::recv, in);
    return 0;
}

void close_fd(int fd)
{
    const kel_err_t want = close_model(fd);
    const kel_err_t r = kel_channel_close(fd);
    if (r != want)
        fail("a close answered otherwise", fd, r);
}

// ---- The steps ----
// One call on the fuzzer's own thread (never blocking) or on a free worker.
void issue(FuzzedDataProvider &in, bool completion)
{
    call c;
    if (completion) {
        c.o = in.ConsumeBool() ? c_wait : c_done;
        c.comp = &crec[in.ConsumeIntegralInRange<int>(0, cslots - 1)];
    } else {
        c.o = static_cast<op>(in.ConsumeIntegralInRange<int>(ch_send, ch_peek));
        c.fd = pick_fd(in);
    }
    c.timeout = pick_timeout(in);
    const bool null_record = in.ConsumeIntegralInRange<int>(0, 15) == 0;
    const bool null_reply = in.ConsumeIntegralInRange<int>(0, 15) == 0;
    const kel_channel_msg record = make_record(in, c.o == ch_reply);
    const bool then_close = c.o == ch_reply && in.ConsumeIntegralInRange<int>(0, 3) == 0;
    const int close_fd = then_close ? pick_fd(in) : -1;

    int k = -1;
    if (in.ConsumeBool()) {
        settle();
        k = in.ConsumeIntegralInRange<int>(0, workers - 1);
        if (crew[k].busy.load())
            k = -1;
    }
    if (k < 0) {
        // The fuzzer's thread: only forms that cannot wait.
        if (c.o == ch_send_recv_forever)
            c.o = ch_send_recv;
        if (c.o == ch_recv_forever)
            c.o = ch_peek;
        c.timeout = 0;
        kel_channel_msg data = record, ret{};
        c.data = null_record ? nullptr : &data;
        c.ret = null_reply ? nullptr : &ret;
        const outcome o = predict(c, -1);
        if (o.blocks)
            fail("harness: a call on the fuzzer's thread would wait", c.o);
        const kel_err_t r = perform(c);
        check("a call answered otherwise", c, r, o.e, &data, &ret, 0);
        if (sends(c.o) && c.data != nullptr && !same_record(data, record))
            fail("a record handed to the kernel was written", c.o);
        if (group.active)
            settle();
        return;
    }
    worker &w = crew[k];
    w.msg = w.sent = record;
    w.ret = kel_channel_msg{};
    c.data = null_record ? nullptr : &w.msg;
    c.ret = null_reply ? nullptr : &w.ret;
    c.then_close = then_close;
    c.close_fd = close_fd;
    w.c = c;
    const outcome o = predict(c, k);
    wmodel &s = model[k];
    s.close_want = then_close ? close_model(close_fd) : 0;
    if (o.blocks) {
        s.st = ws::blocked;
        s.what = o.what;
        s.object = o.object;
        s.msg = o.msg;
        s.timed = o.timed;
        s.deadline = o.deadline;
    } else {
        must_finish(s, o.e);
    }
    w.busy.store(true);
    kel_sem_release(w.go);
    settle();
}

void open_step(FuzzedDataProvider &in)
{
    const int slot = in.ConsumeIntegralInRange<int>(0, chslots - 1);
    const int choice = in.ConsumeIntegralInRange<int>(0, names + 1);
    const bool create = in.ConsumeBool();
    const int flags = (create ? KEL_CHANNEL_FLAG_CREATE : 0) | (in.ConsumeBool() ? in.ConsumeIntegral<int>() & ~1 : 0);
    const bool inject = in.ConsumeIntegralInRange<int>(0, 15) == 0;
    // The name by value: a copy in the harness's storage names the same channel.
    char copy[8] = {};
    const char *name = nullptr;
    if (choice < names) {
        std::strcpy(copy, name_text[choice]);
        name = in.ConsumeBool() ? name_text[choice] : copy;
    } else if (choice == names) {
        name = "";
    }
    if (inject)
        kelsim_fail_next_create(_NRSYS_channel_open);
    const int fd = kel_channel_open(name, flags);
    chslot[slot] = fd;

    int want;
    if (inject) {
        want = KELSIM_ENOMEM;
    } else if (name == nullptr || name[0] == '\0') {
        want = KELSIM_EINVAL;
    } else if (live_inst[choice] < 0 && !create) {
        want = KELSIM_ERROR;
    } else {
        if (live_inst[choice] < 0) {
            insts.push_back(instance{});
            insts.back().name = choice;
            live_inst[choice] = static_cast<int>(insts.size() - 1);
        }
        ++insts[static_cast<size_t>(live_inst[choice])].opens;
        size_t free_fd = 0;
        while (free_fd < fds.size() && fds[free_fd] >= 0)
            ++free_fd;
        if (free_fd == fds.size())
            fds.push_back(-1);
        fds[free_fd] = live_inst[choice];
        want = static_cast<int>(free_fd);
    }
    if (fd != want)
        fail("an open answered otherwise", fd, want);
}

void init_step(FuzzedDataProvider &in)
{
    const int slot = in.ConsumeIntegralInRange<int>(-1, cslots - 1);
    if (slot < 0) {
        kel_completion_init(nullptr);
        return;
    }
    kel_completion &c = crec[slot];
    const kel_completion before = c;
    if (before.flag == 0 && n_events == max_events)
        return;
    const bool inject = before.flag == 0 && in.ConsumeIntegralInRange<int>(0, 7) == 0;
    if (inject)
        kelsim_fail_next_create(_NRSYS_event_create);
    kel_completion_init(&c);
    if (before.flag != 0) {
        if (c.flag != before.flag || c.wait_event != before.wait_event)
            fail("an init changed a record that was set up or not zero", before.flag);
        return;
    }
    if (c.flag != KEL_COMPLETION_MAGIC)
        fail("an init left the flag", c.flag);
    if (inject) {
        if (c.wait_event != nullptr)
            fail("an init whose event failed left an event");
        return;
    }
    if (c.wait_event == nullptr || c.wait_event->data == nullptr ||
        c.wait_event->type != static_cast<int>(KEL_Object_Class_Event))
        fail("an init made no live event");
    events[n_events++] = cevent{c.wait_event, true, false, {}};
}

// Rewrites a record: zero again, a copy of another, or any flag with a
// pointer to one of the harness's handles.
void forge_step(FuzzedDataProvider &in)
{
    kel_completion &c = crec[in.ConsumeIntegralInRange<int>(0, cslots - 1)];
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0:
        c = kel_completion{};
        return;
    case 1:
        c = crec[in.ConsumeIntegralInRange<int>(0, cslots - 1)];
        return;
    default:
        break;
    }
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0: c.flag = 0; break;
    case 1: c.flag = KEL_COMPLETION_MAGIC; break;
    default: c.flag = in.ConsumeIntegral<kel_uint32_t>() | 1; break;
    }
    const int pick = in.ConsumeIntegralInRange<int>(0, 3);
    if (pick == 0 || n_events == 0) {
        c.wait_event = pick == 1 ? foreign : nullptr;
        return;
    }
    cevent &e = events[in.ConsumeIntegralInRange<int>(0, n_events - 1)];
    c.wait_event = pick == 2 ? e.h : pick == 3 ? &e.stale : foreign;
}

// Takes a record's event away under it: its waits end with KELSIM_EINTR, and
// later ones are refused.
void retire_step(FuzzedDataProvider &in)
{
    settle();
    int ev = -1;
    if (resolve(crec[in.ConsumeIntegralInRange<int>(0, cslots - 1)].wait_event, ev) != target::event)
        return;
    cevent &e = events[ev];
    e.stale = *e.h;
    const kel_err_t r = kel_event_detach(e.h);
    if (r != KEL_OK || e.h->data != nullptr || e.h->type != 0)
        fail("detaching a completion's event", r);
    e.live = false;
    e.pending = false;
    interrupt_all(on::completion, ev);
}

void advance_step(FuzzedDataProvider &in)
{
    settle();
    const kel_tick_t n = in.ConsumeIntegralInRange<kel_tick_t>(1, 50);
    const kel_tick_t now = kel_tick_get();
    for (wmodel &s : model) {
        if (s.st != ws::blocked || !s.timed || s.deadline - now > n)
            continue;
        if (s.what == on::send_recv) {
            message &m = msgs[static_cast<size_t>(s.msg)];
            m.waiter = -1;
            if (m.st == message::queued) {
                // Nobody took it: withdrawn from the queue.
                std::deque<int> &q = insts[static_cast<size_t>(m.inst)].queue;
                for (auto it = q.begin(); it != q.end(); ++it)
                    if (*it == s.msg) {
                        q.erase(it);
                        break;
                    }
                m.st = message::withdrawn;
            }
        }
        expect e = answer_is(KELSIM_ETIMEOUT);
        e.tick_set = true;
        e.at = s.deadline;
        must_finish(s, e);
    }
    kelsim_advance(n);
    reconcile();
    if (kel_tick_get() != now + n)
        fail("an advance moved the tick otherwise", kel_tick_get() - now, n);
}

// Pending waits keep the ticks they have left.
void set_tick_step(FuzzedDataProvider &in)
{
    settle();
    const kel_tick_t now = kel_tick_get();
    const kel_tick_t to = in.ConsumeBool() ? 0xFFFFFFFFu - in.ConsumeIntegralInRange<kel_tick_t>(0, 60)
                                           : in.ConsumeIntegral<kel_tick_t>();
    for (wmodel &s : model)
        if (s.st == ws::blocked && s.timed)
            s.deadline += to - now;
    kelsim_set_tick(to);
    if (kel_tick_get() != to)
        fail("the tick was not set", kel_tick_get(), to);
}

// ---- The end of an input: drain, take down, nothing left blocked ----
void finish_input()
{
    settle();
    for (int i = 0; i < n_events; ++i) {
        cevent &e = events[i];
        if (e.live) {
            if (kel_event_delete(e.h) != KEL_OK)
                fail("deleting a completion's event");
            interrupt_all(on::completion, i);
        } else {
            std::free(e.h);  // detached: the record stays allocated, empty
        }
        e = cevent{};
    }
    n_events = 0;
    for (size_t in = 0; in < insts.size(); ++in) {
        instance &i = insts[in];
        if (i.opens == 0)
            continue;
        int fd = 0;
        while (fds[static_cast<size_t>(fd)] != static_cast<int>(in))
            ++fd;
        // What is still queued comes out oldest first, once each.
        while (!i.queue.empty()) {
            kel_channel_msg got{};
            if (kel_channel_peek(fd, &got) != 0)
                fail("a queued message is missing", i.queue.front());
            received(got, i.queue.front());
            i.queue.pop_front();
        }
        kel_channel_msg none{};
        const kel_err_t r = kel_channel_peek(fd, &none);
        if (r != KELSIM_ETIMEOUT)
            fail("a channel holds a message nobody sent", r, none.type);
    }
    for (size_t fd = 0; fd < fds.size(); ++fd)
        if (fds[fd] >= 0)
            close_fd(static_cast<int>(fd));
    settle();
    for (int k = 0; k < workers; ++k)
        if (crew[k].busy.load() || model[k].st != ws::idle)
            fail("a call is still blocked at the end", crew[k].c.o);

    msgs.clear();
    insts.clear();
    fds.clear();
    tokens.clear();
    token_list.clear();
    for (int &l : live_inst)
        l = -1;
    for (int &s : chslot)
        s = -1;
    for (kel_completion &c : crec)
        c = kel_completion{};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    kelsim_use_virtual_time(1);
    kelsim_set_settle_limit_ms(10000);
    foreign = kel_sem_create("fz", 0, 0);
    for (worker &w : crew) {
        w.go = kel_sem_create("go", 0, 0);
        kel_thread_t t = kel_thread_create("fz", worker_main, &w, 16384, 10, 10);
        if (foreign == nullptr || w.go == nullptr || t == nullptr || kel_thread_startup(t) != KEL_OK)
            fail("no worker");
    }
    kelsim_settle();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    for (int n = 0; n < 64 && in.remaining_bytes() > 0; ++n) {
        switch (in.ConsumeIntegralInRange<int>(0, 15)) {
        case 0:
        case 1: open_step(in); break;
        case 2: close_fd(pick_fd(in)); break;
        case 3:
        case 4:
        case 5:
        case 6: issue(in, false); break;
        case 7:
        case 8: issue(in, true); break;
        case 9: init_step(in); break;
        case 10: forge_step(in); break;
        case 11: retire_step(in); break;
        case 12:
        case 13: advance_step(in); break;
        case 14: set_tick_step(in); break;
        default: settle(); break;
        }
    }
    finish_input();
    return 0;
}
