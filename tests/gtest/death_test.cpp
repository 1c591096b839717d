// SPDX-License-Identifier: Apache-2.0
// GoogleTest's death tests in a kel test: the framework runs the statement
// in a child it forks and learns how the child ended from waitpid, the name
// libkel exports. For a child the kernel did not start that is the C
// library's call, so the status word means what GoogleTest reads in it; here
// on the fixture, with the kernel's timer service waiting in the parent.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "kelsim_gtest.hpp"

namespace {

class Death : public kelsim_gtest::VirtualTimeTest
{
};

[[noreturn]] void fall_over()
{
    std::fputs("falling over\n", stderr);
    std::abort();
}

TEST_F(Death, AnAbortAnExitAndASignalEndTheChildAsGoogleTestExpects)
{
    EXPECT_DEATH(fall_over(), "falling over");
    EXPECT_EXIT(std::_Exit(3), ::testing::ExitedWithCode(3), "");
    EXPECT_EXIT(std::raise(SIGTERM), ::testing::KilledBySignal(SIGTERM), "");
    // The parent's kernel is as it was.
    EXPECT_TRUE(advance(10));
    EXPECT_EQ(now(), 10u);
}

}  // namespace
