/* SPDX-License-Identifier: Apache-2.0 */
/*
 * What the library's counts are weighed against, built into a library of
 * their own with the compiler and flags of libkel itself: the fair peers of
 * a timer start and a sweep (the same kernel calls, the same order kept,
 * another structure), the bare ways of keeping deadlines in order, kernel
 * calls made straight through the C library's syscall after the library's
 * own handle check, and the callers of the C calls and of the C++ layer's
 * calls that wrap them.
 */
#ifndef KEL_BENCH_PEERS_H
#define KEL_BENCH_PEERS_H

#include <stddef.h>
#include <stdint.h>

#include "kel.h"

#define PEER_API extern "C" __attribute__((visibility("default")))

// ---- Deadlines in order ----
// A bare intrusive list sorted by deadline, earliest first, equal
// deadlines in insertion order; compared modulo 2^32 as the timer list is.
struct peer_node {
    peer_node *next, *prev;
    uint32_t deadline;
};
PEER_API void peer_list_init(peer_node *head);
PEER_API void peer_list_insert_head_walk(peer_node *head, peer_node *n);  // from the earliest on
PEER_API void peer_list_insert_tail_walk(peer_node *head, peer_node *n);  // from the latest back
PEER_API void peer_list_unlink(peer_node *n);
// One periodic fire: the first node out, its new deadline, in again from the tail.
PEER_API void peer_list_refire(peer_node *head, uint32_t period, uint32_t now);

// A binary min-heap of deadlines (by the same modular order; ties in no order).
struct peer_heap {
    uint32_t *keys;
    size_t count;
};
PEER_API void peer_heap_insert(peer_heap *h, uint32_t deadline);

// ---- The fair peers: a start and a sweep done as kel does them ----
// Both keep what kel keeps, by other means: equal deadlines fire in start
// order, a start or a stop of a listed timer is exact, and each makes the
// kernel calls of kel's own (the tick read, the lock taken and released
// through the same wrappers, the kernel timer armed for the first deadline
// with the same three calls), so that only the bookkeeping differs.
struct fair_kernel {
    kel_mutex_t lock;    // taken until it answers 0, released once
    long kernel_timer;  // armed with timer_stop, timer_control, timer_start
};
// Arms the kernel timer for `first` as kel's re-arm step does: a deadline
// that has passed is left alone, or armed to expire at once when
// `wake_now_when_passed`.
PEER_API void fair_arm(const fair_kernel *k, uint32_t first, bool wake_now_when_passed);

// (a) A binary min-heap of timer records. Each record knows its slot, so
// that a stop or a restart takes it out in O(log n); a start sequence
// number orders equal deadlines.
constexpr uint32_t fair_not_listed = 0xFFFFFFFFu;
struct fair_heap_timer {
    uint32_t time;      // each start's deadline is the tick it reads plus this
    uint32_t deadline;
    uint32_t order;     // the start sequence number
    uint32_t slot;      // its index in the heap, or fair_not_listed
};
struct fair_heap {
    fair_kernel kernel;
    fair_heap_timer **slots;  // room for every timer
    uint32_t count;
    uint32_t starts;
};
PEER_API void fair_heap_start(fair_heap *h, fair_heap_timer *t);
PEER_API void fair_heap_stop(fair_heap *h, fair_heap_timer *t);
// The first timer out of the heap (null when empty), under the lock.
PEER_API fair_heap_timer *fair_heap_take_first(fair_heap *h);

// (b) A sorted list of timer records whose sweep does what kel's does: it
// lets the lock go around each function and takes it back, reads the tick
// again, relinks a periodic timer by a walk from the tail, stops at the
// frontmost timer it relinked (so none fires twice in one sweep) and arms
// the kernel timer once, at its end.
struct fair_list_timer {
    fair_list_timer *next, *prev;  // to itself while not listed
    uint32_t time, deadline;
    void (*func)(void *parameter);
    void *parameter;
    bool periodic;
};
struct fair_list {
    fair_kernel kernel;
    fair_list_timer head;  // head.next is the first timer
};
PEER_API void fair_list_init(fair_list *l);
PEER_API void fair_list_start(fair_list *l, fair_list_timer *t);  // a walk from the tail
PEER_API void fair_list_stop(fair_list *l, fair_list_timer *t);
PEER_API void fair_list_sweep(fair_list *l);

// ---- Kernel calls made directly ----
PEER_API kel_err_t peer_mutex_take(kel_mutex_t m, kel_int32_t time);
PEER_API kel_err_t peer_mutex_release(kel_mutex_t m);
PEER_API kel_err_t peer_sem_take(kel_sem_t s, kel_int32_t time);
PEER_API kel_err_t peer_sem_release(kel_sem_t s);
PEER_API kel_err_t peer_event_send(kel_event_t e, kel_uint32_t set);
PEER_API kel_err_t peer_event_recv(kel_event_t e, kel_uint32_t set, kel_uint8_t opt, kel_int32_t timeout,
                                   kel_uint32_t *recved);
PEER_API kel_err_t peer_mb_send(kel_mailbox_t mb, kel_ubase_t value);
PEER_API kel_err_t peer_mb_recv(kel_mailbox_t mb, kel_ubase_t *value, kel_int32_t timeout);
PEER_API kel_err_t peer_mq_send(kel_mq_t mq, const void *buffer, kel_size_t size);
PEER_API kel_err_t peer_mq_recv(kel_mq_t mq, void *buffer, kel_size_t size, kel_int32_t timeout);
PEER_API kel_err_t peer_channel_send(int fd, kel_channel_msg_t data);
PEER_API kel_err_t peer_channel_recv(int fd, kel_channel_msg_t data);
PEER_API kel_tick_t peer_tick_get(void);

// ---- Callers: a C call, and the C++ layer's call that wraps it ----
// Each pair does the same: the C one with the C call, the C++ one with the
// member function of kel.hpp that wraps it.
#ifdef __cplusplus
#include "kel.hpp"
PEER_API void c_mutex_lock(kel_mutex_t h);
PEER_API void cxx_mutex_lock(kel::mutex &m);
PEER_API void c_mutex_unlock(kel_mutex_t h);
PEER_API void cxx_mutex_unlock(kel::mutex &m);
PEER_API bool c_mutex_try_lock(kel_mutex_t h);
PEER_API bool cxx_mutex_try_lock(kel::mutex &m);
PEER_API bool c_sem_acquire(kel_sem_t h);
PEER_API bool cxx_sem_acquire(kel::semaphore &s);
PEER_API bool c_sem_try_acquire(kel_sem_t h);
PEER_API bool cxx_sem_try_acquire(kel::semaphore &s);
PEER_API bool c_event_send(kel_event_t h, kel_uint32_t bits);
PEER_API bool cxx_event_send(kel::event &e, kel_uint32_t bits);
PEER_API bool c_mb_send(kel_mailbox_t h, kel_uint32_t word);
PEER_API bool cxx_mb_send(kel::mailbox &mb, kel_uint32_t word);
PEER_API bool c_mq_send(kel_mq_t h, const uint32_t &message);
PEER_API bool cxx_mq_send(kel::message_queue<uint32_t> &q, const uint32_t &message);
#endif

#endif
