#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# kel-run on input it cannot run: each case ends at once with one line on
# standard error that says what is wrong, nothing on standard output, and a
# non-zero status.
# shellcheck source=tests/sdk/sdk.sh
. "$(dirname "${BASH_SOURCE[0]}")/sdk.sh"

kel_run=$hosted/bin/kel-run
cases=$SDK_WORK/kel-run-errors
rm -rf "$cases" && mkdir -p "$cases"

# An ARM program that does not use libkel, and a file that is no program.
printf 'int main(void) { return 0; }\n' >"$cases/plain.c"
arm-linux-gnueabi-gcc -march=armv7-a -mfloat-abi=soft -o "$cases/plain" "$cases/plain.c" ||
    fail "cannot build an ARM program without libkel"
printf '#!/bin/sh\necho not a program\n' >"$cases/script"
chmod +x "$cases/script"
cp "$SDK_WORK/apps/c-cmake/build/c_app" "$cases/c_app" 2>/dev/null ||
    arm-linux-gnueabi-gcc -march=armv7-a -mfloat-abi=soft -o "$cases/c_app" \
        "$SDK_TESTS/apps/c/app.c" -I"$rtos/include" -L"$rtos/lib/kel-link" -lkel
cp "$cases/c_app" "$cases/unreadable" && chmod 0 "$cases/unreadable"
cp "$cases/c_app" "$cases/not-executable" && chmod 0644 "$cases/not-executable"

# A PATH with the tools kel-run needs, but no qemu-arm.
mkdir -p "$cases/no-qemu"
for tool in bash env dirname sed grep readelf; do
    ln -s "$(command -v "$tool")" "$cases/no-qemu/$tool"
done
# kel-run away from the tree it belongs to.
mkdir -p "$cases/bare/bin" && cp "$kel_run" "$cases/bare/bin/"
# A tree in a folder whose name the dynamic loader would split.
mkdir -p "$cases/a:b/bin" "$cases/a:b/lib" && cp "$kel_run" "$cases/a:b/bin/"
cp "$hosted/lib/libkel.so" "$hosted/lib/libkelsim.so" "$cases/a:b/lib/"

# name | expected part of the message | command
table=(
    "missing file|no such file|$kel_run $cases/none"
    "a directory|not a regular file|$kel_run $cases"
    "not an ELF file|not an ELF file|$kel_run $cases/script"
    "a host program|not an ARM executable|$kel_run $(type -P true)"
    "a shared library|not an executable|$kel_run $rtos/lib/libkel.so"
    "no libkel|does not use libkel.so|$kel_run $cases/plain"
    "no x permission|not executable|$kel_run $cases/not-executable"
    "no qemu-arm|qemu-arm is not installed|env PATH=$cases/no-qemu $kel_run $cases/c_app"
    "not in a hosted tree|not in a hosted ARM kel tree|$cases/bare/bin/kel-run $cases/c_app"
    "a tree path with a colon|holds a ':' or ';'|$cases/a:b/bin/kel-run $cases/c_app"
    "no application|no application given|$kel_run"
    "--gdb without a port|needs a port|$kel_run --gdb"
    "--gdb with a bad port|is not a number from 1 to 65535|$kel_run --gdb 99999 $cases/c_app"
    "unknown option|unknown option '--fast'|$kel_run --fast $cases/c_app"
)
[ "$(id -u)" -ne 0 ] && table+=("unreadable file|cannot be read|$kel_run $cases/unreadable")

for entry in "${table[@]}"; do
    IFS='|' read -r name expected command <<<"$entry"
    status=0
    # shellcheck disable=SC2086 # the command is words without spaces
    timeout 60 $command </dev/null >"$cases/out" 2>"$cases/err" || status=$?
    lines=$(wc -l <"$cases/err")
    if [ $status -ne 0 ] && [ $status -ne 124 ] && [ "$lines" -eq 1 ] && [ ! -s "$cases/out" ] &&
       grep -q -- "^kel-run: .*$expected" "$cases/err"; then
        pass "$name: $(cat "$cases/err")"
    else
        fail "$name: status $status, $lines line(s) on stderr: $(head -c 300 "$cases/err")$(head -c 200 "$cases/out")"
    fi
done

finish "kel-run on bad input"
