// SPDX-License-Identifier: Apache-2.0
#include "core/host.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace kelsim::host {
namespace {

void *libc_handle()
{
    // The C library is always loaded already; NOLOAD makes sure this finds
    // that copy and never maps a second one.
    void *handle = dlopen("libc.so.6", RTLD_NOLOAD | RTLD_LAZY);
    if (handle == nullptr) {
        std::fprintf(stderr, "kelsim: cannot reach the host C library: %s\n", dlerror());
        std::abort();
    }
    return handle;
}

template <class F>
void resolve(void *handle, const char *name, F &slot)
{
    // dlsym on the C library's own handle searches that object and its
    // dependencies only, so libkel's definitions are never found.
    void *sym = dlsym(handle, name);
    if (sym == nullptr) {
        std::fprintf(stderr, "kelsim: the host C library has no %s\n", name);
        std::abort();
    }
    slot = reinterpret_cast<F>(sym);
}

functions load()
{
    void *handle = libc_handle();
    functions f{};
    resolve(handle, "getaddrinfo", f.getaddrinfo);
    resolve(handle, "freeaddrinfo", f.freeaddrinfo);
    resolve(handle, "gethostbyname2_r", f.gethostbyname2_r);
    resolve(handle, "waitpid", f.waitpid);
    return f;
}

}  // namespace

const functions &libc()
{
    static const functions f = load();
    return f;
}

}  // namespace kelsim::host
