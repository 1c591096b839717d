#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The heartbeat example, built only from the moved trees: on the host tree
# it runs on kel::sim and its virtual-time test passes; for the target it is
# built against the shipping tree and runs under kel-run, directly and as its
# own ctest test with kel-run as the emulator.
# shellcheck source=tests/sdk/sdk.sh
. "$(dirname "${BASH_SOURCE[0]}")/sdk.sh"

example=$SDK_SOURCE/examples/heartbeat

# beats_ok OUT BEATS: the output of `heartbeat P BEATS`
beats_ok() {
    local expected="" i
    for ((i = 1; i <= $2; i++)); do expected+="beat $i at [0-9]+ ms"$'\n'; done
    expected+="done after $2 beats"
    [[ "$(cat "$1")" =~ ^${expected}$ ]]
}

if [ "$cross" = 0 ]; then
    if cmake_app heartbeat-host "$example" -DCMAKE_PREFIX_PATH="$hosted"; then
        build=$SDK_WORK/apps/heartbeat-host/build
        run_app "$build/run" "$build/heartbeat" 10 3
        if [ "$status" = 0 ] && beats_ok "$build/run.out" 3; then
            pass "heartbeat on kel::sim: three beats in real time"
        else
            fail "heartbeat on kel::sim ended with $status: $(cat "$build/run.out" "$build/run.err")"
        fi
        if [ ! -x "$build/heartbeat_test" ]; then
            fail "the virtual-time test was not built (GoogleTest not found?)"
        elif "$SDK_CMAKE" -E chdir "$build" ctest --output-on-failure >"$build/ctest.log" 2>&1; then
            pass "the virtual-time test passes: $(grep -o '[0-9]* tests failed out of [0-9]*' "$build/ctest.log")"
        else
            cat "$build/ctest.log"
            fail "the virtual-time test failed"
        fi
    else
        fail "heartbeat does not build against the host tree"
    fi
else
    if cmake_app heartbeat-arm "$example" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_PREFIX_PATH="$rtos" \
            -DCMAKE_CROSSCOMPILING_EMULATOR="$hosted/bin/kel-run"; then
        build=$SDK_WORK/apps/heartbeat-arm/build
        run_app "$build/run" "$hosted/bin/kel-run" "$build/heartbeat" 10 3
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
        run_app "$build/bad" "$hosted/bin/kel-run" "$build/heartbeat" 10 none
        if [ "$status" = 2 ] && grep -q "beats 'none'" "$build/bad.err"; then
            pass "heartbeat under kel-run: its own error and status come through"
        else
            fail "heartbeat with a bad argument ended with $status: $(cat "$build/bad.err")"
        fi
    else
        fail "heartbeat does not build against the shipping tree"
    fi
fi

finish "heartbeat example"
