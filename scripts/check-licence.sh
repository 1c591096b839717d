#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Every tracked source, header, script and CMake file names its licence in
# its first lines. Without arguments: lists the files that do not and fails.
# With --add: writes the line where it is missing (after a #! line, in the
# comment style of the file).
#
# usage: scripts/check-licence.sh [--add]
set -u
cd "$(dirname "${BASH_SOURCE[0]}")/.." || exit 1
tag='SPDX-License-Identifier: Apache-2.0'
add=0
case "${1:-}" in
    '') ;;
    --add) add=1 ;;
    *) echo "usage: $0 [--add]" >&2; exit 2 ;;
esac
files=$(git ls-files 2>/dev/null) || { echo "not a git checkout: nothing to check" >&2; exit 77; }

# The comment that carries the tag in a file of this name, in $line, or
# nothing for a file that is not source (documents, data, the fuzzers'
# corpora).
comment_for() {
    line=""
    case "$1" in
        fuzz/corpus/*) ;;
        *.c | *.h | *.c.in | *.map) line="/* $tag */" ;;
        *.cpp | *.hpp) line="// $tag" ;;
        *.sh | *.py | *.cmake | *.cmake.in | */CMakeLists.txt | CMakeLists.txt | *.pc.in | *Doxyfile.in) line="# $tag" ;;
        *.md | *.txt | *.json | *.svg | *.abi | .gitignore) ;;
        *) local start=""; read -r -n 2 start <"$1" 2>/dev/null; [ "$start" = '#!' ] && line="# $tag" ;;
    esac
}

# Without a process per file: the check runs among the tests, on a busy machine.
missing=0
while IFS= read -r f; do
    [ -f "$f" ] || continue
    comment_for "$f"
    [ -n "$line" ] || continue
    mapfile -n 3 -t first <"$f"
    [[ "${first[*]}" == *"$tag"* ]] && continue
    if [ $add -eq 0 ]; then
        echo "no licence line: $f"
        missing=$((missing + 1))
        continue
    fi
    tmp=$(mktemp)
    if head -n 1 "$f" | grep -q '^#!'; then
        { head -n 1 "$f"; echo "$line"; tail -n +2 "$f"; } >"$tmp"
    else
        { echo "$line"; cat "$f"; } >"$tmp"
    fi
    chmod --reference="$f" "$tmp" && mv "$tmp" "$f"
done <<<"$files"

[ $add -eq 1 ] && exit 0
if [ $missing -ne 0 ]; then
    echo "$missing file(s) without the licence line; scripts/check-licence.sh --add writes it"
    exit 1
fi
echo "every source, header, script and CMake file carries the licence line"
