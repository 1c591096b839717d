// SPDX-License-Identifier: Apache-2.0
/**
 * @file kelsim_gtest.hpp
 * @brief GoogleTest on the hosted kernel's virtual time, header only.
 *
 * A test fixture whose tests run on the explicit virtual clock with the
 * software-timer service up, and which turns the kernel's verdict (nothing
 * can happen any more, a deadlock) into a failure of the running test with
 * the kernel's report, where the test would otherwise have hung:
 *
 *     class Heartbeat : public kelsim_gtest::VirtualTimeTest {};
 *     TEST_F(Heartbeat, Beats) {
 *         ...
 *         ASSERT_TRUE(run_until([&] { return hb.seen == 3; }, 1000));
 *     }
 *
 * The clock is chosen at the first kernel call, so nothing may call the
 * kernel before the fixture's first test starts (no kernel calls in global
 * constructors or in main() before RUN_ALL_TESTS()). A verdict ends the
 * process with KELSIM_EXIT_STUCK once the failure is reported, and the report
 * asked for with --gtest_output (XML or JSON) written: the kernel's threads
 * are stuck for good, so no later test could run in it; run each test in a
 * process of its own (gtest_discover_tests does) to see the rest.
 */
#ifndef KELSIM_GTEST_HPP
#define KELSIM_GTEST_HPP

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <type_traits>

#include "kel.h"
#include "kelsim.h"

/** GoogleTest on the hosted kernel's virtual time. */
namespace kelsim_gtest {

/** What a status of kelsim_advance(), kelsim_settle() or kelsim_run_until() means. */
inline const char *status_text(int status)
{
    switch (status) {
    case KELSIM_OK:
        return "KELSIM_OK";
    case KELSIM_LIMIT:
        return "KELSIM_LIMIT (the limit passed and the predicate never held)";
    case KELSIM_SPINNING:
        return "KELSIM_SPINNING (a kel thread would not give up the CPU)";
    case KELSIM_DEADLOCK:
        return "KELSIM_DEADLOCK (mutex owners and waiters in a cycle)";
    case KELSIM_INVALID:
        return "KELSIM_INVALID (a bad argument)";
    default:
        return "an unknown status";
    }
}

/** Success for #KELSIM_OK; otherwise a failure that names @p what and the status. */
inline ::testing::AssertionResult status_ok(int status, const std::string &what)
{
    if (status == KELSIM_OK)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << what << " answered " << status << ", " << status_text(status)
                                         << ", at tick " << kelsim_tick();
}

/** kelsim_advance(@p ticks), checked: ASSERT_TRUE(kelsim_gtest::advance(10)). */
inline ::testing::AssertionResult advance(kel_tick_t ticks)
{
    return status_ok(kelsim_advance(ticks), "kelsim_advance(" + std::to_string(ticks) + ")");
}

/** kelsim_settle(), checked. */
inline ::testing::AssertionResult settle() { return status_ok(kelsim_settle(), "kelsim_settle()"); }

/**
 * kelsim_run_until() with any callable that answers whether the awaited
 * state holds, checked: success once it holds; a failure that says what
 * happened when @p max_ticks passed first or the kernel answered otherwise.
 */
template <typename Predicate>
::testing::AssertionResult run_until(Predicate &&holds, kel_tick_t max_ticks)
{
    // Asked through a lambda of its own, whose address is an object's
    // address whatever the callable is (a plain function's is not).
    auto ask = [&holds]() -> bool { return static_cast<bool>(holds()); };
    using asker = decltype(ask);
    const kel_tick_t from = kelsim_tick();
    const int status = kelsim_run_until(
        [](void *ctx) -> int { return (*static_cast<asker *>(ctx))() ? 1 : 0; }, &ask, max_ticks);
    if (status == KELSIM_LIMIT)
        return ::testing::AssertionFailure() << "the awaited state did not come within " << max_ticks
                                             << " ticks (from tick " << from << " to " << kelsim_tick() << ")";
    return status_ok(status, "kelsim_run_until(..., " + std::to_string(max_ticks) + ")");
}

/**
 * The fixture: explicit virtual time (kelsim_use_virtual_time(1); the clock
 * moves only in advance(), run_until() and their kelsim_ counterparts), the
 * timer service started once for the process, and the verdict handler that
 * fails the running test with the kernel's report.
 */
class VirtualTimeTest : public ::testing::Test
{
public:
    /** The timer service's stack, in bytes. */
    static constexpr kel_uint32_t timer_stack_size = 8192;

    /** Virtual time, the verdict handler and the timer service, once per process. */
    static void SetUpTestSuite() { start_kernel(); }

protected:
    /** As SetUpTestSuite(), for a suite that replaced it. */
    void SetUp() override { start_kernel(); }

    /** kelsim_gtest::advance(). */
    static ::testing::AssertionResult advance(kel_tick_t ticks) { return kelsim_gtest::advance(ticks); }
    /** kelsim_gtest::settle(). */
    static ::testing::AssertionResult settle() { return kelsim_gtest::settle(); }
    /** kelsim_gtest::run_until(). */
    template <typename Predicate>
    static ::testing::AssertionResult run_until(Predicate &&holds, kel_tick_t max_ticks)
    {
        return kelsim_gtest::run_until(std::forward<Predicate>(holds), max_ticks);
    }
    /** The virtual tick now. */
    static kel_tick_t now() { return kelsim_tick(); }

private:
    // Once per process: the clock before the first kernel call, and one timer
    // service (each kel_system_timer_init() would start another).
    static void start_kernel()
    {
        static const bool started = [] {
            kelsim_use_virtual_time(1);
            kelsim_on_verdict(&fail_with_verdict, nullptr);
            kel_system_timer_init(timer_stack_size);
            return true;
        }();
        (void)started;
    }

    // Called by the kernel's own thread; the process ends with
    // KELSIM_EXIT_STUCK when it returns, so the test's end is printed here,
    // and GoogleTest's report (--gtest_output), which it writes only once
    // every test has run, is written now.
    static void fail_with_verdict(const char *report, void *)
    {
        ::testing::UnitTest &unit = *::testing::UnitTest::GetInstance();
        const ::testing::TestInfo *test = unit.current_test_info();
        if (test == nullptr) {
            std::fputs(report, stderr);
            std::fprintf(stderr, "kelsim_gtest: the verdict came outside any test; the process ends with status %d\n",
                         KELSIM_EXIT_STUCK);
            write_report(unit);
            return;
        }
        ADD_FAILURE() << "the kernel's verdict: nothing can happen any more in this test\n"
                      << report << not_run(unit, test);
        std::printf("[  FAILED  ] %s.%s (the kernel's verdict; the process ends with status %d)\n",
                    test->test_suite_name(), test->name(), KELSIM_EXIT_STUCK);
        std::fflush(stdout);
        write_report(unit);
    }

    // The tests this process was to run after the stuck one: GoogleTest's
    // report lists them as it lists tests that passed, so the failure says.
    static std::string not_run(const ::testing::UnitTest &unit, const ::testing::TestInfo *stuck)
    {
        std::string names;
        for (int i = 0; i < unit.total_test_suite_count(); ++i) {
            const ::testing::TestSuite &suite = *unit.GetTestSuite(i);
            for (int j = 0; j < suite.total_test_count(); ++j) {
                const ::testing::TestInfo &t = *suite.GetTestInfo(j);
                if (&t != stuck && t.should_run() && t.result()->start_timestamp() == 0)
                    names += std::string(names.empty() ? "" : ", ") + t.test_suite_name() + "." + t.name();
            }
        }
        return names.empty() ? "" : "the tests after it never ran in this process: " + names + "\n";
    }

    // The XML or JSON report of --gtest_output (GTEST_OUTPUT), if asked for,
    // with the running test as it stands.
    static void write_report(::testing::UnitTest &unit)
    {
        if (::testing::TestEventListener *writer = unit.listeners().default_xml_generator())
            writer->OnTestIterationEnd(unit, 0);
    }
};

}  // namespace kelsim_gtest

#endif  // KELSIM_GTEST_HPP
