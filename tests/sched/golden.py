#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Golden copies of runs: turns what a run wrote (its timeline, its gate
calls, its output) into one text of what is deterministic by design, and
compares it with the copy kept in tests/sched/golden/, or records it there.

Kept: every event's virtual timestamp and duration, its track, kind, name
and arguments; every call's number, words and answer; the program's output.
Left out: where the host put things, and what it calls a host thread. A word of 0x1000000 or above is an
address and shows as "address" (handles, ticks, counts and flags are small);
a word within 2^16 of the top of 32 or 64 bits is a negative status and
shows as one, so 32- and 64-bit hosts read alike.

  golden.py NAME --golden DIR --out DIR [--record] [--timeline F] [--calls F]
            [--stdout F] [--repeat F]
"""
import argparse
import difflib
import json
import os
import re
import sys

HEX = re.compile(r"0x[0-9a-fA-F]+|address#\d+")


def word(text):
    if text.startswith("address#"):
        return "address"
    v = int(text, 16)
    if v >= 2**64 - 2**16:
        return str(v - 2**64)
    if 2**32 - 2**16 <= v < 2**32:
        return str(v - 2**32)
    if v >= 0x1000000:
        return "address"
    return hex(v)


def words_in(text):
    return HEX.sub(lambda m: word(m.group(0)), text)


def plain(value):
    if isinstance(value, str):
        return words_in(value)
    if isinstance(value, list):
        return [plain(v) for v in value]
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    return value


def timeline_lines(doc):
    out = [f"clock: {doc.get('otherData', {}).get('clock')}"]
    for e in doc["traceEvents"]:
        if e["ph"] == "M":
            if e["name"] == "thread_name":
                name = e["args"]["name"]
                # A host thread's track carries the host's name for it (the
                # program's, or the emulator's).
                if name.startswith("host thread"):
                    name = "host thread"
                out.append(f"track {e['tid']}: {name}")
            continue
        args = plain(e.get("args", {}))
        # The answer as a signed number says no more than the answer; for
        # an address it would be the address again.
        if args.get("answer") == "address":
            args.pop("as int", None)
        line = f"{e['ts']} tid {e['tid']} {e['ph']} {e.get('cat', '')} {words_in(e['name'])}"
        if "dur" in e:
            line += f" dur {e['dur']}"
        if args:
            line += " " + json.dumps(args, sort_keys=True)
        out.append(line)
    return out


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def canonical(a):
    parts = []
    if a.stdout:
        parts.append("== output")
        parts.extend(read(a.stdout).splitlines())
    if a.calls:
        parts.append("== calls")
        parts.extend(words_in(line) for line in read(a.calls).splitlines())
    if a.timeline:
        parts.append("== timeline")
        parts.extend(timeline_lines(json.loads(read(a.timeline))))
    if a.repeat:
        # The repeat test's run: its notes and calls, then its timeline.
        text = read(a.repeat)
        at = text.find('{"displayTimeUnit"')
        if at < 0:
            sys.exit(f"golden: {a.repeat} holds no timeline")
        parts.append("== notes and calls")
        parts.extend(words_in(line) for line in text[:at].splitlines())
        parts.append("== timeline")
        parts.extend(timeline_lines(json.loads(text[at:])))
    return "\n".join(parts) + "\n"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("name")
    p.add_argument("--golden", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--record", action="store_true")
    for f in ("timeline", "calls", "stdout", "repeat"):
        p.add_argument("--" + f)
    a = p.parse_args()
    text = canonical(a)
    kept = os.path.join(a.golden, a.name + ".txt")
    got = os.path.join(a.out, a.name + ".txt")
    with open(got, "w", encoding="utf-8") as f:
        f.write(text)
    if a.record:
        with open(kept, "w", encoding="utf-8") as f:
            f.write(text)
        print(f"golden: recorded {kept}")
        return
    if not os.path.exists(kept):
        sys.exit(f"golden: no copy {kept}; record it (see tests/sched/golden.cmake)")
    want = read(kept)
    if text != want:
        diff = difflib.unified_diff(want.splitlines(), text.splitlines(), kept, got, lineterm="", n=2)
        shown = list(diff)
        sys.exit("golden: the run differs from its kept copy\n" + "\n".join(shown[:200]) +
                 ("\n..." if len(shown) > 200 else "") +
                 "\nIf the change is meant, record the copies again:"
                 "\n  KEL_GOLDEN_RECORD=1 ctest --test-dir <build> -R sched_golden"
                 "\nand commit tests/sched/golden/ with the change.")
    print(f"golden: {a.name} is the same run as its kept copy")


if __name__ == "__main__":
    main()
