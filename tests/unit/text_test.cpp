// SPDX-License-Identifier: Apache-2.0
// Console output, the comparisons' result types, the buffer formatters and
// the assertion handler with its macro.
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <functional>
#include <string>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kel.h"

namespace {

std::string stdout_of(const std::function<void()> &write)
{
    fflush(stdout);
    testing::internal::CaptureStdout();
    write();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// ---- kel_kprintf ----

struct KprintfCase {
    const char *name;
    std::function<void()> write;
    std::string expected;
};

const std::string k80(80, 'x');
const std::string k81 = std::string(80, 'y') + "Z";

// A wide character that the C locale cannot encode makes the formatter fail
// after it has already put "ab" into the buffer.
void kprintf_with_format_error() { kel_kprintf("ab%ls", L"\x0100"); }

TEST(KprintfTest, WritesAtMostEightyCharactersVerbatim)
{
    const KprintfCase cases[] = {
        {"exactly 80", [] { kel_kprintf("%s", k80.c_str()); }, k80},
        {"81 cut to 80", [] { kel_kprintf("%s", k81.c_str()); }, k81.substr(0, 80)},
        {"cut inside a conversion", [] { kel_kprintf("%s%d", k80.substr(0, 78).c_str(), 12345); },
         k80.substr(0, 78) + "12"},
        {"500 cut to 80", [] { kel_kprintf("%s", std::string(500, 'q').c_str()); }, std::string(80, 'q')},
        {"empty text", [] { kel_kprintf("%s", ""); }, ""},
        {"percent in the text is data", [] { kel_kprintf("%s", "%d %s %n"); }, "%d %s %n"},
        {"values formatted", [] { kel_kprintf("%d-%s-%c", -42, "x", 'z'); }, "-42-x-z"},
        {"no newline added", [] { kel_kprintf("a"); kel_kprintf("%s", "b"); }, "ab"},
    };
    for (const KprintfCase &c : cases)
        EXPECT_EQ(stdout_of(c.write), c.expected) << c.name;
}

TEST(KprintfTest, FormattingErrorWritesNothing)
{
    char probe[8];
    if (snprintf(probe, sizeof probe, "ab%ls", L"\x0100") >= 0)
        GTEST_SKIP() << "this C library encodes the probe character, so it makes no formatting error";
    EXPECT_EQ(stdout_of(kprintf_with_format_error), "");
}

// ---- Comparisons ----

TEST(TextCompareTest, StrcasecmpOrderComesBackUnsigned)
{
    struct Case {
        const char *a, *b;
        enum { zero, below, above } order;
    };
    const Case cases[] = {
        {"Hello", "hELLO", Case::zero},
        {"", "", Case::zero},
        {"abc", "abd", Case::below},
        {"ABC", "abd", Case::below},  // case does not decide the order
        {"ab", "abc", Case::below},
        {"abd", "ABC", Case::above},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
        const kel_uint32_t r = kel_strcasecmp(c.a, c.b);
        switch (c.order) {
        case Case::zero: EXPECT_EQ(r, 0u); break;
        case Case::below: EXPECT_GE(r, 0x80000000u); break;
        case Case::above: EXPECT_GT(r, 0u); EXPECT_LT(r, 0x80000000u); break;
        }
    }
}

TEST(TextCompareTest, OtherComparisonsKeepTheSign)
{
    EXPECT_LT(kel_strcmp("abc", "abd"), 0);
    EXPECT_GT(kel_strcmp("b", "a"), 0);
    EXPECT_EQ(kel_strncmp("abX", "abY", 2), 0);
    EXPECT_LT(kel_strncmp("abX", "abY", 3), 0);
    const unsigned char lo[] = {1, 0x7F}, hi[] = {1, 0x80};
    EXPECT_LT(kel_memcmp(lo, hi, 2), 0);
    EXPECT_EQ(kel_memcmp(lo, hi, 1), 0);
}

// ---- String and memory blocks ----

TEST(TextBlockTest, StringAndMemoryHelpersBehaveAsTheCLibrary)
{
    char *copy = kel_strdup("kel");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "kel");
    kel_free(copy);  // a heap copy, released like any other block

    const char *hay = "find the needle here";
    EXPECT_EQ(kel_strstr(hay, "needle"), hay + 9);
    EXPECT_EQ(kel_strstr(hay, "absent"), nullptr);
    EXPECT_EQ(kel_strlen(hay), 20u);

    char padded[6];
    std::memset(padded, '#', sizeof padded);
    EXPECT_EQ(kel_strncpy(padded, "ab", sizeof padded), padded);
    EXPECT_EQ(std::string(padded, sizeof padded), std::string("ab\0\0\0\0", 6));

    char block[8] = "0123456";
    EXPECT_EQ(kel_memmove(block + 2, block, 4), block + 2);  // overlapping, towards the end
    EXPECT_STREQ(block, "0101236");
    EXPECT_EQ(kel_memcpy(block, "xy", 2), block);
    EXPECT_EQ(kel_memset(block + 4, 'z', 3), block + 4);
    EXPECT_STREQ(block, "xy01zzz");
}

// ---- Buffer formatting ----

kel_int32_t vformat(char *buf, kel_size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const kel_int32_t n = kel_vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

TEST(FormatTest, CountsAreTheCLibrarysEvenWhenTheBufferIsShort)
{
    char buf[8];
    EXPECT_EQ(kel_snprintf(buf, 4, "%s-%d", "hello", 7), 7);
    EXPECT_STREQ(buf, "hel");
    EXPECT_EQ(vformat(buf, 4, "%s-%d", "hello", 7), 7);
    EXPECT_STREQ(buf, "hel");
    EXPECT_EQ(kel_snprintf(nullptr, 0, "%08x", 0xBEEFu), 8);
    EXPECT_EQ(vformat(buf, sizeof buf, "%u", 42u), 2);
    EXPECT_STREQ(buf, "42");

    char whole[32];
    EXPECT_EQ(kel_sprintf(whole, "%s %d %c", "unbounded", -1, '!'), 14);
    EXPECT_STREQ(whole, "unbounded -1 !");
}

// ---- Assertions ----

struct ChildResult {
    int exit_code = -1;  // -1: did not exit normally
    std::string out;
};

// Runs f in a child process with its standard output on a pipe. The handler
// ends the process through exit, so what it printed reaches the pipe only if
// the C library's normal exit flushed it.
ChildResult run_in_child(const std::function<void()> &f)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDOUT_FILENO);
        close(fds[1]);
        f();
        fflush(stdout);
        _exit(0);
    }
    close(fds[1]);
    ChildResult r;
    char chunk[256];
    ssize_t n;
    while ((n = read(fds[0], chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            r.out.append(chunk, static_cast<size_t>(n));
    close(fds[0]);
    // Not waitpid: libkel exports that name as a kernel call.
    int status = 0;
    if (wait4(pid, &status, 0, nullptr) == pid && WIFEXITED(status))
        r.exit_code = WEXITSTATUS(status);
    return r;
}

TEST(AssertTest, HandlerPrintsOneLineAndExitsWithMinusOne)
{
    const ChildResult r = run_in_child([] { kel_assert_handler("x", "f", 12); });
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.out, "UserAPP: (x) assertion failed at function:f, line number:12 \n");
}

// The macro's expression text, function and line, from a function of known name.
void halve_even(int n) { KEL_ASSERT(n % 2 == 0); }
constexpr int kHalveEvenLine = __LINE__ - 1;

TEST(AssertTest, MacroFillsInExpressionFunctionAndLine)
{
    const ChildResult held = run_in_child([] { halve_even(4); });
    EXPECT_EQ(held.exit_code, 0);
    EXPECT_EQ(held.out, "");

    const ChildResult failed = run_in_child([] { halve_even(3); });
    EXPECT_EQ(failed.exit_code, 255);
    EXPECT_EQ(failed.out, "UserAPP: (n % 2 == 0) assertion failed at function:halve_even, line number:" +
                              std::to_string(kHalveEvenLine) + " \n");
}

}  // namespace
