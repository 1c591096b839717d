// SPDX-License-Identifier: Apache-2.0
// Every part of the C++ layer put to use once, so that its templates are
// instantiated under the strict flags of this check: the header alone
// would show the warnings of only the code that needs no instantiation.
#include <chrono>
#include <mutex>

#include <kel.hpp>

namespace {

struct message {
    int id;
    char text[5];
};

}  // namespace

// Most results are added into score, which is returned, so the calls count as used. The operands
// of a sum have no fixed order of evaluation, so no call may rely on a neighbour in the same
// expression having run first.
int kel_cxx_layer_use()
{
    using namespace std::chrono_literals;
    int score = 0;

    kel::mutex m, n("n");
    {
        std::lock_guard<kel::mutex> g(m);
        // The constructor of unique_lock that takes a duration calls try_lock_for, so the lock may
        // not be owned afterwards.
        std::unique_lock<kel::mutex> u(n, 5ms);
        score += u.owns_lock();
    }
    {
        std::scoped_lock both(m, n);
    }
    // The two deadlines come from different clocks, so the template is instantiated for the
    // kernel's clock and for a standard one.
    score += m.try_lock() + m.try_lock_for(kel::forever) + m.try_lock_until(kel::clock::now() + 3ms) +
             m.try_lock_until(std::chrono::steady_clock::now() + 1s);

    kel::semaphore s(0, "s");
    // 1.5ms has a floating-point count, unlike the integer durations elsewhere, so the conversion
    // from a fraction is compiled too.
    score += s.acquire() + s.try_acquire() + s.try_acquire_for(1.5ms) +
             s.try_acquire_until(kel::clock::now() + std::chrono::microseconds(10)) + s.release(2);

    kel::event e;
    score += e.send(3) + e.wait_any(3, 0s).has_value() + e.wait_all(3).has_value();

    kel::mailbox mb(4, "mb");
    // The largest count of hours overflows if it is simply multiplied into a finer unit of the
    // same width.
    score += mb.send(1) + mb.send_for(2, 1min) + mb.receive_for(std::chrono::hours::max()).has_value();

    kel::message_queue<message> q(3, "q");
    score += q.send(message{}) + q.send_urgent(message{1, "x"}) + q.receive_for(10ms).has_value();

    kel::completion c;
    c.done();
    score += c.wait_for(kel::forever) + c.wait();

    int captured[40] = {};
    // The closure carries 40 ints by value and writes to score through a reference, so join() has
    // to come before score is used again or goes out of scope.
    kel::thread t("t", [&score, captured] { score += captured[3]; });
    score += t.join();
    kel::thread options("o", [] {}, kel::thread_options{4096, 5, 10});
    kel::thread moved = std::move(options);
    score += moved.detach();

    kel::timer::start_service();
    kel::timer beat("beat", 10ms, [&beat] { beat.stop(); }, kel::timer::periodic);
    score += beat.start() + beat.set_period(2s) + beat.active();
    kel::timer later = std::move(beat);
    score += static_cast<bool>(later) + (later.native_handle() != nullptr);

    score += kel::this_thread::sleep_for(1us) + (kel::this_thread::get_id() != nullptr);
    score += static_cast<bool>(m) + static_cast<bool>(s) + static_cast<bool>(e) + static_cast<bool>(mb) +
             static_cast<bool>(q) + static_cast<bool>(c) + (m.native_handle() != nullptr);
    return score;
}
