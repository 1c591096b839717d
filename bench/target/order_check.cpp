// SPDX-License-Identifier: Apache-2.0
// The fair peers keep the timer list's own order: the same starts, restarts
// and stops, with many equal deadlines, made on kel's timers and on both
// peers, fire in one order. kel's order is what its sweep fires; enough
// timers stay listed for its list to be searched through its index.
#include <stdio.h>

#include <vector>

#include "fake_kernel.h"
#include "peers.h"

using fake_kernel::tick;

namespace {

constexpr int timers = 300;
constexpr int rounds = 12;
constexpr int steps_per_round = 900;

struct lcg {
    uint32_t state;
    uint32_t next()
    {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }
};

struct fired {
    std::vector<int> *log;
    int id;
};

void record(void *parameter)
{
    auto *f = static_cast<fired *>(parameter);
    f->log->push_back(f->id);
}

}  // namespace

// 0 when all three orders agree, else 1 with the first difference told.
int check_peer_order()
{
    kel_system_timer_init(0);
    std::vector<int> kel_log, list_log, heap_log;
    std::vector<fired> kel_fired(timers), list_fired(timers);
    std::vector<kel_timer> kel(timers);
    std::vector<fair_list_timer> listed(timers);
    std::vector<fair_heap_timer> heaped(timers, fair_heap_timer{0, 0, 0, fair_not_listed});
    std::vector<fair_heap_timer *> slots(timers);
    fair_list list{{kel_mutex_create("order", KEL_IPC_FLAG_FIFO), long(&fake_kernel::handles[0])}, {}};
    fair_list_init(&list);
    fair_heap heap{{list.kernel.lock, list.kernel.kernel_timer}, slots.data(), 0, 0};
    for (int i = 0; i < timers; ++i) {
        kel_fired[size_t(i)] = {&kel_log, i};
        list_fired[size_t(i)] = {&list_log, i};
        fair_list_timer &l = listed[size_t(i)];
        l = {&l, &l, 0, 0, record, &list_fired[size_t(i)], false};
        kel_timer_init(&kel[size_t(i)], "order", record, &kel_fired[size_t(i)], 0, 0);
    }
    lcg g{2024u};
    for (int round = 0; round < rounds; ++round) {
        for (int step = 0; step < steps_per_round; ++step) {
            const size_t i = g.next() % timers;
            const uint32_t op = g.next() % 8;
            if (op == 0) {  // a stop, of a listed timer or not
                kel_timer_stop(&kel[i]);
                fair_list_stop(&list, &listed[i]);
                fair_heap_stop(&heap, &heaped[i]);
                continue;
            }
            if (op == 1)
                tick += g.next() % 3;
            // A start or a restart, at one of a few times: many deadlines
            // are equal, some reached from another tick.
            kel_tick_t time = 10 + 5 * (g.next() % 6);
            kel_timer_control(&kel[i], KEL_TIMER_SET_TIME, &time);
            listed[i].time = heaped[i].time = time;
            kel_timer_start(&kel[i]);
            fair_list_start(&list, &listed[i]);
            fair_heap_start(&heap, &heaped[i]);
        }
        tick += 1000;
        kel_log.clear();
        list_log.clear();
        heap_log.clear();
        kel_soft_timer_check();
        fair_list_sweep(&list);
        while (fair_heap_timer *t = fair_heap_take_first(&heap))
            heap_log.push_back(int(t - heaped.data()));
        for (const auto *peer : {&list_log, &heap_log}) {
            const char *which = peer == &list_log ? "list" : "heap";
            if (*peer == kel_log)
                continue;
            size_t at = 0;
            while (at < kel_log.size() && at < peer->size() && (*peer)[at] == kel_log[at])
                ++at;
            fprintf(stderr, "round %d: the fair %s fires %zu timers, kel %zu; first difference at %zu\n", round,
                    which, peer->size(), kel_log.size(), at);
            return 1;
        }
    }
    printf("the fair list and heap fire in kel's order: %d rounds of %d starts and stops on %d timers\n", rounds,
           steps_per_round, timers);
    kel_mutex_delete(list.kernel.lock);
    return 0;
}
