#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The trees carry their libraries' sources in share/kel/src/, at the paths
# the libraries' debug information names: every source file a library names
# (but the toolchain's own headers) is there, and natively gdb told that
# folder shows a frame in libkel with its source line, in a tree whose path
# has a space. (check_kel_run_gdb.sh shows the same under kel-run.)
# shellcheck source=tests/sdk/sdk.sh
. "$(dirname "${BASH_SOURCE[0]}")/sdk.sh"

readelf=${SDK_READELF:-readelf}

# named_sources LIBRARY: the files LIBRARY's line tables name, relative to
# the compiler's working folder where they are relative; one a line.
named_sources() {
    LC_ALL=C "$readelf" --debug-dump=line "$1" 2>/dev/null | awk '
        /The Directory Table/ { section = "dirs"; split("", dir); next }
        /The File Name Table/ { section = "files"; next }
        /^ *$/ || /Line Number Statements/ { section = ""; next }
        section != "" && $1 ~ /^[0-9]+$/ {
            n = split($0, field, "\t")
            name = field[n]
            sub(/^\(indirect [^)]*\): /, "", name)
            if (section == "dirs") { dir[$1 + 0] = name; next }
            d = (field[2] + 0) in dir ? dir[field[2] + 0] : "."
            path = name ~ /^\// ? name : d "/" name
            while (sub(/^\.\//, "", path)) {}
            gsub(/\/\.\//, "/", path)
            print path
        }' | sort -u
}

check_tree() {
    local tree=$1 lib names missing
    for lib in "$tree"/lib/*.so "$tree"/lib/kel-link/*.so; do
        [ -f "$lib" ] || continue
        names=$(named_sources "$lib" | grep -v -e '^/' -e '^<')
        missing=""
        while IFS= read -r name; do
            [ -f "$tree/share/kel/src/$name" ] || missing+=" $name"
        done <<<"$names"
        if [ -z "$names" ]; then
            fail "${tree##*/}: ${lib#"$tree"/} names no source of its own"
        elif [ -n "$missing" ]; then
            fail "${tree##*/}: ${lib#"$tree"/} names sources share/kel/src lacks:$missing"
        else
            pass "${tree##*/}: ${lib#"$tree"/}: all $(wc -l <<<"$names") source files it names are in share/kel/src"
        fi
    done
}

check_tree "$unpacked/kel-$SDK_VERSION-$this_tree"
[ "$cross" = 1 ] && check_tree "$unpacked/kel-$SDK_VERSION-arm-rtos"

# A native backtrace into libkel, from the tree where it was unpacked.
if [ "$cross" = 0 ]; then
    tree=$unpacked/kel-$SDK_VERSION-host
    gdb=$(command -v gdb || command -v gdb-multiarch)
    if [ -z "$gdb" ]; then
        fail "no gdb installed"
    elif cmake_app sources-c "$SDK_TESTS/apps/c" -DCMAKE_PREFIX_PATH="$tree"; then
        out=$SDK_WORK/apps/sources-c/gdb.out
        (cd / && timeout 120 "$gdb" -batch -nx -d "$tree/share/kel/src" -ex 'break kel_sem_take' -ex run \
            -ex backtrace -ex kill --args "$SDK_WORK/apps/sources-c/build/c_app" 0 </dev/null >"$out" 2>&1)
        # The stop names the file and line, and the line's text follows.
        if grep -A1 -E '^(Thread .* hit )?Breakpoint 1, kel_sem_take \(.* at src/kel_syscall\.cpp:[0-9]+$' "$out" |
               grep -Eq $'^[0-9]+\t.*kel_sem_take' && grep -q '^#1 .* in main (' "$out"; then
            pass "natively, gdb -d <tree>/share/kel/src shows libkel's source line in a backtrace"
        else
            sed 's/^/        /' "$out"
            fail "natively, gdb showed no source line of libkel"
        fi
    else
        fail "the C application does not build against the host tree"
    fi
fi

finish "sources in the trees"
