#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Runs one program several times as a user would (its environment, or
under kel-run) and checks what each run did: its exit status, its standard
output against a regex, the lines of its standard error, and that every run
printed the same and drew the same timeline (as tests/sched/golden.py reads
one: where the host put things left out), with --every-other settings
given to every second run (another carrier: the same run). The timeline goes to
KELSIM_TRACE=<out>/<name>_%p.json, so each process names its own.

A run that takes longer than --timeout seconds is killed and fails: a
guard against a hang, not a measure of speed.

  runs.py --name N --out DIR [--runs 20] [--env K=V]... [--every-other K=V]... [--status 0]
          [--stdout REGEX] [--stderr-lines N] [--stderr REGEX]
          [--timeline] [--timeline-max BYTES] [--timeout S] [--sched DIR]
          -- COMMAND...
"""
import argparse
import glob
import json
import os
import re
import signal
import subprocess
import sys
import time


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--name", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--runs", type=int, default=1)
    p.add_argument("--env", action="append", default=[])
    p.add_argument("--every-other", action="append", default=[])
    p.add_argument("--status", type=int, default=0)
    p.add_argument("--stdout")
    p.add_argument("--stderr-lines", type=int)
    p.add_argument("--stderr")
    p.add_argument("--timeline", action="store_true")
    p.add_argument("--timeline-max", type=int, help="the largest a timeline file may be, in bytes")
    p.add_argument("--timeout", type=float, default=60)
    p.add_argument("--sched", help="tests/sched, for golden.py's reading of a timeline")
    p.add_argument("command", nargs=argparse.REMAINDER)
    a = p.parse_args()
    command = a.command[1:] if a.command[:1] == ["--"] else a.command
    if not command:
        sys.exit("runs.py: no command")
    if a.sched:
        sys.path.insert(0, a.sched)
        import golden  # noqa: E402 (its reading of a timeline)
    os.makedirs(a.out, exist_ok=True)
    for old in glob.glob(os.path.join(a.out, f"{a.name}_*.json")):
        os.remove(old)

    env = dict(os.environ)
    # The run is the program's own: no schedule or clock from the caller.
    for k in ("KELSIM_TIME", "KELSIM_SCHED", "KELSIM_CARRIER", "KELSIM_SEED", "KELSIM_TRACE"):
        env.pop(k, None)
    for kv in a.env:
        k, _, v = kv.partition("=")
        env[k] = v
    if a.timeline:
        env["KELSIM_TRACE"] = os.path.join(a.out, f"{a.name}_%p.json")
    other_env = dict(env)
    for kv in a.every_other:
        k, _, v = kv.partition("=")
        other_env[k] = v

    first = None
    slowest = 0.0
    for run in range(1, a.runs + 1):
        started = time.monotonic()
        # A run is a process group of its own, so that a hung run's children,
        # which hold its pipes open, go with it.
        proc = subprocess.Popen(command, env=other_env if run % 2 == 0 else env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                stdin=subprocess.DEVNULL, text=True, errors="replace",
                                start_new_session=True)
        try:
            out, err = proc.communicate(timeout=a.timeout)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            out, err = proc.communicate()
            sys.exit(f"{a.name}: run {run} did not end within {a.timeout:g} s (a hang?)\n{out}{err}")
        took = time.monotonic() - started
        slowest = max(slowest, took)
        where = f"{a.name}: run {run}"
        if proc.returncode != a.status:
            sys.exit(f"{where}: exit status {proc.returncode}, not {a.status}\nstdout:\n{out}\nstderr:\n{err}")
        if a.stdout is not None and not re.search(a.stdout, out, re.M):
            sys.exit(f"{where}: the output does not match '{a.stdout}':\n{out}")
        lines = err.splitlines()
        if a.stderr_lines is not None and len(lines) != a.stderr_lines:
            sys.exit(f"{where}: {len(lines)} lines on stderr, not {a.stderr_lines}:\n{err}")
        if a.stderr is not None and not re.search(a.stderr, err, re.M):
            sys.exit(f"{where}: stderr does not match '{a.stderr}':\n{err}")
        timeline = None
        if a.timeline:
            path = os.path.join(a.out, f"{a.name}_{proc.pid}.json")
            if not os.path.exists(path):
                sys.exit(f"{where}: no timeline {path} (KELSIM_TRACE with %p)")
            if a.timeline_max is not None and os.path.getsize(path) > a.timeline_max:
                sys.exit(f"{where}: the timeline has {os.path.getsize(path)} bytes, past {a.timeline_max}")
            with open(path, encoding="utf-8", errors="replace") as f:
                doc = json.load(f)
            os.remove(path)
            if "virtual" not in doc.get("otherData", {}).get("clock", ""):
                sys.exit(f"{where}: the timeline's clock is not virtual: {doc.get('otherData')}")
            timeline = golden.timeline_lines(doc)
        this = (out, err, timeline)
        if first is None:
            first = this
            continue
        for i, what in enumerate(("output", "standard error", "timeline")):
            if this[i] != first[i]:
                a_lines = first[i] if isinstance(first[i], list) else first[i].splitlines()
                b_lines = this[i] if isinstance(this[i], list) else this[i].splitlines()
                at = next((n for n, (x, y) in enumerate(zip(a_lines, b_lines)) if x != y),
                          min(len(a_lines), len(b_lines)))
                show = lambda ls: ls[at] if at < len(ls) else "(the end)"
                sys.exit(f"{where}: its {what} differs from run 1's at line {at + 1}:\n"
                         f"  run 1:   {show(a_lines)}\n  run {run}: {show(b_lines)}")
    same = " all the same" if a.runs > 1 else ""
    print(f"{a.name}: {a.runs} run(s){same}, status {a.status}; the slowest took {slowest:.3f} s"
          f" (the guard: {a.timeout:g} s)")


if __name__ == "__main__":
    main()
