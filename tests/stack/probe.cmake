# SPDX-License-Identifier: Apache-2.0
# Runs stack_probe once and checks what came of it: exit status STATUS, a
# line of stderr for each regex of NEEDS (separated by ~~), none for NOT,
# and, with USED, a high-water mark at the end of the run from USED to 5%
# above it.
#   cmake -DPROGRAM=... -DARGS=a~~b -DSTATUS=n [-DNEEDS=...] [-DNOT=...]
#         [-DUSED=bytes] [-DEMULATOR=...] -P probe.cmake
cmake_minimum_required(VERSION 3.25)
string(REPLACE "~~" ";" args "${ARGS}")
execute_process(COMMAND ${CMAKE_COMMAND} -E env KELSIM_STACKS=report ${EMULATOR} ${PROGRAM} ${args}
  TIMEOUT 60 RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status STREQUAL "${STATUS}")
  message(FATAL_ERROR "${PROGRAM} ${args}: exit status '${status}', not ${STATUS}\nstdout:\n${out}\nstderr:\n${err}")
endif()
if(NEEDS OR NOT)
  include("${CMAKE_CURRENT_LIST_DIR}/../support/match_lines.cmake")
  kel_match_lines("${err}" "${NEEDS}" "${NOT}")
endif()
if(USED)
  if(NOT err MATCHES "\n  writer: ([0-9,]+) of")
    message(FATAL_ERROR "no high-water mark of the writer:\n${err}")
  endif()
  string(REPLACE "," "" mark "${CMAKE_MATCH_1}")
  math(EXPR most "${USED} + ${USED} / 20")
  if(mark LESS USED OR mark GREATER most)
    message(FATAL_ERROR "high-water mark ${mark} for a use of ${USED} bytes: not within 5%\n${err}")
  endif()
  message(STATUS "high-water mark ${mark} for a use of ${USED} bytes")
endif()
