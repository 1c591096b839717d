# SPDX-License-Identifier: Apache-2.0
# Runs a program that can never finish and checks the kernel's verdict: it
# ends within a second (a few more under an emulator) with exit status 3,
# its stderr begins with the verdict's line, and the report names what is
# stuck.
#   cmake -DPROGRAM=... -DFIRST=regex -DNEEDS=regex~~regex... [-DTIME=virtual]
#         [-DEMULATOR=...] -P verdict.cmake
cmake_minimum_required(VERSION 3.25)
set(environment "")
if(TIME)
  set(environment "KELSIM_TIME=${TIME}")
endif()
set(limit 1)
if(EMULATOR)
  set(limit 6)
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env ${environment} ${EMULATOR} ${PROGRAM}
  TIMEOUT ${limit}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status STREQUAL "3")
  message(FATAL_ERROR "${PROGRAM}: exit status '${status}', not 3, within ${limit} s\nstdout:\n${out}\nstderr:\n${err}")
endif()
if(NOT err MATCHES "^${FIRST}")
  message(FATAL_ERROR "the report does not begin with '${FIRST}':\n${err}")
endif()
# Each regex must match one line of the report.
include("${CMAKE_CURRENT_LIST_DIR}/../support/match_lines.cmake")
kel_match_lines("${err}" "${NEEDS}")
