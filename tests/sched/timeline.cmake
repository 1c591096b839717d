# SPDX-License-Identifier: Apache-2.0
# Writes the sample run's timeline through KELSIM_TRACE, checks it, and
# draws it with the repository's script.
#   cmake -DPROGRAM=... -DOUT=dir -DSOURCE=repo [-DEMULATOR=...] -P timeline.cmake
cmake_minimum_required(VERSION 3.25)
find_program(PYTHON python3 REQUIRED)
set(json "${OUT}/timeline_from_environment.json")
set(svg "${OUT}/timeline_from_environment.svg")
file(REMOVE "${svg}")
include("${CMAKE_CURRENT_LIST_DIR}/trace_run.cmake")
kel_trace_run("${json}" TimelineRun.SampleRunIsWrittenAsTraceEventJson)
execute_process(COMMAND ${PYTHON} "${SOURCE}/tests/sched/timeline_check.py" "${json}"
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${out}${err}")
endif()
execute_process(COMMAND ${PYTHON} "${SOURCE}/scripts/timeline_svg.py" "${json}" "${svg}"
  RESULT_VARIABLE status ERROR_VARIABLE err)
file(READ "${svg}" picture)
if(NOT status EQUAL 0 OR NOT picture MATCHES "^<svg" OR NOT picture MATCHES ">pinger<" OR NOT picture MATCHES "</svg>")
  message(FATAL_ERROR "timeline_svg.py did not draw the run (${status}): ${err}")
endif()
