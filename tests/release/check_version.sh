#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# One version everywhere: the project's version against the KEL_VERSION_*
# macros of keldef.h, the Version of kel.pc and the CMake package's version
# file, first in the build tree and then in a tree installed from it.
#
# usage: check_version.sh VERSION BUILD_DIR SOURCE_INCLUDE_DIR C_COMPILER CMAKE
set -u

if [ $# -ne 5 ]; then
    echo "usage: $0 VERSION BUILD_DIR SOURCE_INCLUDE_DIR C_COMPILER CMAKE" >&2
    exit 2
fi
version=$1 build=$2 source_include=$3 cc=$4 cmake=$5

work=$(mktemp -d "${TMPDIR:-/tmp}/kel-version.XXXXXX")
trap 'rm -rf "$work"' EXIT

# shellcheck source=../artifact/verdicts.sh
. "$(dirname "${BASH_SOURCE[0]}")/../artifact/verdicts.sh"

IFS=. read -r major minor patch <<<"$version"

# The macros as a compiler sees them, so that a definition built from other
# macros is read the way an application reads it.
check_header() {
    local where=$1 include_dir=$2 macros
    if ! macros=$(echo '#include "keldef.h"' | "$cc" -E -dM -I"$include_dir" -x c - 2>&1); then
        fail "$where keldef.h does not preprocess: $macros"
        return
    fi
    local name want got
    for name in MAJOR MINOR PATCH STRING; do
        case $name in
            MAJOR) want=$major ;; MINOR) want=$minor ;; PATCH) want=$patch ;;
            STRING) want="\"$version\"" ;;
        esac
        got=$(sed -n "s/^#define KEL_VERSION_$name \(.*\)$/\1/p" <<<"$macros")
        if [ "$got" = "$want" ]; then
            pass "$where KEL_VERSION_$name is $want"
        else
            fail "$where KEL_VERSION_$name is '${got:-undefined}', not $want"
        fi
    done
}

check_pc() {
    local where=$1 pc=$2 got
    got=$(sed -n 's/^Version: *//p' "$pc" 2>/dev/null)
    if [ "$got" = "$version" ]; then
        pass "$where kel.pc says Version: $version"
    else
        fail "$where kel.pc says Version: '${got:-nothing}', not $version"
    fi
}

# The version file answers the question find_package(kel VERSION EXACT) asks.
check_package() {
    local where=$1 file=$2 got
    cat >"$work/ask.cmake" <<ASK
set(PACKAGE_FIND_VERSION "$version")
set(PACKAGE_FIND_VERSION_MAJOR "$major")
set(PACKAGE_FIND_VERSION_MINOR "$minor")
set(PACKAGE_FIND_VERSION_PATCH "$patch")
set(PACKAGE_FIND_VERSION_COUNT 3)
set(CMAKE_SIZEOF_VOID_P "")
include("$file")
message("\${PACKAGE_VERSION} exact=\${PACKAGE_VERSION_EXACT}")
ASK
    got=$("$cmake" -P "$work/ask.cmake" 2>&1)
    if [ "$got" = "$version exact=TRUE" ]; then
        pass "$where kelConfigVersion.cmake is $version"
    else
        fail "$where kelConfigVersion.cmake answers '$got' for $version"
    fi
}

check_header "source tree" "$source_include"
check_pc "build tree" "$build/kel.pc"
check_package "build tree" "$build/kelConfigVersion.cmake"

prefix=$work/prefix
if "$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
    check_header "installed" "$prefix/include"
    check_pc "installed" "$prefix/lib/pkgconfig/kel.pc"
    check_package "installed" "$prefix/lib/cmake/kel/kelConfigVersion.cmake"
else
    cat "$work/install.log"
    fail "cmake --install $build did not succeed"
fi

if [ "$failures" -ne 0 ]; then
    echo "version: $failures check(s) failed"
    exit 1
fi
echo "version: $version everywhere"
