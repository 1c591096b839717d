#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# scripts/sdk.sh in two copies of the checkout, in folders of different
# paths (one with a space), makes the same archives byte for byte, with the
# last commit's time on every entry, and no file in them names the folder
# it was built in. The host leg packs the host tree, the arm leg the hosted
# ARM and the shipping trees.
# shellcheck source=tests/sdk/sdk.sh
. "$(dirname "${BASH_SOURCE[0]}")/sdk.sh"

git_dir=$(git -C "$SDK_SOURCE" rev-parse --absolute-git-dir 2>/dev/null) || {
    echo "skip: $SDK_SOURCE is not a git checkout, which scripts/sdk.sh takes the archives' time from"
    exit 0
}
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$SDK_SOURCE" log -1 --format=%ct)}
packed=(arm arm-rtos)
[ "$cross" = 1 ] || packed=(host)
dir=$SDK_WORK/reproducible
rm -rf "$dir" && mkdir -p "$dir"
copies=("$dir/a" "$dir/the second copy")

# The checkout's files as they are now, edits and new files included. The
# copies differ as two clones on two machines would: the first keeps the
# files' times and is built with the usual umask, the second has the time
# of copying and is built with umask 077. The copy's .git names the
# checkout's history, where sdk.sh finds the commit.
for i in 0 1; do
    copy=${copies[$i]}
    touch=()
    [ "$i" = 1 ] && touch=(--touch)
    if ! { mkdir -p "$copy" && echo "gitdir: $git_dir" >"$copy/.git" &&
           (cd "$SDK_SOURCE" && git ls-files -z --cached --others --exclude-standard |
                tar --null --files-from=- --ignore-failed-read -cf -) 2>/dev/null |
           tar -xf - "${touch[@]}" -C "$copy"; }; then
        echo "FAIL: copying the checkout to $copy"
        exit 1
    fi
    masks=(022 077)
    # Half the machine at most: other tests run beside this one.
    if ! (umask "${masks[$i]}" && CMAKE_BUILD_PARALLEL_LEVEL=$(( ($(nproc) + 1) / 2 )) \
              bash "$copy/scripts/sdk.sh" "${packed[@]}") >"$copy.log" 2>&1; then
        tail -n 30 "$copy.log"
        echo "FAIL: scripts/sdk.sh ${packed[*]} in '$copy'"
        exit 1
    fi
done
pass "scripts/sdk.sh ${packed[*]} ran in '${copies[0]}' and '${copies[1]}'"

for tree in "${packed[@]}"; do
    name=kel-$SDK_VERSION-$tree.tar.gz
    if cmp -s "${copies[0]}/build/sdk/$name" "${copies[1]}/build/sdk/$name"; then
        pass "$name is the same, byte for byte, from both copies"
    else
        fail "$name differs between the copies: $(sha256sum "${copies[0]}/build/sdk/$name" "${copies[1]}/build/sdk/$name")"
    fi
    if tar -tzf "${copies[0]}/build/sdk/$name" | LC_ALL=C sort -c 2>/dev/null; then
        pass "$name: its entries are in the byte order of their names"
    else
        fail "$name: its entries are in the order $(tar -tzf "${copies[0]}/build/sdk/$name" | head -n 5 | tr '\n' ' ')..."
    fi
    times=$(tar --utc --full-time -tvzf "${copies[0]}/build/sdk/$name" | awk '{print $4 "T" $5}' | sort -u)
    if [ "$times" = "$(date -u -d "@$epoch" +%FT%T)" ]; then
        pass "$name: every entry has the last commit's time, $times"
    else
        fail "$name: the entries' times are $(tr '\n' ' ' <<<"$times"), not the last commit's ($(date -u -d "@$epoch" +%FT%T))"
    fi
done

# No shipped file names a folder of the machine that built it.
for copy in "${copies[@]}"; do
    mkdir -p "$copy.unpacked"
    for tree in "${packed[@]}"; do
        tar -xzf "$copy/build/sdk/kel-$SDK_VERSION-$tree.tar.gz" -C "$copy.unpacked"
    done
    named=$(grep -rlaF -e "$copy" -e "$SDK_SOURCE" -e "$SDK_BUILD" "$copy.unpacked" 2>/dev/null)
    if [ -z "$named" ]; then
        pass "no file in the archives names '$copy', the checkout or the build folder"
    else
        fail "files in the archives name the folder they were built in: $named"
    fi
done

finish "reproducible archives"
