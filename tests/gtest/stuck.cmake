# SPDX-License-Identifier: Apache-2.0
# Runs the stuck GoogleTest program with a filter and checks that the
# kernel's verdict made the test a failure with the report: exit status 3
# (KELSIM_EXIT_STUCK) within a few seconds, never a hang; every regex of
# NEEDS matches a line of the output, no line matches NOT.
#   cmake -DPROGRAM=... -DFILTER=... -DNEEDS=regex~~regex... [-DNOT=regex]
#         [-DEMULATOR=...] -P stuck.cmake
cmake_minimum_required(VERSION 3.25)
set(limit 10)
if(EMULATOR)
  set(limit 30)
endif()
execute_process(COMMAND ${EMULATOR} ${PROGRAM} "--gtest_filter=${FILTER}"
  TIMEOUT ${limit}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(all "${out}${err}")
if(NOT status STREQUAL "3")
  message(FATAL_ERROR "${FILTER}: exit status '${status}', not 3, within ${limit} s:\n${all}")
endif()
include("${CMAKE_CURRENT_LIST_DIR}/../support/match_lines.cmake")
kel_match_lines("${all}" "${NEEDS}" "${NOT}")
message(STATUS "${FILTER}: status 3 with the report")
