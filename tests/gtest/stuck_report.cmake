# SPDX-License-Identifier: Apache-2.0
# The deadlocking test of gtest_stuck, alone, with --gtest_output: the
# process ends with status 3 (KELSIM_EXIT_STUCK) and leaves GoogleTest's
# report, XML and JSON, of one test, failed, whose failure is the kernel's
# report naming the cycle.
#   cmake -DPROGRAM=... -DOUT_DIR=... -DLIMIT=s [-DEMULATOR=...] -P stuck_report.cmake
cmake_minimum_required(VERSION 3.25)
set(cycle "(alpha -> m_two -> beta -> m_one -> alpha|beta -> m_one -> alpha -> m_two -> beta)")
foreach(format IN ITEMS xml json)
  set(report "${OUT_DIR}/stuck_report.${format}")
  file(REMOVE "${report}")
  execute_process(
    COMMAND ${EMULATOR} ${PROGRAM} --gtest_filter=Stuck.TwoThreads* "--gtest_output=${format}:${report}"
    TIMEOUT ${LIMIT} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status STREQUAL "3")
    message(FATAL_ERROR "${format}: exit status '${status}', not 3\nstdout:\n${out}\nstderr:\n${err}")
  endif()
  if(NOT EXISTS "${report}")
    message(FATAL_ERROR "${format}: no report at ${report}\nstdout:\n${out}")
  endif()
  file(READ "${report}" text)
  if(format STREQUAL "xml")
    string(REGEX MATCHALL "<testcase " cases "${text}")
    list(LENGTH cases count)
    set(one_failed "<testsuites tests=\"1\" failures=\"1\"")
    set(named "<failure message=\"[^\"]*kelsim: deadlock: [^\"]*\"[^>]*><!\\[CDATA\\[[^]]*kelsim: deadlock: ${cycle}")
  else()
    string(REGEX MATCHALL "\"classname\": " cases "${text}")
    list(LENGTH cases count)
    set(one_failed "\"tests\": 1,\n  \"failures\": 1,")
    set(named "\"failure\": \"[^\"]*kelsim: deadlock: ${cycle}")
  endif()
  if(NOT count EQUAL 1 OR NOT text MATCHES "${one_failed}" OR NOT text MATCHES "${named}")
    message(FATAL_ERROR "${format}: the report holds ${count} test(s), not one failed with the cycle:\n${text}")
  endif()
  message(STATUS "${format}: status 3, and the report of one failed test naming the cycle")
endforeach()
