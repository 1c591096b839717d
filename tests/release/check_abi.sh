#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The binary interface of libkel.so against the checked-in baseline.
#
#   check_abi.sh dump  LIBKEL_SO OUT      ABIDW ABIDIFF HEADER_DIR...
#     writes the interface of LIBKEL_SO to OUT (the refresh of the baseline)
#   check_abi.sh check LIBKEL_SO BASELINE ABIDW ABIDIFF HEADER_DIR...
#     compares it with BASELINE and fails on any difference abidiff reports:
#     a change (status 4), an incompatible change (12), or a function or
#     variable added or removed.
#
# Only what the public headers declare is the interface: the library's own
# internal types are left out on both sides, and so are source locations,
# which move with every edit of a header.
set -u

if [ $# -lt 6 ]; then
    echo "usage: $0 dump|check LIBKEL_SO FILE ABIDW ABIDIFF HEADER_DIR..." >&2
    exit 2
fi
mode=$1 lib=$2 file=$3 abidw=$4 abidiff=$5
shift 5
headers=()
for dir in "$@"; do headers+=(--headers-dir "$dir"); done

# Translation units are named by their paths; written relative to the
# source tree, a baseline refreshed from another checkout differs only where
# the interface does.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
dump() {
    "$abidw" "${headers[@]}" --drop-private-types --no-show-locs --no-corpus-path \
        --no-comp-dir-path --out-file "$2.raw" "$1" &&
        sed "s|path='$root/|path='|" "$2.raw" >"$2" &&
        rm -f "$2.raw"
}

case $mode in
    dump)
        dump "$lib" "$file" || { echo "abidw could not read $lib"; exit 1; }
        echo "wrote the binary interface of $lib to $file"
        ;;
    check)
        [ -r "$file" ] || { echo "FAIL: no baseline at $file"; exit 1; }
        work=$(mktemp -d "${TMPDIR:-/tmp}/kel-abi.XXXXXX")
        trap 'rm -rf "$work"' EXIT
        dump "$lib" "$work/current.abi" || { echo "FAIL: abidw could not read $lib"; exit 1; }
        "$abidiff" "$file" "$work/current.abi" >"$work/report" 2>&1
        status=$?
        if [ "$status" -eq 0 ]; then
            echo "ok:   the binary interface of $(basename "$lib") is the baseline's"
            exit 0
        fi
        cat "$work/report"
        echo "FAIL: abidiff answered $status against $file"
        echo "      (4: the interface changed; 12: it changed incompatibly; 1 or 2: abidiff failed)"
        exit 1
        ;;
    *)
        echo "unknown mode '$mode': dump or check" >&2
        exit 2
        ;;
esac
