// SPDX-License-Identifier: Apache-2.0
// Where the loaded objects' code lies (core/code_ranges.h).
#include "core/code_ranges.h"

#include <link.h>

#include <cstring>
#include <initializer_list>

namespace kelsim {

namespace {

// The file's own name, past its folders.
const char *base_name(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

bool starts_with(const char *text, const char *head) { return std::strncmp(text, head, std::strlen(head)) == 0; }

code_owner owner_of(const char *path, bool first)
{
    // The first object the loader lists is the program, whatever its name.
    if (first)
        return code_owner::program;
    const char *name = base_name(path);
    if (std::strcmp(name, "libkel.so") == 0)
        return code_owner::libkel;
    if (std::strcmp(name, "libkelsim.so") == 0)
        return code_owner::kernel;
    // The C and C++ runtime: the C library, the loader, and what the C++
    // runtime and the compiler's helpers keep in libraries of their own.
    for (const char *runtime : {"libc.so", "libc-", "ld-linux", "libstdc++.so", "libgcc_s.so", "libatomic.so"})
        if (starts_with(name, runtime))
            return code_owner::c_library;
    return code_owner::other;
}

struct walk {
    void (*f)(const code_range &, void *);
    void *ctx;
    bool first;
};

int each_object(dl_phdr_info *info, size_t, void *data)
{
    auto *w = static_cast<walk *>(data);
    const code_owner owner = owner_of(info->dlpi_name != nullptr ? info->dlpi_name : "", w->first);
    w->first = false;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto &ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0)
            continue;
        const uintptr_t first = info->dlpi_addr + ph.p_vaddr;
        w->f({first, first + ph.p_memsz, owner}, w->ctx);
    }
    return 0;
}

}  // namespace

void for_each_code_range(void (*f)(const code_range &range, void *ctx), void *ctx)
{
    walk w{f, ctx, true};
    dl_iterate_phdr(each_object, &w);
}

}  // namespace kelsim
