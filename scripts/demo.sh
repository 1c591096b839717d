#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the host preset and runs the tour: an application on libkel and the
# hosted kernel, showing the native interface at work.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
. scripts/lib/packages.sh

shopt -s nullglob
tour_files=(examples/tour/*.c examples/tour/*.cpp examples/tour/CMakeLists.txt)
shopt -u nullglob
if [ ${#tour_files[@]} -eq 0 ]; then
    echo "demo: examples/tour is missing, so there is nothing to run yet" >&2
    exit 1
fi

# The host preset also builds the benchmarks and the API reference, and its
# tests need python3 at configure time: the same packages as the test command.
kel_ensure_packages cmake ninja-build g++ pkg-config python3 googletest libgtest-dev \
    libbenchmark-dev doxygen

log=build/logs/demo-build.log
mkdir -p build/logs
echo "demo: building the host preset (log: $log)"
if ! { cmake --preset host && cmake --build --preset host --target example_tour; } >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "demo: the build failed; the whole log is $log" >&2
    exit 1
fi

if [ ! -x build/host/examples/tour ]; then
    echo "demo: build/host/examples/tour was not built" >&2
    exit 1
fi
exec build/host/examples/tour "$@"
