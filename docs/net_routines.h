/* SPDX-License-Identifier: Apache-2.0 */
/**
 * @file net_routines.h
 * @brief The network routines libkel exports under their standard names.
 *
 * Not installed and never included: the C library's `netdb.h` and
 * `sys/socket.h` declare these functions (`closesocket` is declared by no
 * header: declare it as `int closesocket(int s);`). The declarations here
 * exist so that this reference lists every function libkel.so exports.
 */

/**
 * @defgroup kel_net Network routines
 * @brief Resolver and socket helpers with the C library's names and
 *        prototypes, built on the kernel's network calls.
 * @{
 */

/**
 * @brief Resolves @p host and @p serv into one address.
 *
 * Allocates one block with `malloc` (48 bytes on the target: an `addrinfo`
 * followed by room for one socket address, `ai_addr` pointing at that room)
 * and has the kernel write its answer into it.
 * @return 0, with the block stored in `*res`; otherwise the kernel's non-zero
 *         code (on the hosted kernel the host resolver's `EAI_*` codes), or
 *         `EAI_MEMORY` when the block cannot be allocated. On failure nothing
 *         stays allocated and `*res` is not written.
 * @blocks Yes: for as long as the kernel resolves.
 * @memory The block is the caller's until freeaddrinfo().
 */
int getaddrinfo(const char *host, const char *serv, const struct addrinfo *hint, struct addrinfo **res);

/**
 * @brief Frees the block of a getaddrinfo() answer.
 *
 * Frees exactly that one block; it follows no `ai_next` link. Null does
 * nothing.
 * @blocks No.
 */
void freeaddrinfo(struct addrinfo *p);

/**
 * @brief Looks up @p name for address family @p af, into the caller's
 *        @p ret and @p buf.
 * @return The kernel's answer, passed through unchanged: one kernel call.
 * @blocks Yes: for as long as the kernel resolves.
 * @memory @p ret, @p buf, @p result and @p err are the caller's; the kernel
 *         fills them during the call.
 */
int gethostbyname2_r(const char *name, int af, struct hostent *ret, char *buf, size_t buflen,
                     struct hostent **result, int *err);

/**
 * @brief Closes socket @p s.
 * @return The kernel's answer, passed through unchanged: one kernel call.
 * @blocks As the kernel's close does.
 */
int closesocket(int s);

/**
 * @brief Makes a connected pair of sockets over one loopback TCP connection.
 *
 * @p domain must be `AF_INET`: any other domain returns -1 with `errno` set to
 * `EAFNOSUPPORT` before anything is opened (the one place where the library
 * sets `errno`). Opens a listener on the loopback address at a port the
 * kernel chooses, connects to it without blocking, waits at most one second
 * for the connection (a signal does not cut the wait short), accepts it and
 * checks that the peer is its own connecting socket. `SOCK_NONBLOCK` and
 * `SOCK_CLOEXEC` in @p type apply to both ends.
 * @return 0, with the connecting end in `sv[0]` and the accepted end in
 *         `sv[1]`; -1 otherwise, with @p sv not written and no socket left
 *         open (most failing steps print a message on standard output or
 *         standard error).
 * @blocks At most one second.
 * @memory Both sockets are the caller's to close. Keeps no state.
 */
int socketpair(int domain, int type, int protocol, int *sv);

/** @} */
