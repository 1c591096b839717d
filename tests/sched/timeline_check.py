#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Checks the timeline file of the sample run (timeline_test.cpp): valid
JSON in the trace-event format, with the expected tracks and events."""
import collections
import json
import sys


def fail(why):
    sys.exit(f"timeline_check: {why}")


def main(path):
    with open(path, encoding="utf-8") as f:
        doc = json.load(f)
    if not isinstance(doc, dict) or not isinstance(doc.get("traceEvents"), list):
        fail("no traceEvents list")
    if not doc.get("otherData", {}).get("clock", "").startswith("virtual"):
        fail(f"clock is {doc.get('otherData')}")
    events = doc["traceEvents"]
    for e in events:
        for key in ("name", "ph", "pid", "tid", "ts"):
            if key not in e:
                fail(f"event without {key}: {e}")
        if e["ph"] not in ("M", "X", "i"):
            fail(f"unexpected phase: {e}")

    tracks = {e["tid"]: e["args"]["name"] for e in events if e["ph"] == "M" and e["name"] == "thread_name"}
    by_name = {name: tid for tid, name in tracks.items()}
    for name in ("kernel", "ponger", "pinger", "holder", "urgent", "u_timer"):
        if name not in by_name:
            fail(f"no track named {name!r}; tracks: {sorted(tracks.values())}")
    hosts = [tid for tid, name in tracks.items() if name.startswith("host thread")]
    if not hosts:
        fail("no track for the test's main thread")

    spans = collections.defaultdict(list)
    for e in events:
        if e["ph"] == "X":
            if e.get("cat") != "state" or e["dur"] < 0:
                fail(f"bad span: {e}")
            spans[e["tid"]].append(e)
    for tid, list_ in spans.items():
        list_.sort(key=lambda e: e["ts"])
        for a, b in zip(list_, list_[1:]):
            if b["ts"] < a["ts"] + a["dur"]:
                fail(f"spans overlap on {tracks[tid]}: {a} and {b}")
    # ponger, the more urgent, blocks and is readied by pinger's releases;
    # pinger is preempted by each of them and never has to wait itself.
    for name, want in (("ponger", {"running", "ready", "blocked"}), ("pinger", {"running", "ready"})):
        states = {e["args"]["state"] for e in spans[by_name[name]]}
        if states != want:
            fail(f"{name} has the states {states}, not {want}")
    if not any(e["name"].startswith("blocked: sem_take 0x") for e in spans[by_name["ponger"]]):
        fail("ponger's blocked spans do not say what it waits on")
    if not any(e["name"].startswith("blocked: mutex_take 0x") for e in spans[by_name["urgent"]]):
        fail("urgent's blocked span does not name the mutex take")

    def instants(tid, cat):
        return [e for e in events if e["ph"] == "i" and e["tid"] == tid and e.get("cat") == cat]

    calls = instants(by_name["pinger"], "call")
    names = [e["name"] for e in calls]
    if names.count("sem_release") != 3 or names.count("sem_take") != 3:
        fail(f"pinger's calls: {names}")
    take = next(e for e in calls if e["name"] == "sem_take")
    if take["args"]["nr"] != 20 or len(take["args"]["words"]) != 2 or take["args"]["answer"] != "0x0":
        fail(f"a sem_take's words and answer: {take}")
    if not any(e["name"] == "kernel timer expires" for e in instants(by_name["kernel"], "timer")):
        fail("no kernel-timer expiry on the kernel track")
    sweeps = [e for e in instants(by_name["u_timer"], "timer") if e["name"].startswith("software timers fire")]
    if len(sweeps) < 2:
        fail(f"{len(sweeps)} software-timer sweeps")
    raised = [e["name"] for e in instants(by_name["holder"], "priority")]
    if "priority 2 (inherited)" not in raised or "priority 10 (its own)" not in raised:
        fail(f"holder's priority changes: {raised}")
    print(f"timeline_check: {len(events)} events on {len(tracks)} tracks, as expected")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: timeline_check.py FILE")
    main(sys.argv[1])
