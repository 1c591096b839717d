// SPDX-License-Identifier: Apache-2.0
// Repeatable runs: in virtual time under the single-CPU scheduler the same
// program gives the same run, call for call, thread for thread and answer
// for answer, with or without a seed. Each run is a child process started
// from the same state, like a fresh start of the program.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kel.h"
#include "kelsim.h"

#include "file_text.h"

namespace {

// Three workers of two priorities pass messages through a mailbox and a
// mutex, delay, and note who did what when; the main thread moves time.
struct workload {
    kel_mailbox_t box = nullptr;
    kel_mutex_t lock = nullptr;
    std::string notes;
    std::map<uintptr_t, int> addresses;

    // Handles, counts, ticks and small negative statuses as they are; an
    // address by the order in which it first appeared. Where the host puts
    // a thread's stack is the host's business (ThreadSanitizer moves them),
    // but which call passes which buffer is part of the run.
    std::string word(uintptr_t w)
    {
        char text[24];
        if (w < 0x1000000 || (w <= 0xFFFFFFFFu && w >= 0xFFFF0000u)) {
            std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(w));
            return text;
        }
        auto it = addresses.emplace(w, static_cast<int>(addresses.size())).first;
        return "address#" + std::to_string(it->second);
    }

    void note(const char *who, const char *what, long value)
    {
        char line[96];
        std::snprintf(line, sizeof line, "%u %s %s %ld\n", static_cast<unsigned>(kel_tick_get()), who, what, value);
        notes += line;
    }

    static void producer(void *self)
    {
        auto *w = static_cast<workload *>(self);
        for (long i = 0; i < 6; ++i) {
            kel_mb_send_wait(w->box, static_cast<kel_ubase_t>(i), KEL_WAIT_FOREVER);
            w->note("producer", "sent", i);
            kel_thread_mdelay(static_cast<kel_int32_t>(i % 3));
        }
    }

    static void consumer(void *self)
    {
        auto *w = static_cast<workload *>(self);
        const char *me = kel_thread_self() == kel_thread_find(const_cast<char *>("consA")) ? "consA" : "consB";
        for (;;) {
            kel_ubase_t value = 0;
            if (kel_mb_recv(w->box, &value, 4) != 0) {
                w->note(me, "timed out", 0);
                return;
            }
            kel_mutex_take(w->lock, KEL_WAIT_FOREVER);
            w->note(me, "got", static_cast<long>(value));
            kel_thread_mdelay(1);
            kel_mutex_release(w->lock);
        }
    }

    // `text` with every 0x word in it shown as word() shows it.
    std::string words_renamed(const std::string &text)
    {
        std::string out;
        for (size_t i = 0; i < text.size();) {
            if (text.compare(i, 2, "0x") == 0 && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
                size_t end = i + 2;
                while (end < text.size() && std::isxdigit(static_cast<unsigned char>(text[end])))
                    ++end;
                out += word(static_cast<uintptr_t>(std::stoull(text.substr(i + 2, end - i - 2), nullptr, 16)));
                i = end;
            } else {
                out += text[i++];
            }
        }
        return out;
    }

    std::string run()
    {
        kelsim_trace_enable(1);
        box = kel_mb_create("box", 2, 0);
        lock = kel_mutex_create("lock", 0);
        struct {
            const char *name;
            void (*entry)(void *);
            kel_uint8_t priority;
        } threads[] = {{"producer", producer, 12}, {"consA", consumer, 10}, {"consB", consumer, 10}};
        for (const auto &t : threads) {
            kel_thread_t h = kel_thread_create(t.name, t.entry, this, 16384, t.priority, 5);
            if (h == nullptr || kel_thread_startup(h) != 0)
                return "start failed";
        }
        for (int i = 0; i < 30; ++i)
            kelsim_advance(1);
        std::string out = notes;
        kelsim_call c{};
        for (size_t i = 0; kelsim_trace_get(i, &c) == 0; ++i) {
            out += std::to_string(c.nr) + "/" + std::to_string(c.nargs);
            for (int a = 0; a < c.nargs; ++a)
                out += " " + word(c.args[a]);
            out += " -> " + word(c.result) + "\n";
        }
        return out;
    }
};

std::string read_and_remove(const std::string &path)
{
    const std::string text = sched_test::file_text(path);
    std::remove(path.c_str());
    return text.empty() ? "no timeline" : text;
}

// Runs the workload in a child process, with `seed` if it is not 0, and
// answers what it wrote.
std::string run_in_child(uint64_t seed)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe failed";
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        kelsim_use_virtual_time(1);
        if (seed != 0)
            kelsim_set_seed(seed);
        // The timeline too: spans, calls and answers, in file order.
        const std::string timeline = "repeat_timeline_" + std::to_string(getpid()) + ".json";
        kelsim_timeline_open(timeline.c_str());
        workload w;
        std::string out = w.run();
        kelsim_timeline_close();
        out += w.words_renamed(read_and_remove(timeline));
        for (size_t done = 0; done < out.size();) {
            const ssize_t n = write(fds[1], out.data() + done, out.size() - done);
            if (n <= 0)
                _exit(1);
            done += static_cast<size_t>(n);
        }
        _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    // wait4, not waitpid: libkel exports a waitpid of its own, which would
    // enter the kernel from this process.
    int status = 0;
    wait4(child, &status, 0, nullptr);
    return out;
}

class Repeat : public ::testing::TestWithParam<uint64_t> {};

TEST_P(Repeat, TwentyRunsOfOneProgramAreTheSameRun)
{
    if (std::getenv("KELSIM_SEED") != nullptr || std::getenv("KELSIM_SCHED") != nullptr)
        GTEST_SKIP() << "the environment sets the schedule";
    const std::string first = run_in_child(GetParam());
    // tests/sched/golden.cmake keeps one run as a golden copy.
    if (const char *keep = std::getenv("KEL_TEST_REPEAT_OUT")) {
        if (std::FILE *f = std::fopen(keep, "w")) {
            std::fwrite(first.data(), 1, first.size(), f);
            std::fclose(f);
        }
    }
    ASSERT_NE(first.find(" got 5"), std::string::npos) << first;
    ASSERT_NE(first.find(" -> "), std::string::npos) << first;
    ASSERT_NE(first.find("\"traceEvents\""), std::string::npos) << first;
    for (int i = 1; i < 20; ++i)
        ASSERT_EQ(run_in_child(GetParam()), first) << "run " << i;
}

// 0: the plain order; the others: seeds.
INSTANTIATE_TEST_SUITE_P(Schedules, Repeat, ::testing::Values(0u, 1u, 77u));

}  // namespace
