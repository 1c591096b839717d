// SPDX-License-Identifier: Apache-2.0
// The programs whose instructions inside libkel.so (and inside the peers'
// library) the counter counts, one named measure each. libkel.so here is
// the shipping code, built with the C library's syscall as its gate; the
// syscall it calls is this program's own, a kernel that answers at once, so
// that the library's paths run as they do on the target and no kernel
// instruction is in the count (fake_kernel.h). Everything is fixed: the tick, the deadlines
// (from a seeded generator), the order of calls; no address decides a path.
//
//   count_scenarios --list            every measure: name, calls it makes, group
//   count_scenarios NAME...           runs the measures named (and, for a
//                                     shared setup, its neighbours too)
//   count_scenarios --check-order     0 when the fair peers fire in kel's order
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "count_marks.h"
#include "fake_kernel.h"
#include "kel.h"
#include "kel.hpp"
#include "peers.h"
#include "sys/kel_syscall.h"

extern "C" int closesocket(int s);  // libkel's socket close, declared by no header
int check_peer_order();              // order_check.cpp

using namespace fake_kernel;

namespace {

// Names the executable mapping of each library by its file name.
bool name_ranges()
{
    FILE *maps = fopen("/proc/self/maps", "r");
    if (maps == nullptr)
        return false;
    char line[512];
    bool kel = false;
    while (fgets(line, sizeof line, maps) != nullptr) {
        unsigned long first, end;
        char perms[8], path[400] = "";
        if (sscanf(line, "%lx-%lx %7s %*s %*s %*s %399s", &first, &end, perms, path) < 3 || perms[2] != 'x')
            continue;
        const char *base = strrchr(path, '/');
        base = base ? base + 1 : path;
        if (strcmp(base, "libkel.so") == 0) {
            mark(KEL_COUNT_RANGE, KEL_COUNT_LIBKEL, long(first), long(end));
            kel = true;
        } else if (strcmp(base, "libkelpeers.so") == 0) {
            mark(KEL_COUNT_RANGE, KEL_COUNT_PEERS, long(first), long(end));
        }
    }
    fclose(maps);
    return kel;
}

// ---- Measures ----
struct measure {
    const char *name;
    int calls;  // the count is divided by this: one call's share
    int group;  // measures of one group share a setup and run together
};
std::vector<measure> measures;
std::vector<bool> wanted;

int find(const char *name)
{
    for (size_t i = 0; i < measures.size(); ++i)
        if (strcmp(measures[i].name, name) == 0)
            return int(i);
    return -1;
}

// Runs f between the marks of the measure called `name`; several runs of
// one measure add up.
template <class F>
void counted(const char *name, F &&f)
{
    const int id = find(name);
    if (id < 0 || !wanted[size_t(id)]) {
        return;
    }
    mark(KEL_COUNT_BEGIN, id);
    f();
    mark(KEL_COUNT_END, id, long(calls));
}

// A deterministic generator for the random deadlines.
struct lcg {
    uint32_t state;
    uint32_t next()
    {
        state = state * 1664525u + 1013904223u;
        return state;
    }
};

// ---- The family calls ----
void family_calls()
{
    static kel_user_ipc mutex, sem, event, mb, mq;
    kel_mutex_init(&mutex, "m", KEL_IPC_FLAG_FIFO);
    kel_sem_init(&sem, "s", 0, KEL_IPC_FLAG_FIFO);
    kel_event_init(&event, "e", KEL_IPC_FLAG_FIFO);
    kel_mb_init(&mb, "b", nullptr, 4, KEL_IPC_FLAG_FIFO);
    kel_mq_init(&mq, "q", nullptr, 4, 16, KEL_IPC_FLAG_FIFO);
    kel_uint32_t bits = 0;
    kel_ubase_t word = 0;
    uint32_t message = 7;
    kel_channel_msg msg{};
#define CALL_PAIR(name, kel_call, peer_call)            \
    counted("call/" name, [&] { (void)kel_call; });      \
    counted("syscall/" name, [&] { (void)peer_call; });
    CALL_PAIR("mutex_take", kel_mutex_take(&mutex, KEL_WAIT_FOREVER), peer_mutex_take(&mutex, KEL_WAIT_FOREVER))
    CALL_PAIR("mutex_release", kel_mutex_release(&mutex), peer_mutex_release(&mutex))
    CALL_PAIR("sem_take", kel_sem_take(&sem, 0), peer_sem_take(&sem, 0))
    CALL_PAIR("sem_release", kel_sem_release(&sem), peer_sem_release(&sem))
    CALL_PAIR("event_send", kel_event_send(&event, 1), peer_event_send(&event, 1))
    CALL_PAIR("event_recv", kel_event_recv(&event, 1, KEL_EVENT_FLAG_OR, 0, &bits),
              peer_event_recv(&event, 1, KEL_EVENT_FLAG_OR, 0, &bits))
    CALL_PAIR("mb_send", kel_mb_send(&mb, 5), peer_mb_send(&mb, 5))
    CALL_PAIR("mb_recv", kel_mb_recv(&mb, &word, 0), peer_mb_recv(&mb, &word, 0))
    CALL_PAIR("mq_send", kel_mq_send(&mq, &message, sizeof message), peer_mq_send(&mq, &message, sizeof message))
    CALL_PAIR("mq_recv", kel_mq_recv(&mq, &message, sizeof message, 0), peer_mq_recv(&mq, &message, sizeof message, 0))
    CALL_PAIR("channel_send", kel_channel_send(3, &msg), peer_channel_send(3, &msg))
    CALL_PAIR("channel_recv", kel_channel_recv(3, &msg), peer_channel_recv(3, &msg))
    CALL_PAIR("refusal", kel_sem_take(&mutex, 0), peer_sem_take(&mutex, 0))
    CALL_PAIR("tick_get", kel_tick_get(), peer_tick_get())
#undef CALL_PAIR
}

// ---- The C++ layer beside the C calls it wraps ----
void cxx_calls()
{
    static kel::mutex m;
    static kel::semaphore s(1);
    static kel::event e;
    static kel::mailbox mb(4);
    static kel::message_queue<uint32_t> q(4);
    const uint32_t message = 9;
#define WRAP_PAIR(name, c_call, cxx_call)             \
    counted("c/" name, [&] { (void)c_call; });        \
    counted("cxx/" name, [&] { (void)cxx_call; });
    WRAP_PAIR("mutex_lock", (c_mutex_lock(m.native_handle()), 0), (cxx_mutex_lock(m), 0))
    WRAP_PAIR("mutex_unlock", (c_mutex_unlock(m.native_handle()), 0), (cxx_mutex_unlock(m), 0))
    WRAP_PAIR("mutex_try_lock", c_mutex_try_lock(m.native_handle()), cxx_mutex_try_lock(m))
    WRAP_PAIR("sem_acquire", c_sem_acquire(s.native_handle()), cxx_sem_acquire(s))
    WRAP_PAIR("sem_try_acquire", c_sem_try_acquire(s.native_handle()), cxx_sem_try_acquire(s))
    WRAP_PAIR("event_send", c_event_send(e.native_handle(), 1), cxx_event_send(e, 1))
    WRAP_PAIR("mb_send", c_mb_send(mb.native_handle(), 1), cxx_mb_send(mb, 1))
    WRAP_PAIR("mq_send", c_mq_send(q.native_handle(), message), cxx_mq_send(q, message))
#undef WRAP_PAIR
}

// ---- Timer starts and stops, and the same deadlines in the peers ----
// The library's starts are measured many times, so that the index's
// occasional rebuild weighs in as its share; the peers' cost per call
// hardly varies.
constexpr int measured_starts = 256;
constexpr int measured_peer_starts = 64;
const char *const patterns[] = {"latest", "earliest", "random"};
const int sizes[] = {10, 1000, 100000};

void no_op(void *) {}

// Takes one entry with deadline d out of the heap again (not counted): the
// last entry goes into its slot and moves up or down into order.
void heap_remove(peer_heap &h, uint32_t d)
{
    uint32_t *const k = h.keys;
    auto before = [](uint32_t a, uint32_t b) { return uint32_t(b - a - 1u) < 0x7FFFFFFEu; };
    size_t i = 0;
    while (k[i] != d)
        ++i;
    const uint32_t moved = k[--h.count];
    if (i == h.count)
        return;
    while (i > 0 && before(moved, k[(i - 1) / 2])) {
        k[i] = k[(i - 1) / 2];
        i = (i - 1) / 2;
    }
    for (;;) {
        size_t c = 2 * i + 1;
        if (c >= h.count)
            break;
        if (c + 1 < h.count && before(k[c + 1], k[c]))
            ++c;
        if (!before(k[c], moved))
            break;
        k[i] = k[c];
        i = c;
    }
    k[i] = moved;
}

// The times (distance from the start's tick) of n listed timers and of the
// measured starts that follow them, in start order.
void times_for(int pattern, int n, std::vector<kel_tick_t> &listed, std::vector<kel_tick_t> &extra)
{
    listed.resize(static_cast<size_t>(n));
    extra.resize(measured_starts);
    lcg g{12345u + uint32_t(n)};
    for (int i = 0; i < n; ++i)
        listed[size_t(i)] = pattern == 0 ? kel_tick_t(1000 + i)          // each later than all before
                            : pattern == 1 ? kel_tick_t(1000 + n - i)    // each earlier than all before
                                           : 1 + g.next() % (1u << 24);
    for (int j = 0; j < measured_starts; ++j)
        extra[size_t(j)] = pattern == 0 ? kel_tick_t(1000 + n + j)
                           : pattern == 1 ? kel_tick_t(999 - j)
                                          : 1 + g.next() % (1u << 24);
}

// The new time of restart j of a listed timer.
kel_tick_t restart_time(int pattern, int n, int j, lcg &g)
{
    return pattern == 0   ? kel_tick_t(2000 + n + j)
           : pattern == 1 ? kel_tick_t(999 - measured_starts - j)
                          : 1 + g.next() % (1u << 24);
}

char name_buf[64];
const char *named(const char *what, int pattern, int n)
{
    snprintf(name_buf, sizeof name_buf, "%s/%s/%d", what, patterns[pattern], n);
    return name_buf;
}

// The fair heap, from the same times, with the starts, stops and restarts
// that kel's make.
void fair_heap_starts(int pattern, int n, const std::vector<kel_tick_t> &listed, const std::vector<kel_tick_t> &extra)
{
    std::vector<fair_heap_timer> timers(static_cast<size_t>(n) + 1, fair_heap_timer{0, 0, 0, fair_not_listed});
    std::vector<fair_heap_timer *> slots(timers.size());
    fair_heap h{{kel_mutex_create("fair", KEL_IPC_FLAG_FIFO), long(&handles[0])}, slots.data(), 0, 0};
    for (int i = 0; i < n; ++i) {
        timers[size_t(i)].time = listed[size_t(i)];
        fair_heap_start(&h, &timers[size_t(i)]);
    }
    fair_heap_timer *t = &timers[size_t(n)];
    for (int j = 0; j < measured_starts; ++j) {
        t->time = extra[size_t(j)];
        counted(named("heap_start", pattern, n), [&] { fair_heap_start(&h, t); });
        counted(named("heap_stop", pattern, n), [&] { fair_heap_stop(&h, t); });
    }
    lcg g{777u + uint32_t(n)};
    for (int j = 0; j < measured_starts; ++j) {
        fair_heap_timer *r = &timers[size_t(uint64_t(j) * uint64_t(n) / measured_starts)];
        r->time = restart_time(pattern, n, j, g);
        counted(named("heap_restart", pattern, n), [&] { fair_heap_start(&h, r); });
    }
    kel_mutex_delete(h.kernel.lock);
}

// A measured start links a timer that is not listed, and the measured stop
// that follows takes it out again, so every start finds n timers listed.
void timer_starts(int pattern, int n)
{
    std::vector<kel_tick_t> listed, extra;
    times_for(pattern, n, listed, extra);
    kel_system_timer_init(0);
    std::vector<kel_timer> timers(static_cast<size_t>(n) + 1);
    for (int i = 0; i < n; ++i) {
        kel_timer_init(&timers[size_t(i)], "t", no_op, nullptr, listed[size_t(i)], 0);
        kel_timer_start(&timers[size_t(i)]);
    }
    kel_timer *t = &timers[size_t(n)];
    // As many starts and stops before, so that the index is counted as it
    // runs, not as it was just built.
    for (int j = 0; j < measured_starts; ++j) {
        kel_timer_init(t, "t", no_op, nullptr, extra[size_t(measured_starts - 1 - j)], 0);
        kel_timer_start(t);
        kel_timer_stop(t);
    }
    for (int j = 0; j < measured_starts; ++j) {
        kel_timer_init(t, "t", no_op, nullptr, extra[size_t(j)], 0);
        counted(named("timer_start", pattern, n), [&] { kel_timer_start(t); });
        counted(named("timer_stop", pattern, n), [&] { kel_timer_stop(t); });
    }
    // Restarts of listed timers, each to a new time of the pattern.
    lcg g{777u + uint32_t(n)};
    for (int j = 0; j < measured_starts; ++j) {
        kel_timer *r = &timers[size_t(uint64_t(j) * uint64_t(n) / measured_starts)];
        kel_tick_t time = restart_time(pattern, n, j, g);
        kel_timer_control(r, KEL_TIMER_SET_TIME, &time);
        counted(named("timer_restart", pattern, n), [&] { kel_timer_start(r); });
    }
    for (int i = 0; i < n; ++i)
        kel_timer_stop(&timers[size_t(i)]);

    // The peers, from the same deadlines.
    std::vector<peer_node> nodes(static_cast<size_t>(n) + 1);
    std::vector<uint32_t> order(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        order[size_t(i)] = uint32_t(i);
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return listed[a] < listed[b]; });
    peer_node head;
    peer_list_init(&head);
    peer_node *last = &head;
    for (uint32_t i : order) {
        peer_node *p = &nodes[i];
        p->deadline = tick + listed[i];
        p->prev = last;
        last->next = p;
        last = p;
    }
    last->next = &head;
    head.prev = last;
    peer_node *p = &nodes[size_t(n)];
    for (int j = 0; j < measured_peer_starts; ++j) {
        p->deadline = tick + extra[size_t(j)];
        counted(named("head_walk", pattern, n), [&] { peer_list_insert_head_walk(&head, p); });
        counted(named("list_unlink", pattern, n), [&] { peer_list_unlink(p); });
        counted(named("tail_walk", pattern, n), [&] { peer_list_insert_tail_walk(&head, p); });
        peer_list_unlink(p);
    }
    fair_heap_starts(pattern, n, listed, extra);

    std::vector<uint32_t> keys(static_cast<size_t>(n) + 1);
    peer_heap heap{keys.data(), 0};
    for (int i = 0; i < n; ++i)
        peer_heap_insert(&heap, tick + listed[size_t(i)]);
    for (int j = 0; j < measured_peer_starts; ++j) {
        const uint32_t d = tick + extra[size_t(j)];
        counted(named("heap_insert", pattern, n), [&] { peer_heap_insert(&heap, d); });
        heap_remove(heap, d);
    }
}

// ---- A sweep's periodic fires ----
constexpr int fires = 10;
constexpr kel_tick_t period = 1000;

void periodic_fires(int n)
{
    char name[64];
    kel_system_timer_init(0);
    const kel_tick_t base = tick;
    std::vector<kel_timer> timers(static_cast<size_t>(n));
    // One period; the starts spread over one period, so a restart goes
    // behind every listed timer, as a steady periodic load's do.
    auto started_at = [&](int i) { return base + kel_tick_t(uint64_t(i) * period / uint64_t(n)); };
    for (int i = 0; i < n; ++i) {
        tick = started_at(i);
        kel_timer_init(&timers[size_t(i)], "p", no_op, nullptr, period, KEL_TIMER_PERIODIC);
        kel_timer_start(&timers[size_t(i)]);
    }
    tick = started_at(fires - 1) + period;  // the first `fires` are due, and no more
    snprintf(name, sizeof name, "fire/%d", n);
    counted(name, [] { kel_soft_timer_check(); });
    // With ten timers, the same ten, due again, swept by a thread of its
    // own, as the service's thread sweeps: counted for that thread.
    if (n == 10) {
        tick += period;
        counted("fire/10/other_thread", [] {
            pthread_t sweeper;
            if (pthread_create(&sweeper, nullptr, [](void *) -> void * { kel_soft_timer_check(); return nullptr; },
                               nullptr) == 0)
                pthread_join(sweeper, nullptr);
        });
    }
    // The next `fires` due (with ten timers, the same ten again), swept by
    // the service thread on one wake-up.
    tick = n == 10 ? tick + period : started_at(2 * fires - 1) + period;
    snprintf(name, sizeof name, "wake/%d", n);
    if (wanted[size_t(find(name))])
        wake_service_once(find(name));
    for (int i = 0; i < n; ++i)
        kel_timer_stop(&timers[size_t(i)]);

    // The fair list, from the same starts.
    fair_list list{{kel_mutex_create("fair", KEL_IPC_FLAG_FIFO), long(&handles[0])}, {}};
    fair_list_init(&list);
    std::vector<fair_list_timer> fair(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        tick = started_at(i);
        fair_list_timer &t = fair[size_t(i)];
        t = {&t, &t, period, 0, no_op, nullptr, true};
        fair_list_start(&list, &t);
    }
    tick = started_at(fires - 1) + period;
    snprintf(name, sizeof name, "list_sweep/%d", n);
    counted(name, [&] { fair_list_sweep(&list); });
    for (fair_list_timer &t : fair)
        fair_list_stop(&list, &t);
    kel_mutex_delete(list.kernel.lock);

    std::vector<peer_node> nodes(static_cast<size_t>(n));
    peer_node head;
    peer_list_init(&head);
    for (int i = 0; i < n; ++i) {
        nodes[size_t(i)].deadline = started_at(i) + period;
        peer_list_insert_tail_walk(&head, &nodes[size_t(i)]);
    }
    snprintf(name, sizeof name, "tail_walk_refire/%d", n);
    counted(name, [&] {
        for (int f = 0; f < fires; ++f)
            peer_list_refire(&head, period, tick);
    });
    tick = base;
}

// ---- socketpair ----
void socket_pair()
{
    int sv[2] = {-1, -1};
    if (find("socketpair_create") >= 0 && wanted[size_t(find("socketpair_create"))]) {
        counted("socketpair_create", [&] { socketpair(AF_INET, SOCK_STREAM, 0, sv); });
        if (sv[0] < 0) {
            fprintf(stderr, "socketpair failed: %s\n", strerror(errno));
            exit(1);
        }
    } else if (socketpair(AF_INET, SOCK_STREAM, 0, sv) != 0) {
        fprintf(stderr, "socketpair failed: %s\n", strerror(errno));
        exit(1);
    }
    // The kernel here is this program's: closesocket closes nothing, so the
    // C library closes the pair afterwards.
    counted("socketpair_close", [&] {
        closesocket(sv[0]);
        closesocket(sv[1]);
    });
    close(sv[0]);
    close(sv[1]);
}

enum group { g_calls, g_cxx, g_socketpair, g_fire10, g_fire10000, g_timers };

void define_measures()
{
    static std::vector<char *> names;
    auto add = [](const char *name, int calls, int group) {
        names.push_back(strdup(name));
        measures.push_back({names.back(), calls, group});
    };
    for (const char *c : {"mutex_take", "mutex_release", "sem_take", "sem_release", "event_send", "event_recv",
                          "mb_send", "mb_recv", "mq_send", "mq_recv", "channel_send", "channel_recv", "refusal",
                          "tick_get"}) {
        char n[64];
        snprintf(n, sizeof n, "call/%s", c);
        add(n, 1, g_calls);
        snprintf(n, sizeof n, "syscall/%s", c);
        add(n, 1, g_calls);
    }
    for (const char *c : {"mutex_lock", "mutex_unlock", "mutex_try_lock", "sem_acquire", "sem_try_acquire",
                          "event_send", "mb_send", "mq_send"}) {
        char n[64];
        snprintf(n, sizeof n, "c/%s", c);
        add(n, 1, g_cxx);
        snprintf(n, sizeof n, "cxx/%s", c);
        add(n, 1, g_cxx);
    }
    add("socketpair_create", 1, g_socketpair);
    add("socketpair_close", 1, g_socketpair);
    for (int n : {10, 10000}) {
        const int group = n == 10 ? g_fire10 : g_fire10000;
        char name[64];
        for (const char *what : {"fire", "wake", "list_sweep", "tail_walk_refire"}) {
            snprintf(name, sizeof name, "%s/%d", what, n);
            add(name, fires, group);
            if (n == 10 && strcmp(what, "fire") == 0)
                add("fire/10/other_thread", fires, group);
        }
    }
    for (int p = 0; p < 3; ++p)
        for (int s = 0; s < 3; ++s) {
            for (const char *what : {"timer_start", "timer_stop", "timer_restart", "heap_start", "heap_stop",
                                     "heap_restart"})
                add(named(what, p, sizes[s]), measured_starts, g_timers + p * 3 + s);
            for (const char *what : {"head_walk", "tail_walk", "list_unlink", "heap_insert"})
                add(named(what, p, sizes[s]), measured_peer_starts, g_timers + p * 3 + s);
        }
}

}  // namespace

int main(int argc, char **argv)
{
    define_measures();
    if (argc < 2) {
        fprintf(stderr, "usage: %s --list | NAME...\n", argv[0]);
        return 2;
    }
    if (!name_ranges()) {
        fprintf(stderr, "libkel.so is not mapped into this program\n");
        return 2;
    }
    if (strcmp(argv[1], "--check-order") == 0)
        return check_peer_order();
    if (strcmp(argv[1], "--list") == 0) {
        for (const measure &m : measures)
            printf("%s %d %d\n", m.name, m.calls, m.group);
        return 0;
    }
    wanted.assign(measures.size(), false);
    std::vector<bool> groups(g_timers + 9, false);
    for (int i = 1; i < argc; ++i) {
        const int id = find(argv[i]);
        if (id < 0) {
            fprintf(stderr, "unknown scenario: %s\n", argv[i]);
            return 2;
        }
        groups[size_t(measures[size_t(id)].group)] = true;
    }
    for (size_t i = 0; i < measures.size(); ++i)
        wanted[i] = groups[size_t(measures[i].group)];
    if (groups[g_calls])
        family_calls();
    if (groups[g_cxx])
        cxx_calls();
    if (groups[g_socketpair])
        socket_pair();
    if (groups[g_fire10])
        periodic_fires(10);
    if (groups[g_fire10000])
        periodic_fires(10000);
    for (int p = 0; p < 3; ++p)
        for (int s = 0; s < 3; ++s)
            if (groups[size_t(g_timers + p * 3 + s)])
                timer_starts(p, sizes[s]);
    return 0;
}
