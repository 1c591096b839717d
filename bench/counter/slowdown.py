#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""What kel-run's instruction counter costs: the same workload under plain
kel-run (the reference, in virtual time) and under each charged model, in
the same run, interleaved, the best of --repeat runs each. Prints each
model's wall time and its ratio to the reference.

  slowdown.py --kel-run PATH --program PATH [--repeat 5] [-- ARG...]
"""
import argparse
import subprocess
import sys
import time

MODELS = [("none", []), ("per-call:10", ["--compute", "per-call:10"]),
          ("instructions:100", ["--compute", "instructions:100"])]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--kel-run", required=True)
    p.add_argument("--program", required=True)
    p.add_argument("--repeat", type=int, default=5)
    p.add_argument("args", nargs=argparse.REMAINDER)
    a = p.parse_args()
    args = a.args[1:] if a.args[:1] == ["--"] else a.args
    best = {name: float("inf") for name, _ in MODELS}
    for _ in range(a.repeat):
        for name, options in MODELS:
            started = time.monotonic()
            run = subprocess.run([a.kel_run, "--virtual", *options, a.program, *args],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            took = time.monotonic() - started
            if run.returncode != 0:
                sys.exit(f"slowdown.py: {name}: status {run.returncode}: {run.stderr.strip()}")
            best[name] = min(best[name], took)
    reference = best["none"]
    print(f"{'model':<20}{'seconds':>10}{'ratio':>8}")
    for name, _ in MODELS:
        print(f"{name:<20}{best[name]:>10.3f}{best[name] / reference:>8.2f}")


if __name__ == "__main__":
    main()
