// SPDX-License-Identifier: Apache-2.0
// Resolver and socket close, answered by the host. The resolver answer must
// fit the one block libkel allocated: the record and a single IPv4 socket
// address behind it, so only IPv4 answers are asked for and only the first
// one is kept.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "core/calls.h"
#include "core/host.h"
#include "core/kernel.h"

namespace kelsim {
namespace {

uintptr_t getaddrinfo_call(const uintptr_t *args)
{
    const char *host = arg<const char *>(args, 0);
    const char *serv = arg<const char *>(args, 1);
    const addrinfo *hint = arg<const addrinfo *>(args, 2);
    addrinfo *block = arg<addrinfo *>(args, 3);
    if (block == nullptr || block->ai_addr == nullptr)
        return answer(EAI_SYSTEM);
    addrinfo want{};
    if (hint != nullptr) {
        want.ai_flags = hint->ai_flags;
        want.ai_family = hint->ai_family;
        want.ai_socktype = hint->ai_socktype;
        want.ai_protocol = hint->ai_protocol;
    }
    if (want.ai_family != AF_UNSPEC && want.ai_family != AF_INET)
        return answer(EAI_FAMILY);
    want.ai_family = AF_INET;
    // The canonical name would need storage the block does not have.
    want.ai_flags &= ~AI_CANONNAME;

    addrinfo *list = nullptr;
    int rc = host::libc().getaddrinfo(host, serv, &want, &list);
    if (rc != 0)
        return answer(rc);
    const addrinfo *first = list;
    block->ai_flags = first->ai_flags;
    block->ai_family = first->ai_family;
    block->ai_socktype = first->ai_socktype;
    block->ai_protocol = first->ai_protocol;
    block->ai_addrlen = sizeof(sockaddr_in);
    std::memcpy(block->ai_addr, first->ai_addr, sizeof(sockaddr_in));
    block->ai_canonname = nullptr;
    block->ai_next = nullptr;
    host::libc().freeaddrinfo(list);
    return answer(0);
}

uintptr_t gethostbyname2_r_call(const uintptr_t *args)
{
    return answer(host::libc().gethostbyname2_r(arg<const char *>(args, 0), arg<int>(args, 1),
                                                arg<hostent *>(args, 2), arg<char *>(args, 3),
                                                arg<kel_size_t>(args, 4), arg<hostent **>(args, 5),
                                                arg<int *>(args, 6)));
}

uintptr_t closesocket_call(const uintptr_t *args)
{
    if (::close(arg<int>(args, 0)) != 0)
        return fail(KELSIM_ERROR);
    return answer(0);
}

registrar net_calls{
    {_NRSYS_closesocket, closesocket_call},
    {_NRSYS_getaddrinfo, getaddrinfo_call},
    {_NRSYS_gethostbyname2_r, gethostbyname2_r_call},
};

}  // namespace
}  // namespace kelsim
