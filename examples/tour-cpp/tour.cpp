// SPDX-License-Identifier: Apache-2.0
// The tour of kel, written with the C++ layer (kel.hpp): the same five
// scenes and the same timeline as the C tour, stamped with the system tick
// (1 tick = 1 ms).
//
//   1. a producer hands jobs to a worker through a message queue; the worker
//      answers each one through a mailbox;
//   2. two threads share a counter under a mutex and report through an event;
//   3. a client asks a server a question over a channel and gets a reply;
//   4. the built-in devices: zeros from "zero", a line out through "console";
//   5. software timers: a periodic heartbeat and a one-shot alarm.
//
// Threads run lambdas and are joined when their scene ends; every kernel
// object is released by its destructor. Channels and devices have no C++
// types of their own: their scenes call the C functions, which kel.hpp
// brings along.
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "kel.hpp"

using namespace std::chrono_literals;

namespace {

kel::clock::time_point start;  // set first thing in main

// One line of the timeline: "[  12 ms] worker    took job 1".
void say(const char *who, const char *fmt, ...) KEL_PRINTF(2, 3);
void say(const char *who, const char *fmt, ...)
{
    char text[160];
    va_list args;
    va_start(args, fmt);
    kel_vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(kel::clock::now() - start);
    std::printf("[%4lld ms] %-9s %s\n", static_cast<long long>(since.count()), who, text);
    std::fflush(stdout);
}

// A step that did not go as it should; the tour then ends with status 1.
int problems;
void expect(bool ok, const char *what)
{
    if (!ok) {
        problems++;
        say("main", "PROBLEM: %s", what);
    }
}

// ---- 1. Message queue and mailbox -------------------------------------------

struct job {
    int id;
    int size;
};

constexpr int job_count = 3;

void scene_queue_and_mailbox()
{
    kel::message_queue<job> jobs(4, "jobs");  // producer -> worker
    kel::mailbox results(4, "results");      // worker -> main: the id of each finished job
    expect(jobs && results, "no queue or mailbox");

    kel::thread worker("worker", [&] {
        for (int n = 0; n < job_count; n++) {
            const std::optional<job> j = jobs.receive_for(kel::forever);
            if (!j)
                return;
            say("worker", "took job %d, working for %d ms", j->id, j->size);
            kel::this_thread::sleep_for(std::chrono::milliseconds(j->size));
            results.send(static_cast<kel_uint32_t>(j->id));
        }
    });
    kel::thread producer("producer", [&] {
        for (int i = 1; i <= job_count; i++) {
            const job j{i, i * 10};
            say("producer", "queueing job %d (size %d)", j.id, j.size);
            jobs.send(j);
        }
    });
    expect(worker && producer, "a thread did not start");
    for (int n = 0; n < job_count; n++) {
        const std::optional<kel_uint32_t> id = results.receive_for(kel::forever);
        expect(id.has_value(), "no answer in the mailbox");
        if (id)
            say("main", "mailbox says job %u is done", static_cast<unsigned>(*id));
    }
}

// ---- 2. Mutex and event -------------------------------------------------------

void scene_mutex_and_event()
{
    kel::mutex counter_lock("counter");
    kel::event finished("finished");
    int counter = 0;

    auto count_up = [&](const char *name, kel_uint32_t done_bit) {
        return [&, name, done_bit] {
            for (int i = 0; i < 1000; i++) {
                std::lock_guard<kel::mutex> hold(counter_lock);
                counter++;
            }
            say(name, "added 1000, sending event bit 0x%x", static_cast<unsigned>(done_bit));
            finished.send(done_bit);
        };
    };
    kel::thread a("counter-a", count_up("counter-a", 0x1));
    kel::thread b("counter-b", count_up("counter-b", 0x2));
    expect(a && b, "a thread did not start");

    // Both bits, cleared as they are taken.
    const std::optional<kel_uint32_t> got = finished.wait_all(0x3);
    std::lock_guard<kel::mutex> hold(counter_lock);
    say("main", "event bits 0x%x arrived; counter = %d", static_cast<unsigned>(got.value_or(0)), counter);
    expect(got == 0x3u && counter == 2000, "the counters did not both finish");
}

// ---- 3. Channel request and reply ---------------------------------------------

void scene_channel()
{
    kel::semaphore server_ready(0, "ready");
    kel::thread server("server", [&] {
        const int fd = kel_channel_open("clock", KEL_CHANNEL_FLAG_CREATE);
        server_ready.release();
        kel_channel_msg request;
        if (kel_channel_recv(fd, &request) == KEL_OK) {
            // The request's buffer is the client's; the answer goes back in it.
            say("server", "asked \"%s\", answering", static_cast<char *>(request.u.b.buf));
            kel_snprintf(static_cast<char *>(request.u.b.buf), static_cast<kel_size_t>(request.u.b.length),
                         "tick %u", static_cast<unsigned>(kel_tick_get()));
            kel_channel_reply(fd, &request);
        }
        kel_channel_close(fd);
    });
    server_ready.acquire();

    char question[32] = "what time is it?";
    const int fd = kel_channel_open("clock", 0);
    kel_channel_msg request{}, reply{};
    request.u.b.buf = question;
    request.u.b.length = sizeof question;
    say("client", "sending \"%s\"", question);
    const kel_err_t rc = kel_channel_send_recv(fd, &request, &reply);
    expect(rc == KEL_OK, "the channel request got no reply");
    if (rc == KEL_OK)
        say("client", "reply: \"%s\"", static_cast<char *>(reply.u.b.buf));
    kel_channel_close(fd);
}

// ---- 4. Built-in devices --------------------------------------------------------

void scene_devices()
{
    unsigned char zeros[8];
    std::memset(zeros, 0xAA, sizeof zeros);
    kel_device_t zero = kel_device_find("zero");
    const kel_size_t n = kel_device_read(zero, 0, zeros, sizeof zeros);
    say("main", "read %u bytes from \"zero\": first %u, last %u", static_cast<unsigned>(n), zeros[0], zeros[7]);
    expect(n == sizeof zeros && zeros[0] == 0 && zeros[7] == 0, "\"zero\" gave something else");

    kel_device_t console = kel_device_find("console");
    expect(console != nullptr && kel_device_open(console, 0) == KEL_OK, "no console");
    if (console == nullptr)
        return;
    say("main", "\"console\" has been opened %u time(s); writing to it:", console->ref_count);
    const char line[] = "          (this line went through the console device)\n";
    expect(kel_device_write(console, 0, line, sizeof line - 1) == sizeof line - 1, "the console lost bytes");
    kel_device_close(console);
}

// ---- 5. Software timers -----------------------------------------------------------

// Timer callables run on the timer service thread.
void scene_timers()
{
    kel::semaphore alarm_rang(0, "alarm");
    kel::timer::start_service();
    int beats = 0;
    kel::timer beat("beat", 50ms, [&beats] { say("timer", "heartbeat %d", ++beats); }, kel::timer::periodic);
    kel::timer alarm("alarm", 180ms, [&alarm_rang] {
        say("timer", "one-shot alarm");
        alarm_rang.release();
    }, kel::timer::one_shot);
    expect(beat && alarm, "no timers");
    if (!beat || !alarm)
        return;
    say("main", "starting a 50 ms heartbeat and a 180 ms alarm");
    beat.start();
    alarm.start();
    expect(alarm_rang.acquire(), "the alarm never rang");
    beat.stop();
    say("main", "alarm heard, heartbeat stopped");
    // The alarm's callable may still be returning on the timer thread: its
    // destructor waits for that before it lets the callable go.
}

}  // namespace

int main()
{
    start = kel::clock::now();
    std::printf("kel tour in C++: threads, IPC, a channel, devices and timers on the hosted kernel\n\n");

    std::printf("-- message queue and mailbox\n");
    scene_queue_and_mailbox();
    std::printf("\n-- mutex and event\n");
    scene_mutex_and_event();
    std::printf("\n-- channel\n");
    scene_channel();
    std::printf("\n-- devices\n");
    scene_devices();
    std::printf("\n-- software timers\n");
    scene_timers();

    const auto total = std::chrono::duration_cast<std::chrono::milliseconds>(kel::clock::now() - start);
    std::printf("\ntour over after %lld ms%s\n", static_cast<long long>(total.count()),
                problems ? ", with problems" : "");
    return problems ? 1 : 0;
}
