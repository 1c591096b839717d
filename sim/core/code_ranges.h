/* SPDX-License-Identifier: Apache-2.0 */
// Where the loaded objects' code lies: the executable mappings of the
// program and of each shared library, by what the object is. The measured
// time models ask it which code is the application's own (where a thread
// may be stopped) and which is the C library's or the kernel's (whose
// instructions the counter leaves out).
#pragma once

#include <cstdint>

namespace kelsim {

enum class code_owner {
    program,    // the executable
    libkel,     // the system library the application calls
    c_library,  // the C and C++ runtime: the C library, the loader, libstdc++, libgcc_s
    kernel,     // libkelsim, this kernel
    other       // any other shared library (libm, the application's own)
};

struct code_range {
    uintptr_t first, end;
    code_owner owner;
};

// Calls `f(range, ctx)` for each executable mapping loaded now.
void for_each_code_range(void (*f)(const code_range &range, void *ctx), void *ctx);

}  // namespace kelsim
