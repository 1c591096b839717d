// SPDX-License-Identifier: Apache-2.0
// Sequences of IPC calls on the hosted kernel (virtual time): the five
// handle families made, used and taken down in any order, with handles that
// are live, emptied, stale (a copy from before a delete), of another family,
// forged or null, with any sizes, timeouts and flags. Calls run on worker
// threads, so that they may block; time moves only when the input says so.
// Checked: nothing crashes, every answer is one the call documents (exactly
// KEL_BAD_HANDLE where the handle check must refuse, KELSIM_ERROR for a
// handle the kernel no longer knows), a wait with a timeout ends once
// its time has passed, and once every object is deleted no call is still
// blocked.
#include <fuzzer/FuzzedDataProvider.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "kel.h"
#include "kelsim.h"

namespace {

[[noreturn]] void fail(const char *what, long long a = 0, long long b = 0)
{
    std::fprintf(stderr, "ipc fuzz: %s (%lld, %lld)\n", what, a, b);
    std::abort();
}

enum family { sem, mutex, event, mb, mq, families };
constexpr kel_object_class_type class_of[families] = {KEL_Object_Class_Semaphore, KEL_Object_Class_Mutex,
                                                      KEL_Object_Class_Event, KEL_Object_Class_MailBox,
                                                      KEL_Object_Class_MessageQueue};

// ---- The calls and what each may answer ----
enum call {
    sem_take, sem_release, mutex_take, mutex_release, event_send, event_recv,
    mb_send, mb_send_wait, mb_recv, mq_send, mq_urgent, mq_recv, calls
};
constexpr family family_of[calls] = {sem, sem, mutex, mutex, event, event, mb, mb, mb, mq, mq, mq};
constexpr bool waits[calls] = {true, false, true, false, false, true, false, true, true, false, false, true};

bool documented(call c, kel_err_t r)
{
    auto any = [r](std::initializer_list<kel_err_t> l) {
        for (kel_err_t v : l)
            if (v == r)
                return true;
        return false;
    };
    switch (c) {
    case sem_take:
    case mutex_take:
    case mb_send_wait:
        return any({0, KELSIM_ETIMEOUT, KELSIM_EINTR, KELSIM_ERROR});
    case sem_release:
    case mb_send:
        return any({0, KELSIM_EFULL, KELSIM_ERROR});
    case mutex_release:
        return any({0, KELSIM_EBUSY, KELSIM_ERROR});
    case event_send:
        return any({0, KELSIM_ERROR});
    case event_recv:
    case mb_recv:
    case mq_recv:
        return any({0, KELSIM_ETIMEOUT, KELSIM_EINTR, KELSIM_ERROR, KELSIM_EINVAL});
    case mq_send:
    case mq_urgent:
        return any({0, KELSIM_EFULL, KELSIM_EINVAL, KELSIM_ERROR});
    default:
        return false;
    }
}

// ---- The handles ----
constexpr int slots = 6;
struct slot {
    family f = sem;
    bool heap = false;
    kel_user_ipc *h = nullptr;  // the record in use (heap, or `storage`); null: unused
    kel_user_ipc storage{};
    bool live = false;
    kel_user_ipc stale{};       // a copy of the record from before its last delete or detach
};
slot pool[slots];

// What the handle check must make of a record for a call of family f.
enum class expect { refused, unknown, documented };
expect expectation(const kel_user_ipc *h, family f, bool stale_copy)
{
    if (h == nullptr || h->data == nullptr || h->type != static_cast<int>(class_of[f]))
        return expect::refused;
    return stale_copy ? expect::unknown : expect::documented;
}

// ---- Workers: kel threads that make one call each when told ----
constexpr int workers = 3;
struct job {
    call c;
    kel_user_ipc *h;
    expect want;
    kel_int32_t timeout;
    kel_uint32_t set;
    kel_uint8_t opt;
    bool null_out;  // pass no place for the answer
    kel_size_t size;
    kel_ubase_t value;
};
struct worker {
    kel_sem_t go = nullptr;
    std::atomic<bool> busy{false};
    kel_tick_t deadline = 0;  // a timed wait must be over by then
    bool timed = false;
    job j{};
    kel_user_ipc forged{};
    char buffer[64] = {};
    kel_uint32_t recved = 0;
    kel_ubase_t got = 0;
};
worker crew[workers];

kel_err_t make_call(worker &w)
{
    const job &j = w.j;
    switch (j.c) {
    case sem_take: return kel_sem_take(j.h, j.timeout);
    case sem_release: return kel_sem_release(j.h);
    case mutex_take: return kel_mutex_take(j.h, j.timeout);
    case mutex_release: return kel_mutex_release(j.h);
    case event_send: return kel_event_send(j.h, j.set);
    case event_recv: return kel_event_recv(j.h, j.set, j.opt, j.timeout, j.null_out ? nullptr : &w.recved);
    case mb_send: return kel_mb_send(j.h, j.value);
    case mb_send_wait: return kel_mb_send_wait(j.h, j.value, j.timeout);
    case mb_recv: return kel_mb_recv(j.h, j.null_out ? nullptr : &w.got, j.timeout);
    case mq_send: return kel_mq_send(j.h, j.null_out ? nullptr : w.buffer, j.size);
    case mq_urgent: return kel_mq_urgent(j.h, j.null_out ? nullptr : w.buffer, j.size);
    case mq_recv: return kel_mq_recv(j.h, j.null_out ? nullptr : w.buffer, j.size, j.timeout);
    default: return -100;
    }
}

void worker_main(void *parameter)
{
    auto &w = *static_cast<worker *>(parameter);
    while (kel_sem_take(w.go, KEL_WAIT_FOREVER) == KEL_OK) {
        const kel_err_t r = make_call(w);
        switch (w.j.want) {
        case expect::refused:
            if (r != KEL_BAD_HANDLE)
                fail("a handle the check must refuse was answered", w.j.c, r);
            break;
        case expect::unknown:
            // An argument the call refuses may be found out before the handle.
            if (r != KELSIM_ERROR && !(r == KELSIM_EINVAL && documented(w.j.c, r)))
                fail("a stale handle was answered", w.j.c, r);
            break;
        case expect::documented:
            if (!documented(w.j.c, r))
                fail("an answer the call does not document", w.j.c, r);
            break;
        }
        w.busy.store(false);
    }
}

kel_user_ipc *pick_handle(FuzzedDataProvider &in, worker &w, bool &stale_copy)
{
    stale_copy = false;
    slot &s = pool[in.ConsumeIntegralInRange<int>(0, slots - 1)];
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0:
    case 1:
    case 2:
        return s.h;
    case 3:
        return nullptr;
    case 4:
        stale_copy = s.stale.data != nullptr;
        return &s.stale;
    default:
        // No kernel handle is ever this large, so a forged word never names
        // an object (the workers' own semaphores included).
        w.forged.type = in.ConsumeIntegralInRange<int>(0, 14);
        w.forged.data = reinterpret_cast<void *>(static_cast<uintptr_t>(0xC0000000u | in.ConsumeIntegral<uint16_t>()));
        stale_copy = true;
        return &w.forged;
    }
}

kel_int32_t pick_timeout(FuzzedDataProvider &in)
{
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: return 0;
    case 1: return KEL_WAIT_FOREVER;
    case 2: return -in.ConsumeIntegralInRange<kel_int32_t>(2, 1000);  // any negative waits without limit
    default: return in.ConsumeIntegralInRange<kel_int32_t>(1, 30);
    }
}

void dispatch(FuzzedDataProvider &in)
{
    worker *w = nullptr;
    for (worker &c : crew)
        if (!c.busy.load()) {
            w = &c;
            break;
        }
    if (w == nullptr)
        return;
    job &j = w->j;
    j.c = static_cast<call>(in.ConsumeIntegralInRange<int>(0, calls - 1));
    bool stale_copy = false;
    j.h = pick_handle(in, *w, stale_copy);
    j.want = expectation(j.h, family_of[j.c], stale_copy);
    j.timeout = pick_timeout(in);
    j.set = in.ConsumeIntegral<kel_uint32_t>() & 0x0F;
    j.opt = in.ConsumeIntegral<kel_uint8_t>();
    if (in.ConsumeBool())
        j.opt &= KEL_EVENT_FLAG_AND | KEL_EVENT_FLAG_OR | KEL_EVENT_FLAG_CLEAR;
    j.null_out = in.ConsumeIntegralInRange<int>(0, 15) == 0;
    j.size = in.ConsumeIntegralInRange<kel_size_t>(0, sizeof w->buffer);
    j.value = in.ConsumeIntegral<kel_ubase_t>();
    std::memset(w->buffer, static_cast<int>(j.value & 0xFF), sizeof w->buffer);

    w->timed = waits[j.c] && j.timeout > 0;
    w->deadline = kel_tick_get() + static_cast<kel_tick_t>(j.timeout);
    w->busy.store(true);
    kel_sem_release(w->go);
    kelsim_settle();
    // A call that may not wait is over before time moves on.
    if (w->busy.load() && (!waits[j.c] || j.timeout == 0))
        fail("a call that may not wait is blocked", j.c, j.timeout);
}

// ---- Making and taking down ----
kel_user_ipc *create(FuzzedDataProvider &in, family f)
{
    switch (f) {
    case sem: return kel_sem_create("fz", in.ConsumeIntegralInRange<kel_uint32_t>(0, 3), 0);
    case mutex: return kel_mutex_create("fz", 0);
    case event: return kel_event_create("fz", 0);
    case mb: return kel_mb_create("fz", in.ConsumeIntegralInRange<kel_size_t>(0, 3), 0);
    default:
        return kel_mq_create("fz", in.ConsumeIntegralInRange<kel_size_t>(0, 16), in.ConsumeIntegralInRange<kel_size_t>(0, 3),
                             0);
    }
}

kel_err_t init(FuzzedDataProvider &in, family f, kel_user_ipc *h)
{
    switch (f) {
    case sem: return kel_sem_init(h, "fz", in.ConsumeIntegralInRange<kel_uint32_t>(0, 3), 0);
    case mutex: return kel_mutex_init(h, "fz", 0);
    case event: return kel_event_init(h, "fz", 0);
    case mb: return kel_mb_init(h, "fz", nullptr, in.ConsumeIntegralInRange<kel_size_t>(0, 3), 0);
    default:
        return kel_mq_init(h, "fz", nullptr, in.ConsumeIntegralInRange<kel_size_t>(0, 16),
                           in.ConsumeIntegralInRange<kel_size_t>(0, 48), 0);
    }
}

kel_err_t remove(family f, kel_user_ipc *h, bool detach)
{
    switch (f) {
    case sem: return detach ? kel_sem_detach(h) : kel_sem_delete(h);
    case mutex: return detach ? kel_mutex_detach(h) : kel_mutex_delete(h);
    case event: return detach ? kel_event_detach(h) : kel_event_delete(h);
    case mb: return detach ? kel_mb_detach(h) : kel_mb_delete(h);
    default: return detach ? kel_mq_detach(h) : kel_mq_delete(h);
    }
}

void make(FuzzedDataProvider &in, slot &s)
{
    if (s.h != nullptr)
        return;
    s.f = static_cast<family>(in.ConsumeIntegralInRange<int>(0, families - 1));
    s.heap = in.ConsumeBool();
    if (s.heap) {
        s.h = create(in, s.f);
        s.live = s.h != nullptr;
        if (s.live && (s.h->type != static_cast<int>(class_of[s.f]) || s.h->data == nullptr))
            fail("a created record is not live", s.f);
        return;
    }
    s.storage = kel_user_ipc{0x55, nullptr};
    const kel_err_t r = init(in, s.f, &s.storage);
    if (r == KEL_OK) {
        s.h = &s.storage;
        s.live = true;
    } else if (r != KEL_FAILED || s.storage.data != nullptr || s.storage.type != 0x55) {
        fail("a failed init changed the record or answered", s.f, r);
    }
}

// Deletes or detaches a slot's record; on anything but a live one the check
// must refuse and free nothing.
void take_down(slot &s, bool detach)
{
    if (s.h == nullptr)
        return;
    const kel_user_ipc before = *s.h;
    const bool frees = s.heap && !detach;
    const kel_err_t r = remove(s.f, s.h, detach || !s.heap);
    if (!s.live) {
        if (r != KEL_BAD_HANDLE)
            fail("taking down an empty record answered", s.f, r);
        return;
    }
    if (r != KEL_OK)
        fail("taking down a live record answered", s.f, r);
    s.stale = before;
    s.live = false;
    if (frees) {
        s.h = nullptr;
    } else if (s.h->data != nullptr || s.h->type != 0) {
        fail("a detached record is not empty", s.f);
    }
}

// Taking down through a handle that is not the slot's own: null, a stale
// copy, a forged record. Nothing may be freed or changed.
void take_down_other(FuzzedDataProvider &in)
{
    worker scratch;
    bool stale_copy = false;
    kel_user_ipc *h = pick_handle(in, scratch, stale_copy);
    if (!stale_copy && h != nullptr)
        return;  // a slot's own record: take_down covers it
    const family f = static_cast<family>(in.ConsumeIntegralInRange<int>(0, families - 1));
    const kel_user_ipc before = h != nullptr ? *h : kel_user_ipc{};
    const kel_err_t r = remove(f, h, in.ConsumeBool());
    const expect want = expectation(h, f, true);
    if ((want == expect::refused && r != KEL_BAD_HANDLE) || (want == expect::unknown && r != KELSIM_ERROR))
        fail("taking down a foreign handle answered", f, r);
    if (h != nullptr && (h->data != before.data || h->type != before.type))
        fail("a refused take-down changed the record", f);
}

void advance(FuzzedDataProvider &in)
{
    kelsim_advance(in.ConsumeIntegralInRange<kel_tick_t>(1, 40));
    const kel_tick_t now = kel_tick_get();
    for (worker &w : crew)
        if (w.busy.load() && w.timed && static_cast<int32_t>(now - w.deadline) >= 0)
            fail("a timed wait outlived its timeout", w.j.c, w.j.timeout);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    kelsim_use_virtual_time(1);
    kelsim_set_settle_limit_ms(10000);
    for (worker &w : crew) {
        w.go = kel_sem_create("go", 0, 0);
        kel_thread_t t = kel_thread_create("fz", worker_main, &w, 16384, 10, 10);
        if (w.go == nullptr || t == nullptr || kel_thread_startup(t) != KEL_OK)
            fail("no worker");
    }
    kelsim_settle();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    for (int n = 0; n < 48 && in.remaining_bytes() > 0; ++n) {
        switch (in.ConsumeIntegralInRange<int>(0, 9)) {
        case 0:
        case 1:
            make(in, pool[in.ConsumeIntegralInRange<int>(0, slots - 1)]);
            break;
        case 2:
            take_down(pool[in.ConsumeIntegralInRange<int>(0, slots - 1)], in.ConsumeBool());
            break;
        case 3:
            take_down_other(in);
            break;
        case 4:
            advance(in);
            break;
        default:
            dispatch(in);
            break;
        }
    }

    // Deleting every object wakes every call still waiting on one.
    for (slot &s : pool) {
        take_down(s, false);
        if (s.h != nullptr && s.heap)
            std::free(s.h);  // a detached heap record stays allocated, empty
        s = slot{};
    }
    kelsim_settle();
    for (worker &w : crew)
        if (w.busy.load())
            fail("a call is still blocked after every object was deleted", w.j.c, w.j.timeout);
    return 0;
}
