/* SPDX-License-Identifier: Apache-2.0 */
// A value from outside (an environment variable, a path) as a message shows
// it: quoted, one line, nothing a terminal would act on, and not much longer
// than a line (a path fits).
#pragma once

#include <string>

namespace kelsim {

// `value` between double quotes. A quote and a backslash get a backslash;
// a newline, tab or carriage return is \n, \t, \r; any other control
// character (C0, DEL, C1) and any byte that is not part of valid UTF-8 is
// \xHH. Past `longest` bytes of the value the rest is left out and the
// length said instead: "abc..."... (120000 bytes).
std::string quoted_value(const std::string &value, size_t longest = 160);

}  // namespace kelsim
