#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs one fuzz target for a chosen time:
#   scripts/fuzz.sh <target> [seconds] [libFuzzer options...]
# The targets: fuzz_timer_ops, fuzz_timer_ops_2threads, fuzz_ipc_calls,
# fuzz_channel_calls (fuzz/). They are built with clang in build/fuzz and
# start from the checked-in seed corpus (fuzz/corpus/); what a run finds is
# kept in build/fuzz/corpus/<target>, and a crashing input in
# build/fuzz/crashes/.
# The run is niced. Ends with one line: runs, executions per second, time.
set -u
cd "$(dirname "${BASH_SOURCE[0]}")/.." || exit 1
. scripts/lib/packages.sh

usage() { echo "usage: $0 fuzz_timer_ops|fuzz_timer_ops_2threads|fuzz_ipc_calls|fuzz_channel_calls [seconds] [libFuzzer options...]" >&2; }

target=${1:-}
seconds=${2:-60}
shift $(( $# < 2 ? $# : 2 ))
case $target in
    fuzz_timer_ops | fuzz_timer_ops_2threads) seeds=fuzz/corpus/timer_ops ;;
    fuzz_ipc_calls) seeds=fuzz/corpus/ipc_calls ;;
    fuzz_channel_calls) seeds=fuzz/corpus/channel_calls ;;
    *) usage; exit 2 ;;
esac
[[ $seconds =~ ^[0-9]+$ ]] || { usage; exit 2; }

kel_ensure_packages cmake ninja-build clang libclang-rt-14-dev libfuzzer-14-dev || exit 1

out=build/fuzz
mkdir -p "$out"
# Runs of several targets at once share the build: one builds at a time.
exec 9>"$out/.build-lock"
flock 9
if ! cmake -S fuzz -B "$out" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        >"$out/configure.log" 2>&1 ||
   ! nice cmake --build "$out" --target "$target" >"$out/build.log" 2>&1; then
    tail -n 30 "$out/configure.log" "$out/build.log" 2>/dev/null
    echo "$target could not be built (see $out/)" >&2
    exit 1
fi
exec 9>&-  # closing it lets the next build go

work=$out/corpus/$target
mkdir -p "$work" "$out/crashes"
log=$out/$target.log
started=$SECONDS
nice "$out/$target" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$out/crashes/$target-" "$@" "$work" "$seeds" >"$log" 2>&1
rc=$?
elapsed=$((SECONDS - started))

grep -E 'ERROR|SUMMARY|mismatch|ipc fuzz|channel fuzz' "$log" | head -n 20
runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$')
rate=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$')
inputs=$(find "$work" -type f | wc -l)
verdict="no finding"
[ "$rc" -ne 0 ] && verdict="FINDING (exit status $rc, input in $out/crashes/; log $log)"
echo "$target: ${runs:-?} runs in $elapsed s (${rate:-?} execs/s), $inputs inputs found beyond the seeds; $verdict"
exit $rc
