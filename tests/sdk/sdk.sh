# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash disable=SC2034  # its variables are for the scripts that source it
# What the SDK checks share: the verdicts, where the trees are, and building
# an application from outside the library's build.
set -u
# shellcheck source=tests/artifact/verdicts.sh
. "$SDK_TESTS/../artifact/verdicts.sh"

archives=$SDK_WORK/archives   # kel-<version>-<tree>.tar.gz, as scripts/sdk.sh makes them
unpacked="$SDK_WORK/sdk unpacked"   # the archives unpacked, in a path with a space
trees=$SDK_WORK/trees
hosted=$trees/hosted   # this build's tree, copied out of its archive
rtos=$trees/rtos       # cross builds only: the shipping tree, likewise
cross=0
[ -n "${SDK_ARM_ROOT:-}" ] && cross=1
this_tree=host
[ "$cross" = 1 ] && this_tree=arm
toolchain=$rtos/lib/cmake/kel/arm-linux-gnueabi.cmake
hosted_toolchain=$hosted/lib/cmake/kel/arm-linux-gnueabi-hosted.cmake

# cmake_app NAME SOURCE_DIR [CMAKE_ARG...]: configures and builds in
# $SDK_WORK/apps/NAME; on failure shows the end of the log.
cmake_app() {
    local source=$2 dir=$SDK_WORK/apps/$1
    shift 2
    rm -rf "$dir" && mkdir -p "$dir"
    if "$SDK_CMAKE" -S "$source" -B "$dir/build" -G Ninja "$@" >"$dir/log" 2>&1 &&
       "$SDK_CMAKE" --build "$dir/build" >>"$dir/log" 2>&1; then
        return 0
    fi
    tail -n 25 "$dir/log" | sed 's/^/        /'
    return 1
}

# run_app OUT_PREFIX COMMAND...: runs COMMAND with a line on standard input;
# leaves OUT_PREFIX.out, OUT_PREFIX.err and the status in $status.
run_app() {
    local out=$1
    shift
    status=0
    printf 'a line in\n' | "$@" >"$out.out" 2>"$out.err" || status=$?
}

# listened_on PORT: some socket of this machine listens on TCP port PORT.
listened_on() {
    local hex
    hex=$(printf '%04X' "$1")
    grep -Eqs "^ *[0-9]+: [0-9A-F]+:$hex [0-9A-F]+:[0-9A-F]+ 0A " /proc/net/tcp /proc/net/tcp6
}

# free_port: prints a TCP port from 20000 up that nothing listens on; fails
# when 50 tries found none.
free_port() {
    local candidate
    for _ in $(seq 50); do
        candidate=$((20000 + RANDOM % 40000))
        listened_on "$candidate" || { echo "$candidate"; return 0; }
    done
    return 1
}

finish() {
    if [ "$failures" -ne 0 ]; then
        echo "$1: $failures check(s) failed"
        exit 1
    fi
    echo "$1: all checks passed"
}
