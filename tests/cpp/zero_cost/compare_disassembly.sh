#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Disassembles the probe functions of a C object and of a C++ object and
# checks that each function has the same instructions and relocations in
# both. Each function sits in a section of its own (-ffunction-sections),
# so its addresses start at 0 in either object.
#   compare_disassembly.sh <objdump> <c object> <c++ object> <function>...
set -u
objdump=$1 c_object=$2 cxx_object=$3
shift 3

# The lines of one function: from its label to the blank line after it.
body() {
    "$objdump" -dr --no-show-raw-insn "$1" |
        awk -v name="$2" '$0 ~ "^[0-9a-f]+ <" name ">:$" { on = 1 } on && /^$/ { exit } on'
}

failed=0
for name in "$@"; do
    c=$(body "$c_object" "$name")
    cxx=$(body "$cxx_object" "$name")
    if [ -z "$c" ] || [ -z "$cxx" ]; then
        echo "$name: not found in both objects"
        failed=1
    elif [ "$c" != "$cxx" ]; then
        echo "$name: the C++ form differs from the C calls"
        diff <(echo "$c") <(echo "$cxx") | sed 's/^/    /'
        failed=1
    else
        count=$(grep -c $'^ *[0-9a-f]*:\t' <<<"$c")
        echo "$name: the same $count instruction(s) as the C calls"
        echo "$c" | sed 's/^/    /'
    fi
done
exit $failed
