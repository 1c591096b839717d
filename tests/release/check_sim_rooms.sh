#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The hosted kernel's rooms, lowest first: a file includes from its own room
# and the rooms below it, never from one above. A new room goes into this
# list at its place, and into docs/ARCHITECTURE.md.
set -u
sim=${1:?usage: check_sim_rooms.sh SIM_DIR}
rooms=(include core sched objects settings observe)

rank() {
    local i
    for i in "${!rooms[@]}"; do
        [ "${rooms[$i]}" = "$1" ] && { echo "$i"; return; }
    done
    echo -1
}

status=0
for dir in "$sim"/*/; do
    room=$(basename "$dir")
    own=$(rank "$room")
    if [ "$own" -lt 0 ]; then
        echo "sim/$room/: a room the list does not know (tests/release/check_sim_rooms.sh)"
        status=1
        continue
    fi
    for file in "$dir"*; do
        while IFS= read -r line; do
            target=${line#*\"}
            target=${target%%/*}
            there=$(rank "$target")
            if [ "$there" -gt "$own" ]; then
                echo "sim/$room/$(basename "$file"): includes upward from $room into $target: $line"
                status=1
            fi
        done < <(grep -E '^#include "[a-z_]+/' "$file")
    done
done
for file in "$sim"/*.cpp "$sim"/*.h; do
    [ -e "$file" ] && { echo "sim/$(basename "$file"): a source outside every room"; status=1; }
done
exit $status
