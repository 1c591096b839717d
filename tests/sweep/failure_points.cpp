// SPDX-License-Identifier: Apache-2.0
#include "failure_points.h"

#include <errno.h>
#include <fcntl.h>

#include <cstdio>
#include <mutex>

#include "kel_gate_entry.h"
#include "kelsim.h"
#include "socket_hooks.h"
#include "sys/kel_syscall.h"

extern "C" {
void *__real_malloc(size_t);
void *__real_calloc(size_t, size_t);
void *__real_realloc(void *, size_t);
void __real_free(void *);
uintptr_t __real_kel_hosted_syscall(long nr, int nargs, const uintptr_t *args);
}

namespace sweep {
namespace {

// Taken by every hook; nothing under it allocates through the wrapper or
// enters the gate, so it never nests.
std::mutex &books_lock()
{
    static std::mutex m;
    return m;
}

struct plan_state {
    bool counting = false;
    kind target = kind::allocation;
    int index = -1;
    int seen[kind_count] = {};
    bool happened = false;
    bool met_since_asked = false;
    char failed[40] = {};
    const char *step = "set-up";
};
plan_state plan;

constexpr size_t max_points = 512;
point_record points[max_points];
size_t n_points;

// Kept disguised: a plain pointer here would make every block reachable,
// and LeakSanitizer would find no leak.
constexpr size_t max_allocations = 4096;
uintptr_t allocations[max_allocations];
size_t n_allocations;
uintptr_t disguised(void *p) { return reinterpret_cast<uintptr_t>(p) ^ ~uintptr_t{0x5a}; }

struct kernel_object {
    uintptr_t handle;
    long create_nr;
};
constexpr size_t max_objects = 1024;
kernel_object objects[max_objects];
size_t n_objects;

// Counts a point (lock held); true when it is the one to fail.
bool reached(kind k, const char *what)
{
    if (!plan.counting)
        return false;
    const int index = plan.seen[static_cast<int>(k)]++;
    if (n_points < max_points) {
        point_record &r = points[n_points++];
        r.k = k;
        r.step = plan.step;
        std::snprintf(r.what, sizeof r.what, "%s", what);
    }
    if (k != plan.target || index != plan.index)
        return false;
    plan.happened = plan.met_since_asked = true;
    std::snprintf(plan.failed, sizeof plan.failed, "%s", what);
    return true;
}

bool reached_unlocked(kind k, const char *what)
{
    std::lock_guard<std::mutex> g(books_lock());
    return reached(k, what);
}

void note_allocation(void *p)
{
    if (p == nullptr)
        return;
    std::lock_guard<std::mutex> g(books_lock());
    if (n_allocations < max_allocations)
        allocations[n_allocations++] = disguised(p);
}

void note_free(void *p)
{
    if (p == nullptr)
        return;
    std::lock_guard<std::mutex> g(books_lock());
    for (size_t i = 0; i < n_allocations; ++i)
        if (allocations[i] == disguised(p)) {
            allocations[i] = allocations[--n_allocations];
            return;
        }
}

const char *creation_name(long nr)
{
    switch (nr) {
    case _NRSYS_sem_create: return "sem_create";
    case _NRSYS_mutex_create: return "mutex_create";
    case _NRSYS_event_create: return "event_create";
    case _NRSYS_mb_create: return "mb_create";
    case _NRSYS_mq_create: return "mq_create";
    case _NRSYS_thread_create: return "thread_create";
    case _NRSYS_timer_create: return "timer_create";
    case _NRSYS_channel_open: return "channel_open";
    default: return nullptr;
    }
}

// The creation whose objects a deleting call ends; 0 for any other call.
long created_by(long delete_nr)
{
    switch (delete_nr) {
    case _NRSYS_sem_delete: return _NRSYS_sem_create;
    case _NRSYS_mutex_delete: return _NRSYS_mutex_create;
    case _NRSYS_event_delete: return _NRSYS_event_create;
    case _NRSYS_mb_delete: return _NRSYS_mb_create;
    case _NRSYS_mq_delete: return _NRSYS_mq_create;
    case _NRSYS_timer_delete: return _NRSYS_timer_create;
    case _NRSYS_channel_close: return _NRSYS_channel_open;
    default: return 0;
    }
}

// A channel is a descriptor (a failure is negative); everything else a
// handle (a failure is 0). Threads are left out: the kernel reclaims a
// thread when its entry returns, without a call.
bool made_something(long create_nr, uintptr_t answer)
{
    if (create_nr == _NRSYS_channel_open)
        return static_cast<int32_t>(answer) >= 0;
    return answer != 0;
}

void note_creation(long nr, uintptr_t answer)
{
    if (nr == _NRSYS_thread_create || !made_something(nr, answer))
        return;
    std::lock_guard<std::mutex> g(books_lock());
    if (n_objects < max_objects)
        objects[n_objects++] = {nr == _NRSYS_channel_open ? static_cast<uint32_t>(answer) : answer, nr};
}

void note_deletion(long create_nr, uintptr_t handle)
{
    std::lock_guard<std::mutex> g(books_lock());
    for (size_t i = 0; i < n_objects; ++i)
        if (objects[i].create_nr == create_nr && objects[i].handle == handle) {
            objects[i] = objects[--n_objects];
            return;
        }
}

int fail_with(int err)
{
    errno = err;
    return -1;
}

// Every socket call socketpair makes is a point; a failing one answers -1
// with an error number that call could really give. A failing connect
// makes no connection, so the wait that follows runs out.
void hook_socket_calls()
{
    using namespace net_hooks;
    reset();
    hooks().socket = [](int d, int t, int p) {
        return reached_unlocked(kind::socket_call, "socket") ? fail_with(EMFILE) : real::socket(d, t, p);
    };
    hooks().setsockopt = [](int fd, int l, int n, const void *v, socklen_t len) {
        return reached_unlocked(kind::socket_call, "setsockopt") ? fail_with(ENOPROTOOPT)
                                                                  : real::setsockopt(fd, l, n, v, len);
    };
    hooks().bind = [](int fd, const sockaddr *a, socklen_t len) {
        return reached_unlocked(kind::socket_call, "bind") ? fail_with(EADDRINUSE) : real::bind(fd, a, len);
    };
    hooks().listen = [](int fd, int backlog) {
        return reached_unlocked(kind::socket_call, "listen") ? fail_with(EADDRINUSE) : real::listen(fd, backlog);
    };
    hooks().connect = [](int fd, const sockaddr *a, socklen_t len) {
        return reached_unlocked(kind::socket_call, "connect") ? fail_with(ECONNREFUSED) : real::connect(fd, a, len);
    };
    hooks().poll = [](pollfd *fds, nfds_t n, int timeout) {
        return reached_unlocked(kind::socket_call, "poll") ? fail_with(ENOMEM) : real::poll(fds, n, timeout);
    };
    hooks().accept4 = [](int fd, sockaddr *a, socklen_t *len, int flags) {
        return reached_unlocked(kind::socket_call, "accept4") ? fail_with(ECONNABORTED)
                                                               : real::accept4(fd, a, len, flags);
    };
    hooks().getsockname = [](int fd, sockaddr *a, socklen_t *len) {
        return reached_unlocked(kind::socket_call, "getsockname") ? fail_with(ENOBUFS)
                                                                   : real::getsockname(fd, a, len);
    };
    // The last change puts the client's own flags back, without O_NONBLOCK
    // (the workload asks for none): its failure fails the pair.
    hooks().fcntl = [](int fd, int cmd, int arg) {
        const char *what = cmd == F_GETFL              ? "fcntl(F_GETFL)"
                           : (arg & O_NONBLOCK) != 0 ? "fcntl(F_SETFL)"
                                                       : "fcntl(F_SETFL) restoring";
        return reached_unlocked(kind::socket_call, what) ? fail_with(EBADF) : real::fcntl(fd, cmd, arg);
    };
}

}  // namespace

const char *kind_name(kind k)
{
    switch (k) {
    case kind::allocation: return "allocation";
    case kind::kernel_creation: return "kernel creation";
    case kind::socket_call: return "socket-pair call";
    }
    return "?";
}

void begin(kind k, int index)
{
    hook_socket_calls();
    std::lock_guard<std::mutex> g(books_lock());
    plan = plan_state{};
    plan.counting = true;
    plan.target = k;
    plan.index = index;
    n_points = 0;
}

void stop_counting()
{
    std::lock_guard<std::mutex> g(books_lock());
    plan.counting = false;
}

int points_seen(kind k)
{
    std::lock_guard<std::mutex> g(books_lock());
    return plan.seen[static_cast<int>(k)];
}

const char *failure_met()
{
    std::lock_guard<std::mutex> g(books_lock());
    const bool met = plan.met_since_asked;
    plan.met_since_asked = false;
    return met ? plan.failed : nullptr;
}

bool failure_happened()
{
    std::lock_guard<std::mutex> g(books_lock());
    return plan.happened;
}

void set_step(const char *name)
{
    std::lock_guard<std::mutex> g(books_lock());
    plan.step = name;
}

size_t recorded_points()
{
    std::lock_guard<std::mutex> g(books_lock());
    return n_points;
}

const point_record &recorded_point(size_t i) { return points[i]; }

size_t live_allocations()
{
    std::lock_guard<std::mutex> g(books_lock());
    return n_allocations;
}

int live_kernel_objects(long create_nr)
{
    std::lock_guard<std::mutex> g(books_lock());
    int n = 0;
    for (size_t i = 0; i < n_objects; ++i)
        n += objects[i].create_nr == create_nr;
    return n;
}

}  // namespace sweep

using namespace sweep;

extern "C" {

void *__wrap_malloc(size_t n)
{
    char what[32];
    std::snprintf(what, sizeof what, "malloc(%zu)", n);
    if (reached_unlocked(kind::allocation, what))
        return nullptr;
    void *p = __real_malloc(n);
    note_allocation(p);
    return p;
}

void *__wrap_calloc(size_t count, size_t size)
{
    char what[40];
    std::snprintf(what, sizeof what, "calloc(%zu, %zu)", count, size);
    if (reached_unlocked(kind::allocation, what))
        return nullptr;
    void *p = __real_calloc(count, size);
    note_allocation(p);
    return p;
}

void *__wrap_realloc(void *old, size_t n)
{
    char what[32];
    std::snprintf(what, sizeof what, "realloc(%zu)", n);
    if (reached_unlocked(kind::allocation, what))
        return nullptr;
    void *p = __real_realloc(old, n);
    if (p != nullptr) {
        note_free(old);
        note_allocation(p);
    }
    return p;
}

void __wrap_free(void *p)
{
    note_free(p);
    __real_free(p);
}

// The library's way into the hosted kernel. A creation that is the planned
// point is failed by the hosted kernel itself, which is told just before.
// A thread's start is a point too: failed, it is answered as a host that
// refuses the thread answers, and the thread stays as it was made.
uintptr_t __wrap_kel_hosted_syscall(long nr, int nargs, const uintptr_t *args)
{
    if (nr == _NRSYS_thread_startup && reached_unlocked(kind::kernel_creation, "thread_startup"))
        return static_cast<uintptr_t>(static_cast<uint32_t>(KELSIM_ENOMEM));
    if (const char *name = creation_name(nr)) {
        if (reached_unlocked(kind::kernel_creation, name))
            kelsim_fail_next_create(nr);
        const uintptr_t answer = __real_kel_hosted_syscall(nr, nargs, args);
        note_creation(nr, answer);
        return answer;
    }
    const uintptr_t answer = __real_kel_hosted_syscall(nr, nargs, args);
    if (const long create_nr = created_by(nr); create_nr != 0 && nargs > 0 && static_cast<int32_t>(answer) == 0)
        note_deletion(create_nr, create_nr == _NRSYS_channel_open ? static_cast<uint32_t>(args[0]) : args[0]);
    return answer;
}

}  // extern "C"
