#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# kel-run --gdb: the application starts stopped under qemu's debugger stub;
# gdb-multiarch, in batch mode with the commands kel-run prints, attaches,
# stops in the application's main and in libkel (both with their symbols,
# libkel's source lines from the tree), and continues to the application's
# normal end and exit status. The stub is reached on the loopback address
# only, and nothing of kel-run (qemu-arm, a socket, a folder) outlives it,
# however it ends.
# shellcheck source=tests/sdk/sdk.sh
. "$(dirname "${BASH_SOURCE[0]}")/sdk.sh"

dir=$SDK_WORK/gdb
rm -rf "$dir" && mkdir -p "$dir"
command -v gdb-multiarch >/dev/null || { echo "FAIL: gdb-multiarch is not installed"; exit 1; }
cmake_app gdb-c "$SDK_TESTS/apps/c" -DCMAKE_TOOLCHAIN_FILE="$toolchain" ||
    { echo "FAIL: the C application does not build"; exit 1; }
app=$SDK_WORK/apps/gdb-c/build/c_app

port=$(free_port) || { echo "FAIL: no free TCP port found"; exit 1; }
# kel-run's temporary files go here, to be seen.
export TMPDIR=$dir/tmp
mkdir -p "$TMPDIR"

printf 'a line in\n' | timeout 300 "$hosted/bin/kel-run" --gdb "$port" "$app" 6 debugged \
    >"$dir/app.out" 2>"$dir/app.err" &
run_pid=$!

# The commands kel-run printed, with the wait for qemu's stub to listen.
attach=$(sed -n 's/^  gdb-multiarch //p' "$dir/app.err")
for _ in $(seq 300); do
    [ -n "$attach" ] && break
    sleep 0.1
    attach=$(sed -n 's/^  gdb-multiarch //p' "$dir/app.err")
done
status=0
if [ -n "$attach" ]; then
    gdb_args=()
    eval "gdb_args=($attach)"
    timeout 240 gdb-multiarch -batch -nx -ex 'set tcp connect-timeout 60' "${gdb_args[@]}" \
        -ex 'break main' -ex continue -ex 'break kel_sem_take' -ex continue -ex 'backtrace' \
        -ex 'info sharedlibrary' -ex continue >"$dir/gdb.out" 2>&1 </dev/null || status=$?
else
    fail "kel-run --gdb printed no gdb-multiarch command: $(cat "$dir/app.err")"
fi
run_status=0
wait "$run_pid" || run_status=$?

gdb_out=$(cat "$dir/gdb.out" 2>/dev/null)
show() { sed 's/^/        /' "$dir/gdb.out"; }
# With more than one thread (the hosted kernel's own), gdb says which one hit it.
if grep -Eq '^(Thread [0-9.]+ hit )?Breakpoint 1, main \(argc=3' <<<"$gdb_out" && grep -q 'app\.c:[0-9]' <<<"$gdb_out"; then
    pass "gdb stops at the breakpoint in main, with the application's source"
else
    show
    fail "gdb did not stop in main (gdb status $status)"
fi
if grep -q 'Breakpoint 2, kel_sem_take (' <<<"$gdb_out" &&
   grep -q '#1 .* in main (' <<<"$gdb_out" &&
   grep -Eq "Yes +$hosted/lib/libkel\.so" <<<"$gdb_out"; then
    pass "gdb knows libkel's symbols: it stops in kel_sem_take, called from main"
else
    fail "gdb did not stop in libkel's kel_sem_take with its symbols"
fi
if grep -qx 'kel-run: --gdb: host threads carry the kel threads, not fibers, so that the debugger lists every kel thread' "$dir/app.err"; then
    pass "kel-run says that host threads carry the kel threads under the debugger"
else
    fail "kel-run did not say what carries the kel threads under the debugger: $(cat "$dir/app.err")"
fi
# The tree's own sources, which kel-run's command names: the line's text
# (a notice of gdb's own may come between).
if grep -A3 -E 'Breakpoint 2, kel_sem_take \(.* at src/kel_syscall\.cpp:[0-9]+$' <<<"$gdb_out" |
       grep -Eq $'^[0-9]+\t.*kel_sem_take'; then
    pass "gdb shows libkel's source line from the tree's share/kel/src"
else
    show
    fail "gdb showed no source line in libkel"
fi
if grep -q 'exited with code 06' <<<"$gdb_out" && [ "$run_status" = 6 ] &&
   grep -qx 'worker: a line in' "$dir/app.out" && grep -qx 'arg 2: debugged' "$dir/app.out" &&
   [ -z "$(ls -A "$TMPDIR")" ]; then
    pass "continued, the application runs to its end: its output, and status 6 from kel-run"
else
    fail "the debugged run ended with $run_status: $(cat "$dir/app.out" "$dir/app.err")"
fi

# listening: qemu-arm's stub is ready on the port.
listening() { listened_on "$port"; }
# listen_addresses: the local addresses that listen on the port, as the
# kernel writes them (0100007F is 127.0.0.1; 00000000 every address).
port_hex=$(printf '%04X' "$port")
listen_addresses() {
    sed -En "s/^ *[0-9]+: ([0-9A-F]+):$port_hex [0-9A-F]+:[0-9A-F]+ 0A .*/\1/p" /proc/net/tcp /proc/net/tcp6 | sort -u | tr '\n' ' '
}
# descendants PID: the processes below PID.
descendants() {
    local child
    for child in $(ps -o pid= --ppid "$1"); do
        echo "$child"
        descendants "$child"
    done
}
# alive PID: the process is there and has not ended (an orphan that ended
# may stay a zombie where nothing reaps it).
alive() { [ -e "/proc/$1" ] && [ "$(sed 's/.*) //' "/proc/$1/stat" | cut -d' ' -f1)" != Z ]; }
# left_behind: what kel-run left in its temporary folder.
left_behind() { ls -A "$TMPDIR"; }
# start_waiting NAME OPTION...: kel-run in the background, with SIGINT as a
# terminal would deliver it, until qemu-arm listens; leaves its pid in
# $waiting.
start_waiting() {
    local name=$1
    shift
    env --default-signal=INT "$hosted/bin/kel-run" "$@" "$app" 6 </dev/null >"$dir/$name.out" 2>"$dir/$name.err" &
    waiting=$!
    # The stub is up once the relay in front of it has taken its socket
    # away.
    for _ in $(seq 300); do
        listening && [ -z "$(left_behind)" ] && return 0
        sleep 0.1
    done
    return 1
}
# ended STATUS: kel-run ($waiting) has ended within 30 s with that status;
# if not, $why says what happened. (Not in a subshell: only this shell can
# wait for it.)
ended() {
    local status=0
    why=""
    for _ in $(seq 300); do
        kill -0 "$waiting" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$waiting" 2>/dev/null; then
        kill -s KILL "$waiting"
        why="still running 30 s later"
        return 1
    fi
    wait "$waiting" || status=$?
    [ "$status" = "$1" ] || { why="ended with $status, not $1"; return 1; }
    ! listening || { why="the port is still listened on"; return 1; }
    [ -z "$(left_behind)" ] || { why="left $(left_behind) in its temporary folder"; return 1; }
}

# Waiting for a debugger, Ctrl-C and SIGTERM end kel-run as they end any
# program, whichever way the port was given.
for signal in INT:130:--gdb TERM:143:--gdb=; do
    IFS=: read -r name code option <<<"$signal"
    if [ "$option" = --gdb ]; then words=(--gdb "$port"); else words=("--gdb=$port"); fi
    if ! start_waiting "$name" "${words[@]}"; then
        kill "$waiting" 2>/dev/null
        fail "kel-run ${words[*]}: qemu-arm never listened on the port: $(cat "$dir/$name.err")"
        continue
    fi
    kill -s "$name" "$waiting"
    if ended "$code"; then
        pass "kel-run ${words[*]}, waiting for a debugger, ends on SIG$name with status $code"
    else
        fail "kel-run ${words[*]}, waiting for a debugger, on SIG$name: $why"
    fi
done

# The stub listens on the loopback address, and there alone.
if start_waiting loopback --gdb "$port"; then
    addresses=$(listen_addresses)
    kill -s TERM "$waiting"
    ended 143 || fail "kel-run --gdb, waiting for a debugger, on SIGTERM: $why"
    if [ "$addresses" = "0100007F " ]; then
        pass "kel-run --gdb listens on 127.0.0.1 alone"
    else
        fail "kel-run --gdb listens on ${addresses:-nothing}(0100007F is 127.0.0.1, 00000000 every address)"
    fi
else
    kill "$waiting" 2>/dev/null
    fail "kel-run --gdb: qemu-arm never listened on the port: $(cat "$dir/loopback.err")"
fi

# SIGKILL gives kel-run no chance to clean up: what it started goes with it.
if start_waiting killed --gdb "$port"; then
    below=$(descendants "$waiting")
    kill -s KILL "$waiting"
    wait "$waiting" 2>/dev/null
    for _ in $(seq 300); do
        left=""
        for pid in $below; do alive "$pid" && left+=" $pid"; done
        [ -z "$left" ] && ! listening && break
        sleep 0.1
    done
    if [ -n "$below" ] && [ -z "$left" ] && ! listening; then
        pass "kel-run --gdb killed with SIGKILL while waiting: nothing it started lives on, the port is free"
    else
        for pid in $left; do
            echo "        left: $(tr '\0' ' ' <"/proc/$pid/cmdline" | cut -c1-120)"
            kill -s KILL "$pid" 2>/dev/null
        done
        fail "kel-run --gdb killed with SIGKILL: processes${left:- none} live on$(listening && echo ", the port is listened on")"
    fi
else
    kill "$waiting" 2>/dev/null
    fail "kel-run --gdb: qemu-arm never listened on the port: $(cat "$dir/killed.err")"
fi

# Once a debugger is attached, a signal is the application's, as without one.
if start_waiting attached --gdb "$port"; then
    timeout 120 gdb-multiarch -batch -nx -ex 'set tcp connect-timeout 60' -ex "target remote :$port" \
        -ex 'handle SIGINT pass' -ex 'break main' -ex continue -ex "shell kill -s INT $waiting" -ex continue -ex continue \
        "$app" >"$dir/attached.gdb" 2>&1 </dev/null
    if ended 130 && grep -q 'received signal SIGINT' "$dir/attached.gdb" &&
       grep -q 'Program terminated with signal SIGINT' "$dir/attached.gdb"; then
        pass "with a debugger attached, SIGINT is the application's, and gdb sees it"
    else
        sed 's/^/        /' "$dir/attached.gdb"
        fail "SIGINT with a debugger attached: ${why:-gdb did not see it}"
    fi
else
    kill "$waiting" 2>/dev/null
    fail "kel-run --gdb: qemu-arm never listened on the port: $(cat "$dir/attached.err")"
fi

finish "kel-run --gdb"
