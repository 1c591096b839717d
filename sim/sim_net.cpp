// Resolver and socket close, answered by the host. The resolver answer must
// fit the one block libkel allocated: the record and a single IPv4 socket
// address behind it, so only IPv4 answers are asked for and only the first
// one is kept.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "sim_calls.h"
#include "sim_host.h"
#include "sim_kernel.h"

namespace kelsim {
namespace {

uintptr_t do_getaddrinfo(const uintptr_t *a)
{
    const char *host = arg<const char *>(a, 0);
    const char *serv = arg<const char *>(a, 1);
    const addrinfo *hint = arg<const addrinfo *>(a, 2);
    addrinfo *block = arg<addrinfo *>(a, 3);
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
    return 0;
}

uintptr_t do_gethostbyname2_r(const uintptr_t *a)
{
    return answer(host::libc().gethostbyname2_r(arg<const char *>(a, 0), arg<int>(a, 1), arg<hostent *>(a, 2),
                                                arg<char *>(a, 3), arg<kel_size_t>(a, 4), arg<hostent **>(a, 5),
                                                arg<int *>(a, 6)));
}

uintptr_t do_closesocket(const uintptr_t *a)
{
    if (::close(arg<int>(a, 0)) != 0) {
        set_errno(KELSIM_ERROR);
        return answer(KELSIM_ERROR);
    }
    return 0;
}

const registrar calls{
    {_NRSYS_closesocket, do_closesocket},
    {_NRSYS_getaddrinfo, do_getaddrinfo},
    {_NRSYS_gethostbyname2_r, do_gethostbyname2_r},
};

}  // namespace
}  // namespace kelsim
