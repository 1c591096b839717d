// SPDX-License-Identifier: Apache-2.0
#include "workload.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdint>
#include <set>
#include <string>

#include "failure_points.h"
#include "kel.h"
#include "keldevice.h"
#include "kel_timer_index.h"
#include "kelsim.h"
#include "open_fds.h"
#include "pair_checks.h"
#include "socket_hooks.h"
#include "sys/kel_syscall.h"

#if defined(__SANITIZE_ADDRESS__)
#define SWEEP_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SWEEP_LEAK_CHECK 1
#endif
#endif
#ifdef SWEEP_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace sweep {
namespace {

constexpr int passes = 2;  // under the failure, then after it

int problems;
int pass;
const char *step_name = "set-up";

void problem(const char *what)
{
    if (pass < passes)
        dprintf(2, "@@problem pass %d, %s: %s\n", pass + 1, step_name, what);
    else
        dprintf(2, "@@problem after both passes, %s: %s\n", step_name, what);
    ++problems;
}
#define MUST(cond) ((cond) ? (void)0 : problem(#cond))

void step(const char *name)
{
    // Every call that can meet a failure is asked about right after it; a
    // failure no step asked about would be blamed on the wrong one.
    if (const char *what = failure_met())
        problem((std::string("the failure of ") + what + " went unchecked").c_str());
    step_name = name;
    set_step(name);
}

// The failure this step's last call met, if any.
const char *met() { return failure_met(); }

// ---- Memory helpers ----
bool filled(const void *p, int byte, size_t n)
{
    const auto *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i] != byte)
            return false;
    return true;
}

void memory_helpers()
{
    step("kel_malloc");
    if (void *p = kel_malloc(24); met()) {
        MUST(p == nullptr);
    } else {
        MUST(p != nullptr);
        memset(p, 1, 24);
        kel_free(p);
    }

    step("kel_calloc");
    if (void *p = kel_calloc(4, 8); met()) {
        MUST(p == nullptr);
    } else {
        MUST(p != nullptr && filled(p, 0, 32));
        kel_free(p);
    }

    step("kel_realloc");
    void *p = kel_malloc(16);
    if (met()) {
        MUST(p == nullptr);
    } else if (p != nullptr) {
        memset(p, 7, 16);
        void *bigger = kel_realloc(p, 64);
        if (met()) {
            MUST(bigger == nullptr && filled(p, 7, 16));
            kel_free(p);
        } else {
            MUST(bigger != nullptr && filled(bigger, 7, 16));
            kel_free(bigger);
        }
    }

    step("kel_malloc_align");
    if (void *a = kel_malloc_align(100, 64); met()) {
        MUST(a == nullptr);
    } else {
        MUST(a != nullptr && reinterpret_cast<uintptr_t>(a) % 64 == 0);
        memset(a, 3, 100);
        kel_free_align(a);
    }
}

// ---- The five handle families ----
struct family {
    const char *create_step;
    const char *init_step;
    kel_user_ipc *(*create)();
    kel_err_t (*init)(kel_user_ipc *h);
    bool (*works)(kel_user_ipc *h);
    kel_err_t (*remove)(kel_user_ipc *h);
    kel_err_t (*detach)(kel_user_ipc *h);
    kel_err_t (*some_operation)(kel_user_ipc *h);
};

const family families[] = {
    {"kel_sem_create", "kel_sem_init",
     [] { return kel_sem_create("sweep", 0, KEL_IPC_FLAG_FIFO); },
     [](kel_user_ipc *h) { return kel_sem_init(h, "sweep", 0, KEL_IPC_FLAG_FIFO); },
     [](kel_user_ipc *h) { return kel_sem_release(h) == 0 && kel_sem_take(h, 0) == 0 && kel_sem_take(h, 0) != 0; },
     kel_sem_delete, kel_sem_detach, kel_sem_release},
    {"kel_mutex_create", "kel_mutex_init",
     [] { return kel_mutex_create("sweep", KEL_IPC_FLAG_FIFO); },
     [](kel_user_ipc *h) { return kel_mutex_init(h, "sweep", KEL_IPC_FLAG_FIFO); },
     [](kel_user_ipc *h) { return kel_mutex_take(h, 0) == 0 && kel_mutex_release(h) == 0; },
     kel_mutex_delete, kel_mutex_detach, kel_mutex_release},
    {"kel_event_create", "kel_event_init",
     [] { return kel_event_create("sweep", KEL_IPC_FLAG_FIFO); },
     [](kel_user_ipc *h) { return kel_event_init(h, "sweep", KEL_IPC_FLAG_FIFO); },
     [](kel_user_ipc *h) {
         kel_uint32_t got = 0;
         return kel_event_send(h, 0x5) == 0 &&
                kel_event_recv(h, 0x4, KEL_EVENT_FLAG_OR | KEL_EVENT_FLAG_CLEAR, 0, &got) == 0 && got == 0x4 &&
                kel_event_recv(h, 0x4, KEL_EVENT_FLAG_OR, 0, &got) != 0;
     },
     kel_event_delete, kel_event_detach, [](kel_user_ipc *h) { return kel_event_send(h, 1); }},
    {"kel_mb_create", "kel_mb_init",
     [] { return kel_mb_create("sweep", 4, KEL_IPC_FLAG_FIFO); },
     [](kel_user_ipc *h) { return kel_mb_init(h, "sweep", nullptr, 4, KEL_IPC_FLAG_FIFO); },
     [](kel_user_ipc *h) {
         kel_ubase_t v = 0;
         return kel_mb_send(h, 42) == 0 && kel_mb_recv(h, &v, 0) == 0 && v == 42;
     },
     kel_mb_delete, kel_mb_detach, [](kel_user_ipc *h) { return kel_mb_send(h, 1); }},
    {"kel_mq_create", "kel_mq_init",
     [] { return kel_mq_create("sweep", 8, 2, KEL_IPC_FLAG_FIFO); },
     [](kel_user_ipc *h) { return kel_mq_init(h, "sweep", nullptr, 8, 16, KEL_IPC_FLAG_FIFO); },
     [](kel_user_ipc *h) {
         char got[8] = {};
         return kel_mq_send(h, "kel-mq!", 8) == 0 && kel_mq_recv(h, got, 8, 0) == 0 && memcmp(got, "kel-mq!", 8) == 0;
     },
     kel_mq_delete, kel_mq_detach, [](kel_user_ipc *h) { return kel_mq_send(h, "x", 1); }},
};

void handle_families()
{
    for (const family &f : families) {
        step(f.create_step);
        kel_user_ipc *h = f.create();
        if (met()) {
            MUST(h == nullptr);
        } else {
            MUST(h != nullptr);
            if (h != nullptr) {
                MUST(f.works(h));
                MUST(f.remove(h) == KEL_OK);
            }
        }

        step(f.init_step);
        // A type from before must survive a failed init.
        kel_user_ipc record{0x77, nullptr};
        const kel_err_t r = f.init(&record);
        if (met()) {
            MUST(r == KEL_FAILED && record.data == nullptr && record.type == 0x77);
            MUST(f.some_operation(&record) == KEL_BAD_HANDLE);
        } else {
            MUST(r == KEL_OK);
            MUST(f.works(&record));
            MUST(f.detach(&record) == KEL_OK && record.data == nullptr && record.type == 0);
        }
    }
}

// ---- Threads, completions, the resolver, channels ----
void count_run(void *counter) { static_cast<std::atomic<int> *>(counter)->fetch_add(1); }

kel_completion completions[passes];

void threads_and_the_rest()
{
    step("kel_thread_create");
    std::atomic<int> runs{0};
    kel_thread_t t = kel_thread_create("sweep", count_run, &runs, 8192, 10, 10);
    if (met()) {
        MUST(t == nullptr);
    } else {
        MUST(t != nullptr);
        if (t != nullptr) {
            const kel_err_t started = kel_thread_startup(t);
            if (met()) {
                // Refused: the thread never runs, and its delete frees its start context.
                MUST(started != 0);
                MUST(kel_thread_delete(t) == 0);
            } else {
                MUST(started == 0);
                kelsim_settle();
                MUST(runs.load() == 1);
            }
        }
    }

    step("a thread deleted before it ran");
    runs.store(0);
    t = kel_thread_create("sweep", count_run, &runs, 8192, 10, 10);
    if (met()) {
        MUST(t == nullptr);
    } else {
        MUST(t != nullptr);
        if (t != nullptr)
            MUST(kel_thread_delete(t) == 0);
        kelsim_settle();
        MUST(runs.load() == 0);
    }

    step("kel_completion_init");
    kel_completion *c = &completions[pass];
    kel_completion_init(c);
    if (met()) {
        // Broken for good, as documented: waits are refused at once.
        MUST(c->flag == KEL_COMPLETION_MAGIC && c->wait_event == nullptr);
        kel_completion_done(c);
        MUST(kel_completion_wait(c, KEL_WAIT_FOREVER) == KEL_BAD_HANDLE);
    } else {
        MUST(c->wait_event != nullptr);
        kel_completion_done(c);
        MUST(kel_completion_wait(c, 0) == KEL_OK);
        MUST(kel_completion_wait(c, 0) != KEL_OK);
    }

    step("getaddrinfo");
    addrinfo hint{};
    hint.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hint.ai_family = AF_INET;
    hint.ai_socktype = SOCK_STREAM;
    addrinfo untouched{};
    addrinfo *res = &untouched;
    const int r = getaddrinfo("127.0.0.1", "7", &hint, &res);
    if (met()) {
        MUST(r == EAI_MEMORY && res == &untouched);
    } else {
        MUST(r == 0 && res != &untouched);
        if (r == 0) {
            const auto *in = reinterpret_cast<const sockaddr_in *>(res->ai_addr);
            MUST(res->ai_family == AF_INET && in->sin_port == htons(7) &&
                 in->sin_addr.s_addr == htonl(INADDR_LOOPBACK));
            freeaddrinfo(res);
        }
    }

    step("kel_channel_open");
    const char *name = pass == 0 ? "sweep-0" : "sweep-1";
    const int fd = kel_channel_open(name, KEL_CHANNEL_FLAG_CREATE);
    if (met()) {
        MUST(fd == KELSIM_ENOMEM);
    } else {
        MUST(fd >= 0);
        if (fd >= 0) {
            kel_channel_msg out{}, in{};
            out.type = 5;
            out.u.d = &out;
            MUST(kel_channel_send(fd, &out) == 0);
            MUST(kel_channel_peek(fd, &in) == 0 && in.type == 5 && in.u.d == &out);
            MUST(kel_channel_close(fd) == 0);
        }
    }
}

// ---- The socket pair ----
void socket_pair()
{
    step("socketpair");
    const std::set<int> before = net_tests::open_fds();
    int sv[2] = {-7, -7};
    const int r = socketpair(AF_INET, SOCK_STREAM, 0, sv);
    const char *what = met();
    // A flag change that fails is passed over: the pair is made all the
    // same; but not without the client's own flags back.
    if (what != nullptr && (strncmp(what, "fcntl", 5) != 0 || strstr(what, "restoring") != nullptr)) {
        MUST(r == -1 && sv[0] == -7 && sv[1] == -7);
    } else {
        MUST(r == 0);
        if (r == 0) {
            // The connecting end blocks, as it did before the call.
            MUST((net_hooks::real::fcntl(sv[0], F_GETFL, 0) & O_NONBLOCK) == 0);
            MUST(pair_checks::crosses_both_ways(sv[0], sv[1]));
            close(sv[0]);
            close(sv[1]);
        }
    }
    MUST(net_tests::open_fds() == before);
}

// ---- Timers ----
struct timer_probe {
    bool started = false;  // its start answered 0
    bool on_time = false;  // the service was whole at the start: it fires at its deadline
    bool stopped = false;  // stopped before its deadline: it never fires
    kel_tick_t deadline = 0;
    std::atomic<int> fires{0};
    std::atomic<kel_tick_t> fired_at{0};
};

void on_fire(void *probe)
{
    auto *p = static_cast<timer_probe *>(probe);
    p->fired_at.store(kel_tick_get());
    p->fires.fetch_add(1);
}

struct pass_timers {
    kel_timer_t made = nullptr;  // by kel_timer_create
    kel_timer kept;              // in our storage
    kel_timer halted;            // started, then stopped at once
    timer_probe probes[3];
};
pass_timers timers[passes];

// A start after a bring-up that met the failure may find no list lock: it
// is then refused. Anything else must be accepted.
void start(kel_timer_t t, timer_probe &p, kel_tick_t time, bool service_whole)
{
    const kel_tick_t now = kel_tick_get();
    const kel_err_t r = kel_timer_start(t);
    if (r == KEL_BAD_HANDLE && !service_whole)
        return;
    MUST(r == KEL_OK);
    p.started = r == KEL_OK;
    p.on_time = service_whole;
    p.deadline = now + time;
}

// A started timer fires once: at its deadline when the service was whole
// at its start, else at the latest once a bring-up has made it whole. A
// stopped one never fires.
void check_fired(const timer_probe &p, const char *which)
{
    const int fires = p.fires.load();
    const kel_tick_t at = p.fired_at.load();
    const bool as_due = p.stopped || !p.started
                            ? fires == 0
                            : fires == 1 && (p.on_time ? at == p.deadline : static_cast<int32_t>(at - p.deadline) >= 0);
    if (as_due)
        return;
    char text[160];
    std::snprintf(text, sizeof text, "the %s timer (%s, deadline %u%s) fired %d times, last at tick %u", which,
                  p.stopped ? "stopped" : p.started ? "started" : "not started", p.deadline,
                  p.on_time ? "" : ", late start", fires, at);
    problem(text);
}

const char *const probe_names[] = {"created", "initialised", "halted"};

// Answers whether the service was whole in this pass.
bool the_timer_service()
{
    static bool bring_up_met = false;
    step("kel_system_timer_init");
    kel_system_timer_init(0);
    if (met())
        bring_up_met = true;
    kelsim_settle();
    // The bring-up reports nothing; what a failed one leaves out shows in
    // the starts below, and is made good by the bring-up of the next pass.
    const bool whole = pass > 0 || !bring_up_met;

    pass_timers &pt = timers[pass];
    step("kel_timer_create");
    pt.made = kel_timer_create("sweep", on_fire, &pt.probes[0], 10, KEL_TIMER_ONE_SHOT);
    if (met()) {
        MUST(pt.made == nullptr);
    } else {
        MUST(pt.made != nullptr);
        if (pt.made != nullptr)
            start(pt.made, pt.probes[0], 10, whole);
    }

    step("timer starts and stops");
    kel_timer_init(&pt.kept, "sweep", on_fire, &pt.probes[1], 25, KEL_TIMER_ONE_SHOT);
    start(&pt.kept, pt.probes[1], 25, whole);
    kel_timer_init(&pt.halted, "sweep", on_fire, &pt.probes[2], 5, KEL_TIMER_ONE_SHOT);
    start(&pt.halted, pt.probes[2], 5, whole);
    if (pt.probes[2].started) {
        MUST(kel_timer_stop(&pt.halted) == KEL_OK);
        pt.probes[2].stopped = true;
    }

    step("timers fire");
    kelsim_advance(30);
    if (whole)
        for (int i = 0; i < 3; ++i)
            check_fired(pt.probes[i], probe_names[i]);
    return whole;
}

// Enough timers with deadlines of their own for the list to get its search
// index, and to grow it: both allocate, and without the memory the list is
// searched as before, with the same order.
constexpr int many = static_cast<int>(kel::timer_list::deadline_index::build_at * 3 / 2);
struct long_list {
    kel_timer timers[many];
    timer_probe probes[many];
};
long_list long_lists[passes];

void a_long_timer_list(bool whole)
{
    step("a long timer list");
    long_list &l = long_lists[pass];
    // The longest first, so that every start searches the list.
    for (int k = many - 1; k >= 0; --k) {
        kel_timer_init(&l.timers[k], "sweep", on_fire, &l.probes[k], static_cast<kel_tick_t>(1 + k),
                       KEL_TIMER_ONE_SHOT);
        start(&l.timers[k], l.probes[k], static_cast<kel_tick_t>(1 + k), whole);
    }
    // The index grows while the timers are started and shrinks while they
    // fire; a failure either way leaves the order and the fires as they are.
    kelsim_advance(many + 5);
    const char *what = met();
    MUST(what == nullptr || strncmp(what, "malloc", 6) == 0 || strncmp(what, "realloc", 7) == 0);
    if (whole)
        for (const timer_probe &p : l.probes)
            check_fired(p, "long list's");
}

void pass_through_everything()
{
    memory_helpers();
    handle_families();
    threads_and_the_rest();
    socket_pair();
    a_long_timer_list(the_timer_service());
}

// What both passes may leave, and nothing else: the timer service's
// semaphore, lock and kernel timer with their two handle records, and the
// event of each completion that got one (the library has no call that
// deletes it).
void nothing_left_over(const std::set<int> &fds_at_start)
{
    step("nothing left over");
    int events = 0;
    for (const kel_completion &c : completions)
        events += c.wait_event != nullptr;
    MUST(live_kernel_objects(_NRSYS_sem_create) == 1);
    MUST(live_kernel_objects(_NRSYS_mutex_create) == 1);
    MUST(live_kernel_objects(_NRSYS_timer_create) == 1);
    MUST(live_kernel_objects(_NRSYS_event_create) == events);
    MUST(live_kernel_objects(_NRSYS_mb_create) == 0);
    MUST(live_kernel_objects(_NRSYS_mq_create) == 0);
    MUST(live_kernel_objects(_NRSYS_channel_open) == 0);
    MUST(live_allocations() == static_cast<size_t>(2 + events));
    MUST(net_tests::open_fds() == fds_at_start);
#ifdef SWEEP_LEAK_CHECK
    MUST(__lsan_do_recoverable_leak_check() == 0);
#endif
}

}  // namespace

int run_workload()
{
    const std::set<int> fds_at_start = net_tests::open_fds();
    for (pass = 0; pass < passes; ++pass) {
        pass_through_everything();
        step("end of pass");
        if (pass == 0)
            stop_counting();
    }

    // Every timer that was started fires, once: also those started while
    // the service was not whole, once a later bring-up made it so.
    step("every started timer fired");
    kelsim_advance(60);
    for (pass_timers &pt : timers) {
        for (int i = 0; i < 3; ++i)
            check_fired(pt.probes[i], probe_names[i]);
        if (pt.made != nullptr)
            MUST(kel_timer_delete(pt.made) == KEL_OK);
        MUST(kel_timer_detach(&pt.kept) == KEL_OK);
        MUST(kel_timer_detach(&pt.halted) == KEL_OK);
    }
    for (long_list &l : long_lists)
        for (int k = 0; k < many; ++k) {
            check_fired(l.probes[k], "long list's");
            MUST(kel_timer_detach(&l.timers[k]) == KEL_OK);
        }
    kelsim_settle();
    nothing_left_over(fds_at_start);
    return problems;
}

}  // namespace sweep
