/* SPDX-License-Identifier: Apache-2.0 */
// The host C library's own functions, for the few names that libkel exports
// as well. Inside a process linked against libkel, a plain call of
// getaddrinfo or waitpid binds to libkel's version, which enters this very
// kernel again; the hosted kernel therefore reaches the host's definitions
// through these pointers only.
#pragma once

#include <netdb.h>
#include <sys/types.h>

namespace kelsim::host {

struct functions {
    int (*getaddrinfo)(const char *, const char *, const struct addrinfo *, struct addrinfo **);
    void (*freeaddrinfo)(struct addrinfo *);
    int (*gethostbyname2_r)(const char *, int, struct hostent *, char *, size_t, struct hostent **, int *);
    pid_t (*waitpid)(pid_t, int *, int);
};

// Resolved from the C library on first use; a name that cannot be resolved
// ends the process with a message, since running on would recurse.
const functions &libc();

}  // namespace kelsim::host
