# SPDX-License-Identifier: Apache-2.0
# kel_trace_run(JSON TEST): runs the one GoogleTest case TEST of PROGRAM
# (under EMULATOR) with its timeline written to JSON through KELSIM_TRACE,
# and fails the script unless the run passed. For the timeline scripts.
function(kel_trace_run json test)
  file(REMOVE "${json}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E env "KELSIM_TRACE=${json}"
      ${EMULATOR} ${PROGRAM} --gtest_filter=${test}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${test} failed (${status}):\n${out}\n${err}")
  endif()
endfunction()
