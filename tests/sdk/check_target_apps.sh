#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Applications for the target, built from the moved shipping tree only: a C99
# and a C++17 executable, each through the CMake package and through
# pkg-config. They need libkel.so and the C library (and, in C++, its
# runtime) and nothing of the link-only interface they were linked against;
# kel-run runs them with their arguments, streams and exit status.
# shellcheck source=tests/sdk/sdk.sh
. "$(dirname "${BASH_SOURCE[0]}")/sdk.sh"

readelf=$SDK_READELF
kel_run=$hosted/bin/kel-run
interface=$rtos/lib/kel-link/libkel.so

# --- The link-only interface ----------------------------------------------
exports() { "$readelf" --dyn-syms -W "$1" | awk '$7 != "UND" && $5 == "GLOBAL" { print $4, $8 }' | sort; }
dynamic=$("$readelf" -d "$interface")
if [ "$(exports "$interface")" = "$(exports "$rtos/lib/libkel.so")" ]; then
    pass "the link interface exports exactly the functions of libkel.so"
else
    fail "the link interface and libkel.so export different names: $(diff <(exports "$interface") <(exports "$rtos/lib/libkel.so") | tr '\n' ' ')"
fi
if grep -q '(SONAME).*\[libkel\.so\]' <<<"$dynamic" && ! grep -q '(NEEDED)' <<<"$dynamic" &&
   [ -z "$("$readelf" --dyn-syms -W "$interface" | awk '$7 == "UND" && $8 != ""')" ]; then
    pass "the link interface is libkel.so by name, needing and leaving nothing"
else
    fail "the link interface's dynamic section: $(grep -E 'SONAME|NEEDED' <<<"$dynamic" | tr -s ' ')"
fi

# --- Building ---------------------------------------------------------------
pc_flags=$(PKG_CONFIG_LIBDIR="$rtos/lib/pkgconfig" pkg-config --cflags --libs kel) ||
    fail "pkg-config kel does not answer for the shipping tree"

# pkg_build LANG OUT: the application built by hand with pkg-config's flags
pkg_build() {
    local dir=$SDK_WORK/apps/$1-pkg-config compiler=(arm-linux-gnueabi-gcc -std=c99) source=app.c
    [ "$1" = cpp ] && compiler=(arm-linux-gnueabi-g++ -std=c++17) source=app.cpp
    rm -rf "$dir" && mkdir -p "$dir"
    # shellcheck disable=SC2086 # the flags are words
    "${compiler[@]}" -march=armv7-a -mfloat-abi=soft -g -Wall -Wextra -pedantic -Werror \
        -o "$dir/app" "$SDK_TESTS/apps/$1/$source" $pc_flags >"$dir/log" 2>&1 && return 0
    sed 's/^/        /' "$dir/log"
    return 1
}

# needs_ok APP: what the dynamic section of APP asks for at run time
allowed_needed=" libkel.so libc.so.6 libstdc++.so.6 libm.so.6 libgcc_s.so.1 ld-linux.so.3 "
needs_ok() {
    local dynamic needed name
    dynamic=$("$readelf" -d "$1")
    needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dynamic" | tr '\n' ' ')
    for name in $needed; do
        [[ "$allowed_needed" == *" $name "* ]] || { echo "needs $name"; return 1; }
    done
    [[ " $needed" == *" libkel.so "* && " $needed" == *" libc.so.6 "* ]] ||
        { echo "needs only '$needed'"; return 1; }
    if grep -E '\((RPATH|RUNPATH)\)' <<<"$dynamic" | grep -q -e kel-link -e "$trees"; then
        echo "has a run path into the SDK: $(grep -E 'RPATH|RUNPATH' <<<"$dynamic")"
        return 1
    fi
}

# runs_ok LANG APP: kel-run passes arguments, streams and the status
runs_ok() {
    local out=$2 line="worker: a line in" note="c_app: done"
    [ "$1" = cpp ] && line="line: a line in" note="cpp_app: done"
    run_app "$out" "$kel_run" "$2" 7 "two words" ""
    [ "$status" = 7 ] || { echo "ended with $status, not 7: $(cat "$out.err")"; return 1; }
    grep -qx "$line" "$out.out" || { echo "did not echo its input: $(cat "$out.out")"; return 1; }
    [ "$1" = cpp ] && { grep -qx 'squares: 14' "$out.out" || { echo "threads did not add up: $(cat "$out.out")"; return 1; }; }
    if ! grep -qx 'arg 2: two words' "$out.out" || ! grep -qx 'arg 3: ' "$out.out"; then
        echo "arguments did not come through: $(cat "$out.out")"
        return 1
    fi
    grep -qx "$note" "$out.err" || { echo "standard error: $(cat "$out.err")"; return 1; }
}

for lang in c cpp; do
    builds=()
    if cmake_app "$lang-cmake" "$SDK_TESTS/apps/$lang" \
            -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_PREFIX_PATH="$rtos"; then
        pass "$lang: built with find_package(kel) through CMAKE_PREFIX_PATH and kel::kel"
        builds+=("cmake:$SDK_WORK/apps/$lang-cmake/build/${lang}_app")
    else
        fail "$lang: the CMake build against the shipping tree failed"
    fi
    if pkg_build "$lang"; then
        pass "$lang: built with pkg-config --cflags --libs kel"
        builds+=("pkg-config:$SDK_WORK/apps/$lang-pkg-config/app")
    else
        fail "$lang: the build with pkg-config's flags failed"
    fi
    for build in "${builds[@]}"; do
        how=${build%%:*} app=${build#*:}
        if why=$(needs_ok "$app"); then
            pass "$lang ($how): needs libkel.so and the C library, nothing of the link interface"
        else
            fail "$lang ($how): $why"
        fi
        if why=$(runs_ok "$lang" "$app"); then
            pass "$lang ($how): kel-run passes arguments, streams and the exit status"
        else
            fail "$lang ($how) under kel-run: $why"
        fi
    done
done

# A hosted tree whose path holds a space runs applications the same.
spaced="$SDK_WORK/trees with a space"
rm -rf "$spaced" && mkdir -p "$spaced" && cp -R "$hosted" "$spaced/hosted"
app=$SDK_WORK/apps/c-cmake/build/c_app
if why=$(kel_run="$spaced/hosted/bin/kel-run" runs_ok c "$app"); then
    pass "kel-run from a tree whose path has a space"
else
    fail "kel-run from a tree whose path has a space: $why"
fi

# The tree's instruction counter loads into qemu-arm from wherever the tree
# is, a path with a space too, and answers the kernel.
counted=$SDK_WORK/kel-run-counted
# shellcheck disable=SC2016 # expanded by the wrapper
printf '#!/usr/bin/env bash\nexec "$KEL_RUN" --compute instructions:100 "$@"\n' >"$counted" && chmod +x "$counted"
shown_path() { [ "$1" = "$hosted" ] && echo "the tree" || echo "a tree whose path has a space"; }
for where in "$hosted" "$spaced/hosted"; do
    if why=$(KEL_RUN="$where/bin/kel-run" kel_run=$counted runs_ok c "$app"); then
        pass "kel-run --compute instructions:100 from $(shown_path "$where")"
    else
        fail "kel-run --compute instructions:100 from $where: $why"
    fi
done

# QEMU_LD_PREFIX, the one qemu-arm setting that kel-run takes, is taken, not
# refused as the others are.
if why=$(QEMU_LD_PREFIX=$SDK_ARM_ROOT runs_ok c "$app"); then
    pass "kel-run with QEMU_LD_PREFIX set runs the application"
else
    fail "kel-run with QEMU_LD_PREFIX set: $why"
fi

# Nor do quotes, a tab, '=' or a '$' the loader leaves alone.
odd="$SDK_WORK/trees it's \"odd\" a=b \$x \$LIBX"$'\t'"tab"
rm -rf "$odd" && mkdir -p "$odd" && cp -R "$hosted" "$odd/hosted"
if why=$(kel_run="$odd/hosted/bin/kel-run" runs_ok c "$app"); then
    pass "kel-run from a tree whose path has quotes, a tab, '=' and '\$'"
else
    fail "kel-run from a tree whose path has quotes, a tab, '=' and '\$': $why"
fi

# Called through symbolic links (one relative, to the other), it finds its
# tree, and says that tree's version.
links=$SDK_WORK/links
rm -rf "$links" && mkdir -p "$links/more"
ln -s "$hosted/bin/kel-run" "$links/kel-run" && ln -s ../kel-run "$links/more/kel-run"
if why=$(kel_run="$links/more/kel-run" runs_ok c "$app"); then
    pass "kel-run through a chain of symbolic links"
else
    fail "kel-run through a chain of symbolic links: $why"
fi
if version=$("$links/more/kel-run" --version 2>&1) && [ "$version" = "kel-run $SDK_VERSION" ]; then
    pass "kel-run --version: $version"
else
    fail "kel-run --version says '$version', the tree is $SDK_VERSION"
fi
# The version is the tree's, not one written into kel-run.
other=$links/other-tree
mkdir -p "$other/bin" "$other/lib/pkgconfig" && cp "$kel_run" "$other/bin/"
ln -s "$hosted/lib/libkel.so" "$hosted/lib/libkelsim.so" "$other/lib/"
sed 's/^Version: .*/Version: 9.8.7/' "$hosted/lib/pkgconfig/kel.pc" >"$other/lib/pkgconfig/kel.pc"
if version=$("$other/bin/kel-run" --version 2>&1) && [ "$version" = "kel-run 9.8.7" ]; then
    pass "kel-run --version reads its tree's package"
else
    fail "kel-run --version in a tree of version 9.8.7 says '$version'"
fi
if help=$("$kel_run" --help 2>&1) &&
   [[ $help == "usage: kel-run "* && $help == *--virtual* && $help == *--gdb=PORT* && $help == *--version* ]]; then
    pass "kel-run --help: the usage and every option, status 0"
else
    fail "kel-run --help: $help"
fi

# After --, a program whose name starts with a dash is the program.
cp "$app" "$links/-dash"
status=0
(cd "$links" && "$kel_run" -- -dash 7 --gdb </dev/null >"$links/dash.out" 2>"$links/dash.err") || status=$?
if [ "$status" = 7 ] && grep -qx 'arg 2: --gdb' "$links/dash.out"; then
    pass "kel-run -- -dash runs the program -dash, with its own options"
else
    fail "kel-run -- -dash ended with $status: $(cat "$links/dash.out" "$links/dash.err")"
fi

# --virtual: the application runs in free-running virtual time, whatever
# the environment says.
printf '%s\n' '#include <stdio.h>' '#include <stdlib.h>' '#include <kel.h>' \
    'int main(void) { const char *t = getenv("KELSIM_TIME"); (void)kel_tick_get();' \
    '    printf("KELSIM_TIME=%s\n", t ? t : "(unset)"); return 0; }' >"$links/time.c"
if arm-linux-gnueabi-gcc -march=armv7-a -mfloat-abi=soft -o "$links/time" "$links/time.c" \
        -I"$rtos/include" -L"$rtos/lib/kel-link" -lkel; then
    virtual=$(KELSIM_TIME=real "$kel_run" --virtual "$links/time" </dev/null 2>&1)
    plain=$(env -u KELSIM_TIME "$kel_run" "$links/time" </dev/null 2>&1)
    if [ "$virtual" = KELSIM_TIME=virtual ] && [ "$plain" = "KELSIM_TIME=(unset)" ]; then
        pass "kel-run --virtual runs the application with KELSIM_TIME=virtual"
    else
        fail "kel-run --virtual: '$virtual'; without it: '$plain'"
    fi
else
    fail "cannot build the program that shows KELSIM_TIME"
fi

# The main thread goes by the program's name, not the emulator's: a wait
# nobody can end, in virtual time, gives the verdict naming it, and the
# timeline written meanwhile names its track so.
printf '%s\n' '#include <kel.h>' \
    'int main(void) { kel_sem_t never = kel_sem_create("never", 0, 0);' \
    '    return kel_sem_take(never, KEL_WAIT_FOREVER) == KEL_OK; }' >"$links/stuck.c"
if arm-linux-gnueabi-gcc -march=armv7-a -mfloat-abi=soft -o "$links/stuck" "$links/stuck.c" \
        -I"$rtos/include" -L"$rtos/lib/kel-link" -lkel; then
    status=0
    KELSIM_TRACE="$links/stuck.json" timeout 60 "$kel_run" --virtual "$links/stuck" </dev/null \
        >"$links/stuck.out" 2>"$links/stuck.err" || status=$?
    if [ "$status" = 3 ] && grep -q '^  host thread "stuck": blocked in sem_take on semaphore "never"' "$links/stuck.err" &&
       grep -q '"name":"host thread stuck"' "$links/stuck.json"; then
        pass "under kel-run the main thread is the program's, in the verdict and the timeline"
    else
        fail "the stuck program under kel-run: status $status, $(cat "$links/stuck.err"), timeline: $(grep -o '"name":"host thread [^"]*"' "$links/stuck.json")"
    fi
else
    fail "cannot build the program that waits for ever"
fi

# The toolchain file alone finds the tree it was installed with; the one in
# the sources finds a prefix named by CMAKE_PREFIX_PATH.
if cmake_app c-toolchain-only "$SDK_TESTS/apps/c" -DCMAKE_TOOLCHAIN_FILE="$toolchain"; then
    pass "the installed toolchain file finds its own tree without CMAKE_PREFIX_PATH"
else
    fail "the installed toolchain file alone does not find its tree"
fi
if cmake_app c-source-toolchain "$SDK_TESTS/apps/c" \
        -DCMAKE_TOOLCHAIN_FILE="$SDK_SOURCE/cmake/arm-linux-gnueabi.cmake" -DCMAKE_PREFIX_PATH="$rtos"; then
    pass "the project's toolchain file finds a prefix outside the C library's root"
else
    fail "the project's toolchain file does not find the prefix named by CMAKE_PREFIX_PATH"
fi

finish "target applications"
