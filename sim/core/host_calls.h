/* SPDX-License-Identifier: Apache-2.0 */
// A kel thread that waits in the host, outside the kernel (a descriptor, a
// sleep, a poll), lets the other kel threads run: libkelsim takes the C
// library's blocking calls (core/host_call_wrappers.cpp), and one that
// would block gives the CPU up for as long as it waits and takes its place
// among the ready threads again when it returns, as a host thread's kernel
// call does. A call that would not block, and every call of a thread that is
// not a kel thread (or where no scheduler needs it: the parallel scheduler
// in real time), goes straight to the C library.
//
// In virtual time a host call in progress holds the clock, as a host thread
// outside the kernel does: what it waits for comes from outside, at a
// moment only the host decides. One exception: a read, poll or select on
// connected sockets whose other ends are open in this very process
// (libkel's socket pair between two threads) can only be ended by another
// thread of the process, so it lets the clock move; before the clock moves
// or a verdict is given, the kernel looks whether one of its descriptors
// has become ready, and then waits for its thread instead. (The kernel assumes no other process
// holds that other end.)
// Functions named _locked want the kernel lock held.
#pragma once

#include <poll.h>

#include <atomic>
#include <string>

#include "core/thread_record.h"

namespace kelsim {

struct host_call {
    const char *name;          // the C library's name for the call ("recv")
    int fd = -1;               // the descriptor it waits on, or -1
    int count = 0;             // how many it waits on (a poll's, a select's)
    // A wait whose every descriptor's other end is open in this process,
    // and what it waits for on each: what is looked at before the clock moves.
    bool in_process = false;
    static constexpr int most_watched = 8;
    pollfd watched[most_watched] = {};
    int watching = 0;
    // The call has returned on the host thread that made it; its thread is
    // about to take its place among the ready ones. Read without the lock.
    std::atomic<bool> returned{false};
    thread_record *thread = nullptr;
    char what[32] = "";  // "host call recv": what its thread waits in
    host_call *next = nullptr;  // the calls in progress
    host_call *prev = nullptr;

    host_call(const char *call, int descriptor, short wanted) : name(call), fd(descriptor)
    {
        if (descriptor >= 0) {
            count = 1;
            watched[0] = pollfd{descriptor, wanted, 0};
            watching = 1;
        }
    }
};

// Virtual time must stand still: a host call is in progress that only the
// host can end, or one has returned (or is about to) and its thread has
// yet to run.
bool host_calls_hold_the_clock_locked();
// A kel thread's host call has returned, or its descriptor in this process
// is ready: the thread is about to run, and a settle waits for it.
bool host_call_returning_locked();
// What a report says of the call: "recv on fd 5, whose other end is in
// this process"; of its descriptor alone, "fd 5, whose ..." (or nothing).
std::string host_call_text(const host_call &call);
std::string host_call_descriptor_text(const host_call &call);

}  // namespace kelsim
