#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Packs this build into its SDK archive with CPack, and in a cross build
# makes the shipping tree's archive with scripts/sdk.sh, from the same
# sources; unpacks them in a folder whose path has a space. The checks use
# only what came out of the archives.
# shellcheck source=tests/sdk/sdk.sh
. "$(dirname "${BASH_SOURCE[0]}")/sdk.sh"

rm -rf "$SDK_WORK" && mkdir -p "$trees" "$archives" "$unpacked"

if ! (cd "$SDK_BUILD" && "$SDK_CPACK" --config CPackConfig.cmake -B "$SDK_WORK/cpack") \
        >"$SDK_WORK/cpack.log" 2>&1 ||
   ! mv "$SDK_WORK/cpack/kel-$SDK_VERSION-$this_tree.tar.gz" "$archives/"; then
    cat "$SDK_WORK/cpack.log"
    echo "FAIL: packing this build ($this_tree) with cpack"
    exit 1
fi
echo "ok:   this build packed as kel-$SDK_VERSION-$this_tree.tar.gz"

if [ "$cross" = 1 ]; then
    if ! bash "$SDK_SOURCE/scripts/sdk.sh" -o "$archives" arm-rtos >"$SDK_WORK/sdk.log" 2>&1; then
        cat "$SDK_WORK/sdk.log"
        echo "FAIL: scripts/sdk.sh arm-rtos (the shipping tree)"
        exit 1
    fi
    echo "ok:   the shipping tree built and packed by scripts/sdk.sh"
fi

for archive in "$archives"/kel-"$SDK_VERSION"-*.tar.gz; do
    tar -xzf "$archive" -C "$unpacked" || { echo "FAIL: unpacking $archive"; exit 1; }
done
cp -R "$unpacked/kel-$SDK_VERSION-$this_tree" "$hosted" &&
    { [ "$cross" = 0 ] || cp -R "$unpacked/kel-$SDK_VERSION-arm-rtos" "$rtos"; } ||
    { echo "FAIL: copying the unpacked trees"; exit 1; }
echo "ok:   unpacked in '$unpacked' and copied to $trees"
