#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Draws a kel timeline (the Chrome trace-event JSON that KELSIM_TRACE or
kelsim_timeline_open writes) as an SVG picture: one row per track, the
running, ready and blocked spans of each kel thread as coloured bars, kernel
calls as ticks under them, timer events as marks on their track.

    python3 scripts/timeline_svg.py run.json run.svg [--from MS] [--to MS]
        [--width PX] [--title TEXT]

Plain Python 3, no packages beyond the standard library.
"""
import argparse
import html
import json
import sys

COLOURS = {"running": "#3c9a48", "ready": "#e8b730", "blocked": "#b9c4d0"}
ROW = 26          # height of one track's row
BAR = 14          # height of a state bar
LEFT = 170        # room for the track names
TOP = 46          # room for the title and the time axis
RIGHT = 20


def load(path):
    with open(path, encoding="utf-8") as f:
        doc = json.load(f)
    events = doc["traceEvents"] if isinstance(doc, dict) else doc
    clock = doc.get("otherData", {}).get("clock", "") if isinstance(doc, dict) else ""
    return events, clock


def nice_step(span_ms, target_ticks=10):
    """A round step for the time axis: 1, 2 or 5 times a power of ten."""
    raw = max(span_ms / target_ticks, 1e-6)
    power = 1.0
    while power * 10 <= raw:
        power *= 10
    while power > raw:
        power /= 10
    for m in (1, 2, 5, 10):
        if power * m >= raw:
            return power * m
    return power * 10


def render(events, clock, start_ms=None, end_ms=None, width=1100, title=None):
    names = {}
    order = {}
    spans, calls, marks = [], [], []
    for e in events:
        ph, tid = e.get("ph"), e.get("tid", 0)
        if ph == "M" and e.get("name") == "thread_name":
            names[tid] = e["args"]["name"]
        elif ph == "M" and e.get("name") == "thread_sort_index":
            order[tid] = e["args"]["sort_index"]
        elif ph == "X" and e.get("cat") == "state":
            spans.append((tid, e["ts"] / 1000.0, (e["ts"] + e["dur"]) / 1000.0, e["args"]["state"], e["name"]))
        elif ph == "i" and e.get("cat") == "call":
            calls.append((tid, e["ts"] / 1000.0, e["name"]))
        elif ph == "i" and e.get("cat") in ("timer", "priority"):
            marks.append((tid, e["ts"] / 1000.0, e["name"], e["cat"]))

    times = [s[1] for s in spans] + [s[2] for s in spans] + [c[1] for c in calls] + [m[1] for m in marks]
    if not times:
        raise SystemExit("timeline_svg: the file holds no spans, calls or timer events")
    lo = min(times) if start_ms is None else start_ms
    hi = max(times) if end_ms is None else end_ms
    if hi <= lo:
        hi = lo + 1.0

    used = sorted({t for t, *_ in spans} | {t for t, *_ in calls} | {t for t, *_ in marks},
                  key=lambda t: (order.get(t, t), t))
    row_of = {tid: i for i, tid in enumerate(used)}
    plot_w = width - LEFT - RIGHT
    height = TOP + ROW * len(used) + 34

    def x(ms):
        return LEFT + (min(max(ms, lo), hi) - lo) / (hi - lo) * plot_w

    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
           f'viewBox="0 0 {width} {height}" font-family="sans-serif" font-size="11">',
           f'<rect width="{width}" height="{height}" fill="white"/>']
    heading = title or "kel timeline"
    unit = "ticks" if clock.startswith("virtual") else "ms"
    out.append(f'<text x="{LEFT}" y="16" font-size="13" font-weight="bold">{html.escape(heading)}</text>')

    step = nice_step(hi - lo)
    t = (lo // step) * step
    while t <= hi + 1e-9:
        if t >= lo - 1e-9:
            xs = x(t)
            out.append(f'<line x1="{xs:.1f}" y1="{TOP - 8}" x2="{xs:.1f}" y2="{TOP + ROW * len(used)}" '
                       f'stroke="#e4e4e4"/>')
            label = f"{t:g}"
            out.append(f'<text x="{xs:.1f}" y="{TOP - 12}" text-anchor="middle" fill="#555">{label}</text>')
        t += step
    out.append(f'<text x="{LEFT + plot_w}" y="{TOP + ROW * len(used) + 16}" text-anchor="end" '
               f'fill="#555">time ({unit})</text>')

    for tid, row in row_of.items():
        y = TOP + row * ROW
        label = names.get(tid, f"track {tid}")
        out.append(f'<text x="{LEFT - 8}" y="{y + ROW / 2 + 4}" text-anchor="end">{html.escape(label)}</text>')
        out.append(f'<line x1="{LEFT}" y1="{y + ROW}" x2="{LEFT + plot_w}" y2="{y + ROW}" stroke="#f0f0f0"/>')

    # Many events share a pixel in a long run: draw each pixel once.
    drawn = set()

    def first_in_pixel(*key):
        if key in drawn:
            return False
        drawn.add(key)
        return True

    for tid, a, b, state, name in spans:
        if b < lo or a > hi:
            continue
        y = TOP + row_of[tid] * ROW + (ROW - BAR) / 2 - 3
        w = max(x(b) - x(a), 0.6)
        if w < 1 and not first_in_pixel("span", tid, state, int(x(a))):
            continue
        out.append(f'<rect x="{x(a):.2f}" y="{y:.1f}" width="{w:.2f}" height="{BAR}" '
                   f'fill="{COLOURS.get(state, "#999")}"><title>{html.escape(name)}</title></rect>')

    for tid, at, name in calls:
        if lo <= at <= hi and first_in_pixel("call", tid, int(x(at))):
            y = TOP + row_of[tid] * ROW + ROW - 8
            out.append(f'<line x1="{x(at):.2f}" y1="{y}" x2="{x(at):.2f}" y2="{y + 5}" stroke="#333" '
                       f'stroke-width="0.6"><title>{html.escape(name)}</title></line>')

    for tid, at, name, cat in marks:
        if lo <= at <= hi and first_in_pixel("mark", tid, name, int(x(at))):
            cx, cy = x(at), TOP + row_of[tid] * ROW + ROW / 2 - 3
            colour = "#c0392b" if cat == "timer" else "#7d3c98"
            out.append(f'<path d="M{cx:.2f},{cy - 5} l4,5 l-4,5 l-4,-5 z" fill="{colour}">'
                       f'<title>{html.escape(name)}</title></path>')

    ly = TOP + ROW * len(used) + 16
    lx = LEFT
    for state, colour in COLOURS.items():
        out.append(f'<rect x="{lx}" y="{ly - 9}" width="12" height="10" fill="{colour}"/>')
        out.append(f'<text x="{lx + 16}" y="{ly}">{state}</text>')
        lx += 80
    out.append(f'<line x1="{lx}" y1="{ly - 9}" x2="{lx}" y2="{ly}" stroke="#333"/>')
    out.append(f'<text x="{lx + 6}" y="{ly}">kernel call</text>')
    lx += 90
    out.append(f'<path d="M{lx},{ly - 10} l4,5 l-4,5 l-4,-5 z" fill="#c0392b"/>')
    out.append(f'<text x="{lx + 8}" y="{ly}">timer</text>')
    lx += 60
    out.append(f'<path d="M{lx},{ly - 10} l4,5 l-4,5 l-4,-5 z" fill="#7d3c98"/>')
    out.append(f'<text x="{lx + 8}" y="{ly}">priority change</text>')
    out.append("</svg>")
    return "\n".join(out) + "\n"


def main(argv):
    p = argparse.ArgumentParser(description="Draw a kel timeline (Chrome trace-event JSON) as SVG.")
    p.add_argument("timeline")
    p.add_argument("svg")
    p.add_argument("--from", dest="start", type=float, help="start of the window, in ms (ticks)")
    p.add_argument("--to", dest="end", type=float, help="end of the window, in ms (ticks)")
    p.add_argument("--width", type=int, default=1100)
    p.add_argument("--title")
    args = p.parse_args(argv)
    events, clock = load(args.timeline)
    svg = render(events, clock, args.start, args.end, args.width, args.title)
    with open(args.svg, "w", encoding="utf-8") as f:
        f.write(svg)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
