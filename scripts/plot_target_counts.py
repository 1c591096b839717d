#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Plots the target's instructions per timer start against the number of timers.

Reads the JSON that scripts/target_counts.py writes (--json FILE) and writes
an SVG: log-log axes, one line per deadline pattern for kel_timer_start and
for each peer (the sorted list walked from the head and from the tail, the
bare binary heap, and the fair heap, which makes a start's kernel calls). Needs nothing but Python 3.

    scripts/target_counts.py --json counts.json
    python3 scripts/plot_target_counts.py counts.json docs/target-timer-start.svg
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from plot_timer_start import SHAPES, plot, plot_file  # noqa: E402  the same axes and legend

VARIANTS = {  # measure name: (legend, colour)
    "timer_start": ("kel_timer_start", "#1f77b4"),
    "head_walk": ("sorted list, head walk", "#d62728"),
    "tail_walk": ("sorted list, tail walk", "#ff7f0e"),
    "heap_insert": ("binary heap insert", "#9467bd"),
    "heap_start": ("fair heap start", "#2ca02c"),
}


def read_points(path):
    with open(path) as f:
        measures = json.load(f)["measures"]
    lines = {}
    for name, m in measures.items():
        parts = name.split("/")
        if len(parts) != 3 or parts[0] not in VARIANTS or parts[1] not in SHAPES:
            continue
        lines.setdefault((parts[0], parts[1]), []).append((int(parts[2]), float(m["per_call"])))
    for pts in lines.values():
        pts.sort()
    return lines


def main(argv):
    return plot_file(argv, __doc__, read_points,
                     lambda lines: plot(lines, VARIANTS,
                                        "ARM instructions of one timer start against the number of started timers",
                                        "instructions per start (log)", lambda d: f"{10 ** d:,}"),
                     "no timer start counts")

if __name__ == "__main__":
    sys.exit(main(sys.argv))
