#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The instruction sets of an ARM libkel.so: every exported function is
# Thumb-2 code (internal ones may be ARM code, as the timer index's search
# is), and the thread trampoline, which the kernel enters as ARM code when it
# starts a thread, is ARM code. A function symbol's lowest address bit tells
# its state (1: Thumb, 0: ARM), so the symbol table of the built library shows
# both.
#
# usage: check_states.sh LIBKEL_SO READELF
set -u

if [ $# -ne 2 ]; then
    echo "usage: $0 LIBKEL_SO READELF" >&2
    exit 2
fi
lib=$1 readelf=$2

. "$(dirname "${BASH_SOURCE[0]}")/../artifact/verdicts.sh"

# value name, for the defined functions of one symbol table
functions() {
    "$readelf" -W "$1" "$lib" | awk '$4 == "FUNC" && $7 != "UND" {sub(/@.*/, "", $8); print $2, $8}'
}
is_thumb() { [ $((16#$1 & 1)) -eq 1 ]; }

exported=$(functions --dyn-syms | sort -u -k2)
if [ -z "$exported" ]; then
    echo "FAIL: $readelf finds no exported functions in $lib"
    exit 1
fi
arm_exports=""
while read -r value name; do
    is_thumb "$value" || arm_exports+=" $name"
done <<<"$exported"
if [ -z "$arm_exports" ]; then
    pass "all $(wc -l <<<"$exported") exported functions are Thumb code"
else
    fail "exported functions in ARM state:$arm_exports"
fi

trampoline=$(functions --syms | awk '$2 ~ /kel_thread_user_entry/')
if [ -z "$trampoline" ]; then
    fail "no thread trampoline (kel_thread_user_entry) in the symbol table of $lib"
elif is_thumb "${trampoline%% *}"; then
    fail "the thread trampoline is Thumb code ($trampoline): the kernel cannot start threads there"
else
    pass "the thread trampoline is ARM code (${trampoline#* } at 0x${trampoline%% *})"
fi

[ "$failures" -eq 0 ] || exit 1
