#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Counts the instructions the shipping libkel.so executes on the target.

Runs the scenario program of bench/target under qemu-arm with the counting
plugin, and prints, per scenario, the instructions one call executes inside
libkel.so (the C++ layer's calls: inside libkel.so and the caller) and the
kernel calls it makes, beside its fair peer (the same work and kernel calls,
done another way) and its bare peers, with the budget; then the budget
file's goals, met or not. The counts are exact and repeat run to run: the
plugin counts instructions issued in the named code ranges, the program's
inputs are fixed, and no path depends on an address or a clock.

    scripts/target_counts.py [--build build/arm] [NAME...]   the table
    scripts/target_counts.py --check bench/target/budget.json
                                  fails when a scenario exceeds its budget
                                  by more than 1%, or a goal is not met (or
                                  not held where it is not met yet), naming it
    scripts/target_counts.py --update bench/target/budget.json
                                  writes the counts as the new budget (the
                                  goals stay)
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
DEFAULT_BUDGET = os.path.join(ROOT, "bench", "target", "budget.json")


class Refusal(Exception):
    pass


def qemu_run(args, program, argv, out_path, extra=""):
    cmd = [args.qemu, "-L", args.sysroot, "-E", "LD_BIND_NOW=1",
           "-plugin", f"{args.plugin},out={out_path}{extra}", program] + argv
    return subprocess.run(cmd, capture_output=True, text=True)


def read_counts(path):
    """range lines; per measure id: {(thread, range): count}; per measure id: kernel calls."""
    ranges, counts, kernel_calls = {}, {}, {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if parts[0] == "range":
                ranges[int(parts[1])] = (int(parts[2], 16), int(parts[3], 16))
            elif len(parts) == 2 and parts[1] == "end":
                counts.setdefault(int(parts[0]), {})
            elif len(parts) == 3 and parts[1] == "calls":
                kernel_calls[int(parts[0])] = kernel_calls.get(int(parts[0]), 0) + int(parts[2])
            elif len(parts) == 4:
                key = (int(parts[1]), int(parts[2]))
                per = counts.setdefault(int(parts[0]), {})
                per[key] = per.get(key, 0) + int(parts[3])
    return ranges, counts, kernel_calls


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
        _, counts, kernel_calls = read_counts(out)
        return counts, kernel_calls


def read_budget(path):
    """The budget file: instructions per scenario of the library, and the goals."""
    with open(path) as f:
        data = json.load(f)
    return data["budget"], data.get("goals", [])


def per_call(total, calls):
    return total // calls if total % calls == 0 else round(total / calls, 2)


def measure_all(args, measures, wanted):
    ids = {name: i for i, (name, _, _) in enumerate(measures)}
    groups = {}
    for name in wanted:
        groups.setdefault(measures[ids[name]][2], []).append(name)
    with ThreadPoolExecutor(max_workers=args.jobs) as pool:
        results = list(pool.map(lambda names: run_group(args, names), groups.values()))
    merged, merged_calls = {}, {}
    for counts, kernel_calls in results:
        merged.update(counts)
        merged_calls.update(kernel_calls)
    values = {}
    for name in wanted:
        i = ids[name]
        if i not in merged:
            raise Refusal(f"{name}: the program ran but did not count it")
        per = merged[i]
        total = sum(per.values())
        calls = measures[i][1]
        kernel_calls = merged_calls.get(i, 0)
        values[name] = {
            "per_call": per_call(total, calls),
            "total": total,
            "calls": calls,
            "kernel_calls_per_call": per_call(kernel_calls, calls),
            "threads": {str(t): {("libkel" if rng == 0 else "peers"): c for (tt, rng), c in per.items() if tt == t}
                        for t in sorted({t for t, _ in per})},
        }
    return values


# ---- Which measures are the library's, and what each is weighed against ----
def fair_peer(name):
    """The peer that does what the measure does, kernel calls included, or None."""
    kind, _, rest = name.partition("/")
    peer = {"call": "syscall", "cxx": "c", "timer_start": "heap_start", "timer_stop": "heap_stop",
            "timer_restart": "heap_restart", "fire": "list_sweep"}.get(kind)
    if peer is None or (kind == "fire" and rest.count("/") > 0):
        return None
    return peer + "/" + rest


def bare_peers(name):
    """Peers that keep the deadlines and nothing else: no lock, no tick, no kernel timer."""
    kind, _, rest = name.partition("/")
    if kind == "timer_start":
        return {"head walk": "head_walk/" + rest, "tail walk": "tail_walk/" + rest, "heap": "heap_insert/" + rest}
    if kind == "timer_stop":
        return {"unlink": "list_unlink/" + rest}
    if kind == "fire":
        return {"tail-walk refire": "tail_walk_refire/" + rest}
    return {}


def peers_of(name):
    peers = dict(bare_peers(name))
    fair = fair_peer(name)
    if fair is not None:
        peers["fair"] = fair
    return peers


def is_library(name):
    return name.split("/")[0] in ("call", "cxx", "timer_start", "timer_stop", "timer_restart", "fire",
                                  "wake") or name.startswith("socketpair_")


def fmt(v):
    return f"{v:.2f}".rstrip("0").rstrip(".") if isinstance(v, float) else str(v)


def table(values, budget, markdown):
    rows = []
    for name, v in values.items():
        if not is_library(name):
            continue
        kel = v["per_call"]
        fair = fair_peer(name)
        fair_v = values.get(fair) if fair else None
        fair_text = f"{fmt(fair_v['per_call'])} ({fmt(fair_v['kernel_calls_per_call'])})" if fair_v else ""
        ratio = f"{kel / fair_v['per_call']:.2f}" if fair_v else ""
        bare = ", ".join(f"{label} {fmt(values[p]['per_call'])}" for label, p in bare_peers(name).items()
                         if p in values)
        threads = v["threads"]
        where = "" if set(threads) <= {"0"} else " (threads " + ", ".join(
            f"{t}: {fmt(sum(c.values()) / v['calls'])}" for t, c in threads.items()) + ")"
        rows.append((name, fmt(kel) + where, fmt(v["kernel_calls_per_call"]), fair_text, ratio, bare,
                     fmt(budget[name]) if name in budget else ""))
    head = ("scenario", "kel", "kernel calls", "fair peer (kernel calls)", "kel / fair peer", "bare peers", "budget")
    if markdown:
        out = ["| " + " | ".join(head) + " |", "|---|---:|---:|---:|---:|---|---:|"]
        out += ["| `" + r[0] + "` | " + " | ".join(r[1:]) + " |" for r in rows]
    else:
        widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(len(head))]
        out = ["  ".join(str(c).ljust(w) for c, w in zip(head, widths)).rstrip()]
        out += ["  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip() for r in rows]
    return "\n".join(out)


def goals(values, wanted_goals):
    """The budget's goals that these counts decide: (met, held, text) each.

    A goal is met at or below its "at_most". One not met yet may name a
    "held_at", the figure reached so far: the check then fails only above
    that, so that what was gained is kept while the goal stays in view.
    """
    v = {n: m["per_call"] for n, m in values.items()}
    out = []

    def decided(g, figure, text):
        limit = g.get("held_at", g["at_most"])
        held = figure <= limit
        if "held_at" in g:
            text += f", held at {fmt(g['held_at'])}"
        out.append((figure <= g["at_most"], held, text))

    for g in wanted_goals:
        kind = g["kind"]
        if kind == "ratio":
            a, b = g["measure"], g["against"]
            if a in v and b in v:
                r = v[a] / v[b]
                decided(g, round(r, 2), f"{g['text']}: {fmt(v[a])} / {fmt(v[b])} = {r:.2f}x "
                                        f"(at most {fmt(g['at_most'])}x)")
        elif kind == "kernel_calls":
            a = g["measure"]
            if a in values:
                c = values[a]["kernel_calls_per_call"]
                decided(g, c, f"{g['text']}: {fmt(c)} (at most {fmt(g['at_most'])})")
        elif kind == "over_peer":
            # Every measure of a family against its peer: at most this many more.
            prefix, peer = g["family"], g["peer"]
            pairs = [(n, v[n] - v[peer + n[len(prefix):]]) for n in v
                     if n.startswith(prefix) and peer + n[len(prefix):] in v]
            if pairs:
                longest = sorted(pairs, key=lambda p: (-v[p[0]], p[0]))[:g.get("show", 3)]
                decided(g, max(d for _, d in pairs),
                        f"{g['text']} (at most {g['at_most']:+g}); the longest: " +
                        ", ".join(f"{n[len(prefix):]} {fmt(v[n])} ({d:+g})" for n, d in longest))
        else:
            raise Refusal(f"unknown kind of goal: {kind}")
    return out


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
    budget_file = args.check or args.update or DEFAULT_BUDGET
    budget, wanted_goals = {}, []
    if os.path.exists(budget_file):
        budget, wanted_goals = read_budget(budget_file)
    if not args.check:
        budget = {}
    print(table(values, budget, args.markdown))
    print()
    try:
        decided = goals(values, wanted_goals)
    except Refusal as e:
        print(e, file=sys.stderr)
        return 2
    for met, _, text in decided:
        print(f"{'met    ' if met else 'not met'}  {text}")
    if args.check:
        for _, held, text in decided:
            if not held:
                print(f"goal not met: {text}", file=sys.stderr)
                status = 1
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
        old, kept_goals = {}, []
        if os.path.exists(args.update):
            old, kept_goals = read_budget(args.update)
        if args.names:  # a partial run keeps the other budgets
            old.update({n: v["per_call"] for n, v in values.items() if is_library(n)})
            new = old
        else:
            new = {n: v["per_call"] for n, v in values.items() if is_library(n)}
        with open(args.update, "w") as f:
            f.write("{\n \"goals\": [\n")
            f.write(",\n".join("  " + json.dumps(g) for g in kept_goals))
            f.write("\n ],\n \"budget\": ")
            f.write(json.dumps(dict(sorted(new.items())), indent=1).replace("\n", "\n "))
            f.write("\n}\n")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"unit": "instructions per call, executed in libkel.so (C++ calls: and in their caller)",
                       "measures": values}, f, indent=1)
            f.write("\n")
    return status


if __name__ == "__main__":
    sys.exit(main())
