#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs a build into a fresh prefix and checks the tree an application
# build sees: the headers and library, then the pkg-config file and the CMake
# package, each used the way a consumer would.
#
# usage: check_install.sh BUILD_DIR CMAKE TOOLCHAIN_FILE CONSUMER_SOURCE_DIR READELF
set -u

if [ $# -ne 5 ]; then
    echo "usage: $0 BUILD_DIR CMAKE TOOLCHAIN_FILE CONSUMER_SOURCE_DIR READELF" >&2
    exit 2
fi
build=$1 cmake=$2 toolchain=$3 consumer=$4 readelf=$5

work=$(mktemp -d "${TMPDIR:-/tmp}/kel-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

. "$(dirname "${BASH_SOURCE[0]}")/verdicts.sh"

if ! "$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
    cat "$work/install.log"
    echo "FAIL: cmake --install $build did not succeed"
    exit 1
fi

for f in include/keldef.h include/kel.h include/kelservice.h include/keldevice.h include/kel.hpp \
         include/sys/kel_syscall.h lib/libkel.so lib/pkgconfig/kel.pc \
         lib/cmake/kel/kelConfig.cmake lib/cmake/kel/kelConfigVersion.cmake \
         lib/cmake/kel/kelTargets.cmake lib/cmake/kel/arm-linux-gnueabi.cmake \
         lib/kel-link/libkel.so share/doc/kel/LICENSE share/doc/kel/README.md \
         share/doc/kel/CHANGELOG.md; do
    if [ -f "$prefix/$f" ]; then pass "$f"; else fail "$f is not installed"; fi
done

if command -v pkg-config >/dev/null; then
    flags=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" \
        pkg-config --cflags --libs kel 2>&1)
    # The file is relocatable, so its paths arrive relative to its own place.
    include_dir="" lib_dir="" has_lib=0
    for flag in $flags; do
        case "$flag" in
            -I*) include_dir=$(realpath -m "${flag#-I}") ;;
            -L*) lib_dir=$(realpath -m "${flag#-L}") ;;
            -lkel) has_lib=1 ;;
        esac
    done
    if [ "$include_dir" = "$(realpath "$prefix/include")" ] &&
       [ "$lib_dir" = "$(realpath "$prefix/lib/kel-link")" ] && [ $has_lib = 1 ]; then
        pass "pkg-config kel points into the prefix (the link-only interface)"
    else
        fail "pkg-config kel gives '$flags', not the prefix's include/ and lib/kel-link/ with -lkel"
    fi
else
    echo "skip: pkg-config is not installed"
fi

toolchain_arg=()
[ -n "$toolchain" ] && toolchain_arg=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
if "$cmake" -S "$consumer" -B "$work/consumer" -G Ninja "${toolchain_arg[@]}" \
        -Dkel_DIR="$prefix/lib/cmake/kel" >"$work/consumer.log" 2>&1 &&
   "$cmake" --build "$work/consumer" >>"$work/consumer.log" 2>&1; then
    consumer_lib=$(find "$work/consumer" -name 'libkel_consumer.so' | head -n1)
    if "$readelf" -d "$consumer_lib" | grep -q 'NEEDED.*\[libkel.so\]'; then
        pass "a CMake build finds kel::kel and links libkel.so"
    else
        fail "the consumer built with kel::kel does not need libkel.so"
    fi
else
    cat "$work/consumer.log"
    fail "a CMake build against the installed package failed"
fi

if [ $failures -ne 0 ]; then
    echo "install tree: $failures check(s) failed"
    exit 1
fi
echo "install tree: complete and usable"
