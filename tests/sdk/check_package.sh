#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The CMake package of each moved tree, found with and without its version
# (and refused for another major version), gives the targets of its kind; in
# a hosted tree, programs on kel::kel alone and on kel::sim alone run in real
# time with no set-up, and pkg-config's kelsim builds the same.
# shellcheck source=tests/sdk/sdk.sh
. "$(dirname "${BASH_SOURCE[0]}")/sdk.sh"

next_major=$(( ${SDK_VERSION%%.*} + 1 )).0
run=()
cc=(cc)
if [ "$cross" = 1 ]; then
    run=(qemu-arm -L "$SDK_ARM_ROOT")
    cc=(arm-linux-gnueabi-gcc -march=armv7-a -mfloat-abi=soft)
fi

# probe NAME TREE VERSION: builds the probe against TREE, with the
# toolchain file the tree carries
probe() {
    local args=(-DCMAKE_PREFIX_PATH="$2" -DPROBE_VERSION="$3") file
    for file in "$2"/lib/cmake/kel/arm-linux-gnueabi*.cmake; do
        [ -f "$file" ] && args+=(-DCMAKE_TOOLCHAIN_FILE="$file")
    done
    cmake_app "$1" "$SDK_TESTS/apps/probe" "${args[@]}"
}

check_tree() {
    local kind=$1 tree=$2 dir
    if probe "$kind-versioned" "$tree" "$SDK_VERSION"; then
        pass "$kind tree: find_package(kel $SDK_VERSION) from a moved copy"
    else
        fail "$kind tree: find_package(kel $SDK_VERSION) from a moved copy"
    fi
    if probe "$kind-any" "$tree" ""; then
        pass "$kind tree: find_package(kel) without a version"
    else
        fail "$kind tree: find_package(kel) without a version"
    fi
    if probe "$kind-next" "$tree" "$next_major" >/dev/null; then
        fail "$kind tree: find_package(kel $next_major) accepted version $SDK_VERSION"
    else
        pass "$kind tree: find_package(kel $next_major) is refused"
    fi
}

check_tree hosted "$hosted"
[ "$cross" = 1 ] && check_tree shipping "$rtos"

# The trees cannot be confused. The hosted ARM tree has a toolchain file of
# its own name; a target build against it that did not ask for it (the
# project's toolchain file) is refused with one message naming both ways, and
# a native build that finds either 32-bit tree is told its toolchain file
# (the path quoted, ready to copy);
# an ARM build that finds the host tree is told it is the host's.
if [ "$cross" = 1 ]; then
    if [ -f "$hosted_toolchain" ] && [ ! -e "$hosted/lib/cmake/kel/arm-linux-gnueabi.cmake" ]; then
        pass "the hosted ARM tree's toolchain file is arm-linux-gnueabi-hosted.cmake"
    else
        fail "the hosted ARM tree's toolchain files: $(ls "$hosted/lib/cmake/kel/" | tr '\n' ' ')"
    fi
    cmake_app unasked "$SDK_TESTS/apps/probe" -DCMAKE_TOOLCHAIN_FILE="$SDK_SOURCE/cmake/arm-linux-gnueabi.cmake" \
        -DCMAKE_PREFIX_PATH="$hosted" >/dev/null
    log=$SDK_WORK/apps/unasked/log
    said=$(tr -s ' \n' ' ' <"$log")   # CMake wraps the message
    if [[ "$said" == *"is the hosted ARM tree"*"-DCMAKE_TOOLCHAIN_FILE=\"$hosted/lib/cmake/kel/arm-linux-gnueabi-hosted.cmake\""* ]] &&
       [ "$(grep -c 'CMake Error' "$log")" = 1 ]; then
        pass "a target build against the hosted ARM tree gets one message naming its toolchain file, quoted"
    else
        fail "a target build against the hosted ARM tree: $(grep -A12 'CMake Error' "$log" | head -n 20)"
    fi
    for tree in "$hosted:arm-linux-gnueabi-hosted.cmake" "$rtos:arm-linux-gnueabi.cmake"; do
        dir=${tree%%:*} name=${tree#*:}
        cmake_app native-"$name" "$SDK_TESTS/apps/probe" -DCMAKE_PREFIX_PATH="$dir" >/dev/null
        if tr -s ' \n' ' ' <"$SDK_WORK/apps/native-$name/log" | grep -qF -- "-DCMAKE_TOOLCHAIN_FILE=\"$dir/lib/cmake/kel/$name\""; then
            pass "a native build that finds a 32-bit tree is told to use lib/cmake/kel/$name, its path quoted"
        else
            fail "a native build against $dir: $(grep -A10 'CMake Error' "$SDK_WORK/apps/native-$name/log")"
        fi
    done
else
    cmake_app cross-host "$SDK_TESTS/apps/probe" -DCMAKE_TOOLCHAIN_FILE="$SDK_SOURCE/cmake/arm-linux-gnueabi.cmake" \
        -DCMAKE_PREFIX_PATH="$hosted" >/dev/null
    if tr -s ' \n' ' ' <"$SDK_WORK/apps/cross-host/log" | grep -qF "the host tree: for builds that run on this PC"; then
        pass "an ARM build that finds the host tree is told which tree it is"
    else
        fail "an ARM build against the host tree: $(grep -A10 'CMake Error' "$SDK_WORK/apps/cross-host/log")"
    fi
fi

dir=$SDK_WORK/apps/hosted-any/build
if [ -x "$dir/sim_app" ]; then
    run_app "$dir/sim" "${run[@]}" "$dir/sim_app"
    if [ "$status" = 0 ] && grep -qx 'sim_app: real time' "$dir/sim.out"; then
        pass "a program on kel::sim runs in real time"
    else
        fail "the program on kel::sim ended with $status: $(cat "$dir/sim.err")"
    fi
    run_app "$dir/kel" "${run[@]}" "$dir/kel_app" 5 x
    if [ "$status" = 5 ] && grep -qx 'worker: a line in' "$dir/kel.out"; then
        pass "a program on kel::kel alone runs on the simulated kernel"
    else
        fail "the program on kel::kel ended with $status: $(cat "$dir/kel.err")"
    fi
fi

# The tree's timeline tool draws what one of its programs recorded.
tl_dir=$SDK_WORK/apps/timeline
mkdir -p "$tl_dir"
if [ -x "$dir/kel_app" ]; then
    if [ "$cross" = 1 ]; then
        run_app "$tl_dir/kel" "${run[@]}" -E KELSIM_TRACE="$tl_dir/run.json" "$dir/kel_app" 5 x
    else
        run_app "$tl_dir/kel" env KELSIM_TRACE="$tl_dir/run.json" "$dir/kel_app" 5 x
    fi
    if [ "$status" = 5 ] && "$hosted/bin/kel-timeline-svg" "$tl_dir/run.json" "$tl_dir/run.svg" >"$tl_dir/log" 2>&1 &&
       grep -q '<svg' "$tl_dir/run.svg" && grep -q 'worker' "$tl_dir/run.svg"; then
        pass "bin/kel-timeline-svg draws the timeline of a program's run"
    else
        fail "bin/kel-timeline-svg: status $status, $(cat "$tl_dir/log" "$tl_dir/kel.err" 2>/dev/null)"
    fi
fi

# pkg-config: the hosted kel.pc brings the simulated kernel, kelsim.pc its
# header and libraries too.
pc_dir=$SDK_WORK/apps/pkg-config
mkdir -p "$pc_dir"
# shellcheck disable=SC2086 # the flags are words
if flags=$(PKG_CONFIG_LIBDIR="$hosted/lib/pkgconfig" pkg-config --cflags --libs kelsim) &&
   "${cc[@]}" -std=c99 -o "$pc_dir/sim_app" "$SDK_TESTS/apps/probe/sim_app.c" $flags \
       >"$pc_dir/log" 2>&1; then
    if [ "$cross" = 1 ]; then
        run_app "$pc_dir/sim" "${run[@]}" -E LD_LIBRARY_PATH="$hosted/lib" "$pc_dir/sim_app"
    else
        run_app "$pc_dir/sim" env LD_LIBRARY_PATH="$hosted/lib" "$pc_dir/sim_app"
    fi
    if [ "$status" = 0 ]; then
        pass "pkg-config kelsim: a program builds and runs"
    else
        fail "pkg-config kelsim: the program ended with $status: $(cat "$pc_dir/sim.err")"
    fi
else
    cat "$pc_dir/log" 2>/dev/null
    fail "pkg-config kelsim ('${flags:-}'): the program does not build"
fi

finish "installed packages"
