/* SPDX-License-Identifier: Apache-2.0 */
// The descriptors this process has open, read from /proc/self/fd.
#pragma once

#include <dirent.h>

#include <cstdlib>
#include <set>

namespace net_tests {

inline std::set<int> open_fds()
{
    std::set<int> fds;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        std::abort();
    const int own = dirfd(dir);
    while (dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        const int fd = std::atoi(e->d_name);
        if (fd != own)
            fds.insert(fd);
    }
    closedir(dir);
    return fds;
}

}  // namespace net_tests
