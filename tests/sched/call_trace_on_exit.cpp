// SPDX-License-Identifier: Apache-2.0
// Linked into the programs whose runs are kept as golden copies: with
// KEL_TEST_CALL_TRACE=path in the environment the program records its gate
// calls from the start and writes them to path as it exits, one call a
// line ("nr/nargs word... -> answer", words in hex). golden.cmake compares
// them; without the variable nothing changes.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "kelsim.h"

namespace {

const char *trace_path = nullptr;

void write_trace()
{
    std::FILE *f = std::fopen(trace_path, "w");
    if (f == nullptr)
        return;
    kelsim_call c{};
    for (size_t i = 0; kelsim_trace_get(i, &c) == 0; ++i) {
        std::fprintf(f, "%ld/%d", c.nr, c.nargs);
        for (int a = 0; a < c.nargs; ++a)
            std::fprintf(f, " 0x%" PRIxPTR, c.args[a]);
        std::fprintf(f, " -> 0x%" PRIxPTR "\n", c.result);
    }
    std::fclose(f);
}

__attribute__((constructor)) void record_calls_if_asked()
{
    trace_path = std::getenv("KEL_TEST_CALL_TRACE");
    if (trace_path == nullptr || trace_path[0] == '\0')
        return;
    kelsim_trace_enable(1);
    std::atexit(write_trace);
}

}  // namespace
