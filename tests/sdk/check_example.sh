#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The heartbeat example, built only from the unpacked SDK archives (in a
# path with a space) with the commands of docs/applications.md: on the host
# tree it runs on kel::sim and its GoogleTest passes; for the target it is
# built against the shipping tree and runs under kel-run, directly and as
# its own ctest test; against the hosted ARM tree, with a GoogleTest built
# from Debian's sources by that tree's toolchain file, its GoogleTest runs
# under kel-run through ctest.
# shellcheck source=tests/sdk/sdk.sh
. "$(dirname "${BASH_SOURCE[0]}")/sdk.sh"

# The copy in the tree under test, as a reader of the guide without a
# checkout has it.
example="$unpacked/kel-$SDK_VERSION-$this_tree/share/doc/kel/examples/heartbeat"
host_tree="$unpacked/kel-$SDK_VERSION-host"
arm_tree="$unpacked/kel-$SDK_VERSION-arm"
target_tree="$unpacked/kel-$SDK_VERSION-arm-rtos"

# beats_ok OUT BEATS: the output of `heartbeat P BEATS`
beats_ok() {
    local expected="" i
    for ((i = 1; i <= $2; i++)); do expected+="beat $i at [0-9]+ ms"$'\n'; done
    expected+="done after $2 beats"
    [[ "$(cat "$1")" =~ ^${expected}$ ]]
}

# gtest_ok WHAT BUILD [EMULATOR]: the example's GoogleTest was built and
# passes under ctest, each test (under EMULATOR when given) on its own
gtest_ok() {
    local what=$1 build=$2
    if [ ! -x "$build/heartbeat_test" ]; then
        fail "$what: the GoogleTest was not built (GoogleTest not found?)"
        return
    fi
    if [ -n "${3:-}" ] && ! grep -qF "$3" "$build"/heartbeat_test*_tests.cmake 2>/dev/null; then
        fail "$what: the GoogleTest's tests do not run under $3"
        return
    fi
    if "$SDK_CMAKE" -E chdir "$build" ctest --output-on-failure >"$build/ctest.log" 2>&1 &&
       grep -q '100% tests passed' "$build/ctest.log"; then
        pass "$what: the GoogleTest passes: $(grep -o '[0-9]* tests failed out of [0-9]*' "$build/ctest.log")"
    else
        cat "$build/ctest.log"
        fail "$what: the GoogleTest failed"
    fi
}

if [ "$cross" = 0 ]; then
    if cmake_app heartbeat-host "$example" -DCMAKE_PREFIX_PATH="$host_tree"; then
        build=$SDK_WORK/apps/heartbeat-host/build
        run_app "$build/run" "$build/heartbeat" 10 3
        if [ "$status" = 0 ] && beats_ok "$build/run.out" 3; then
            pass "heartbeat on kel::sim: three beats in real time"
        else
            fail "heartbeat on kel::sim ended with $status: $(cat "$build/run.out" "$build/run.err")"
        fi
        gtest_ok "host tree" "$build"
    else
        fail "heartbeat does not build against the host tree"
    fi
    finish "heartbeat example"
    exit 0
fi

kel_run="$arm_tree/bin/kel-run"
if cmake_app heartbeat-arm "$example" \
        -DCMAKE_TOOLCHAIN_FILE="$target_tree/lib/cmake/kel/arm-linux-gnueabi.cmake" \
        -DCMAKE_CROSSCOMPILING_EMULATOR="$kel_run"; then
    build=$SDK_WORK/apps/heartbeat-arm/build
    run_app "$build/run" "$kel_run" "$build/heartbeat" 10 3
    if [ "$status" = 0 ] && beats_ok "$build/run.out" 3; then
        pass "heartbeat for the target: three beats under kel-run"
    else
        fail "heartbeat under kel-run ended with $status: $(cat "$build/run.out" "$build/run.err")"
    fi
    if "$SDK_CMAKE" -E chdir "$build" ctest --output-on-failure >"$build/ctest.log" 2>&1 &&
       grep -q '100% tests passed, 0 tests failed out of 1$' "$build/ctest.log"; then
        pass "the example's own test runs for the target through ctest, under kel-run"
    else
        cat "$build/ctest.log"
        fail "the example's test under kel-run (CMAKE_CROSSCOMPILING_EMULATOR) failed"
    fi
    run_app "$build/bad" "$kel_run" "$build/heartbeat" 10 none
    if [ "$status" = 2 ] && grep -q "beats 'none'" "$build/bad.err"; then
        pass "heartbeat under kel-run: its own error and status come through"
    else
        fail "heartbeat with a bad argument ended with $status: $(cat "$build/bad.err")"
    fi
else
    fail "heartbeat does not build against the shipping tree"
fi

# GoogleTest for ARM, from Debian's sources, built once per build directory
# with the hosted ARM tree's toolchain file (GoogleTest itself does not
# depend on kel, so any copy of that tree's toolchain file makes the same).
gtest_prefix=$SDK_BUILD/tests/sdk/googletest-arm
if [ ! -f "$gtest_prefix/lib/libgtest.a" ]; then
    rm -rf "$gtest_prefix" "$gtest_prefix.build"
    if ! { "$SDK_CMAKE" -S /usr/src/googletest -B "$gtest_prefix.build" -G Ninja -DBUILD_GMOCK=OFF \
               -DCMAKE_TOOLCHAIN_FILE="$arm_tree/lib/cmake/kel/arm-linux-gnueabi-hosted.cmake" &&
           "$SDK_CMAKE" --build "$gtest_prefix.build" &&
           "$SDK_CMAKE" --install "$gtest_prefix.build" --prefix "$gtest_prefix"; } \
            >"$SDK_WORK/googletest-arm.log" 2>&1; then
        tail -n 25 "$SDK_WORK/googletest-arm.log"
        rm -rf "$gtest_prefix"
        fail "GoogleTest does not build with the hosted ARM tree's toolchain file"
        finish "heartbeat example"
    fi
    rm -rf "$gtest_prefix.build"
fi
if cmake_app heartbeat-arm-gtest "$example" \
        -DCMAKE_TOOLCHAIN_FILE="$arm_tree/lib/cmake/kel/arm-linux-gnueabi-hosted.cmake" \
        -DCMAKE_PREFIX_PATH="$gtest_prefix"; then
    gtest_ok "hosted ARM tree" "$SDK_WORK/apps/heartbeat-arm-gtest/build" "$kel_run"
else
    fail "heartbeat and its GoogleTest do not build against the hosted ARM tree"
fi

finish "heartbeat example"
