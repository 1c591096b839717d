/* SPDX-License-Identifier: Apache-2.0 */
// Reading back a file that a run wrote (a timeline), for the tests here.
#pragma once

#include <cstdio>
#include <string>

namespace sched_test {

// The whole file, or "" when it cannot be read.
inline std::string file_text(const std::string &path)
{
    std::string text;
    if (std::FILE *f = std::fopen(path.c_str(), "r")) {
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
            text.append(buf, n);
        std::fclose(f);
    }
    return text;
}

}  // namespace sched_test
