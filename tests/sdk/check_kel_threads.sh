#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# kel threads in gdb, from the unpacked tree: an application of five kel
# threads, each blocked in a call of its own, stopped where they all wait.
# gdb in batch mode, with the tree's share/kel/gdb/kel.py, lists them by name
# with their states and what they wait on, switches to the blocked writer and
# prints its local variable, and shows libkel's source line in its
# backtrace: natively with either carrier (host leg), and under kel-run
# --gdb with the command it prints, with either carrier (arm leg). Loaded into a program without
# the hosted kernel, or before any kel thread exists, it says so in one line.
# shellcheck source=tests/sdk/sdk.sh
. "$(dirname "${BASH_SOURCE[0]}")/sdk.sh"

dir=$SDK_WORK/kel-threads
rm -rf "$dir" && mkdir -p "$dir"
tree=$unpacked/kel-$SDK_VERSION-$this_tree
extension=$tree/share/kel/gdb/kel.py
[ -f "$extension" ] || { echo "FAIL: the tree has no share/kel/gdb/kel.py"; exit 1; }

# What gdb does once stopped in all_waiting.
looks=(-ex 'info kel-threads' -ex 'kel thread writer' -ex 'frame function writer' -ex 'print lines_pending'
    -ex backtrace -ex down -ex 'info threads' -ex 'kel restore' -ex continue)

# check_listing WHAT OUT: the listing, the switch, the local and the line in OUT.
check_listing() {
    local what=$1 out=$2 line ok=1
    for line in \
        'kel thread "writer" priority 8: blocked in mutex_take on mutex "log" \(0x[0-9a-f]+\), owned by host thread "threads_app", without a timeout; stack [0-9,]+ of 8,192 bytes' \
        'kel thread "reader" priority 9: blocked in mq_recv on message queue "lines" \(0x[0-9a-f]+\)' \
        'kel thread "waiter" priority 10: blocked in sem_take on semaphore "go" \(0x[0-9a-f]+\)' \
        'kel thread "postman" priority 11: blocked in mb_recv on mailbox "mail" \(0x[0-9a-f]+\)' \
        'kel thread "sleeper" priority 12: blocked in kel_thread_mdelay, until virtual tick [0-9]+'; do
        grep -Eq "^ +[0-9]+  $line" "$out" || { ok=0; echo "        missing: $line"; }
    done
    if [ "$ok" = 1 ] && [ "$(grep -c '^ \+[0-9]\+  kel thread ' "$out")" = 5 ]; then
        pass "$what: info kel-threads lists the five kel threads by name, with state, call, object, owner and stack use"
    else
        sed 's/^/        /' "$out"
        fail "$what: info kel-threads did not list the five kel threads"
        return
    fi
    if grep -Eq '^\[kel thread "writer"' "$out" && grep -Eq '^#[0-9]+ .* in writer \(' "$out" &&
       grep -qxF "\$1 = 3" "$out"; then
        pass "$what: kel thread writer switches to it, and its local variable prints"
    else
        sed 's/^/        /' "$out"
        fail "$what: no switch to the writer, or its local did not print"
    fi
    # The backtrace names libkel's file and line; one frame down from the
    # writer, gdb shows the line's text from the tree (a notice of gdb's
    # own may come between).
    if grep -Eq '^#[0-9]+ +(0x[0-9a-f]+ in )?kel_mutex_take \(.* at src/kel_syscall\.cpp:[0-9]+$' "$out" &&
       grep -A3 -E '^#[0-9]+ +(0x[0-9a-f]+ in )?kel_mutex_take \(.* at src/kel_syscall\.cpp:[0-9]+$' "$out" |
           grep -Eq $'^[0-9]+\t.*kel_mutex_take'; then
        pass "$what: the writer's backtrace into libkel shows its source line"
    else
        sed 's/^/        /' "$out"
        fail "$what: no source line of libkel in the writer's backtrace"
    fi
    if grep -q 'exited normally' "$out"; then
        pass "$what: continued, the program runs to its end"
    else
        fail "$what: the program did not run to its end after the looks"
    fi
}

if [ "$cross" = 0 ]; then
    gdb=$(command -v gdb || command -v gdb-multiarch)
    [ -n "$gdb" ] || { echo "FAIL: no gdb installed"; exit 1; }
    cmake_app threads "$SDK_TESTS/apps/threads" -DCMAKE_PREFIX_PATH="$tree" ||
        { echo "FAIL: the threads application does not build against the host tree"; exit 1; }
    app=$SDK_WORK/apps/threads/build/threads_app
    # One documented line loads it: gdb's source.
    for carrier in thread fiber; do
        out=$dir/native-$carrier.out
        (cd / && KELSIM_TIME=virtual KELSIM_CARRIER=$carrier timeout 120 "$gdb" -batch -nx \
            -d "$tree/share/kel/src" -ex "source $extension" -ex 'break all_waiting' -ex run "${looks[@]}" \
            "$app" </dev/null >"$out" 2>&1)
        check_listing "natively, carrier $carrier" "$out"
    done
    if grep -q '\[parked fiber\]' "$dir/native-fiber.out" && grep -q '\[gdb thread [0-9]*\]' "$dir/native-thread.out"; then
        pass "the listing says what carries each kel thread: a gdb thread, or a parked fiber"
    else
        fail "the listing does not say what carries the kel threads"
    fi

    # Bad input: no hosted kernel, no program, no kel thread yet.
    out=$dir/bad.out
    (cd / && timeout 60 "$gdb" -batch -nx -ex "source $extension" -ex 'info kel-threads' -ex starti \
        -ex 'info kel-threads' -ex 'kel thread writer' /bin/true </dev/null >"$out" 2>&1)
    if [ "$(grep -c '^kel: ' "$out")" = 3 ] && grep -qx 'kel: the program is not running' "$out" &&
       [ "$(grep -cx 'kel: this program runs on no hosted kel kernel (no libkelsim.so with kel threads)' "$out")" = 2 ] &&
       ! grep -q -e Traceback -e 'Python Exception' "$out"; then
        pass "without a program, or in one without the hosted kernel, each command says so in one line"
    else
        sed 's/^/        /' "$out"
        fail "the extension in a program without the hosted kernel"
    fi
    out=$dir/early.out
    (cd / && timeout 60 "$gdb" -batch -nx -ex "source $extension" -ex 'break main' -ex run -ex 'info kel-threads' \
        -ex kill "$app" </dev/null >"$out" 2>&1)
    if grep -qx 'kel: no kel thread yet' "$out" && ! grep -q -e Traceback -e 'Python Exception' "$out"; then
        pass "before any kel thread exists, info kel-threads says so in one line"
    else
        sed 's/^/        /' "$out"
        fail "the extension before any kel thread exists"
    fi
else
    command -v gdb-multiarch >/dev/null || { echo "FAIL: gdb-multiarch is not installed"; exit 1; }
    cmake_app threads-arm "$SDK_TESTS/apps/threads" -DCMAKE_TOOLCHAIN_FILE="$toolchain" ||
        { echo "FAIL: the threads application does not build against the shipping tree"; exit 1; }
    app=$SDK_WORK/apps/threads-arm/build/threads_app
    # debug_under_kel_run NAME KEL_RUN_OPTION...: the looks in $dir/NAME.out.
    debug_under_kel_run() {
        local name=$1 port="" attach="" run_pid candidate
        shift
        for _ in $(seq 50); do
            candidate=$((20000 + RANDOM % 40000))
            if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then
                port=$candidate
                break
            fi
        done
        [ -n "$port" ] || { fail "$name: no free TCP port found"; return; }
        timeout 300 "$hosted/bin/kel-run" --virtual "$@" --gdb "$port" "$app" </dev/null \
            >"$dir/$name.app" 2>"$dir/$name.err" &
        run_pid=$!
        for _ in $(seq 100); do
            attach=$(sed -n 's/^  gdb-multiarch //p' "$dir/$name.err")
            [ -n "$attach" ] && break
            sleep 0.1
        done
        if [ -n "$attach" ]; then
            gdb_args=()
            eval "gdb_args=($attach)"
            timeout 240 gdb-multiarch -batch -nx -ex 'set tcp connect-timeout 60' "${gdb_args[@]}" \
                -ex 'break all_waiting' -ex continue "${looks[@]}" >"$dir/$name.out" 2>&1 </dev/null
        else
            fail "$name: kel-run --gdb printed no gdb-multiarch command: $(cat "$dir/$name.err")"
        fi
        wait "$run_pid"
        last_attach=$attach
    }
    debug_under_kel_run kel-run
    if grep -q -- "-x '[^']*/share/kel/gdb/kel.py'" <<<"$last_attach"; then
        pass "kel-run --gdb's command loads the tree's kel.py"
    else
        fail "kel-run --gdb's command does not load kel.py: $last_attach"
    fi
    check_listing "under kel-run --gdb" "$dir/kel-run.out"
    # qemu's stub names no thread; the extension gives gdb the kel threads' names.
    if grep -Eq '^\* +[0-9]+ +Thread [0-9.]+ "writer"' "$dir/kel-run.out"; then
        pass "under kel-run --gdb, info threads names the kel threads"
    else
        fail "under kel-run --gdb, info threads does not name the kel threads"
    fi
    debug_under_kel_run kel-run-fiber --carrier fiber
    check_listing "under kel-run --gdb --carrier fiber" "$dir/kel-run-fiber.out"
    if grep -q '\[parked fiber\]' "$dir/kel-run-fiber.out" &&
       grep -qx 'kel-run: --gdb --carrier fiber: one host thread runs every kel thread; info kel-threads and kel thread NAME show them' \
           "$dir/kel-run-fiber.err"; then
        pass "kel-run --gdb --carrier fiber keeps fibers, and says so"
    else
        fail "kel-run --gdb --carrier fiber: $(cat "$dir/kel-run-fiber.err")"
    fi
fi

finish "kel threads in gdb"
