#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Plots the cost of a timer start against the number of started timers.

Reads the JSON that bench_timer_start writes (--benchmark_format=json, or
--benchmark_out=FILE --benchmark_out_format=json) and writes an SVG: log-log
axes, one line per measured variant and deadline pattern. Needs nothing but
Python 3.

    build/host/bench/timer/bench_timer_start --benchmark_format=json > start.json
    python3 scripts/plot_timer_start.py start.json docs/timer-start.svg
"""
import json
import math
import sys
from xml.sax.saxutils import escape

VARIANTS = {  # name in the benchmark: (legend, colour)
    "library_start": ("kel_timer_start", "#1f77b4"),
    "library_search": ("library search and link", "#2ca02c"),
    "head_walk": ("head walk", "#d62728"),
    "binary_heap": ("binary heap", "#9467bd"),
}
SHAPES = {"latest": "", "earliest": "6,3", "random": "2,3"}  # dash pattern per deadline pattern
MARKERS = {"latest": "circle", "earliest": "square", "random": "triangle"}

W, H = 860, 560
LEFT, RIGHT, TOP, BOTTOM = 80, 250, 40, 60


def read_points(path):
    with open(path) as f:
        data = json.load(f)
    lines = {}
    for b in data.get("benchmarks", []):
        if b.get("run_type", "iteration") != "iteration":
            continue
        variant = b["name"].split("/")[0]
        if variant not in VARIANTS:
            continue
        shape = b.get("label", "")
        timers = None
        for part in b["name"].split("/")[1:]:
            if part.startswith("timers:"):
                timers = int(part.split(":")[1])
        if timers is None or shape not in SHAPES:
            continue
        scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
        lines.setdefault((variant, shape), []).append((timers, b["real_time"] * scale))
    for pts in lines.values():
        pts.sort()
    return lines


def decades(lo, hi):
    return list(range(math.floor(math.log10(lo)), math.ceil(math.log10(hi)) + 1))


def marker(kind, x, y, colour):
    if kind == "circle":
        return f'<circle cx="{x:.1f}" cy="{y:.1f}" r="3.5" fill="{colour}"/>'
    if kind == "square":
        return f'<rect x="{x - 3.5:.1f}" y="{y - 3.5:.1f}" width="7" height="7" fill="{colour}"/>'
    return (f'<polygon points="{x:.1f},{y - 4.5:.1f} {x - 4:.1f},{y + 3:.1f} {x + 4:.1f},{y + 3:.1f}" '
            f'fill="{colour}"/>')


def time_label(d):
    return f"{10 ** d:g} ns" if d < 3 else f"{10 ** (d - 3):g} µs"


def plot(lines, variants=VARIANTS, title="Cost of one timer start against the number of started timers",
         y_title="time per start (log)", y_label=time_label):
    """The SVG of `lines` ({(variant, shape): [(timers, y)]}); y_label(d) labels 10^d."""
    xs = [x for pts in lines.values() for x, _ in pts]
    ys = [y for pts in lines.values() for _, y in pts if y > 0]
    xd, yd = decades(min(xs), max(xs)), decades(min(ys), max(ys))
    pw, ph = W - LEFT - RIGHT, H - TOP - BOTTOM

    def px(x):
        return LEFT + (math.log10(x) - xd[0]) / (xd[-1] - xd[0]) * pw

    def py(y):
        return TOP + ph - (math.log10(y) - yd[0]) / (yd[-1] - yd[0]) * ph

    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{W}" height="{H}" '
           f'font-family="sans-serif" font-size="12">',
           f'<rect width="{W}" height="{H}" fill="white"/>',
           f'<text x="{LEFT + pw / 2}" y="22" text-anchor="middle" font-size="14">'
           f'{escape(title)}</text>']
    for d in xd:
        x = px(10 ** d)
        out.append(f'<line x1="{x:.1f}" y1="{TOP}" x2="{x:.1f}" y2="{TOP + ph}" stroke="#ddd"/>')
        out.append(f'<text x="{x:.1f}" y="{TOP + ph + 18}" text-anchor="middle">{10 ** d:,}</text>')
    for d in yd:
        y = py(10 ** d)
        label = y_label(d)
        out.append(f'<line x1="{LEFT}" y1="{y:.1f}" x2="{LEFT + pw}" y2="{y:.1f}" stroke="#ddd"/>')
        out.append(f'<text x="{LEFT - 8}" y="{y + 4:.1f}" text-anchor="end">{escape(label)}</text>')
    out.append(f'<rect x="{LEFT}" y="{TOP}" width="{pw}" height="{ph}" fill="none" stroke="black"/>')
    out.append(f'<text x="{LEFT + pw / 2}" y="{H - 15}" text-anchor="middle">started timers (log)</text>')
    out.append(f'<text x="18" y="{TOP + ph / 2}" text-anchor="middle" '
               f'transform="rotate(-90 18 {TOP + ph / 2})">{escape(y_title)}</text>')
    row = 0
    for variant, (legend, colour) in variants.items():
        for shape, dash in SHAPES.items():
            pts = lines.get((variant, shape))
            if not pts:
                continue
            path = " ".join(f"{px(x):.1f},{py(y):.1f}" for x, y in pts if y > 0)
            dash_attr = f' stroke-dasharray="{dash}"' if dash else ""
            out.append(f'<polyline points="{path}" fill="none" stroke="{colour}" stroke-width="2"{dash_attr}/>')
            out.extend(marker(MARKERS[shape], px(x), py(y), colour) for x, y in pts if y > 0)
            ly = TOP + 10 + row * 18
            lx = LEFT + pw + 16
            out.append(f'<line x1="{lx}" y1="{ly}" x2="{lx + 28}" y2="{ly}" stroke="{colour}" '
                       f'stroke-width="2"{dash_attr}/>')
            out.append(marker(MARKERS[shape], lx + 14, ly, colour))
            out.append(f'<text x="{lx + 36}" y="{ly + 4}">{escape(legend)}, {shape}</text>')
            row += 1
    out.append("</svg>")
    return "\n".join(out) + "\n"


def plot_file(argv, usage, read, render, nothing):
    """argv: program, input, output. Reads the input's lines, writes their SVG."""
    if len(argv) != 3:
        sys.stderr.write(usage)
        return 2
    lines = read(argv[1])
    if not lines:
        sys.stderr.write(f"{argv[1]}: {nothing}\n")
        return 1
    with open(argv[2], "w") as f:
        f.write(render(lines))
    return 0


def main(argv):
    return plot_file(argv, __doc__, read_points, plot, "no bench_timer_start results")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
