#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the three SDK trees without the test suite and packs each into a
# relocatable archive, with one checksum file for them:
#   build/sdk/kel-<version>-host.tar.gz      the host tree (x86_64, hosted kernel)
#   build/sdk/kel-<version>-arm.tar.gz       the hosted ARM tree (kel-run)
#   build/sdk/kel-<version>-arm-rtos.tar.gz  the shipping tree, for the target
#   build/sdk/kel-<version>.sha256           for `sha256sum -c`
# Each tree is built in build/sdk/<tree>/, its log in build/sdk/logs/. Named
# trees (host, arm, arm-rtos) are built alone; the checksum file covers every
# archive of this version in OUT_DIR. The archives are the same, byte for
# byte, whoever builds them from the same commit, wherever the checkout is:
# their times are the commit's (SOURCE_DATE_EPOCH, unless set already).
#
# usage: scripts/sdk.sh [-o OUT_DIR] [TREE...]   (default build/sdk, all three)
set -u
cd "$(dirname "${BASH_SOURCE[0]}")/.." || exit 1
. scripts/lib/packages.sh

kel_ensure_packages cmake ninja-build g++ pkg-config \
    gcc-arm-linux-gnueabi g++-arm-linux-gnueabi binutils-arm-linux-gnueabi doxygen || exit 1

out=build/sdk
if [ "${1:-}" = -o ] && [ $# -ge 2 ]; then
    out=$2
    shift 2
fi
trees=("$@")
[ ${#trees[@]} -eq 0 ] && trees=(host arm arm-rtos)
for tree in "${trees[@]}"; do
    case $tree in
        host | arm | arm-rtos) ;;
        *) echo "sdk: unknown tree '$tree'; the trees are host, arm, arm-rtos" >&2; exit 2 ;;
    esac
done
mkdir -p "$out/logs" || exit 1
out=$(cd "$out" && pwd)
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null) ||
        { echo "sdk: not a git checkout: set SOURCE_DATE_EPOCH to the time the archives should carry" >&2; exit 2; }
fi
export SOURCE_DATE_EPOCH

version=""
for tree in "${trees[@]}"; do
    dir=$out/$tree log=$out/logs/$tree.log
    # The reference is required here: no archive goes without it.
    if ! { cmake --preset "$tree" -B "$dir" -DKEL_BUILD_TESTS=OFF -DKEL_BUILD_EXAMPLES=OFF \
               -DKEL_BUILD_BENCH=OFF -DKEL_BUILD_DOCS=ON &&
           cmake --build "$dir" &&
           (cd "$dir" && cpack --config CPackConfig.cmake); } >"$log" 2>&1; then
        tail -n 30 "$log"
        echo "sdk: building or packing the $tree tree failed (see $log)" >&2
        exit 1
    fi
    archive=$(sed -n 's/^CPack: - package: \(.*\) generated\.$/\1/p' "$log")
    if [ ! -f "$archive" ]; then
        echo "sdk: cpack named no archive for the $tree tree (see $log)" >&2
        exit 1
    fi
    mv -f "$archive" "$out/" || exit 1
    echo "$out/$(basename "$archive")"
    version=$(basename "$archive" "-$tree.tar.gz")
    version=${version#kel-}
done

(cd "$out" && sha256sum kel-"$version"-*.tar.gz >"kel-$version.sha256") || exit 1
echo "$out/kel-$version.sha256"
