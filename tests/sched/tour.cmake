# SPDX-License-Identifier: Apache-2.0
# Runs the tour (real time) under each scheduler with a timeline, and checks
# that it succeeds and that the timeline is complete JSON with the tour's
# threads on it.
#   cmake -DPROGRAM=... -DOUT=dir [-DEMULATOR=...] -P tour.cmake
cmake_minimum_required(VERSION 3.25)
find_program(PYTHON python3 REQUIRED)
foreach(scheduler IN ITEMS single parallel)
  set(json "${OUT}/tour_${scheduler}.json")
  file(REMOVE "${json}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E env "KELSIM_SCHED=${scheduler}" "KELSIM_TRACE=${json}"
      ${EMULATOR} ${PROGRAM}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "the tour under the ${scheduler} scheduler failed (${status}):\n${out}\n${err}")
  endif()
  execute_process(COMMAND ${PYTHON} -c [=[
import json, sys
doc = json.load(open(sys.argv[1]))
names = {e["args"]["name"] for e in doc["traceEvents"] if e["name"] == "thread_name"}
missing = {"worker", "producer", "counter-a", "counter-b", "server", "u_timer"} - names
calls = sum(1 for e in doc["traceEvents"] if e.get("cat") == "call")
spans = sum(1 for e in doc["traceEvents"] if e.get("cat") == "state")
hosts = {e["tid"] for e in doc["traceEvents"] if e["name"] == "thread_name" and e["args"]["name"].startswith("host thread")}
waits = sum(1 for e in doc["traceEvents"] if e.get("cat") == "state" and e["tid"] in hosts)
sys.exit(f"missing tracks {missing}" if missing else "the main thread never waits" if not waits
         else None if calls and spans else "no calls or spans")
]=] "${json}"
    RESULT_VARIABLE status ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "the tour's timeline under the ${scheduler} scheduler: ${err}")
  endif()
endforeach()
