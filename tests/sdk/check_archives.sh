#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The SDK archives as a packager receives them: named by version and tree,
# each with one top folder of that name, the checksum file matching them,
# and every tree's documents and the heartbeat example in share/doc/kel/.
# shellcheck source=tests/sdk/sdk.sh
. "$(dirname "${BASH_SOURCE[0]}")/sdk.sh"

expected=("kel-$SDK_VERSION-$this_tree.tar.gz")
[ "$cross" = 1 ] && expected+=("kel-$SDK_VERSION-arm-rtos.tar.gz")

for name in "${expected[@]}"; do
    top=$(tar -tzf "$archives/$name" 2>/dev/null | cut -d/ -f1 | sort -u | tr '\n' ' ')
    if [ "$top" = "${name%.tar.gz} " ]; then
        pass "$name holds one folder, ${name%.tar.gz}/"
    else
        fail "$name: top folders '$top'"
    fi
    tree=$unpacked/${name%.tar.gz}
    for doc in LICENSE README.md CHANGELOG.md docs/applications.md docs/hosted-kernel.md \
               docs/images/tour-timeline.svg; do
        cmp -s "$tree/share/doc/kel/${doc#docs/}" "$SDK_SOURCE/$doc" ||
            fail "$name: share/doc/kel/${doc#docs/} is not the project's $doc"
    done
    # The guide's example comes with the tree (check_example.sh builds it from there).
    diff -r "$tree/share/doc/kel/examples/heartbeat" "$SDK_SOURCE/examples/heartbeat" >/dev/null 2>&1 ||
        fail "$name: share/doc/kel/examples/heartbeat is not the project's examples/heartbeat"
    if [ "$SDK_DOCS" != 1 ]; then
        echo "skip: $name: no Doxygen in this build, so no API reference"
    elif [ -f "$tree/share/doc/kel/html/index.html" ] &&
         grep -q 'kel_sem_take' "$tree/share/doc/kel/html/group__kel__ipc.html" 2>/dev/null; then
        pass "$name: share/doc/kel holds the licence, README, CHANGELOG and the API reference"
    else
        fail "$name: share/doc/kel/html holds no API reference"
    fi
done

# scripts/sdk.sh wrote the checksum file (cross builds: it made the shipping tree).
if [ "$cross" = 1 ]; then
    if (cd "$archives" && sha256sum --quiet -c "kel-$SDK_VERSION.sha256") >"$SDK_WORK/sha256.log" 2>&1 &&
       [ "$(wc -l <"$archives/kel-$SDK_VERSION.sha256")" = "${#expected[@]}" ]; then
        pass "kel-$SDK_VERSION.sha256 matches the ${#expected[@]} archives"
    else
        fail "kel-$SDK_VERSION.sha256: $(cat "$SDK_WORK/sha256.log" "$archives/kel-$SDK_VERSION.sha256" 2>&1)"
    fi
fi

finish "SDK archives"
