#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Counts the instructions the shipping libkel.so executes on the target.

Runs the scenario program of bench/target under qemu-arm with the counting
plugin, and prints, per scenario, the instructions one call executes inside
libkel.so (the C++ layer's calls: inside libkel.so and the caller), beside
its peers, with the budget. The counts are exact and repeat run to run: the
plugin counts instructions issued in the named code ranges, the program's
inputs are fixed, and no path depends on an address or a clock.

    scripts/target_counts.py [--build build/arm] [NAME...]   the table
    scripts/target_counts.py --check bench/target/budget.json
                                  fails when a scenario exceeds its budget
                                  by more than 1%, naming it
    scripts/target_counts.py --update bench/target/budget.json
                                  writes the counts as the new budget
    scripts/target_counts.py --json counts.json      every measure, raw
    scripts/target_counts.py --repeat 2 NAME...      fails unless repeated
                                  runs give the same counts
    scripts/target_counts.py --markdown              the table for the docs

Bad input (a name the program does not know, a program that does not load
libkel.so) gives one line on standard error and status 2.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

TOLERANCE = 0.01
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class Refusal(Exception):
    pass


def qemu_run(args, program, argv, out_path, extra=""):
    cmd = [args.qemu, "-L", args.sysroot, "-E", "LD_BIND_NOW=1",
           "-plugin", f"{args.plugin},out={out_path}{extra}", program] + argv
    return subprocess.run(cmd, capture_output=True, text=True)


def read_counts(path):
    """range lines, and per measure id: {(thread, range): count}."""
    ranges, counts = {}, {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if parts[0] == "range":
                ranges[int(parts[1])] = (int(parts[2], 16), int(parts[3], 16))
            elif len(parts) == 2 and parts[1] == "end":
                counts.setdefault(int(parts[0]), {})
            elif len(parts) == 4:
                key = (int(parts[1]), int(parts[2]))
                per = counts.setdefault(int(parts[0]), {})
                per[key] = per.get(key, 0) + int(parts[3])
    return ranges, counts


def list_measures(args):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "counts")
        r = qemu_run(args, args.program, ["--list"], out)
        ranges = read_counts(out)[0] if os.path.exists(out) else {}
    if 0 not in ranges:
        raise Refusal(f"{args.program} does not load libkel.so")
    if r.returncode != 0:
        raise Refusal(f"{args.program} --list failed: {r.stderr.strip().splitlines()[-1:]}")
    measures = []
    for line in r.stdout.splitlines():
        name, calls, group = line.split()
        measures.append((name, int(calls), int(group)))
    return measures


def run_group(args, names):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "counts")
        r = qemu_run(args, args.program, names, out)
        if r.returncode != 0:
            raise Refusal(f"{' '.join(names)}: the scenario program failed: {r.stderr.strip()}")
        return read_counts(out)[1]


def measure_all(args, measures, wanted):
    ids = {name: i for i, (name, _, _) in enumerate(measures)}
    groups = {}
    for name in wanted:
        groups.setdefault(measures[ids[name]][2], []).append(name)
    with ThreadPoolExecutor(max_workers=args.jobs) as pool:
        results = list(pool.map(lambda names: run_group(args, names), groups.values()))
    merged = {}
    for counts in results:
        merged.update(counts)
    values = {}
    for name in wanted:
        i = ids[name]
        if i not in merged:
            raise Refusal(f"{name}: the program ran but did not count it")
        per = merged[i]
        total = sum(per.values())
        calls = measures[i][1]
        values[name] = {
            "per_call": total // calls if total % calls == 0 else round(total / calls, 2),
            "total": total,
            "calls": calls,
            "threads": {str(t): {("libkel" if rng == 0 else "peers"): c for (tt, rng), c in per.items() if tt == t}
                        for t in sorted({t for t, _ in per})},
        }
    return values


# ---- Which measures are the library's, and what each is weighed against ----
def peers_of(name):
    kind, _, rest = name.partition("/")
    if kind == "call":
        return {"syscall": "syscall/" + rest}
    if kind == "cxx":
        return {"C call": "c/" + rest}
    if kind == "timer_start":
        return {"head walk": "head_walk/" + rest, "tail walk": "tail_walk/" + rest, "heap": "heap_insert/" + rest}
    if kind == "timer_stop":
        return {"unlink": "list_unlink/" + rest}
    if kind == "fire":
        return {"tail-walk refire": "tail_walk_refire/" + rest}
    return {}


def is_library(name):
    return name.split("/")[0] in ("call", "cxx", "timer_start", "timer_stop", "timer_restart", "fire") or name.startswith("socketpair_")


def fmt(v):
    return f"{v:.2f}".rstrip("0").rstrip(".") if isinstance(v, float) else str(v)


def table(values, budget, markdown):
    rows = []
    for name, v in values.items():
        if not is_library(name):
            continue
        kel = v["per_call"]
        peers = {label: values[p]["per_call"] for label, p in peers_of(name).items() if p in values}
        best = min(peers.values()) if peers else None
        ratio = f"{kel / best:.2f}" if best else ""
        peer_text = ", ".join(f"{label} {fmt(c)}" for label, c in peers.items())
        threads = v["threads"]
        where = "" if set(threads) <= {"0"} else " (threads " + ", ".join(
            f"{t}: {fmt(sum(c.values()) / v['calls'])}" for t, c in threads.items()) + ")"
        rows.append((name, fmt(kel) + where, peer_text, ratio, fmt(budget[name]) if name in budget else ""))
    head = ("scenario", "kel", "peers", "kel / best peer", "budget")
    if markdown:
        out = ["| " + " | ".join(head) + " |", "|---|---:|---|---:|---:|"]
        out += ["| `" + r[0] + "` | " + " | ".join(r[1:]) + " |" for r in rows]
    else:
        widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(5)]
        out = ["  ".join(str(c).ljust(w) for c, w in zip(head, widths))]
        out += ["  ".join(str(c).ljust(w) for c, w in zip(r, widths)) for r in rows]
    return "\n".join(out)


def goals(values):
    """The issue's goals that these counts decide, as lines of text."""
    v = {n: m["per_call"] for n, m in values.items()}
    lines = []

    def goal(text, ok):
        lines.append(f"{'met    ' if ok else 'not met'}  {text}")

    if all(n in v for n in ("timer_start/random/100000", "timer_start/random/10", "heap_insert/random/100000")):
        a, b, h = v["timer_start/random/100000"], v["timer_start/random/10"], v["heap_insert/random/100000"]
        goal(f"random start at 100,000 / at 10 = {a / b:.2f} (<= 4)", a <= 4 * b)
        goal(f"random start at 100,000 / heap insert at 100,000 = {a / h:.2f} (<= 3)", a <= 3 * h)
    if "fire/10000" in v and "tail_walk_refire/10000" in v:
        f, p = v["fire/10000"], v["tail_walk_refire/10000"]
        goal(f"periodic fire at 10,000 / tail-walk unlink and relink = {f / p:.2f} (<= 2)", f <= 2 * p)
    calls = [(n, v[n] - v["syscall/" + n[5:]]) for n in v if n.startswith("call/") and "syscall/" + n[5:] in v]
    if calls:
        longest = sorted(calls, key=lambda c: (-v[c[0]], c[0]))
        goal("family calls within 2 of a direct syscall; the five longest: " +
             ", ".join(f"{n[5:]} {fmt(v[n])} ({d:+g})" for n, d in longest[:5]), all(d <= 2 for _, d in calls))
    cxx = [(n, v[n] - v["c/" + n[4:]]) for n in v if n.startswith("cxx/") and "c/" + n[4:] in v]
    if cxx:
        goal("C++ calls within 1 of the C call; the largest differences: " +
             ", ".join(f"{n[4:]} {d:+g}" for n, d in sorted(cxx, key=lambda c: -c[1])[:3]), all(d <= 1 for _, d in cxx))
    return lines


def profile(args, measures, name):
    """Where one measure's instructions go: per function of libkel.so."""
    ids = {m[0]: i for i, m in enumerate(measures)}
    with tempfile.TemporaryDirectory() as tmp:
        out, prof = os.path.join(tmp, "counts"), os.path.join(tmp, "profile")
        r = qemu_run(args, args.program, [name], out, f",profile={prof},profile_id={ids[name]}")
        if r.returncode != 0:
            raise Refusal(f"{name}: the scenario program failed: {r.stderr.strip()}")
        ranges = read_counts(out)[0]
        with open(prof) as f:
            pcs = [(int(a, 16), int(c)) for a, c in (line.split() for line in f)]
    lib = os.path.join(os.path.dirname(args.program), "rtos", "libkel.so")
    syms = []
    nm = subprocess.run(["arm-linux-gnueabi-nm", "-C", "-S", "--defined-only", lib], capture_output=True, text=True)
    for line in nm.stdout.splitlines():
        parts = line.split(maxsplit=3)
        if len(parts) == 4 and parts[2] in "tTwW":
            syms.append((int(parts[0], 16) & ~1, int(parts[1], 16), parts[3]))
    first = ranges[0][0]
    per = {}
    for pc, c in pcs:
        if not ranges[0][0] <= pc < ranges[0][1]:
            continue
        off = pc - first
        fn = next((n for a, s, n in syms if a <= off < a + s), "(no symbol: the PLT's stubs)")
        per[fn] = per.get(fn, 0) + c
    calls = measures[ids[name]][1]
    for fn, c in sorted(per.items(), key=lambda x: -x[1]):
        print(f"{c / calls:10.2f}  {fn}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("names", nargs="*", help="measures to run (default: all)")
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "arm"), help="the arm preset's build folder")
    ap.add_argument("--program", help="the scenario program (default: in the build folder)")
    ap.add_argument("--plugin", help="the counting plugin (default: in the build folder)")
    ap.add_argument("--qemu", default="qemu-arm")
    ap.add_argument("--sysroot", default="/usr/arm-linux-gnueabi")
    ap.add_argument("--check", metavar="BUDGET", help="fail when a scenario exceeds its budget by more than 1%%")
    ap.add_argument("--update", metavar="BUDGET", help="write the library's counts as the budget")
    ap.add_argument("--json", metavar="FILE", help="write every measure's counts")
    ap.add_argument("--repeat", type=int, default=1, help="run this many times; fail unless all agree")
    ap.add_argument("--markdown", action="store_true")
    ap.add_argument("-j", "--jobs", type=int, default=6)
    ap.add_argument("--profile", metavar="NAME", help="per function of libkel.so: where one measure's count goes")
    args = ap.parse_args()
    here = os.path.join(args.build, "bench", "target")
    args.program = args.program or os.path.join(here, "count_scenarios")
    args.plugin = args.plugin or os.path.join(here, "libkelcount.so")
    try:
        for path, what in ((args.program, "scenario program"), (args.plugin, "counting plugin")):
            if not os.path.exists(path):
                raise Refusal(f"no {what} at {path}: build the arm preset first")
        measures = list_measures(args)
        known = [m[0] for m in measures]
        for name in args.names:
            if name not in known:
                raise Refusal(f"unknown scenario: {name}")
        if args.profile:
            if args.profile not in known:
                raise Refusal(f"unknown scenario: {args.profile}")
            profile(args, measures, args.profile)
            return 0
        wanted = list(args.names or known)
        wanted += [p for n in wanted for p in peers_of(n).values() if p in known and p not in wanted]
        runs = [measure_all(args, measures, wanted) for _ in range(args.repeat)]
    except Refusal as e:
        print(e, file=sys.stderr)
        return 2
    values = runs[0]
    status = 0
    for i, other in enumerate(runs[1:], 2):
        for name in wanted:
            if other[name]["threads"] != values[name]["threads"]:
                print(f"not repeatable: {name} counted {values[name]['threads']}, then {other[name]['threads']} "
                      f"in run {i} (per thread)", file=sys.stderr)
                status = 1
    budget = {}
    if args.check:
        with open(args.check) as f:
            budget = json.load(f)
    print(table(values, budget, args.markdown))
    print()
    for line in goals(values):
        print(line)
    if args.check:
        for name, v in values.items():
            if not is_library(name):
                continue
            if name not in budget:
                print(f"no budget for {name} ({fmt(v['per_call'])}): add it with --update", file=sys.stderr)
                status = 1
            elif v["per_call"] > budget[name] * (1 + TOLERANCE):
                print(f"over budget: {name} executes {fmt(v['per_call'])} instructions, budget {fmt(budget[name])} "
                      f"(+{(v['per_call'] / budget[name] - 1) * 100:.1f}%)", file=sys.stderr)
                status = 1
    if args.update:
        old = {}
        if os.path.exists(args.update):
            with open(args.update) as f:
                old = json.load(f)
        if args.names:  # a partial run keeps the other budgets
            old.update({n: v["per_call"] for n, v in values.items() if is_library(n)})
            new = old
        else:
            new = {n: v["per_call"] for n, v in values.items() if is_library(n)}
        with open(args.update, "w") as f:
            json.dump(dict(sorted(new.items())), f, indent=1)
            f.write("\n")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"unit": "instructions per call, executed in libkel.so (C++ calls: and in their caller)",
                       "measures": values}, f, indent=1)
            f.write("\n")
    return status


if __name__ == "__main__":
    sys.exit(main())
