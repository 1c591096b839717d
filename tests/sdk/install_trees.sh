#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs this build, and in a cross build the shipping tree built from
# the same sources, each into a prefix that is then moved: the checks use
# only the moved copies.
# shellcheck source=tests/sdk/sdk.sh
. "$(dirname "${BASH_SOURCE[0]}")/sdk.sh"

rm -rf "$SDK_WORK" && mkdir -p "$trees"

# install_moved BUILD_DIR DEST
install_moved() {
    local staging=$SDK_WORK/staging
    rm -rf "$staging"
    if ! "$SDK_CMAKE" --install "$1" --prefix "$staging" >"$SDK_WORK/install.log" 2>&1; then
        cat "$SDK_WORK/install.log"
        return 1
    fi
    mv "$staging" "$2"
}

install_moved "$SDK_BUILD" "$hosted" || { echo "FAIL: installing $SDK_BUILD"; exit 1; }
echo "ok:   this build installed and moved to $hosted"

if [ "$cross" = 1 ]; then
    build=$SDK_WORK/rtos-build
    if ! { "$SDK_CMAKE" -S "$SDK_SOURCE" --preset arm-rtos -B "$build" -DKEL_BUILD_TESTS=OFF &&
           "$SDK_CMAKE" --build "$build"; } >"$SDK_WORK/rtos-build.log" 2>&1; then
        tail -n 40 "$SDK_WORK/rtos-build.log"
        echo "FAIL: building the shipping tree (arm-rtos)"
        exit 1
    fi
    install_moved "$build" "$rtos" || { echo "FAIL: installing the shipping tree"; exit 1; }
    echo "ok:   the shipping tree built, installed and moved to $rtos"
fi
