# SPDX-License-Identifier: Apache-2.0
# Runs an unmodified application RUNS times in free-running virtual time
# (KELSIM_TIME=virtual) and checks that it succeeds with the same output and
# the same timeline every time; with -DLAST=regex, that its last line of
# output matches. (environment.cmake refuses an unknown KELSIM_TIME.)
#   cmake -DPROGRAM=... -DOUT=dir -DNAME=... [-DRUNS=n] [-DLAST=regex]
#         [-DEMULATOR=...] -P free_running.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT RUNS)
  set(RUNS 20)
endif()
foreach(run RANGE 1 ${RUNS})
  set(json "${OUT}/free_running_${NAME}_${run}.json")
  file(REMOVE "${json}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E env KELSIM_TIME=virtual "KELSIM_TRACE=${json}" ${EMULATOR} ${PROGRAM}
    TIMEOUT 60 RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "run ${run} of ${NAME} in free-running virtual time failed (${status}):\n${out}\n${err}")
  endif()
  file(READ "${json}" timeline)
  file(REMOVE "${json}")
  # Addresses (strings, buffers) move with the address-space layout; the
  # kernel's handles are small (five or six digits) and stay.
  string(REGEX REPLACE "0x[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]+" "0xADDRESS"
    timeline "${timeline}")
  string(REGEX REPLACE "\"answer\":\"0xADDRESS\",\"as int\":-?[0-9]+" "\"answer\":\"0xADDRESS\""
    timeline "${timeline}")
  if(run EQUAL 1)
    set(first_out "${out}")
    set(first_timeline "${timeline}")
    if(LAST)
      string(STRIP "${out}" stripped)
      string(REGEX REPLACE ".*\n" "" last "${stripped}")
      if(NOT last MATCHES "${LAST}")
        message(FATAL_ERROR "${NAME} ended with '${last}', not '${LAST}':\n${out}")
      endif()
    endif()
  elseif(NOT out STREQUAL first_out)
    message(FATAL_ERROR "run ${run} of ${NAME} printed something else than run 1:\n${out}\n-- run 1:\n${first_out}")
  elseif(NOT timeline STREQUAL first_timeline)
    message(FATAL_ERROR "run ${run} of ${NAME} has another timeline than run 1")
  endif()
endforeach()
