// SPDX-License-Identifier: Apache-2.0
// Resolver and socket close, handed to the kernel under their standard names.
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>

#include "kel.h"
#include "kel_gate.h"

using namespace kel;

namespace {
// The whole answer of getaddrinfo: the record and one socket address right
// behind it, in one allocation that freeaddrinfo gives back at once.
struct resolver_block {
    struct addrinfo info;
    struct sockaddr_in addr;
};
static_assert(offsetof(resolver_block, addr) == sizeof(struct addrinfo), "the address follows the record");
static_assert(sizeof(void *) != 4 || sizeof(resolver_block) == 48, "the resolver block is 48 bytes on the target");
}  // namespace

// Exported for programs written against the target's socket layer; no public
// header declares it, since the host's own headers do not.
extern "C" KEL_API int closesocket(int s);
extern "C" KEL_API int closesocket(int s) { return kcall<int>(_NRSYS_closesocket, s); }

KEL_API int getaddrinfo(const char *host, const char *serv, const struct addrinfo *hint, struct addrinfo **res)
{
    auto *block = static_cast<resolver_block *>(malloc(sizeof(resolver_block)));
    if (block == nullptr)
        return EAI_MEMORY;
    // Only the address pointer is ours to write; the kernel fills the rest.
    block->info.ai_addr = reinterpret_cast<struct sockaddr *>(&block->addr);
    int result = kcall<int>(_NRSYS_getaddrinfo, host, serv, hint, &block->info);
    if (result != 0) {
        free(block);
        return result;
    }
    *res = &block->info;
    return 0;
}

KEL_API void freeaddrinfo(struct addrinfo *p) { free(p); }

KEL_API int gethostbyname2_r(const char *name, int af, struct hostent *ret, char *buf, size_t buflen,
                             struct hostent **result, int *err)
{ return kcall<int>(_NRSYS_gethostbyname2_r, name, af, ret, buf, buflen, result, err); }
