#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# kel-run on input it cannot run: each case ends at once with one line on
# standard error, starting "kel-run:", that says what is wrong, nothing on
# standard output, and status 2. The values it names are quoted, escaped and
# shortened: the line holds no control character and stays short, whatever
# the value.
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

# The program cut short in its header, its program headers, its code, and
# the section headers at its end.
cuts=(header:40 program-headers:100 code:1000 end:"$(( $(wc -c <"$cases/c_app") - 100 ))")
for cut in "${cuts[@]}"; do
    head -c "${cut#*:}" "$cases/c_app" >"$cases/cut-${cut%%:*}"
    chmod +x "$cases/cut-${cut%%:*}"
done
# A program whose old-style run path names the link-only interface's folder,
# which the loader searches before all else when the tree's path has a space
# (kel-run then names its libraries to the loader by search).
arm-linux-gnueabi-gcc -march=armv7-a -mfloat-abi=soft -o "$cases/link-only-path" \
    "$SDK_TESTS/apps/c/app.c" -I"$rtos/include" -L"$rtos/lib/kel-link" -lkel \
    -Wl,--disable-new-dtags,-rpath,"$rtos/lib/kel-link"
# Symbolic links in a loop, to a file that is not there, and a loop that is
# a folder on the path.
ln -s loop-b "$cases/loop-a" && ln -s loop-a "$cases/loop-b"
ln -s gone "$cases/dangling"
# A value of 120,000 bytes.
long=$(printf 'x%.0s' $(seq 120000))
# A port something else listens on.
exec {listener}< <(exec python3 -c 'import socket, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen()
print(s.getsockname()[1], flush=True)
time.sleep(120)')
listener_pid=$!
read -r -t 30 busy_port <&"$listener" || busy_port=0

# A port nothing listens on, for a debugger stub that must not be opened.
stub_port=$(free_port) || fail "no free TCP port found"

# A PATH with the tools kel-run needs, but no qemu-arm.
mkdir -p "$cases/no-qemu"
for tool in bash env dirname readlink sed grep wc readelf; do
    ln -s "$(command -v "$tool")" "$cases/no-qemu/$tool"
done
# kel-run away from the tree it belongs to.
mkdir -p "$cases/bare/bin" && cp "$kel_run" "$cases/bare/bin/"
# A tree in a folder whose name the dynamic loader would split.
mkdir -p "$cases/a:b/bin" "$cases/a:b/lib" && cp "$kel_run" "$cases/a:b/bin/"
cp "$hosted/lib/libkel.so" "$hosted/lib/libkelsim.so" "$cases/a:b/lib/"
# Trees in folders whose names qemu-arm splits or the loader rewrites or
# cannot report, and one whose path has a space.
# shellcheck disable=SC2016 # the names hold a literal $
odd_trees=("a,b" 'at$ORIGIN' 'at${LIB}' $'a\nline' "a space")
for name in "${odd_trees[@]}"; do
    mkdir -p "$cases/$name" && cp -R "$hosted/bin" "$hosted/lib" "$cases/$name/"
done
# q WORD...: the words quoted for the shell, which the table's commands go
# through.
q() { printf '%q ' "$@"; }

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
    "a tree path with a comma|holds a ','|$(q "$cases/a,b/bin/kel-run" "$cases/c_app")"
    "a tree path with \$ORIGIN|holds \"\$ORIGIN\"|$(q "$cases/at\$ORIGIN/bin/kel-run" "$cases/c_app")"
    "a tree path with \${LIB}|holds \"\${LIB}\"|$(q "$cases/at\${LIB}/bin/kel-run" "$cases/c_app")"
    "a tree path with a line break|holds a line break|$(q "$cases/a"$'\n'"line/bin/kel-run" "$cases/c_app")"
    "only --|no application given|$kel_run --"
    "-- then a name with a dash|\"./-dash\": no such file|$kel_run -- -dash"
    "an option after --|\"./--gdb\": no such file|$kel_run -- --gdb 1 $cases/c_app"
    "--gdb with an empty port|empty port|$(q "$kel_run" --gdb '' "$cases/c_app")"
    "--gdb= with no port|empty port|$kel_run --gdb= $cases/c_app"
    "--gdb= with a bad port|\"0x50\" is not a number|$kel_run --gdb=0x50 $cases/c_app"
    "--gdb on a busy port|port $busy_port is in use|$kel_run --gdb $busy_port $cases/c_app"
    "--gdb= on a busy port|port $busy_port is in use|$kel_run --gdb=$busy_port $cases/c_app"
    "unknown option|unknown option \"--fast\"|$kel_run --fast $cases/c_app"
    "--until without a count|needs a tick count|$kel_run --until"
    "--until 0|\"0\" is not a tick count from 1 to 4294967295|$kel_run --until 0 $cases/c_app"
    "--until below 0|\"-5\" is not a tick count|$kel_run --until -5 $cases/c_app"
    "--until past the tick range|\"4294967296\" is not a tick count|$kel_run --until=4294967296 $cases/c_app"
    "unknown carrier|unknown carrier \"fibre\"|$kel_run --carrier fibre $cases/c_app"
    "--carrier= with no name|unknown carrier \"\"|$kel_run --carrier= $cases/c_app"
    "--carrier without a name|--carrier needs a name|$kel_run --carrier"
    "cut short in its header|a truncated ELF file|$kel_run $cases/cut-header"
    "cut short in its program headers|a truncated ELF file|$kel_run $cases/cut-program-headers"
    "cut short in its code|a truncated ELF file|$kel_run $cases/cut-code"
    "cut short in its section headers|a truncated ELF file|$kel_run $cases/cut-end"
    "the link-only interface at run time|would take \"$rtos/lib/kel-link/libkel.so\" (the link-only interface)|$(q "$cases/a space/bin/kel-run" "$cases/link-only-path")"
    "--virtual without libkel|does not use libkel.so|$kel_run --virtual $cases/plain"
    "--version away from a tree|not in a hosted ARM kel tree|$cases/bare/bin/kel-run --version"
    "--gdb one past the last port|\"65536\" is not a number from 1 to 65535|$kel_run --gdb 65536 $cases/c_app"
    "a loop of symbolic links|\"$cases/loop-a\": a loop of symbolic links|$kel_run $cases/loop-a"
    "a loop of symbolic links on the path|a loop of symbolic links|$kel_run $cases/loop-a/c_app"
    "a link to a missing file|\"$cases/dangling\": a symbolic link to a missing file|$kel_run $cases/dangling"
    "QEMU_GDB in the environment|QEMU_GDB is set in the environment|env QEMU_GDB=$stub_port $kel_run $cases/c_app"
    "QEMU_GDB with --gdb|QEMU_GDB is set in the environment|env QEMU_GDB=$stub_port $kel_run --gdb $stub_port $cases/c_app"
    "two QEMU_ settings|QEMU_CPU, QEMU_STRACE are set in the environment|env QEMU_STRACE=1 QEMU_CPU=max $kel_run $cases/c_app"
    "a name with a line break|\"$cases/a\\nb\": no such file|$(q "$kel_run" "$cases/a"$'\n'"b")"
    "an option with an escape sequence|unknown option \"--fast\\x1b[31m\"|$(q "$kel_run" --fast$'\e[31m' "$cases/c_app")"
    "a port of 120,000 bytes|(120000 bytes) is not a number from 1 to 65535|$(q "$kel_run" --gdb "$long" "$cases/c_app")"
)
if [ "$(id -u)" -ne 0 ]; then
    table+=("unreadable file|cannot be read|$kel_run $cases/unreadable")
    table+=("--gdb on a port below 1024|port 80 is reserved to root|$kel_run --gdb 80 $cases/c_app")
fi

for entry in "${table[@]}"; do
    IFS='|' read -r name expected command <<<"$entry"
    status=0
    eval "timeout 60 $command" </dev/null >"$cases/out" 2>"$cases/err" || status=$?
    lines=$(wc -l <"$cases/err")
    if [ $status -eq 2 ] && [ "$lines" -eq 1 ] && [ ! -s "$cases/out" ] &&
       grep -qF -- "$expected" "$cases/err" && grep -q '^kel-run: ' "$cases/err" &&
       [ "$(wc -c <"$cases/err")" -le 600 ] && ! LC_ALL=C grep -q '[[:cntrl:]]' "$cases/err"; then
        pass "$name: $(cat "$cases/err")"
    else
        fail "$name: status $status, $lines line(s) on stderr: $(head -c 300 "$cases/err")$(head -c 200 "$cases/out")"
    fi
done

# qemu-arm, told by the environment, would have waited for a debugger on
# that port, and outlived kel-run's time limit.
if listened_on "$stub_port"; then
    fail "after the QEMU_GDB cases, something listens on port $stub_port"
else
    pass "after the QEMU_GDB cases, nothing listens on port $stub_port"
fi

kill "$listener_pid" 2>/dev/null
finish "kel-run on bad input"
