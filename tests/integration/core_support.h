/* SPDX-License-Identifier: Apache-2.0 */
// What the core kernel tests share: virtual time, and kel threads that run a
// body and keep its answer for the test to look at once time has settled.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "kel.h"
#include "kelsim.h"

namespace core_test {

class kel_task {
public:
    explicit kel_task(std::function<kel_err_t()> body) : body_(std::move(body)) {}

    bool done() const { return done_.load(); }
    kel_err_t result() const { return result_.load(); }

    static void entry(void *self)
    {
        auto *t = static_cast<kel_task *>(self);
        t->result_ = t->body_();
        t->done_ = true;
    }

private:
    std::function<kel_err_t()> body_;
    std::atomic<bool> done_{false};
    std::atomic<kel_err_t> result_{0};
};

class CoreTest : public ::testing::Test {
protected:
    void SetUp() override { kelsim_use_virtual_time(1); }

    void TearDown() override
    {
        kelsim_settle();
        // A task still blocked (a failed test) keeps its body: its thread
        // may wake later, after this fixture is gone.
        for (auto &t : tasks_)
            if (!t->done())
                t.release();
    }

    // Starts a kel thread running `body` and returns once it has blocked in
    // the kernel or finished.
    kel_task &run(std::function<kel_err_t()> body, const char *name = "core")
    {
        tasks_.push_back(std::make_unique<kel_task>(std::move(body)));
        kel_task &t = *tasks_.back();
        kel_thread_t thread = kel_thread_create(name, kel_task::entry, &t, 16384, 10, 10);
        EXPECT_NE(thread, nullptr);
        if (thread != nullptr) {
            EXPECT_EQ(kel_thread_startup(thread), 0);
        }
        kelsim_settle();
        return t;
    }

private:
    std::deque<std::unique_ptr<kel_task>> tasks_;
};

}  // namespace core_test
