# SPDX-License-Identifier: Apache-2.0
# Writes the crowded run's timeline through KELSIM_TRACE and parses it with
# a strict JSON parser: names with quotes, backslashes and control
# characters come back as they were, and no two events share a timestamp
# (the calls of one tick are spread 1 us apart, in the order they happened).
#   cmake -DPROGRAM=... -DOUT=dir [-DEMULATOR=...] -P timeline_strict.cmake
cmake_minimum_required(VERSION 3.25)
find_program(PYTHON python3 REQUIRED)
set(json "${OUT}/timeline_strict.json")
include("${CMAKE_CURRENT_LIST_DIR}/trace_run.cmake")
kel_trace_run("${json}" TimelineRun.CrowdedTickAndNamesThatNeedEscaping)
execute_process(COMMAND ${PYTHON} -c [=[
import json, sys
try:
    doc = json.load(open(sys.argv[1], encoding="utf-8"))
except ValueError as e:
    sys.exit(f"not JSON: {e}")
events = doc["traceEvents"]
names = {e["args"]["name"] for e in events if e["name"] == "thread_name"}
for want in ('q"uote\\back\tslash\x01\x1f end', 'host thread m"a\\i\n\x01'):
    if want not in names:
        sys.exit(f"no track named {want!r}: {sorted(names)}")
instants = [e["ts"] for e in events if e["ph"] == "i"]
if len(instants) < 1200:
    sys.exit(f"only {len(instants)} instants")
for a, b in zip(instants, instants[1:]):
    if b <= a:
        sys.exit(f"instants out of order or at one time: {a} then {b}")
starts = [e["ts"] for e in events if e["ph"] == "X"]
stamps = instants + starts
if len(set(stamps)) != len(stamps):
    sys.exit("two events share a timestamp")
if not any(ts >= 1000 for ts in instants) or not any(e["args"].get("tick") == 1 for e in events if e["ph"] == "i" and e.get("cat") == "call"):
    sys.exit("no call in the second tick")
]=] "${json}"
  RESULT_VARIABLE status ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the crowded run's timeline: ${err}")
endif()
