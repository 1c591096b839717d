# SPDX-License-Identifier: Apache-2.0
# Runs a program that can never finish and checks the kernel's verdict: it
# ends with exit status 3 (KELSIM_EXIT_STUCK) within LIMIT seconds
# (EMULATOR_LIMIT under an emulator), never a hang; its stderr begins with
# FIRST when given; every regex of NEEDS matches a line of the report (its
# stderr, or with -DALL_OUTPUT=ON everything it printed, for a test
# framework that reports on stdout) and no line matches NOT.
#   cmake -DPROGRAM=... [-DARGS=arg~~arg...] [-DTIME=virtual] [-DSCHED=single] -DLIMIT=s
#         -DEMULATOR_LIMIT=s [-DFIRST=regex] -DNEEDS=regex~~regex...
#         [-DNOT=regex] [-DALL_OUTPUT=ON] [-DEMULATOR=...] -P verdict.cmake
cmake_minimum_required(VERSION 3.25)
set(environment "")
if(TIME)
  set(environment "KELSIM_TIME=${TIME}")
endif()
if(SCHED)
  list(APPEND environment "KELSIM_SCHED=${SCHED}")
endif()
string(REPLACE "~~" ";" args "${ARGS}")
set(limit ${LIMIT})
if(EMULATOR)
  set(limit ${EMULATOR_LIMIT})
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env ${environment} ${EMULATOR} ${PROGRAM} ${args}
  TIMEOUT ${limit}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status STREQUAL "3")
  message(FATAL_ERROR "${PROGRAM} ${ARGS}: exit status '${status}', not 3, within ${limit} s\nstdout:\n${out}\nstderr:\n${err}")
endif()
if(FIRST AND NOT err MATCHES "^${FIRST}")
  message(FATAL_ERROR "the report does not begin with '${FIRST}':\n${err}")
endif()
set(report "${err}")
if(ALL_OUTPUT)
  set(report "${out}${err}")
endif()
include("${CMAKE_CURRENT_LIST_DIR}/match_lines.cmake")
kel_match_lines("${report}" "${NEEDS}" "${NOT}")
message(STATUS "${PROGRAM} ${ARGS}: status 3 with the report")
