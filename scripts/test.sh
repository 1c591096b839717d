#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Configures, builds and tests every leg (or the legs named on the command
# line): host, host-asan, host-tsan, arm (under qemu-arm) and arm-rtos (the
# shipping library). Several legs run side by side, sharing the machine's
# cores, and each leg's report is printed when it ends; one leg streams its
# test output as it goes. Logs go to build/logs/. Ends with one line per leg,
# naming the tests stopped at their time limit, and a total "N passed, N
# failed"; the exit status is 0 only if every leg ran and passed.
set -u
cd "$(dirname "${BASH_SOURCE[0]}")/.." || exit 1
. scripts/lib/packages.sh

all_legs=(host host-asan host-tsan arm arm-rtos)
legs=("$@")
[ ${#legs[@]} -eq 0 ] && legs=("${all_legs[@]}")
for leg in "${legs[@]}"; do
    if [[ " ${all_legs[*]} " != *" $leg "* ]]; then
        echo "unknown leg '$leg'; the legs are: ${all_legs[*]}" >&2
        exit 2
    fi
done

cores=$(nproc 2>/dev/null || echo 2)
logs=build/logs
mkdir -p "$logs"

# Legs side by side share the cores. Their compiles get twice as many slots
# as there are cores (a compile waits on its disk part of the time), no more
# than the memory holds at about 0.6 GB a compile: the shipping library's
# leg, which builds only the library, takes 2 and the others share the rest
# equally. Their tests get half the cores each: the time limits leave room
# for a machine twice over-full.
test_jobs=$cores
shared_jobs=$cores
if [ ${#legs[@]} -gt 1 ]; then
    slots=$((2 * cores))
    memory_mb=$(awk '/^MemAvailable:/ {print int($2 / 1024)}' /proc/meminfo 2>/dev/null)
    [ -n "$memory_mb" ] && [ $((memory_mb / 600)) -lt "$slots" ] && slots=$((memory_mb / 600))
    sharing=0
    for leg in "${legs[@]}"; do [ "$leg" = arm-rtos ] || sharing=$((sharing + 1)); done
    [ "$sharing" -gt 0 ] || sharing=1
    shared_jobs=$(( (slots + sharing - 1) / sharing ))
    [ "$shared_jobs" -lt 2 ] && shared_jobs=2
    test_jobs=$(( (cores + 1) / 2 ))
fi
build_jobs() {
    if [ ${#legs[@]} -gt 1 ] && [ "$1" = arm-rtos ]; then echo 2; else echo "$shared_jobs"; fi
}

kel_ensure_packages cmake ninja-build g++ pkg-config python3 \
    gcc-arm-linux-gnueabi g++-arm-linux-gnueabi binutils-arm-linux-gnueabi qemu-user \
    gdb-multiarch \
    googletest libgtest-dev libbenchmark-dev abigail-tools doxygen \
    clang libclang-rt-14-dev libfuzzer-14-dev || exit 1

# ThreadSanitizer maps its shadow memory at fixed addresses; on kernels with
# more mmap randomisation than it expects, programs die at start with
# "unexpected memory mapping". Find a way to run them: as they are, without
# address randomisation, or with the randomisation reduced.
tsan_runner=()
prepare_tsan() {
    local dir=$logs/tsan-probe
    mkdir -p "$dir"
    cat >"$dir/probe.cpp" <<'PROBE'
#include <thread>
int shared;
int main() { std::thread t([] { shared = 1; }); t.join(); return shared == 1 ? 0 : 1; }
PROBE
    g++ -fsanitize=thread -g "$dir/probe.cpp" -o "$dir/probe" >"$dir/build.log" 2>&1 || {
        cat "$dir/build.log"
        echo "ThreadSanitizer programs cannot be built here"
        return 1
    }
    "$dir/probe" >"$dir/run.log" 2>&1 && return 0
    if setarch "$(uname -m)" -R "$dir/probe" >>"$dir/run.log" 2>&1; then
        echo "ThreadSanitizer needs address randomisation off: the tests run under setarch -R"
        tsan_runner=(setarch "$(uname -m)" -R)
        return 0
    fi
    if [ "$(id -u)" -eq 0 ] && sysctl -q -w vm.mmap_rnd_bits=28 2>/dev/null &&
       "$dir/probe" >>"$dir/run.log" 2>&1; then
        echo "ThreadSanitizer needed vm.mmap_rnd_bits lowered to 28"
        return 0
    fi
    cat "$dir/run.log"
    echo "ThreadSanitizer programs do not run on this kernel ($(uname -r))"
    return 1
}

# A leg's result, for the summary: its line and its counts, in a file of its
# own because legs side by side run in subshells.
leg_result() {
    printf '%s\n%s %s\n' "$2" "${3:-0}" "${4:-0}" >"$logs/$1.result"
}

run_leg() {
    local leg=$1 log=$logs/$1.log runner=() started=$SECONDS
    : >"$log"
    rm -f "$logs/$leg.result"
    echo
    echo "=== $leg ==="
    if [ "$leg" = host-tsan ]; then
        prepare_tsan >>"$log" 2>&1 || { tail -n 20 "$log"; leg_result "$leg" "$leg: cannot run ThreadSanitizer programs (see $log)"; return 1; }
        runner=("${tsan_runner[@]}")
    fi

    echo "--- configure and build (log: $log)"
    if ! cmake --preset "$leg" >>"$log" 2>&1; then
        tail -n 40 "$log"
        leg_result "$leg" "$leg: configure failed (see $log)"
        return 1
    fi
    # The build runs the test programs too (to list their tests).
    if ! "${runner[@]}" cmake --build --preset "$leg" -j "$(build_jobs "$leg")" >>"$log" 2>&1; then
        grep -E -A12 '^FAILED:' "$log" | head -n 80 || tail -n 40 "$log"
        leg_result "$leg" "$leg: build failed (see $log)"
        return 1
    fi

    echo "--- test"
    # Each test has its time limit from the build (cmake/KelTesting.cmake).
    local rc=0 result passed failed hung
    "${runner[@]}" ctest --preset "$leg" -j "$test_jobs" 2>&1 | tee -a "$log" |
        grep -v -E '^ *Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* +Passed +'
    rc=${PIPESTATUS[0]}
    result=$(grep -E -o '[0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
    if [ -z "$result" ]; then
        leg_result "$leg" "$leg: tests did not run (see $log)"
        return 1
    fi
    # The failure-point sweep says how many points it covered.
    grep -h -o 'failure-point sweep: .*' "build/$leg/Testing/Temporary/LastTest.log" 2>/dev/null
    # Tests stopped at their time limit, named in the leg's line.
    hung=$(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Timeout)$/\1/p' "$log" | sort -u | paste -s -d ' ' -)
    failed=$(awk '{print $1}' <<<"$result")
    passed=$(( $(awk '{print $NF}' <<<"$result") - failed ))
    local time="$((SECONDS - started)) s"
    if [ "$rc" -ne 0 ] || [ "$failed" -ne 0 ]; then
        [ "$failed" -eq 0 ] && leg_result "$leg" "$leg: $passed passed, $failed failed, but ctest reported errors (see $log), $time" "$passed" "$failed" ||
            leg_result "$leg" "$leg: $passed passed, $failed failed${hung:+ (timed out: $hung)}, $time" "$passed" "$failed"
        return 1
    fi
    leg_result "$leg" "$leg: $passed passed, $failed failed, $time" "$passed" "$failed"
    return 0
}

status=0
if [ ${#legs[@]} -eq 1 ]; then
    run_leg "${legs[0]}" || status=1
else
    # Each leg's report goes to a file and is printed whole when the leg ends.
    # Each leg is a process group of its own (job control), so that an
    # interrupt of this script ends every leg with all it started.
    echo "legs side by side: ${legs[*]}; logs in $logs/"
    declare -A leg_of
    set -m
    trap 'for pid in "${!leg_of[@]}"; do kill -TERM -- "-$pid" 2>/dev/null; done; echo "interrupted"; exit 130' INT TERM
    for leg in "${legs[@]}"; do
        run_leg "$leg" >"$logs/$leg.report" 2>&1 &
        leg_of[$!]=$leg
    done
    while [ ${#leg_of[@]} -gt 0 ]; do
        wait -n -p ended "${!leg_of[@]}"
        leg_status=$?
        [ -n "${ended:-}" ] || break
        cat "$logs/${leg_of[$ended]}.report"
        [ "$leg_status" -eq 0 ] || status=1
        unset "leg_of[$ended]"
    done
fi

echo
echo "=== summary ==="
total_passed=0
total_failed=0
for leg in "${legs[@]}"; do
    if [ -f "$logs/$leg.result" ]; then
        sed -n 1p "$logs/$leg.result"
        read -r passed failed < <(sed -n 2p "$logs/$leg.result")
        total_passed=$((total_passed + passed))
        total_failed=$((total_failed + failed))
    else
        echo "$leg: ended without a result (see $logs/$leg.log)"
        status=1
    fi
done
echo "$total_passed passed, $total_failed failed"
exit $status
