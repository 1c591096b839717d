#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Prints how the .text of a built libkel.so divides among the families of
# the native interface, as a Markdown table. The library must keep its
# symbol table (the presets' builds do; an installed, stripped copy does
# not). Code that fits no family is listed by name under "other", so a new
# helper shows up rather than vanishing from the sums.
#
# usage: scripts/text-size.sh [--limit BYTES] [LIBKEL_SO]
#          (default: build/arm-rtos/libkel.so; with --limit, the table and
#          status 1 when .text is larger)
set -u

limit=
if [ "${1:-}" = --limit ]; then
    limit=$2
    shift 2
fi
lib=${1:-$(dirname "${BASH_SOURCE[0]}")/../build/arm-rtos/libkel.so}
nm=${NM:-arm-linux-gnueabi-nm}
readelf=${READELF:-arm-linux-gnueabi-readelf}
[ -r "$lib" ] || { echo "no library at $lib: build it first (cmake --build --preset arm-rtos)" >&2; exit 2; }

# The section number is bracketed, "[ 9]" or "[11]": it is cut off first.
text_hex=$("$readelf" -SW "$lib" | awk '{sub(/^ *\[ *[0-9]+\] */, "")} $1 == ".text" {print $5}')
[ -n "$text_hex" ] || { echo "$lib has no .text section" >&2; exit 1; }
text=$((16#$text_hex))

# Function symbols in .text, with sizes, demangled. A Thumb function's
# address has its low bit set; only the size is used here. Names that share
# an address (aliases, such as libgcc's division-by-zero handlers) are one
# piece of code, counted once.
"$nm" -S -C -t d --defined-only "$lib" | awk '$3 ~ /^[tTW]$/ && NF >= 4 && !seen[$1]++ {
    size = $2 + 0
    name = $4; for (i = 5; i <= NF; i++) name = name " " $i
    print size "\t" name
}' | awk -F'\t' -v text="$text" '
function family(n) {
    if (n ~ /^kel_(sem|mutex|event|mb|mq)_/ || n ~ /ipc_family|^kel::ipc_/) return "IPC handles (sem, mutex, event, mailbox, queue)"
    if (n ~ /^kel_timer_|^_kel_timer_|^kel_system_timer_init$|^kel_soft_timer_check$/ ||
        n ~ /(^|[ ])kel::timer_list::/ || n ~ /^\(anonymous namespace\)::(kel_hw_timer_update|armed_for_first|link_|unlink_|note_|locked::|free_when_unused|take_down|finish_firing|timer_thread_entry|_kel_timer_|take\(|give\()/) return "software timers"
    if (n ~ /^kel_thread_|^kel_(enter|exit)_critical$|^kel_tick_|^cacheflush$/ ||
        n ~ /kel_thread_user_entry|^kel::thread_context::/) return "threads, tick, critical section, cache"
    if (n ~ /^lwp_|^exec$|^waitpid$|^kel_get_errno$/) return "processes, signals, shared memory, errno"
    if (n ~ /^kel_completion_/) return "completions"
    if (n ~ /^kel_channel_/) return "channels"
    if (n ~ /^kel_device_/) return "devices"
    if (n ~ /^(getaddrinfo|freeaddrinfo|gethostbyname2_r|closesocket|socketpair)$|setnonblocking/) return "resolver, sockets, socketpair"
    if (n ~ /^kel_(malloc|free|calloc|realloc)/) return "memory"
    if (n ~ /^kel_(str|mem)|printf$|^kel_assert_handler$/) return "text, formatting, assertions"
    if (n ~ /^__(aeabi_|u?div|u?mod|gnu_)/) return "run-time helpers (libgcc, linked in)"
    return ""
}
{
    f = family($2)
    if (f == "") { f = "other"; others = others (others == "" ? "" : ", ") $2 }
    bytes[f] += $1; count[f]++; sum += $1
}
END {
    printf "| family | functions | .text bytes |\n|---|---:|---:|\n"
    for (f in bytes) printf "| %s | %d | %d |\n", f, count[f], bytes[f] | "sort"
    close("sort")
    printf "| alignment, and the C run-time start-up code (crtbegin) where linked | | %d |\n", text - sum
    printf "| **libkel.so .text** | | **%d** (%.1f kB) |\n", text, text / 1000
    if (others != "") printf "\nother: %s\n", others
}'
if [ -n "$limit" ] && [ "$text" -gt "$limit" ]; then
    echo "libkel.so .text is $text bytes, over the limit of $limit" >&2
    exit 1
fi
